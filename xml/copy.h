#pragma once
// Short byte copies without a call into the C library, for the reader and the writer (names,
// most values and text runs are a few to a few dozen bytes).

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quillet::xml::detail {

// Copies `count` bytes, `Word` <= count <= 2 * `Word`, as two words that may overlap; both
// are loaded before either is stored.
template <typename Word>
inline void MoveEnds(char* to, const char* from, size_t count) {
  Word head;
  Word tail;
  std::memcpy(&head, from, sizeof(Word));
  std::memcpy(&tail, from + count - sizeof(Word), sizeof(Word));
  std::memcpy(to, &head, sizeof(Word));
  std::memcpy(to + count - sizeof(Word), &tail, sizeof(Word));
}

struct SixteenBytes {
  char bytes[16];
};

// Copies `count` bytes; the ranges may overlap (every load of a step comes before its stores).
// Up to 32 bytes take a few loads instead of a loop, and never leave [from, from + count);
// longer runs go to memmove.
inline void MoveBytes(char* to, const char* from, size_t count) {
  if (count > 16 && count <= 32) {
    MoveEnds<SixteenBytes>(to, from, count);
  } else if (count >= 8 && count <= 16) {
    MoveEnds<uint64_t>(to, from, count);
  } else if (count >= 4 && count < 8) {
    MoveEnds<uint32_t>(to, from, count);
  } else if (count < 4) {
    if (count == 0) return;
    const char first = from[0];
    const char middle = from[count / 2];
    const char last = from[count - 1];
    to[0] = first;
    to[count / 2] = middle;
    to[count - 1] = last;
  } else {
    std::memmove(to, from, count);
  }
}

}  // namespace quillet::xml::detail
