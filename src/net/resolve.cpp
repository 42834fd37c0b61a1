// Name resolution against a chosen DNS server with c-ares. This is the
// blocking form: it runs on a worker thread, never on an I/O thread.

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <boost/asio/ip/address.hpp>
#include <mutex>

#include "core/strings.h"
#include "net/dialer.h"

namespace vantrel::net {

namespace {

// c-ares' library initialisation runs once per process, on the first lookup.
std::once_flag g_ares_init;

// OnAddrInfo fills this in, and done ends the polling loop in ResolveWith. The callback runs from
// ares_process_fd on the same thread, so the fields need no locking.
struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addrs;
};

void OnAddrInfo(void* arg, int status, int, ares_addrinfo* res) {
  auto* l = static_cast<Lookup*>(arg);
  l->done = true;
  l->status = status;
  // On failure addrs stays empty, and status keeps the c-ares code that ResolveWith turns into a
  // message.
  if (status != ARES_SUCCESS || !res) return;
  char text[INET6_ADDRSTRLEN];
  // Nodes of other families are skipped. Because of ARES_AI_NOSORT, the addresses keep the order
  // the server gave them.
  for (ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) {
    const void* src = nullptr;
    if (n->ai_family == AF_INET)
      src = &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr;
    else if (n->ai_family == AF_INET6)
      src = &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr;
    if (src && inet_ntop(n->ai_family, src, text, sizeof text)) l->addrs.emplace_back(text);
  }
  ares_freeaddrinfo(res);
}

}  // namespace

Result<std::vector<std::string>> ResolveWith(const std::string& server, std::uint16_t port,
                                             const std::string& host) {
  std::call_once(g_ares_init, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  const std::string where = JoinHostPort(server, std::to_string(port));
  auto fail = [&](const std::string& why) {
    return Fail("lookup " + host + " on " + where + ": " + why);
  };

  boost::system::error_code ec;
  auto server_addr = boost::asio::ip::make_address(server, ec);
  // The server must be an address literal, so a name fails here before any channel is made.
  if (ec) return fail("invalid DNS server address \"" + server + "\"");

  ares_options opts{};
  // Each query waits up to 3000 ms and is tried twice.
  opts.timeout = 3000;
  opts.tries = 2;
  char lookups[] = "fb";  // the hosts file first, as the system resolver does
  opts.lookups = lookups;
  ares_channel ch = nullptr;
  if (ares_init_options(&ch, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS) !=
      ARES_SUCCESS)
    return fail("resolver initialisation failed");
  // The channel is destroyed on every return after a successful initialisation, including the
  // error returns below.
  struct Destroy {
    ares_channel ch;
    ~Destroy() { ares_destroy(ch); }
  } destroy{ch};

  std::string csv = server_addr.is_v6() ? "[" + server + "]:" + std::to_string(port)
                                        : server + ":" + std::to_string(port);
  if (int rc = ares_set_servers_ports_csv(ch, csv.c_str()); rc != ARES_SUCCESS)
    return fail(ares_strerror(rc));

  Lookup lookup;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(ch, host.c_str(), nullptr, &hints, OnAddrInfo, &lookup);

  // The loop drives c-ares by hand: poll the sockets it asks to be watched, then hand the ready
  // ones back, until the callback marks the lookup done.
  while (!lookup.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int mask = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    int nfds = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) ev |= POLLOUT;
      if (!ev) continue;
      fds[nfds++] = pollfd{socks[i], ev, 0};
    }
    timeval tv{};
    timeval* tvp = ares_timeout(ch, nullptr, &tv);
    // ares_timeout gives the time left until c-ares' next time-out; 1 s and 500000 µs becomes 1500
    // ms. With nothing pending, the poll waits 1000 ms.
    int ms = tvp ? static_cast<int>(tvp->tv_sec * 1000 + tvp->tv_usec / 1000) : 1000;
    int n = ::poll(fds, nfds, ms);
    if (n <= 0) {
      // After a poll time-out or error, passing no sockets lets c-ares expire and retry queries,
      // until the lookup completes, at worst with ARES_ETIMEOUT.
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // lets c-ares handle time-outs
      continue;
    }
    for (int i = 0; i < nfds; ++i) {
      ares_process_fd(ch,
                      (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                      (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }

  if (lookup.status == ARES_ENOTFOUND || lookup.status == ARES_ENODATA ||
      (lookup.status == ARES_SUCCESS && lookup.addrs.empty()))
    return fail("no such host");
  if (lookup.status == ARES_ETIMEOUT) return fail("i/o timeout");
  if (lookup.status != ARES_SUCCESS) return fail(ares_strerror(lookup.status));
  return lookup.addrs;
}

}  // namespace vantrel::net
