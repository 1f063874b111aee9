#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

#include "common/errno_text.h"

namespace quillet::testing {
namespace {

// Bound to 127.0.0.1 on a port the system chose; `port` gets that port.
UniqueFd BindLoopback(uint16_t& port) {
  // SOCK_CLOEXEC keeps the socket out of programs the test starts with exec.
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) throw std::runtime_error(ErrnoMessage("socket", errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0) {
    throw std::runtime_error(ErrnoMessage("bind", errno));
  }
  // The zero-initialized address asked for port 0; getsockname rewrites it with the port actually
  // bound.
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error(ErrnoMessage("getsockname", errno));
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

LoopbackListener ListenOnLoopback(int backlog) {
  LoopbackListener listener;
  listener.fd = BindLoopback(listener.port);
  if (listen(listener.fd.get(), backlog) != 0) {
    throw std::runtime_error(ErrnoMessage("listen", errno));
  }
  return listener;
}

uint16_t FreeLoopbackPort() {
  uint16_t port = 0;
  // The returned UniqueFd is a temporary, so the socket is closed at the end of this statement.
  BindLoopback(port);  // closed again at once
  return port;
}

}  // namespace quillet::testing
