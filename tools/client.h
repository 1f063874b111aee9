#pragma once
// A small blocking HTTP/1.1 client for the tools and the end-to-end tests. One request per
// connection, as the service works: connect to a numeric IPv4 or IPv6 address, send the
// request (or any raw bytes), read until the server closes, then parse the status line,
// headers and body. Every blocking step is bounded by a time-out (or waits without limit on
// kNoTimeout) and may be cut short by a cancel descriptor that becomes readable.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace quillet::tools {

inline constexpr int kNoTimeout = -1;

// The deadline of a blocking step passed.
class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The cancel descriptor became readable while a step waited.
class CancelledError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Header {
  std::string name;
  std::string value;
};

struct Reply {
  std::string raw;      // every byte received, unchanged
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;           // the reason phrase as sent (may be empty)
  std::vector<Header> headers;  // in the order received
  std::string head_remainder;   // bytes after the header block of a HEAD reply (should be none)
  std::string body;             // chunked bodies decoded; bounded by Content-Length if sent

  // The value of the first header named `name` (letter case ignored), if any.
  std::optional<std::string> FindHeader(std::string_view name) const;
};

struct RequestSpec {
  std::string method = "GET";
  std::string target = "/";
  std::optional<std::string> body;  // absent: neither Content-Length nor a body is sent
  std::string content_type;         // empty: no Content-Type header
  std::vector<Header> extra_headers;
};

// A POST of an XML document (Content-Type application/xml) to `target`.
RequestSpec XmlPost(std::string target, std::string body);

// The bytes of `request` with "Host: <host_header>" and "Connection: close".
std::string BuildRequest(const RequestSpec& request, std::string_view host_header);

// Parses a complete reply. Throws std::runtime_error naming what is malformed. A HEAD reply
// has no body: what follows its header block goes to head_remainder.
Reply ParseReply(std::string raw, bool head_request = false);

// One TCP connection; closed by the destructor. Not thread-safe; one owner.
class ClientConnection {
 public:
  // Connects to `host` (numeric IPv4 or IPv6 address, or "localhost") within `timeout_ms`.
  // Throws std::runtime_error with the system's text, TimeoutError after the deadline.
  ClientConnection(const std::string& host, uint16_t port, int timeout_ms);
  ClientConnection(ClientConnection&& other) noexcept = default;
  ClientConnection& operator=(ClientConnection&& other) noexcept = default;

  // "host:port" or "[v6]:port", as a Host header names this peer.
  const std::string& host_header() const { return host_header_; }
  int fd() const { return fd_.get(); }
  // The local port of the connection (the server logs it in the request tag).
  uint16_t local_port() const;

  // Sends every byte or throws (std::runtime_error, TimeoutError, CancelledError).
  void SendAll(std::string_view bytes, int timeout_ms = kNoTimeout, int cancel_fd = -1);
  // Reads until the peer closes. The deadline counts from the call.
  std::string ReadToEnd(int timeout_ms, int cancel_fd = -1);
  // Closes now; the server sees the peer leave.
  void Close();

 private:
  UniqueFd fd_;
  std::string host_header_;
};

// One request on a connection of its own: connect, send, read to the end, parse. The deadline
// covers the whole exchange.
Reply Exchange(const std::string& host, uint16_t port, const RequestSpec& request, int timeout_ms,
               int cancel_fd = -1);
// Sends raw bytes on a connection of its own and returns every byte of the answer.
std::string ExchangeRaw(const std::string& host, uint16_t port, std::string_view bytes,
                        int timeout_ms);

// Parses a port argument: a whole number 0..65535; nullopt otherwise.
std::optional<uint16_t> ParsePortArgument(std::string_view text);

}  // namespace quillet::tools
