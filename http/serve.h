#pragma once
// Serving one connection: read one request within its time and size bounds, refuse what does
// not qualify, hand the rest to the dispatch function and write the reply. Private to http/;
// the server's connection threads and the fuzz target drive it.

#include <cstdint>
#include <string>
#include <string_view>

#include "http/http_server.h"

namespace quillet::http {

class BodyBudget;
class PeerWatcher;
class RefusalReports;

// Texts of the server's own replies and reports.
inline constexpr char kUnknownErrorMessage[] = "Unknown error";
inline constexpr char kContinueLine[] = "HTTP/1.1 100 Continue\r\n\r\n";
inline constexpr char kAllowedMethods[] = "GET, HEAD, POST";
inline constexpr char kErrorContentType[] = "text/html";
inline constexpr char kErrorCharset[] = "ISO-8859-1";
inline constexpr char kRefusalContentType[] = "text/plain";
inline constexpr char kRetryAfterHeader[] = "Retry-After: 1\r\n";

struct ServeContext {
  const Options& options;
  const DispatchFn& dispatch;
  const ErrorFn& on_error;    // may be empty
  const RejectFn& on_reject;  // may be empty
  PeerWatcher& watcher;
  BodyBudget* budget = nullptr;       // null: bodies are bounded by max_body_bytes alone
  RefusalReports* reports = nullptr;  // null: a 503 for the budget goes to on_reject
};

// Serves one request on the connected stream socket `fd` and leaves the descriptor open (the
// caller closes it). Never throws; every failure ends in a reply or a quiet close.
void ServeConnection(int fd, std::string_view peer_address, uint16_t peer_port,
                     const ServeContext& context);

// The bytes of a whole 503 reply ("Retry-After: 1", text/plain `reason` as the body).
std::string ServiceUnavailableReply(std::string_view reason);

// The request's document: the path of `target` (an origin-form path or an absolute URL)
// without the query, with %XX sequences decoded to bytes ('+' stays '+').
std::string DecodeDocument(std::string_view target);

}  // namespace quillet::http
