// Makes a client without proxy support (h2load) open its connections through
// an HTTP proxy: loaded with LD_PRELOAD, it turns a connect() to
// VANTREL_SHIM_PORT into a connect() to the proxy at 127.0.0.1:
// VANTREL_SHIM_PROXY followed by "CONNECT VANTREL_SHIM_CONNECT", and hands the
// socket back once the proxy has answered 200. From then on the client's
// bytes (its TLS handshake included) go to the proxy on that socket with no
// process in between, so nothing but the proxy sits between client and
// origin. Connects elsewhere are untouched.
//
//   cc -O2 -shared -fPIC -o connect_shim.so connect_shim.c -ldl
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

typedef int (*connect_fn)(int, const struct sockaddr*, socklen_t);

static int port_of(const struct sockaddr* sa) {
  if (sa->sa_family == AF_INET) return ntohs(((const struct sockaddr_in*)sa)->sin_port);
  if (sa->sa_family == AF_INET6) return ntohs(((const struct sockaddr_in6*)sa)->sin6_port);
  return -1;
}

// Blocking on purpose: it happens once per connection, before the client
// expects any byte, and keeps the proxy's answer out of the client's reads.
static int tunnel(int fd, connect_fn real, int family, int proxy_port, const char* target) {
  struct sockaddr_storage ss;
  socklen_t len;
  memset(&ss, 0, sizeof ss);
  if (family == AF_INET6) {
    struct sockaddr_in6* a = (struct sockaddr_in6*)&ss;
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(proxy_port);
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &a->sin6_addr);
    len = sizeof *a;
  } else {
    struct sockaddr_in* a = (struct sockaddr_in*)&ss;
    a->sin_family = AF_INET;
    a->sin_port = htons(proxy_port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int rv = real(fd, (struct sockaddr*)&ss, len);
  if (rv == 0) {
    char req[512];
    const int n = snprintf(req, sizeof req, "CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n", target,
                           target);
    rv = write(fd, req, n) == n ? 0 : -1;
  }
  // Byte by byte up to the blank line, so nothing after it is taken from the client.
  char head[4096];
  size_t got = 0;
  while (rv == 0) {
    if (got == sizeof head || read(fd, head + got, 1) != 1) {
      rv = -1;
      break;
    }
    ++got;
    if (got >= 4 && memcmp(head + got - 4, "\r\n\r\n", 4) == 0) break;
  }
  if (rv == 0 && (got < 12 || memcmp(head + 8, " 200", 4) != 0)) {
    fprintf(stderr, "connect_shim: proxy refused: %.*s\n", (int)got, head);
    rv = -1;
  }
  fcntl(fd, F_SETFL, flags);
  if (rv != 0) errno = ECONNREFUSED;
  return rv;
}

int connect(int fd, const struct sockaddr* sa, socklen_t len) {
  static connect_fn real;
  if (!real) real = (connect_fn)dlsym(RTLD_NEXT, "connect");
  const char* port = getenv("VANTREL_SHIM_PORT");
  const char* proxy = getenv("VANTREL_SHIM_PROXY");
  const char* target = getenv("VANTREL_SHIM_CONNECT");
  if (!port || !proxy || !target || port_of(sa) != atoi(port)) return real(fd, sa, len);
  return tunnel(fd, real, sa->sa_family, atoi(proxy), target);
}
