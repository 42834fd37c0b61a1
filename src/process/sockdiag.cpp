// Linux: the owner of a client's TCP socket from the kernel's socket
// diagnostics (netlink sock_diag) and /proc, without running a command.
//
// 1. Ask the kernel for the socket whose local end is the client's address:
//    by its whole 4-tuple when the proxy's end is known (one answer, no
//    dump), else a dump filtered in the kernel to the client's port. The
//    answer carries the socket's inode and owner uid.
// 2. Find the process holding "socket:[<inode>]" among the fds in
//    /proc/<pid>/fd, looking first at the processes that owned the last
//    sockets found (a browser opens many), then at every process of that uid.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>

#include "logger/logger.h"
#include "process/process.h"

namespace vantrel::process {
namespace {

const logger::Logger kLog("process");

struct Addr {
  int family = AF_INET;
  std::uint32_t words[4] = {};  // network order, as inet_diag carries them
};

// Text to an address; IPv4-mapped IPv6 ("::ffff:127.0.0.1", how a dual-stack
// listener names IPv4 clients) becomes the IPv4 address the client's socket has.
bool ParseAddr(const std::string& text, Addr& out) {
  in6_addr v6{};
  if (::inet_pton(AF_INET, text.c_str(), &out.words[0]) == 1) {
    out.family = AF_INET;
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    out.family = AF_INET;
    std::memcpy(&out.words[0], &v6.s6_addr[12], 4);
    return true;
  }
  out.family = AF_INET6;
  std::memcpy(out.words, v6.s6_addr, 16);
  return true;
}

bool SameAddr(const Addr& a, const std::uint32_t* words) {
  const std::size_t n = a.family == AF_INET ? 4 : 16;
  return std::memcmp(a.words, words, n) == 0;
}

struct SocketRef {
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;
};

enum class Ask { kFound, kNone, kUnavailable };

class Netlink {
 public:
  Netlink() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
    if (fd_ >= 0) {
      timeval tv{2, 0};  // the kernel answers at once; never hang an attribution
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
  }
  ~Netlink() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // The socket whose local end is (client, cport) and, when `peer` is set,
  // whose remote end is (*peer, pport).
  Ask Find(const Addr& client, int cport, const Addr* peer, int pport, SocketRef& out) {
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 req;
      nlattr attr;
      inet_diag_bc_op ops[4];
    } msg{};
    const bool dump = peer == nullptr;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    msg.nlh.nlmsg_seq = ++seq_;
    msg.req.sdiag_family = static_cast<std::uint8_t>(client.family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = htons(static_cast<std::uint16_t>(cport));
    std::memcpy(msg.req.id.idiag_src, client.words, sizeof client.words);
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::size_t len = NLMSG_LENGTH(sizeof msg.req);
    if (dump) {
      // Filter in the kernel: source port >= cport and <= cport. A failed
      // test jumps past the end of the program, which rejects the socket.
      msg.attr.nla_type = INET_DIAG_REQ_BYTECODE;
      msg.attr.nla_len = NLA_HDRLEN + sizeof msg.ops;
      const auto port = static_cast<std::uint16_t>(cport);
      msg.ops[0] = {INET_DIAG_BC_S_GE, sizeof(inet_diag_bc_op) * 2, sizeof(inet_diag_bc_op) * 5};
      msg.ops[1] = {0, 0, port};
      msg.ops[2] = {INET_DIAG_BC_S_LE, sizeof(inet_diag_bc_op) * 2, sizeof(inet_diag_bc_op) * 3};
      msg.ops[3] = {0, 0, port};
      len = sizeof msg;
    } else {
      msg.req.id.idiag_dport = htons(static_cast<std::uint16_t>(pport));
      std::memcpy(msg.req.id.idiag_dst, peer->words, sizeof peer->words);
    }
    msg.nlh.nlmsg_len = static_cast<std::uint32_t>(len);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &msg, len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
      return Ask::kUnavailable;

    alignas(nlmsghdr) char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Ask::kUnavailable;
      }
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != seq_) continue;  // a late answer to an earlier question
        if (h->nlmsg_type == NLMSG_DONE) return Ask::kNone;
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          // No such socket is an answer; anything else means we cannot ask.
          if (err->error == -ENOENT) return Ask::kNone;
          return err->error == 0 ? Ask::kNone : Ask::kUnavailable;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (ntohs(d->id.idiag_sport) == cport && SameAddr(client, d->id.idiag_src) &&
            d->idiag_inode != 0) {
          out = {d->idiag_inode, d->idiag_uid};
          return Ask::kFound;  // the rest of a dump goes with the socket
        }
        // An exact lookup answers with one message and no DONE.
        if (!dump) return Ask::kNone;
      }
    }
  }

 private:
  int fd_;
  std::uint32_t seq_ = 0;
};

