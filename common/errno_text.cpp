#include "common/errno_text.h"

#include <cstring>

namespace quillet {

std::string ErrnoText(int error) {
  char buffer[256];
  // GNU strerror_r returns the text, not necessarily in `buffer`.
  return strerror_r(error, buffer, sizeof buffer);
}

std::string ErrnoMessage(std::string_view what, int error) {
  std::string message(what);
  message.append(": ");
  message.append(ErrnoText(error));
  return message;
}

}  // namespace quillet
