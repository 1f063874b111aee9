#include "platform/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace quillet::platform {

std::array<uint8_t, 16> NewGuidBytes() {
  std::array<uint8_t, 16> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<size_t>(n);
  }
  // Version 4: top nibble of Data3, which is the high byte of a little-endian 16-bit field.
  bytes[7] = static_cast<uint8_t>((bytes[7] & 0x0F) | 0x40);
  // RFC 4122 variant: top bits 10 of the first byte of Data4.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

std::string GuidToString(const std::array<uint8_t, 16>& b) {
  const uint32_t data1 = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  const unsigned data2 = static_cast<unsigned>(b[4]) | static_cast<unsigned>(b[5]) << 8;
  const unsigned data3 = static_cast<unsigned>(b[6]) | static_cast<unsigned>(b[7]) << 8;
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(data1), data2, data3, b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return std::string(text, 38);
}

std::string NewGuidString() { return GuidToString(NewGuidBytes()); }

}  // namespace quillet::platform
