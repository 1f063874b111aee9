#pragma once
// The memory of one XML document: a bump allocator over a chain of blocks, and arrays whose
// storage lives in it. Nothing is freed before the arena dies; not synchronised (one document,
// one thread while it is built).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quillet::xml::detail {

// Bump allocator owning a chain of blocks; memory is given back only when the arena dies.
// Every allocation is followed by at least kReadSlack readable bytes of the same block (of
// later allocations or of the block's spare end): code that holds an arena string may load
// 16 bytes at a time from anywhere in it without leaving the block. What those bytes hold is
// unspecified.
class Arena {
 public:
  static constexpr size_t kReadSlack = 16;

  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() = default;

  void* Allocate(size_t size, size_t align) {
    const uintptr_t at = (reinterpret_cast<uintptr_t>(next_) + align - 1) & ~(align - 1);
    if (next_ != nullptr && at + size <= reinterpret_cast<uintptr_t>(end_)) {
      next_ = reinterpret_cast<char*>(at + size);
      return reinterpret_cast<void*>(at);
    }
    return AllocateSlow(size, align);
  }
  template <typename T>
  T* AllocateArray(size_t count) {
    return static_cast<T*>(Allocate(sizeof(T) * count, alignof(T)));
  }
  // A copy of `bytes` owned by the arena.
  std::string_view Copy(std::string_view bytes);
  // Makes room for about `size` bytes in the current block (a hint; used before reading).
  void Reserve(size_t size);

 private:
  // Blocks stay below the C library's default threshold for mapping memory per allocation, so
  // that reading a document again and again reuses the heap instead of faulting pages in.
  static constexpr size_t kMaxBlockSize = 64 * 1024;

  void* AllocateSlow(size_t size, size_t align);
  char* NewBlock(size_t size);

  std::unique_ptr<char[]> first_block_;
  std::vector<std::unique_ptr<char[]>> more_blocks_;
  char* next_ = nullptr;
  char* end_ = nullptr;
  size_t next_block_size_ = 1024;
};

// A growable array whose storage lives in an arena (a full array is copied to a larger one;
// the old storage is left to the arena).
template <typename T>
struct ArenaArray {
  T* data = nullptr;
  uint32_t size = 0;
  uint32_t capacity = 0;

  std::span<T> view() const { return {data, size}; }
  void Reserve(Arena& arena, size_t count);
  void Append(Arena& arena, const T& item) {
    if (size == capacity) Reserve(arena, capacity == 0 ? 4 : size_t{capacity} * 2);
    data[size++] = item;
  }
};

template <typename T>
void ArenaArray<T>::Reserve(Arena& arena, size_t count) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (count <= capacity) return;
  if (count > UINT32_MAX) throw std::length_error("xml: too many items");
  T* grown = arena.AllocateArray<T>(count);
  std::copy_n(data, size, grown);
  data = grown;
  capacity = static_cast<uint32_t>(count);
}

}  // namespace quillet::xml::detail
