#pragma once
// BodyBuffer: where a request body is read into, private to http/. A body of declared length
// goes into one string reserved at that length; a chunked body, whose length nobody knows,
// goes into mapped blocks of kBodyBlockBytes, each charged to the request's budget hold as it
// is added, and becomes one string at the end (each block is unmapped as soon as it is
// copied). So a body is held once, and a growing one never holds two copies of itself.
// One owner thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/limits.h"

namespace quillet::http {

inline constexpr size_t kBodyBlockBytes = 1 << 20;

class BodyBuffer {
 public:
  BodyBuffer() = default;
  ~BodyBuffer();
  BodyBuffer(BodyBuffer&&) noexcept;
  BodyBuffer& operator=(BodyBuffer&&) noexcept;

  // The hold that pays for the blocks of a chunked body (null: no budget). Set before the
  // body is read.
  void set_hold(BudgetHold* hold) { hold_ = hold; }
  // Starts a body: `length` declared, or nullopt for a chunked one.
  void Begin(std::optional<uint64_t> length);
  // False when a new block would pass the budget (nothing of `data` is kept then). Throws
  // std::bad_alloc when memory cannot be had.
  bool Append(const char* data, size_t size);
  bool over_budget() const { return over_budget_; }
  uint64_t size() const { return size_; }
  // The whole body as one string; the buffer is empty afterwards.
  std::string Take();
  // Gives back every byte held (for a body that is refused half way).
  void Clear();

 private:
  struct Unmap {
    void operator()(char* block) const;
  };
  using Block = std::unique_ptr<char, Unmap>;

  BudgetHold* hold_ = nullptr;
  bool in_blocks_ = false;
  bool over_budget_ = false;
  uint64_t size_ = 0;
  std::string text_;            // a body of declared length
  std::vector<Block> blocks_;   // a chunked body; all full but the last
};

}  // namespace quillet::http
