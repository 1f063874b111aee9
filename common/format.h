#pragma once
// The small printf-like formatting of the program's fixed texts (log lines, messages that reach
// a peer): "%s" takes the next text argument, "%d" the next number, "%%" is a percent sign.
// Formats are the program's own constants; a missing argument formats as nothing, extra
// arguments are ignored, an argument's own '%' signs are copied as they are.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace quillet {

class FormatArg {
 public:
  // Implicit on purpose: a call lists its arguments as they are.
  FormatArg(std::string_view text) : value_(text) {}                      // NOLINT
  FormatArg(const std::string& text) : value_(std::string_view(text)) {}  // NOLINT
  FormatArg(const char* text) : value_(std::string_view(text)) {}         // NOLINT
  FormatArg(int64_t number) : value_(number) {}                           // NOLINT
  FormatArg(int32_t number) : value_(int64_t{number}) {}                  // NOLINT
  FormatArg(uint16_t number) : value_(int64_t{number}) {}                 // NOLINT

  // The most bytes the value takes as text.
  size_t SizeBound() const;
  // Writes the value at `out`, which has room for SizeBound() bytes; returns the end.
  char* WriteTo(char* out) const;

 private:
  std::variant<std::string_view, int64_t> value_;
};

std::string Format(std::string_view format, std::initializer_list<FormatArg> args);
// Appends the formatted text to `out`, growing it at most once.
void FormatTo(std::string& out, std::string_view format, std::initializer_list<FormatArg> args);
// The most bytes the formatted text can take.
size_t FormatBound(std::string_view format, std::initializer_list<FormatArg> args);
// Writes the formatted text at `out`, which has room for FormatBound bytes; returns its end.
char* FormatInto(char* out, std::string_view format, std::initializer_list<FormatArg> args);

// A formatted text, followed by `suffix`, kept in the object itself when it can take up to
// `kLocal` bytes, on the heap only when longer: for texts made many times a second that live
// within one call.
template <size_t kLocal>
class FormattedText {
 public:
  FormattedText(std::string_view format, std::initializer_list<FormatArg> args,
                std::string_view suffix = {}) {
    char* out = local_;
    if (const size_t bound = FormatBound(format, args) + suffix.size(); bound > kLocal) {
      large_.resize(bound);
      out = large_.data();
    }
    char* const end = std::copy(suffix.begin(), suffix.end(), FormatInto(out, format, args));
    view_ = std::string_view(out, static_cast<size_t>(end - out));
  }
  // The view points into the object: neither copied nor moved.
  FormattedText(const FormattedText&) = delete;
  FormattedText& operator=(const FormattedText&) = delete;

  std::string_view view() const { return view_; }

 private:
  char local_[kLocal];
  std::string large_;
  std::string_view view_;
};

}  // namespace quillet
