/*
 * Carves allocations out of a chain of blocks: Allocate bumps within the current block, while
 * AllocateSlow and Reserve start new ones through NewBlock. No block is freed before the arena.
 */
#include "xml/arena.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quillet::xml::detail {

char* Arena::NewBlock(size_t size) {
  // The kReadSlack extra bytes keep reads just past the last allocation inside the block.
  auto block = std::make_unique_for_overwrite<char[]>(size + kReadSlack);
  char* const start = block.get();
  if (!first_block_) {
    first_block_ = std::move(block);
  } else {
    more_blocks_.push_back(std::move(block));
  }
  return start;
}

void* Arena::AllocateSlow(size_t size, size_t align) {
  if (size + align > kMaxBlockSize / 4) {
    // A large item gets a block of its own; the current block keeps serving small ones.
    char* const start = NewBlock(size + align);
    return reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(start) + align - 1) &
                                   ~(uintptr_t{align} - 1));
  }
  next_ = NewBlock(next_block_size_);
  end_ = next_ + next_block_size_;
  next_block_size_ = std::min(next_block_size_ * 2, kMaxBlockSize);
  // The retry may recurse, doubling each time. A 10000-byte item fits only in a 16384-byte block,
  // after blocks of 1024 to 8192 bytes are started and left unused.
  return Allocate(size, align);
}

void Arena::Reserve(size_t size) {
  size = std::min(size, kMaxBlockSize);
  if (next_ != nullptr && static_cast<size_t>(end_ - next_) >= size) return;
  next_ = NewBlock(size);
  end_ = next_ + size;
  next_block_size_ = std::min(std::max(next_block_size_, size * 2), kMaxBlockSize);
}

std::string_view Arena::Copy(std::string_view bytes) {
  if (bytes.empty()) return {};
  char* copy = AllocateArray<char>(bytes.size());
  std::memcpy(copy, bytes.data(), bytes.size());
  return {copy, bytes.size()};
}

}  // namespace quillet::xml::detail
