#pragma once
// Small pieces the client tools share: reading whole-number arguments, the version line,
// telling the service's own error reply from a device's reply, and latency percentiles.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol.h"

namespace quillet::tools {

// Exit codes of quillet-pos (README lists them).
inline constexpr int kExitReply = 0;       // a reply was received (every reply, with --repeat)
inline constexpr int kExitFailure = 1;     // transport or HTTP error (or the command unreadable)
inline constexpr int kExitUsage = 2;       // bad arguments
inline constexpr int kExitErrorReply = 3;  // a reply that is the service's error reply

// "<tool> <version>\n" for --version.
std::string VersionLine(std::string_view tool);

// A command line that cannot be used; what() names the argument ("bad port 'abc'").
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Walks a command line (after the program name).
class ArgumentList {
 public:
  ArgumentList(int argc, char** argv) : argc_(argc), argv_(argv) {}
  bool Done() const { return next_ >= argc_; }
  std::string_view Next() { return argv_[next_++]; }
  // The value after `option`; throws UsageError when there is none.
  std::string Value(std::string_view option);

 private:
  int argc_;
  char** argv_;
  int next_ = 1;
};

// `value` as a whole number in [min, max]; throws UsageError("bad <what> '<value>'").
long long NumberArgument(std::string_view what, const std::string& value, long long min,
                         long long max);

// Where the service listens: --host H (default 127.0.0.1) and --port N (default 1220).
struct ServiceAddress {
  std::string host = "127.0.0.1";
  uint16_t port = protocol::kDefaultPort;
  // Takes --host or --port with its value from `arguments`; false for any other option.
  bool TakeOption(std::string_view option, ArgumentList& arguments);
};

// For --help and --version: prints `usage` or the version line on stdout and gives true.
bool PrintHelpOrVersion(std::string_view option, std::string_view tool, std::string_view usage);

// The whole content of a file; nullopt (errno set) when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path);

// A whole number in [min, max]; nullopt otherwise.
std::optional<long long> ParseWholeNumber(std::string_view text, long long min, long long max);

// True when `body` is the error reply the service makes when an exchange fails (declaration,
// AUTHTRANSACTIONRESULT with hardErrorCode 0 and softErrorCode 2). A device's reply never
// carries a declaration, so it is never taken for one. `error_text` gets the decoded
// errorText.
bool IsServiceErrorReply(std::string_view body, std::string* error_text = nullptr);

// The p-th percentile (0 < p <= 100) by the nearest-rank method; zero for no samples.
// Sorts `samples`.
std::chrono::microseconds Percentile(std::vector<std::chrono::microseconds>& samples, int p);

}  // namespace quillet::tools
