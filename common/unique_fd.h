#pragma once
// UniqueFd owns one file descriptor and closes it when destroyed. Closing is for descriptors
// whose close cannot lose data (read-only files, sockets, shared-memory objects); a writer that
// must know its data reached the disk calls Close() and checks the result.

#include <utility>

namespace quillet {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Close(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it; the owner is empty afterwards.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the owned descriptor (if any) and owns `fd` instead.
  void Reset(int fd = -1);
  // Closes the owned descriptor; the owner is empty afterwards. Returns close()'s result
  // (0 when there was nothing to close; errno is set on -1).
  int Close();

 private:
  int fd_ = -1;
};

}  // namespace quillet
