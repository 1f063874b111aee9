#include "platform/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/hex.h"

namespace quillet::platform {

namespace {

// Fills `bytes` from the system's random source.
void FillRandom(uint8_t* bytes, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    const ssize_t n = getrandom(bytes + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<size_t>(n);
  }
}

}  // namespace

std::array<uint8_t, 16> NewGuidBytes() {
  // The random bytes come from the system 256 at a time, one call for 16 GUIDs; each thread
  // has its own block, and a byte handed out is wiped from it.
  struct Block {
    std::array<uint8_t, 256> bytes{};
    size_t used = 256;
  };
  thread_local Block block;
  if (block.used == block.bytes.size()) {
    FillRandom(block.bytes.data(), block.bytes.size());
    block.used = 0;
  }
  std::array<uint8_t, 16> bytes;
  std::memcpy(bytes.data(), block.bytes.data() + block.used, bytes.size());
  std::memset(block.bytes.data() + block.used, 0, bytes.size());
  block.used += bytes.size();
  // Version 4: top nibble of Data3, which is the high byte of a little-endian 16-bit field.
  bytes[7] = static_cast<uint8_t>((bytes[7] & 0x0F) | 0x40);
  // RFC 4122 variant: top bits 10 of the first byte of Data4.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

std::string GuidToString(const std::array<uint8_t, 16>& b) {
  // Data1, Data2 and Data3 are little-endian in memory and printed as numbers (last byte
  // first); Data4's eight bytes are printed in memory order.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string text(38, '-');
  text.front() = '{';
  text.back() = '}';
  size_t at = 1;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // the dashes stay
    const uint8_t byte = b[static_cast<size_t>(kOrder[i])];
    text[at++] = kUpperHexDigits[byte >> 4];
    text[at++] = kUpperHexDigits[byte & 0x0F];
  }
  return text;
}

std::string NewGuidString() { return GuidToString(NewGuidBytes()); }

}  // namespace quillet::platform
