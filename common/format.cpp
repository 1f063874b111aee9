#include "common/format.h"

#include <charconv>

namespace quillet {

namespace {

constexpr size_t kNumberDigits = 20;  // the longest 64-bit number, sign included

}  // namespace

size_t FormatArg::SizeBound() const {
  if (const auto* text = std::get_if<std::string_view>(&value_)) return text->size();
  return kNumberDigits;
}

void FormatArg::AppendTo(std::string& out) const {
  if (const auto* text = std::get_if<std::string_view>(&value_)) {
    out.append(*text);
    return;
  }
  char digits[kNumberDigits];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), std::get<int64_t>(value_));
  (void)ec;  // 20 bytes always hold a 64-bit number
  out.append(digits, end);
}

void FormatTo(std::string& out, std::string_view format, std::initializer_list<FormatArg> args) {
  size_t bound = out.size() + format.size();
  for (const FormatArg& arg : args) bound += arg.SizeBound();
  out.reserve(bound);
  const FormatArg* next = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    // The text up to the next '%' goes in one piece.
    const size_t percent = format.find('%', i);
    if (percent == std::string_view::npos || percent + 1 == format.size()) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    const char spec = format[percent + 1];
    if (spec == 's' || spec == 'd') {
      if (next != args.end()) (next++)->AppendTo(out);
    } else if (spec == '%') {
      out.push_back('%');
    } else {
      out.append(format.substr(percent, 2));
    }
    i = percent + 2;
  }
}

std::string Format(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  FormatTo(out, format, args);
  return out;
}

}  // namespace quillet
