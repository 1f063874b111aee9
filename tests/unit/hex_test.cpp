/*
 * Checks HexDigitValue on both letter cases and on the ASCII neighbours of each digit range, which
 * all give -1, and checks that each digit in kUpperHexDigits is upper case and reads back to its
 * position.
 */
#include "common/hex.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(HexTest, DigitValues) {
  struct Row {
    char c;
    int want;
  };
  const Row rows[] = {
      {'0', 0},   {'9', 9},   {'a', 10},  {'f', 15},  {'A', 10},    {'F', 15},
      // Neighbours of the digit ranges in ASCII.
      {'/', -1},  {':', -1},  {'`', -1},  {'g', -1},  {'@', -1},    {'G', -1},
      {'x', -1},  {' ', -1},  {'\0', -1}, {'-', -1},  {'\xff', -1}, {'\xc1', -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(row.c)));
    EXPECT_EQ(HexDigitValue(row.c), row.want);
  }
}

TEST(HexTest, WrittenDigitsReadBack) {
  // Sixteen digits plus the literal's terminating NUL.
  static_assert(sizeof kUpperHexDigits == 17);
  for (int value = 0; value < 16; ++value) {
    SCOPED_TRACE(value);
    EXPECT_EQ(HexDigitValue(kUpperHexDigits[value]), value);
    EXPECT_FALSE(kUpperHexDigits[value] >= 'a' && kUpperHexDigits[value] <= 'f');
  }
}

}  // namespace
}  // namespace quillet
