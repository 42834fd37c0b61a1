// Chaining through another proxy: the SOCKS5 dialer against a scripted SOCKS
// server, the CONNECT dialer's reading of the answer, and credentials on the
// wire.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <mutex>
#include <thread>

#include "net/client.h"
#include "net/dialer.h"
#include "net/test_upstream.h"

namespace vantrel::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Accepts connections on 127.0.0.1:0 and runs the script on each (one at a time).
class ScriptedPeer {
 public:
  using Script = std::function<void(int fd)>;
  // Listens on loopback port 0. The thread handles one connection at a time: it runs the script to
  // completion and then closes the socket, so a script that blocks holds back later connections.
  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // accept fails once the destructor has shut down and closed the listening socket, and that
        // ends the thread.
        if (c < 0) return;
        // Counted before the script runs, so after a dial returns, accepted() already includes
        // that connection.
        ++accepted_;
        script_(c);
        ::close(c);
      }
    });
  }
  ~ScriptedPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Reads until n bytes arrive or recv reports EOF or an error, so the result may be shorter than n.
// Example: ReadN(fd, 1) blocks until the client sends a byte or closes.
std::string ReadN(int fd, std::size_t n) {
  std::string out;
  char buf[512];
  while (out.size() < n) {
    ssize_t k = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (k <= 0) break;
    out.append(buf, static_cast<std::size_t>(k));
  }
  return out;
}
// MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE, which would
// end the test process.
void Send(int fd, std::string_view s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
// Each value becomes one char, so values such as 0xBB fit into a std::string.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// What the SOCKS server saw of one connection.
struct Seen {
  // The script thread writes these fields and the test thread reads them after the dial.
  std::mutex mu;
  std::string greeting, auth, request;
};

// Reads a SOCKS5 CONNECT request (any address type) whole.
std::string ReadRequest(int fd) {
  // The fourth byte of the 4-byte head selects the rest: 4 address bytes plus a 2-byte port, 16
  // plus 2, or a length byte, the name and 2. Example: "origin.test" reads 4 + 1 + 11 + 2 = 18
  // bytes. An unknown type returns only the head.
  std::string head = ReadN(fd, 4);
  if (head.size() < 4) return head;
  switch (head[3]) {
    case 1: return head + ReadN(fd, 6);
    case 4: return head + ReadN(fd, 18);
    case 3: {
      std::string len = ReadN(fd, 1);
      return head + len + ReadN(fd, static_cast<unsigned char>(len[0]) + 2);
    }
  }
  return head;
}

class UpstreamProxyTest : public ::testing::Test {
 protected:
  template <class F>
  auto Run(F&& f) {
    // restart() is needed because a previous run() left io_ stopped. run() returns when no work
    // remains, and get() rethrows any exception from the coroutine.
    auto fut = asio::co_spawn(io_, std::forward<F>(f)(), asio::use_future);
    io_.restart();
    io_.run();
    return fut.get();
  }
  // Dials host:port through d with a deadline; on success reads what the
  // socket holds first (the target's first bytes; every working row sends some).
  std::pair<Result<Socket>, std::string> DialAndPeek(std::shared_ptr<Dialer> d, std::string host,
                                                     std::uint16_t port,
                                                     std::chrono::milliseconds limit = 3s) {
    // (optional: what co_spawn hands to a future must be default-constructible)
    auto r = *Run([&]() -> Awaitable<std::optional<Result<Socket>>> {
      DialContext ctx;
      // The deadline is the only bound on the dial. The SOCKS5 rows pass 500 ms so that the
      // hanging row fails quickly.
      ctx.deadline = Clock::now() + limit;
      co_return co_await d->Dial(io_.get_executor(), host, port, ctx);
    });
    std::string first;
    if (r) {
      // Every dial that works is followed by the peer's "hello": wait for it
      // as long as a loaded machine may need. The socket is non-blocking once
      // Asio has used it, so a receive time-out would not wait: poll does.
      pollfd p{r->native_handle(), POLLIN, 0};
      char buf[64];
      // Waits up to 5 s and reads once. A peer that closed without sending makes recv return 0,
      // and first stays empty.
      if (::poll(&p, 1, 5000) == 1) {
        ssize_t n = ::recv(r->native_handle(), buf, sizeof buf, 0);
        if (n > 0) first.assign(buf, static_cast<std::size_t>(n));
      }
    }
    return {std::move(r), first};
  }
  asio::io_context io_;
};

TEST_F(UpstreamProxyTest, Socks5HandshakesAndFaults) {
  // Reused by the first row, with "hello" appended right behind it in the same send.
  const std::string ok_reply = Bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1F, 0x90});
  struct Row {
    std::string name;
    std::string user, pass;
    std::string host;
    std::function<void(int fd, Seen& seen)> server;
    std::string want_error;  // empty: dial works and the target's first bytes are "hello"
    int want_connections = 1;
  };
  // The greeting length depends on the credentials: 3 bytes without them and 4 with them, matching
  // the greetings checked after a successful dial.
  auto greet = [](int fd, Seen& seen, std::size_t n) {
    std::lock_guard l(seen.mu);
    seen.greeting = ReadN(fd, n);
  };
  // One byte over the 255-byte limit quoted in that row's expected error.
  const std::string long_name(256, 'a');
  std::vector<Row> rows = {
      {"no authentication, name sent as a name", "", "", "origin.test",
       [&](int fd, Seen& seen) {
         greet(fd, seen, 3);
         Send(fd, Bytes({5, 0}));
         std::string req = ReadRequest(fd);
         {
           std::lock_guard l(seen.mu);
           seen.request = req;
         }
         Send(fd, ok_reply + "hello");  // the target speaks at once: kept for the caller
       },
       ""},
      {"username and password, byte by byte, a name in the reply", "alice", "s3cret", "10.1.2.3",
       [&](int fd, Seen& seen) {
         greet(fd, seen, 4);
         Send(fd, Bytes({5, 2}));
         // 3 + 5 + 6 = 14 bytes, the same length as Bytes({1, 5}) + "alice" + Bytes({6}) +
         // "s3cret" checked below.
         std::string auth = ReadN(fd, 3 + 5 + 6);
         Send(fd, Bytes({1, 0}));
         std::string req = ReadRequest(fd);
         {
           std::lock_guard l(seen.mu);
           seen.auth = auth;
           seen.request = req;
         }
         std::string reply = Bytes({5, 0, 0, 3, 4}) + "bind" + Bytes({0, 80});
         // Sent one byte every 2 ms, so the dialer has to assemble the reply, including its
         // length-prefixed name, across many reads.
         for (char c : reply) {
           Send(fd, std::string(1, c));
           std::this_thread::sleep_for(2ms);
         }
         Send(fd, "hello");
       },
       ""},
      {"closes after the greeting", "", "", "origin.test",
       [&](int fd, Seen& seen) { greet(fd, seen, 3); },
       "socks5 127.0.0.1:PORT: proxy closed the connection after the greeting"},
      {"selects no method", "", "", "origin.test",
       [&](int fd, Seen& seen) {
         greet(fd, seen, 3);
         Send(fd, Bytes({5, 0xFF}));
       },
       "socks5 127.0.0.1:PORT: no acceptable authentication methods"},
      {"refuses the password", "alice", "wrong", "origin.test",
       [&](int fd, Seen& seen) {
         greet(fd, seen, 4);
         Send(fd, Bytes({5, 2}));
         // 3 + 5 + 5: "alice" and "wrong" are both five bytes long.
         ReadN(fd, 3 + 5 + 5);
         Send(fd, Bytes({1, 1}));
       },
       "socks5 127.0.0.1:PORT: username and password not accepted"},
      {"asks for a password we do not have", "", "", "origin.test",
       [&](int fd, Seen& seen) {
         greet(fd, seen, 3);
         Send(fd, Bytes({5, 2}));
       },
       "socks5 127.0.0.1:PORT: unsupported authentication method 2"},
      {"host unreachable", "", "", "origin.test",
       [&](int fd, Seen& seen) {
         greet(fd, seen, 3);
         Send(fd, Bytes({5, 0}));
         ReadRequest(fd);
         Send(fd, Bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0}));
       },
       "socks5 127.0.0.1:PORT: connect origin.test:443: host unreachable"},
      {"hangs after the greeting", "", "", "origin.test",
       [&](int fd, Seen& seen) {
         greet(fd, seen, 3);
         // Blocks until the client closes after its 500 ms deadline, which is what produces the
         // "i/o timeout" message.
         ReadN(fd, 1);  // until the client gives up
       },
       "socks5 127.0.0.1:PORT: i/o timeout"},
      {"name over 255 bytes", "", "", long_name, [&](int, Seen&) {},
       "host name of 256 bytes cannot be sent (1 to 255)", 0},
      {"password over 255 bytes", "u", std::string(256, 'p'), "origin.test", [&](int, Seen&) {},
       "password longer than 255 bytes", 0},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Seen seen;
    ScriptedPeer server([&](int fd) { row.server(fd, seen); });
    ProxyAddr addr{"127.0.0.1", server.port(), "socks5", row.user, row.pass};
    auto d = NewSocks5Dialer(addr);
    // Each row gets a fresh peer and dialer. Rows with want_connections 0 fail before any
    // connection is opened.
    auto [r, first] = DialAndPeek(d, row.host, 443, 500ms);
    EXPECT_EQ(server.accepted(), row.want_connections);
    if (!row.want_error.empty()) {
      ASSERT_FALSE(r);
      std::string want = row.want_error;
      // The port is only known at run time, so "PORT" in the expected text is replaced with it.
      if (auto at = want.find("PORT"); at != std::string::npos)
        want.replace(at, 4, std::to_string(server.port()));
      EXPECT_EQ(r.error().message.find(want) != std::string::npos, true) << r.error().message;
      // With an empty password the needle is "\x01". Every string contains the empty string, so
      // Not(HasSubstr("")) would always fail.
      EXPECT_THAT(r.error().message, ::testing::Not(HasSubstr(row.pass.empty() ? "\x01" : row.pass)));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(first, "hello");
    std::lock_guard l(seen.mu);
    if (row.user.empty()) {
      EXPECT_EQ(seen.greeting, Bytes({5, 1, 0}));
      EXPECT_EQ(seen.request, Bytes({5, 1, 0, 3, 11}) + "origin.test" + Bytes({1, 0xBB}));
    } else {
      EXPECT_EQ(seen.greeting, Bytes({5, 2, 0, 2}));
      EXPECT_EQ(seen.auth, Bytes({1, 5}) + "alice" + Bytes({6}) + "s3cret");
      EXPECT_EQ(seen.request, Bytes({5, 1, 0, 1, 10, 1, 2, 3, 1, 0xBB}));
    }
  }
}

