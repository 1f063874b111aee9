#include "common/format.h"

#include <charconv>
#include <cstring>

namespace quillet {

namespace {

constexpr size_t kNumberDigits = 20;  // the longest 64-bit number, sign included

}  // namespace

size_t FormatArg::SizeBound() const {
  if (const auto* text = std::get_if<std::string_view>(&value_)) return text->size();
  return kNumberDigits;
}

char* FormatArg::WriteTo(char* out) const {
  if (const auto* text = std::get_if<std::string_view>(&value_)) {
    if (!text->empty()) std::memcpy(out, text->data(), text->size());
    return out + text->size();
  }
  // SizeBound promised room for the longest 64-bit number.
  return std::to_chars(out, out + kNumberDigits, std::get<int64_t>(value_)).ptr;
}

size_t FormatBound(std::string_view format, std::initializer_list<FormatArg> args) {
  size_t bound = format.size();
  for (const FormatArg& arg : args) bound += arg.SizeBound();
  return bound;
}

char* FormatInto(char* out, std::string_view format, std::initializer_list<FormatArg> args) {
  const FormatArg* next = args.begin();
  const char* read = format.data();
  const char* const end = read + format.size();
  // Byte by byte: the formats are short constants, for which a library call per run of text
  // costs more than the copy.
  while (read < end) {
    const char c = *read++;
    if (c != '%') {
      *out++ = c;
      continue;
    }
    if (read == end) {  // a lone '%' at the end stays
      *out++ = '%';
      break;
    }
    const char spec = *read++;
    if (spec == 's' || spec == 'd') {
      if (next != args.end()) out = (next++)->WriteTo(out);
    } else if (spec == '%') {
      *out++ = '%';
    } else {
      *out++ = '%';
      *out++ = spec;
    }
  }
  return out;
}

void FormatTo(std::string& out, std::string_view format, std::initializer_list<FormatArg> args) {
  // Sized once for the longest the text can be, written in place and cut to length.
  const size_t at = out.size();
  out.resize(at + FormatBound(format, args));
  out.resize(static_cast<size_t>(FormatInto(out.data() + at, format, args) - out.data()));
}

std::string Format(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  FormatTo(out, format, args);
  return out;
}

}  // namespace quillet
