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

// What the acceptor reads of a new connection at most before it decides where it is served.
inline constexpr size_t kFirstReadBytes = 4096;

// The acceptor's look at a new connection, which never waits: reads what has arrived and, when
// that is a whole request without a body that the owner answers at once
// (Options::answers_at_once), serves it here. True: the connection is done with (answered, or
// closed or broken before it sent anything); what the socket did not take of the reply at once
// is left in `unsent` for FinishReply. False: the connection needs a thread of its own, and
// `read` holds what was read of its request. Leaves the descriptor open. May throw (out of
// memory): the connection then ends unanswered.
bool ServeAtOnce(int fd, std::string_view peer_address, uint16_t peer_port,
                 const ServeContext& context, std::string& read, std::string& unsent);

// Serves one request on the connected stream socket `fd`, of which `read` was read already, and
// leaves the descriptor open (the caller closes it). Never throws; every failure ends in a
// reply or a quiet close.
void ServeConnection(int fd, std::string_view peer_address, uint16_t peer_port,
                     const ServeContext& context, std::string_view read = {});

// Sends the rest of a reply that ServeAtOnce began, within `timeout_ms` (<= 0: no limit).
void FinishReply(int fd, std::string_view unsent, int timeout_ms);

// The bytes of a whole 503 reply ("Retry-After: 1", text/plain `reason` as the body).
std::string ServiceUnavailableReply(std::string_view reason);

// The request's document: the path of `target` (an origin-form path or an absolute URL)
// without the query, with %XX sequences decoded to bytes ('+' stays '+').
std::string DecodeDocument(std::string_view target);

}  // namespace quillet::http
