#pragma once
// Names the calling thread as `top -H`, `ps -L`, gdb and perf show it.

#include <pthread.h>

#include <cstddef>

namespace quillet {

template <size_t N>
void NameThisThread(const char (&name)[N]) {
  static_assert(N <= 16, "the kernel keeps 15 characters of a thread's name");
  // Best effort: a thread without its name works the same.
  static_cast<void>(pthread_setname_np(pthread_self(), name));
}

}  // namespace quillet
