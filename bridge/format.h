#pragma once
// The small printf-like formatting the bridge's log lines and messages use: "%s" takes the
// next text argument, "%d" the next number, "%%" is a percent sign. Formats are the bridge's
// own constants; a missing argument formats as nothing, extra arguments are ignored.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace quillet::bridge {

class FormatArg {
 public:
  FormatArg(std::string_view text) : value_(text) {}                 // NOLINT: implicit on purpose
  FormatArg(const std::string& text) : value_(std::string_view(text)) {}  // NOLINT
  FormatArg(const char* text) : value_(std::string_view(text)) {}    // NOLINT
  FormatArg(int64_t number) : value_(number) {}                      // NOLINT
  FormatArg(int32_t number) : value_(int64_t{number}) {}             // NOLINT
  FormatArg(uint16_t number) : value_(int64_t{number}) {}            // NOLINT

  void AppendTo(std::string& out) const;

 private:
  std::variant<std::string_view, int64_t> value_;
};

std::string Format(std::string_view format, std::initializer_list<FormatArg> args);

}  // namespace quillet::bridge
