/*
 * Checks the text form of 16-byte identifiers and of new random ones: GuidToString must print
 * braced, dash-separated, upper-case hexadecimal groups, NewGuidString must give distinct strings
 * of version 4 in that form, and NewGuidBytes must place the version and variant bits in the bytes
 * that the string reads them from.
 */
#include "platform/guid.h"

#include <gtest/gtest.h>

#include <set>

namespace quillet::platform {
namespace {

TEST(GuidTest, KnownBytesGiveRegistryText) {
  struct Row {
    const char* name;
    std::array<uint8_t, 16> bytes;
    const char* text;
  };
  const Row rows[] = {
      {"zero", {}, "{00000000-0000-0000-0000-000000000000}"},
      {"fields are little-endian numbers, the rest in byte order",
       {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,
        0xFF},
       "{33221100-5544-7766-8899-AABBCCDDEEFF}"},
      {"upper-case letters and leading zeros",
       {0x0F, 0x00, 0x00, 0xA0, 0x0B, 0x00, 0x01, 0x40, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x0C},
       "{A000000F-000B-4001-8000-00000000000C}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(GuidToString(row.bytes), row.text);
  }
}

// "{XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX}": upper-case hexadecimal digits, version 4 at the
// start of the third group, the variant (8, 9, A or B) at the start of the fourth.
bool IsVersionFourRegistryForm(const std::string& text) {
  // 'H' accepts any upper-case hexadecimal digit and 'V' only the four variant digits. Every other
  // character, including the fixed '4', the braces and the dashes, must match exactly. The length
  // check runs first so that the index stays inside both strings.
  const std::string pattern = "{HHHHHHHH-HHHH-4HHH-VHHH-HHHHHHHHHHHH}";
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    switch (pattern[i]) {
      case 'H':
        if (!hex) return false;
        break;
      case 'V':
        if (c != '8' && c != '9' && c != 'A' && c != 'B') return false;
        break;
      default:
        if (c != pattern[i]) return false;
    }
  }
  return true;
}

TEST(GuidTest, NewGuidsAreRandomVersionFourInRegistryForm) {
  constexpr int kCount = 10000;
  std::set<std::string> seen;
  for (int i = 0; i < kCount; ++i) {
    const std::string guid = NewGuidString();
    ASSERT_EQ(guid.size(), 38u);
    ASSERT_TRUE(IsVersionFourRegistryForm(guid)) << guid;
    seen.insert(guid);
  }
  // Ten thousand inserts leave ten thousand entries in the set only if no string was repeated.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kCount));
}

TEST(GuidTest, VersionAndVariantBitsSitInMemoryOrder) {
  for (int i = 0; i < 100; ++i) {
    const auto bytes = NewGuidBytes();
    EXPECT_EQ(bytes[7] & 0xF0, 0x40);  // high byte of the little-endian third field
    // The top two bits set to 10 are what make the variant digit 8, 9, A or B.
    EXPECT_EQ(bytes[8] & 0xC0, 0x80);
    // Index 15 is the first digit after the second dash, printed from the high nibble of byte 7.
    // With 0x40 in that nibble, it must be '4'.
    EXPECT_EQ(GuidToString(bytes)[15], '4');
  }
}

}  // namespace
}  // namespace quillet::platform
