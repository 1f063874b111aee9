#include "common/format.h"

#include <charconv>

namespace quillet {

void FormatArg::AppendTo(std::string& out) const {
  if (const auto* text = std::get_if<std::string_view>(&value_)) {
    out.append(*text);
    return;
  }
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), std::get<int64_t>(value_));
  (void)ec;  // 24 bytes always hold a 64-bit number
  out.append(digits, end);
}

std::string Format(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 64);
  const FormatArg* next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char spec = format[++i];
    if (spec == 's' || spec == 'd') {
      if (next != args.end()) (next++)->AppendTo(out);
    } else if (spec == '%') {
      out.push_back('%');
    } else {
      out.push_back('%');
      out.push_back(spec);
    }
  }
  return out;
}

}  // namespace quillet