bool ParsePid(const char* name, int& pid) {
  const char* end = name + std::strlen(name);
  auto [p, ec] = std::from_chars(name, end, pid);
  return ec == std::errc() && p == end && pid > 0;
}

// Whether process `pid` (its /proc directory open as proc_fd) holds `target`.
bool HoldsSocket(int proc_fd, const char* pid, const std::string& target) {
  const std::string fd_dir = std::string(pid) + "/fd";
  const int dfd = ::openat(proc_fd, fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;  // gone, or not ours to look into
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return false;
  }
  bool found = false;
  char link[64];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(dfd, e->d_name, link, sizeof link);
    if (n == static_cast<ssize_t>(target.size()) && std::memcmp(link, target.data(), n) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::string CommandName(int proc_fd, int pid) {
  const std::string path = std::to_string(pid) + "/comm";
  const int fd = ::openat(proc_fd, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return "";
  std::string name(buf, static_cast<std::size_t>(n));
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

class SockDiagResolver final : public Resolver {
 public:
  explicit SockDiagResolver(std::shared_ptr<Resolver> fallback) : fallback_(std::move(fallback)) {}

  std::optional<Info> Resolve(const std::string& ip, int port) override {
    return Lookup(ip, port, nullptr, 0);
  }

  std::optional<Info> ResolveConnection(const std::string& ip, int port,
                                        const std::string& local_ip, int local_port) override {
    Addr peer;
    if (!ParseAddr(local_ip, peer)) return Lookup(ip, port, nullptr, 0);
    return Lookup(ip, port, &peer, local_port);
  }

 private:
  std::optional<Info> Lookup(const std::string& ip, int port, const Addr* peer, int peer_port) {
    Addr client;
    if (!ParseAddr(ip, client) || port <= 0 || port > 65535) return std::nullopt;
    if (peer && (peer->family != client.family || peer_port <= 0 || peer_port > 65535))
      peer = nullptr;
    SocketRef ref;
    Ask ask;
    {
      Netlink nl;
      ask = nl.ok() ? nl.Find(client, port, peer, peer_port, ref) : Ask::kUnavailable;
    }
    if (ask == Ask::kUnavailable) {
      kLog.Debugf("sock_diag unavailable, using lsof");
      return fallback_ ? fallback_->Resolve(ip, port) : std::nullopt;
    }
    if (ask == Ask::kNone) return std::nullopt;  // no such socket on this machine
    return Owner(ref);
  }

  std::optional<Info> Owner(const SocketRef& ref) {
    const int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) return std::nullopt;
    const std::string target = "socket:[" + std::to_string(ref.inode) + "]";
    int found = 0;
    for (int pid : Recent()) {
      if (HoldsSocket(proc_fd, std::to_string(pid).c_str(), target)) {
        found = pid;
        break;
      }
    }
    if (!found) found = Scan(proc_fd, ref.uid, target);
    std::optional<Info> info;
    if (found) {
      Remember(found);
      info = Info{found, CommandName(proc_fd, found), ""};
    }
    ::close(proc_fd);
    return info;
  }

  // Every process of the socket's uid.
  static int Scan(int proc_fd, std::uint32_t uid, const std::string& target) {
    const int dup_fd = ::dup(proc_fd);
    DIR* d = dup_fd >= 0 ? ::fdopendir(dup_fd) : nullptr;
    if (!d) {
      if (dup_fd >= 0) ::close(dup_fd);
      return 0;
    }
    int found = 0;
    while (dirent* e = ::readdir(d)) {
      int pid = 0;
      if (!ParsePid(e->d_name, pid)) continue;
      struct stat st;
      if (::fstatat(proc_fd, e->d_name, &st, 0) != 0 || st.st_uid != uid) continue;
      if (HoldsSocket(proc_fd, e->d_name, target)) {
        found = pid;
        break;
      }
    }
    ::closedir(d);
    return found;
  }

  std::vector<int> Recent() {
    std::lock_guard lock(mu_);
    return {recent_.begin(), recent_.end()};
  }
  void Remember(int pid) {
    std::lock_guard lock(mu_);
    if (auto it = std::find(recent_.begin(), recent_.end(), pid); it != recent_.end())
      recent_.erase(it);
    recent_.push_front(pid);
    if (recent_.size() > kRecent) recent_.pop_back();
  }

  static constexpr std::size_t kRecent = 8;
  std::shared_ptr<Resolver> fallback_;
  std::mutex mu_;
  std::deque<int> recent_;  // owners of the last sockets found, newest first
};

}  // namespace

std::shared_ptr<Resolver> NewSockDiag(std::shared_ptr<Resolver> fallback) {
  return std::make_shared<SockDiagResolver>(std::move(fallback));
}

}  // namespace vantrel::process
