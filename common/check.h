#pragma once
// Internal checks. A failed check raises CheckError whose message is the check's text, the
// source file's path and the line: "%s (%s, line %d)". Used for conditions that a peer's
// input can break (the message then reaches the peer) and for the few invariants that are
// checked in release builds too.

#include <stdexcept>
#include <string>
#include <string_view>

namespace quillet {

class CheckError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Formats "%s (%s, line %d)".
std::string FormatCheckMessage(std::string_view text, std::string_view file, int line);

[[noreturn]] void FailCheck(std::string_view text, const char* file, int line);

}  // namespace quillet

// QUILLET_CHECK(condition, "text"): raises CheckError with the text when condition is false.
#define QUILLET_CHECK(condition, text)                  \
  do {                                                  \
    if (!(condition)) {                                 \
      ::quillet::FailCheck((text), __FILE__, __LINE__); \
    }                                                   \
  } while (false)

// QUILLET_ASSERT(condition): an invariant that never fails in normal operation; the text of
// the failure is "Assertion failure".
#define QUILLET_ASSERT(condition) QUILLET_CHECK(condition, "Assertion failure")
