/*
 * Runs a loopback HTTP/1.1 listener with a single background thread, started by the constructor.
 * That thread takes one connection at a time, reads its head and then its body (chunked or sized
 * by Content-Length), answers, and appends a SeenRequest to a queue. Tests read the kernel-chosen
 * port with port() and take requests in arrival order with Next, which waits on the condition
 * variable the serving thread signals. The mutex guards only the queue. The stop flag is atomic
 * because the destructor writes it while the loop thread reads it.
 */
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1:0 that records each request it gets and
// answers {"ok":true}. Blocking sockets on one thread: enough for generated
// programs that send one request each.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/strings.h"

namespace vantrel::testing {

// One parsed request as it arrived; header order and duplicates are kept, so Values can return
// several entries.
struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // raw bytes, names as sent
  std::string body;

  // Values of a header, names compared without regard to case.
  std::vector<std::string> Values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
      if (EqualFold(n, name)) out.push_back(v);
    return out;
  }
};

class Upstream {
 public:
  Upstream() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back the one it chose.
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, so fd_ and port_ are already set when Loop first runs.
    thread_ = std::thread([this] { Loop(); });
  }
  ~Upstream() {
    // Set before the shutdown, so when accept fails Loop sees the flag and returns instead of
    // retrying.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept()
    // Joined before close, so the loop thread never touches a closed descriptor.
    thread_.join();
    ::close(fd_);
  }
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  int port() const { return port_; }

  // The next request received, waiting up to `timeout`.
  std::optional<SeenRequest> Next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // Returns nullopt only if the queue is still empty when the timeout ends; a request queued
    // earlier is returned at once.
    if (!cv_.wait_for(lock, timeout, [this] { return !seen_.empty(); })) return std::nullopt;
    SeenRequest r = std::move(seen_.front());
    seen_.pop_front();
    return r;
  }

 private:
  void Loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      // A 10 s receive timeout makes a stalled client fail recv, so Serve gives up and neither
      // Loop nor the destructor blocks forever.
      timeval tv{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      Serve(c);
      ::close(c);
    }
  }

  // Returns false on end of stream, error or receive timeout; callers then drop the request
  // unrecorded.
  static bool ReadMore(int c, std::string& buf) {
    char chunk[4096];
    ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  static void WriteAll(int c, std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a failed send
      // ends the write silently.
      ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void Serve(int c) {
    std::string buf;
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!ReadMore(c, buf)) return;
    SeenRequest req;
    std::vector<std::string> lines;
    std::size_t pos = 0;
    // end points at the blank line, so the last header's CRLF is found there; "GET /a
    // HTTP/1.1\r\nHost: x\r\n\r\n" yields "GET /a HTTP/1.1" and "Host: x".
    while (pos < end) {
      std::size_t eol = buf.find("\r\n", pos);
      lines.push_back(buf.substr(pos, eol - pos));
      pos = eol + 2;
    }
    if (lines.empty()) return;
    // Split at the first and last space: in "GET /a HTTP/1.1" sp1=3 and sp2=6, so target is
    // substr(4, 2) = "/a".
    auto sp1 = lines[0].find(' ');
    auto sp2 = lines[0].rfind(' ');
    req.method = lines[0].substr(0, sp1);
    req.target = lines[0].substr(sp1 + 1, sp2 - sp1 - 1);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      auto colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      req.headers.emplace_back(lines[i].substr(0, colon),
                               std::string(TrimSpace(std::string_view(lines[i]).substr(colon + 1))));
    }
    // Body bytes that arrived together with the head.
    std::string rest = buf.substr(end + 4);
    if (!req.Values("Expect").empty()) WriteAll(c, "HTTP/1.1 100 Continue\r\n\r\n");
    auto te = req.Values("Transfer-Encoding");
    // Only the first Transfer-Encoding value is looked at, compared to "chunked" without regard to
    // case.
    if (!te.empty() && EqualFold(te.front(), "chunked")) {
      for (;;) {
        std::size_t eol;
        while ((eol = rest.find("\r\n")) == std::string::npos)
          if (!ReadMore(c, rest)) return;
        // The size line is hex, and stoul stops at the first non-hex character, so "1a;x" gives
        // 26.
        std::size_t size = std::stoul(rest.substr(0, eol), nullptr, 16);
        // Waits for the size line, its CRLF, the data and the data's CRLF: for "5\r\nhello\r\n",
        // eol=1, so 1+2+5+2 = 10 bytes.
        while (rest.size() < eol + 2 + size + 2)
          if (!ReadMore(c, rest)) return;
        req.body.append(rest, eol + 2, size);
        rest.erase(0, eol + 2 + size + 2);
        if (size == 0) break;
      }
    } else {
      auto cl = req.Values("Content-Length");
      // No Content-Length means an empty body; bytes past `want` are dropped.
      std::size_t want = cl.empty() ? 0 : std::stoul(cl.front());
      while (rest.size() < want)
        if (!ReadMore(c, rest)) return;
      req.body = rest.substr(0, want);
    }
    // Content-Length 11 is the length of {"ok":true}; Connection: close matches Loop closing after
    // each request.
    WriteAll(c,
             "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
             "Connection: close\r\n\r\n{\"ok\":true}");
    {
      // Queued only after the reply is written, so a request whose body never completes is never
      // seen by Next.
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(req));
    }
    cv_.notify_all();
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SeenRequest> seen_;
};

}  // namespace vantrel::testing
