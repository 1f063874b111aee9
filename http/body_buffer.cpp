/*
 * Collects a request body in one string when its length is known, or else in fixed-size anonymous
 * mappings, and hands it back as one string. Begin picks the mode and must come before Append.
 */
#include "http/body_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace quillet::http {

void BodyBuffer::Unmap::operator()(char* block) const { munmap(block, kBodyBlockBytes); }

BodyBuffer::~BodyBuffer() = default;
BodyBuffer::BodyBuffer(BodyBuffer&&) noexcept = default;
BodyBuffer& BodyBuffer::operator=(BodyBuffer&&) noexcept = default;

void BodyBuffer::Begin(std::optional<uint64_t> length) {
  size_ = 0;
  over_budget_ = false;
  blocks_.clear();
  text_.clear();
  in_blocks_ = !length.has_value();
  if (length) text_.reserve(static_cast<size_t>(*length));
}

bool BodyBuffer::Append(const char* data, size_t size) {
  if (!in_blocks_) {
    text_.append(data, size);
    size_ += size;
    return true;
  }
  while (size > 0) {
    // How full the last block is; 0 means a new block is needed, which also holds at the very
    // start and right after a block fills up exactly.
    size_t used = size_ % kBodyBlockBytes;
    if (used == 0) {
      // Blocks are mapped rather than taken from malloc: freed, they go back to the system
      // at once instead of staying in an arena.
      if (hold_ != nullptr && !hold_->TryGrow(kBodyBlockBytes)) {
        // Bytes appended before this stay in place; over_budget_ records that hold_ refused to
        // grow.
        over_budget_ = true;
        return false;
      }
      void* p = mmap(nullptr, kBodyBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      blocks_.emplace_back(static_cast<char*>(p));
    }
    const size_t piece = std::min(size, kBodyBlockBytes - used);
    std::memcpy(blocks_.back().get() + used, data, piece);
    data += piece;
    size -= piece;
    size_ += piece;
  }
  return true;
}

std::string BodyBuffer::Take() {
  if (!in_blocks_) {
    size_ = 0;
    return std::move(text_);
  }
  std::string text;
  text.reserve(static_cast<size_t>(size_));
  for (Block& block : blocks_) {
    // Every block but the last is full; the min cuts the last one to the bytes actually written.
    // Each block is unmapped as soon as it is copied.
    text.append(block.get(), std::min<size_t>(kBodyBlockBytes, size_ - text.size()));
    block.reset();
  }
  blocks_.clear();
  size_ = 0;
  return text;
}

void BodyBuffer::Clear() {
  blocks_.clear();
  // Swapping with an empty string also frees text_'s capacity, which clear() would keep.
  std::string().swap(text_);
  size_ = 0;
}

}  // namespace quillet::http
