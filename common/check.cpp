#include "common/check.h"

namespace quillet {

std::string FormatCheckMessage(std::string_view text, std::string_view file, int line) {
  std::string message;
  // 24 bytes cover the ten separator bytes plus any int line number with its sign.
  message.reserve(text.size() + file.size() + 24);
  message.append(text).append(" (").append(file).append(", line ");
  message.append(std::to_string(line)).append(")");
  return message;
}

void FailCheck(std::string_view text, const char* file, int line) {
  throw CheckError(FormatCheckMessage(text, file, line));
}

}  // namespace quillet