// The literal "::1" must go as a 16-byte address: 15 zero bytes, then 1, then port 8080 as 0x1F,
// 0x90.
TEST_F(UpstreamProxyTest, Socks5SendsIPv6LiteralsAsAddresses) {
  std::string request;
  ScriptedPeer server([&](int fd) {
    ReadN(fd, 3);
    Send(fd, Bytes({5, 0}));
    request = ReadRequest(fd);
    Send(fd, Bytes({5, 0, 0, 4}) + std::string(16, '\0') + Bytes({0, 1}));
  });
  auto [r, first] = DialAndPeek(NewSocks5Dialer({"127.0.0.1", server.port(), "socks5", "", ""}),
                                "::1", 8080);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(request, Bytes({5, 1, 0, 4}) + std::string(15, '\0') + Bytes({1, 0x1F, 0x90}));
}

// Each row splits the proxy's answer across writes. The dialer must stop reading exactly at the
// blank line, so that any bytes behind it are still in the socket for the caller.
TEST_F(UpstreamProxyTest, ConnectAnswerIsReadToItsBlankLineAndNoFurther) {
  struct Row {
    std::string name;
    std::vector<std::string> writes;  // each written on its own, 30 ms apart
    std::string want_error;           // empty: the tunnel opens, the rest is its first bytes
    std::string want_first;
  };
  // Pushes the header past 4096 bytes. "HTTP/1.1 200 OK\r\nX: " is 20 bytes, so the error carries
  // 4096 - 20 x's.
  const std::string big(5000, 'x');
  std::vector<Row> rows = {
      {"in two writes, tunnel bytes right behind",
       {"HTTP/1.1 200 Connection est", "ablished\r\nVia: p\r\n\r\nhello"}, "", "hello"},
      {"split inside the blank line", {"HTTP/1.0 200 OK\r\n\r", "\nhi"}, "", "hi"},
      {"407 with a body",
       {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 4\r\n\r\nnope"},
       "upstream proxy CONNECT failed: HTTP/1.1 407 Proxy Authentication Required\r\n"
       "Content-Length: 4\r\n\r\n",
       ""},
      {"no blank line within 4096 bytes", {"HTTP/1.1 200 OK\r\nX: " + big},
       "upstream proxy CONNECT failed: HTTP/1.1 200 OK\r\nX: " + big.substr(0, 4096 - 20), ""},
      {"200 only in the headers", {"HTTP/1.1 302 Found\r\nX: 200\r\n\r\n"},
       "upstream proxy CONNECT failed: HTTP/1.1 302 Found\r\nX: 200\r\n\r\n", ""},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string connect;
    ScriptedPeer proxy([&](int fd) {
      std::string got;
      char c;
      while (!got.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) got.push_back(c);
      connect = got;
      for (auto& w : row.writes) {
        Send(fd, w);
        std::this_thread::sleep_for(30ms);
      }
      // Keeps the connection open until the client closes, so the peek sees the answer's trailing
      // bytes rather than EOF.
      ReadN(fd, 1);
    });
    auto d = NewConnectDialer({"127.0.0.1", proxy.port(), "http", "alice", "s3cret"});
    auto [r, first] = DialAndPeek(d, "::1", 443);
    // The IPv6 host must be bracketed both in the request target and in the Host header.
    EXPECT_EQ(connect,
              "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n"
              "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n");
    if (!row.want_error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, row.want_error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(first, row.want_first);
  }
}

// Credentials go to an HTTP proxy with requests in absolute form and with
// CONNECT, never with a request inside the tunnel; SOCKS5 carries plain
// requests in origin form.
TEST_F(UpstreamProxyTest, ClientSendsCredentialsOnlyToTheProxy) {
  auto pki = nettest::MakePKI({"origin.test"}, {});
  // The origin echoes any Proxy-Authorization header it receives in its body, so the body "pa="
  // shows that no credentials came through the tunnel.
  nettest::Upstream origin(
      [](const nettest::UpRequest& r, int, int) {
        return nettest::Reply{{nettest::RawResponse(
            200, "pa=" + std::string(r[boost::beast::http::field::proxy_authorization]))}};
      },
      pki.ServerContext());
  // Plays the HTTP proxy: answers absolute-form requests itself and splices CONNECTs to the origin.
  std::mutex mu;
  std::vector<std::string> heads;
  // A non-CONNECT request is answered directly with "ok" and the connection is closed. A CONNECT
  // is spliced to the origin in both directions, and each side half-closes its destination on EOF
  // so the opposite copy loop ends.
  ScriptedPeer proxy([&](int fd) {
    std::string got;
    char c;
    while (!got.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) got.push_back(c);
    {
      std::lock_guard l(mu);
      heads.push_back(got);
    }
    if (!got.starts_with("CONNECT")) {
      Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
      return;
    }
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(origin.port());
    ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a);
    Send(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    // Copies origin to client while this thread copies client to origin. join comes before
    // close(up) because the thread still reads up.
    std::thread back([&] {
      char b[4096];
      ssize_t n;
      while ((n = ::recv(up, b, sizeof b, 0)) > 0) Send(fd, std::string_view(b, n));
      ::shutdown(fd, SHUT_WR);
    });
    char b[4096];
    ssize_t n;
    while ((n = ::recv(fd, b, sizeof b, 0)) > 0) Send(up, std::string_view(b, n));
    ::shutdown(up, SHUT_WR);
    back.join();
    ::close(up);
  });
  ClientOptions opts;
  opts.proxy = ProxyAddr{"127.0.0.1", proxy.port(), "https", "alice", "s3cret"};
  // Lets the client verify the origin's leaf, which is signed by the test CA.
  opts.ca_file = pki.ca_file;
  auto c = std::make_shared<Client>(io_.get_executor(), opts);
  auto [plain, tls] = Run([&]() -> Awaitable<std::pair<Result<Response>, Result<Response>>> {
    // Port 81 has no listener behind it: the proxy answers this absolute-form request itself.
    Origin o1{"http", "origin.test", 81};
    Request r1(http::verb::get, "/p", 11);
    auto a = co_await c->Send(o1, std::move(r1));
    Origin o2{"https", "origin.test", origin.port()};
    Request r2(http::verb::get, "/s", 11);
    auto b = co_await c->Send(o2, std::move(r2));
    co_return std::pair{std::move(a), std::move(b)};
  });
  // Runs after the requests complete, so the client has already loaded the CA file.
  pki.Remove();
  ASSERT_TRUE(plain) << plain.error().message;
  ASSERT_TRUE(tls) << tls.error().message;
  EXPECT_EQ(tls->body(), "pa=");  // nothing inside the tunnel
  std::lock_guard l(mu);
  // Exactly two heads reached the proxy: the absolute-form GET and the CONNECT. The TLS request
  // itself never appears in plain text.
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_THAT(heads[0], ::testing::StartsWith("GET http://origin.test:81/p HTTP/1.1\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"));
  EXPECT_THAT(heads[1], ::testing::StartsWith("CONNECT origin.test:"));
  EXPECT_THAT(heads[1], HasSubstr("Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"));
}

// No proxy gives no transport. Each of the three protocols keeps the address and connect_timeout
// and has a CONNECT dial. "ftp" gives a transport without a proxy and with no dial.
TEST(UpstreamBuildersTest, ProtocolsChooseTheirPaths) {
  ClientOptions base;
  base.connect_timeout = 1234ms;
  EXPECT_FALSE(BuildUpstreamTransport(std::nullopt, base));
  for (const char* proto : {"http", "https", "socks5"}) {
    SCOPED_TRACE(proto);
    ProxyAddr a{"10.0.0.1", 3128, proto, {}, {}};
    auto t = BuildUpstreamTransport(a, base);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->proxy, a);
    EXPECT_EQ(t->connect_timeout, 1234ms);
    EXPECT_NE(BuildConnectDial(a), nullptr);
  }
  ProxyAddr odd{"10.0.0.1", 3128, "ftp", {}, {}};
  auto t = BuildUpstreamTransport(odd, base);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->proxy);
  EXPECT_EQ(BuildConnectDial(odd), nullptr);
}

}  // namespace
}  // namespace vantrel::net
