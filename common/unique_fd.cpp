#include "common/unique_fd.h"

#include <unistd.h>

namespace quillet {

void UniqueFd::Reset(int fd) {
  Close();
  fd_ = fd;
}

int UniqueFd::Close() {
  const int fd = Release();
  // No retry on EINTR: on Linux the descriptor is gone whatever close() returns.
  return fd >= 0 ? ::close(fd) : 0;
}

}  // namespace quillet
