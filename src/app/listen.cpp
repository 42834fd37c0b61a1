#include "app/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vantrel::app {

namespace {

Result<int> ListenIPv4(long long port) {
  if (port < 0 || port > 65535) return Fail("invalid port " + std::to_string(port));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  // A restart must not wait for the old connections' TIME_WAIT; a port that
  // another program listens on still refuses the bind.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return Fail("listen tcp 0.0.0.0:" + std::to_string(port) + ": " + std::strerror(e));
  }
  return fd;
}

}  // namespace

Result<BoundPort> ListenFirstFree(int first, int count) {
  Error last{"no port tried"};
  for (int i = 0; i < count; ++i) {
    // Widened: a configured port near the top of int must not overflow.
    auto fd = ListenIPv4(static_cast<long long>(first) + i);
    if (!fd) {
      last = fd.error();
      continue;
    }
    // Port 0 asks the system for one; report the one it gave.
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    int port = 0;
    if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
      port = ntohs(bound.sin_port);
    }
    return BoundPort{*fd, port};
  }
  return std::unexpected(last);
}

}  // namespace vantrel::app
