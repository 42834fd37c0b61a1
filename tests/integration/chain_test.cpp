// Chaining the proxy's outbound traffic through another proxy (SetUpstream),
// with curl as the client: a second proxy Server, an HTTP proxy that demands
// Basic credentials, and microsocks with and without a password; plain
// requests, tunnels and intercepted HTTPS each time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "asio/runtime.h"
#include "capture/store.h"
#include "cert/ca.h"
#include "cert/dynamic.h"
#include "config/config.h"
#include "net/test_upstream.h"
#include "process/process.h"
#include "proxy/server.h"
#include "rule/rules.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using nettest::WaitFor;

// ---- Fixtures shared by every case: the origin's and the proxy's CAs, and
// a bundle curl trusts with both.
struct PKI {
  // Certificates for an origin valid for "localhost" and 127.0.0.1.
  nettest::TestPKI origin;
  // CA the proxies sign intercepted leaves with.
  std::shared_ptr<cert::SharedCA> proxy_ca;
  // File curl trusts, holding both CAs.
  std::string bundle;
};
PKI& Certs() {
  // Built once on the first call and shared by every proxy and curl run in the process; aborts if
  // the CA cannot be generated.
  static PKI p = [] {
    PKI p;
    p.origin = nettest::MakePKI({"localhost"}, {"127.0.0.1"});
    auto ca = cert::GenerateCA();
    if (!ca) std::abort();
    p.proxy_ca = std::make_shared<cert::SharedCA>(*ca);
    // Concatenating both CAs lets curl accept the origin's own leaf on a tunnel and the
    // proxy-minted leaf when intercepted.
    p.bundle = p.origin.dir + "/bundle.pem";
    std::ifstream in(p.origin.ca_file);
    std::ofstream out(p.bundle);
    out << in.rdbuf() << (*ca)->cert_pem;
    // The proxies' outbound clients trust the origin.
    setenv("SSL_CERT_FILE", p.origin.ca_file.c_str(), 1);
    return p;
  }();
  return p;
}

// The origin, plain or TLS: tells what it received.
std::unique_ptr<nettest::Upstream> NewOrigin(bool tls) {
  // The origin echoes the request target and any Proxy-Authorization value into the body, so tests
  // can compare exact text and see that "pa=" stayed empty.
  return std::make_unique<nettest::Upstream>(
      [](const nettest::UpRequest& r, int, int) {
        return nettest::Reply{{nettest::RawResponse(
            200, "target=" + std::string(r.target()) +
                     " pa=" + std::string(r[boost::beast::http::field::proxy_authorization]))}};
      },
      tls ? Certs().origin.ServerContext() : nullptr);
}

struct CurlResult {
  int exit = -1;
  std::string out;
};
// curl with no proxy from the environment; stdout and stderr together.
CurlResult Curl(const std::vector<std::string>& args) {
  // Unsetting the proxy variables leaves -x as curl's only proxy; --max-time bounds a hung
  // exchange.
  std::string cmd = "env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY -u ALL_PROXY "
                    "-u all_proxy curl -sS --max-time 20 --cacert '" + Certs().bundle + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  // stderr is merged so curl's error messages (such as 407 or refusal text) land in out.
  cmd += " 2>&1";
  CurlResult r;
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = ::pclose(f);
  // -1 when curl did not exit normally.
  r.exit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Every connection resolves to the same fixed process info, so no real process lookup runs.
class NoProcess : public process::Resolver {
 public:
  std::optional<process::Info> Resolve(const std::string&, int) override {
    return process::Info{4242, "tester", ""};
  }
};

// One proxy Server on 127.0.0.1, recording what it captures.
class Proxy {
 public:
  explicit Proxy(const std::function<void(config::Config&)>& tune = {}) {
    // Called first so SSL_CERT_FILE is set before the server builds its outbound clients.
    Certs();
    rt_.Start();
    auto c = config::Default();
    c.data_dir = Certs().origin.dir;
    if (tune) tune(c);
    cfg_ = std::make_shared<config::SharedConfig>(c);
    proxy::ServerOptions opts;
    opts.listen_host = "127.0.0.1";
    opts.resolver = std::make_shared<NoProcess>();
    opts.dial_timeout = 5s;
    server_ = proxy::NewServer(rt_, 0, cfg_, capture::NewMemoryStore(), rule::NewEngine(),
                               cert::NewDynamicSigner(Certs().proxy_ca), opts);
    // Captures may arrive on runtime threads, so the list is guarded by mu_.
    server_->SetOnCapture([this](const capture::RecordPtr& r) {
      std::lock_guard lock(mu_);
      seen_.push_back(r);
    });
    EXPECT_TRUE(server_->Start());
  }
  ~Proxy() {
    (void)server_->Stop();
    rt_.Stop();
  }
  int port() const { return server_->BoundPort(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  proxy::Server& server() { return *server_; }
  // Each capture as "METHOD url"; tests compare these strings exactly.
  std::vector<std::string> URLs() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& r : seen_) out.push_back(r->method + " " + r->url);
    return out;
  }

 private:
  Runtime rt_{2, 2};
  std::shared_ptr<config::SharedConfig> cfg_;
  std::shared_ptr<proxy::Server> server_;
  std::mutex mu_;
  std::vector<capture::RecordPtr> seen_;
};

// ---- Raw sockets for the in-test HTTP proxy.
int Listen(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}
// Returns -1 when nothing accepts; also used as a readiness probe.
int ConnectLocal(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
void SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}
// Copies both ways until either side closes.
void Splice(int a, int b) {
  std::thread back([a, b] {
    char buf[16384];
    ssize_t n;
    while ((n = ::recv(b, buf, sizeof buf, 0)) > 0) SendAll(a, std::string_view(buf, n));
    ::shutdown(a, SHUT_RDWR);
  });
  char buf[16384];
  ssize_t n;
  while ((n = ::recv(a, buf, sizeof buf, 0)) > 0) SendAll(b, std::string_view(buf, n));
  ::shutdown(b, SHUT_RDWR);
  back.join();
}

// An HTTP proxy that wants "Proxy-Authorization: Basic" with user:pass: 407
// (with a body) without it; CONNECT tunnels and absolute-form requests to
// local ports otherwise. Keeps every request head it read.
class AuthProxy {
 public:
  // Each accepted connection gets its own thread, and its socket is recorded so the destructor can
  // unblock it.
  AuthProxy() {
    fd_ = Listen(port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        fds_.push_back(c);
        conns_.emplace_back([this, c] { Serve(c); });
      }
    });
  }
  // Order matters. The listener is shut down first, so accept fails and the accept thread ends.
  // The connection sockets are then shut down to wake Serve. The threads are joined outside the
  // lock, because Serve also takes mu_.
  ~AuthProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      for (int f : fds_) ::shutdown(f, SHUT_RDWR);
      conns = std::move(conns_);
    }
    for (auto& t : conns) t.join();
  }
  int port() const { return port_; }
  std::vector<std::string> Heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void Serve(int c) {
    std::string head;
    char ch;
    while (!head.ends_with("\r\n\r\n") && ::recv(c, &ch, 1, 0) == 1) head.push_back(ch);
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    // An exact match on the fixed Basic string, including the header's casing and its CRLF.
    if (head.find("Proxy-Authorization: Basic dXNlcjpwQHNz\r\n") == std::string::npos) {
      // The 6-byte body "denied" matches Content-Length 6 and is what the refused plain request
      // prints.
      SendAll(c, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                 "realm=\"t\"\r\nContent-Length: 6\r\nConnection: close\r\n\r\ndenied");
      ::shutdown(c, SHUT_RDWR);
      return;
    }
    // The target: "CONNECT host:N" or "GET http://host:N/..."; always on this machine.
    std::string target = head.substr(0, head.find("\r\n"));
    target = target.substr(target.find(' ') + 1);
    target = target.substr(0, target.find(' '));
    if (target.starts_with("http://")) target = target.substr(7, target.find('/', 7) - 7);
    int up = ConnectLocal(std::atoi(target.c_str() + target.rfind(':') + 1));
    if (up < 0) return;
    {
      std::lock_guard lock(mu_);
      fds_.push_back(up);
    }
    // Origin form for the origin; Proxy-Authorization was meant for this proxy.
    if (auto abs = head.find(" http://"); abs < head.find("\r\n"))
      head.erase(abs + 1, head.find('/', abs + 8) - abs - 1);
    auto pa = head.find("Proxy-Authorization:");
    // Removes the whole header line with its CRLF; the check above guarantees it is present.
    head.erase(pa, head.find("\r\n", pa) + 2 - pa);
    // A CONNECT head is answered here and not forwarded; any other head is forwarded, rewritten,
    // before splicing.
    if (head.starts_with("CONNECT ")) {
      SendAll(c, "HTTP/1.1 200 Connection established\r\n\r\n");
    } else {
      SendAll(up, head);
    }
    Splice(c, up);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
  std::vector<std::string> heads_;
};

// microsocks on a free local port; -u/-P when a user is given.
class MicroSocks {
 public:
  explicit MicroSocks(const std::string& user = "", const std::string& pass = "") {
    // Binds to learn a free port, then frees it for microsocks to take.
    int probe = Listen(port_);
    ::close(probe);
    std::vector<std::string> args{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", pass});
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("microsocks", argv.data());
      ::_exit(127);
    }
    // Polls until microsocks accepts connections; the result is kept for ready().
    ready_ = WaitFor([&] {
      int fd = ConnectLocal(port_);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    });
  }
  ~MicroSocks() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Plain, tunnelled and intercepted requests through proxy p; each answer's text.
struct Trio {
  CurlResult plain, tunnel, intercepted;
};
Trio RunTrio(Proxy& p, nettest::Upstream& plain_origin, nettest::Upstream& tls_origin) {
  const std::string tls = "https://127.0.0.1:" + std::to_string(tls_origin.port());
  Trio t;
  t.plain = Curl({"-x", p.url(), "http://127.0.0.1:" + std::to_string(plain_origin.port()) + "/p"});
  t.tunnel = Curl({"-x", p.url(), tls + "/t"});
  // Intercepted: the leaf for "localhost" comes from the proxy's CA.
  t.intercepted =
      Curl({"-x", p.url(), "https://localhost:" + std::to_string(tls_origin.port()) + "/i"});
  return t;
}

std::unique_ptr<Proxy> Intercepting() {
  return std::make_unique<Proxy>([](config::Config& c) {
    // Only "localhost" is intercepted, which splits the tunnel and intercepted cases by host name.
    c.ssl.include_hosts = std::vector<std::string>{"localhost"};
  });
}

// Origin-form targets with an empty pa= show each request reached the origin without proxy
// credentials.
void ExpectTrioWorks(const Trio& t) {
  EXPECT_EQ(t.plain.out, "target=/p pa=");
  EXPECT_EQ(t.tunnel.out, "target=/t pa=");
  EXPECT_EQ(t.intercepted.out, "target=/i pa=");
}

TEST(Chain, ThroughASecondProxyServer) {
  auto plain = NewOrigin(false);
  auto tls = NewOrigin(true);
  Proxy second;
  auto first = Intercepting();
  first->server().SetUpstream(proxy::ProxyAddr{"127.0.0.1", second.port(), "http", {}, {}});
  auto t = RunTrio(*first, *plain, *tls);
  ExpectTrioWorks(t);
  // The second proxy saw all three: the plain request, the tunnel, and the
  // first proxy's own tunnel for the intercepted exchange.
  const std::string tp = std::to_string(tls->port());
  // Captures are recorded asynchronously, so this waits for three before comparing the exact set.
  ASSERT_TRUE(WaitFor([&] { return second.URLs().size() >= 3; }));
  EXPECT_THAT(second.URLs(),
              ::testing::UnorderedElementsAre(
                  "GET http://127.0.0.1:" + std::to_string(plain->port()) + "/p",
                  "CONNECT https://127.0.0.1:" + tp, "CONNECT https://localhost:" + tp));
}

TEST(Chain, HttpUpstreamWithBasicCredentials) {
  auto plain = NewOrigin(false);
  auto tls = NewOrigin(true);
  AuthProxy upstream;
  auto p = Intercepting();
  // Without credentials: 407 for the plain request, failed tunnels.
  p->server().SetUpstream(proxy::ProxyAddr{"127.0.0.1", upstream.port(), "http", {}, {}});
  auto refused = RunTrio(*p, *plain, *tls);
  EXPECT_THAT(refused.plain.out, HasSubstr("denied"));
  // The first proxy answers curl's CONNECT with 502 when its own upstream CONNECT is refused, so
  // curl exits non-zero.
  EXPECT_NE(refused.tunnel.exit, 0);
  EXPECT_THAT(refused.tunnel.out, HasSubstr("502"));
  EXPECT_THAT(refused.intercepted.out, HasSubstr("upstream proxy CONNECT failed: HTTP/1.1 407"));

  p->server().SetUpstream(proxy::ProxyAddr{"127.0.0.1", upstream.port(), "http", "user", "p@ss"});
  ExpectTrioWorks(RunTrio(*p, *plain, *tls));
  // The credentials went to the proxy only: the origin saw "pa=" empty above.
  int with_auth = 0;
  for (const auto& h : upstream.Heads())
    if (h.find("Proxy-Authorization: Basic dXNlcjpwQHNz") != std::string::npos) ++with_auth;
  // The plain request, the tunnel and the intercepted exchange each carried the credential to the
  // upstream proxy.
  EXPECT_GE(with_auth, 3);
}

TEST(Chain, MicroSocksWithoutAndWithPassword) {
  auto plain = NewOrigin(false);
  auto tls = NewOrigin(true);
  {
    MicroSocks socks;
    ASSERT_TRUE(socks.ready());
    auto p = Intercepting();
    p->server().SetUpstream(proxy::ProxyAddr{"127.0.0.1", socks.port(), "socks5", {}, {}});
    ExpectTrioWorks(RunTrio(*p, *plain, *tls));
  }
  MicroSocks socks("user", "p@ss");
  ASSERT_TRUE(socks.ready());
  auto p = Intercepting();
  // No credentials against a password-protected microsocks: each of the three requests must be
  // refused.
  p->server().SetUpstream(proxy::ProxyAddr{"127.0.0.1", socks.port(), "socks5", {}, {}});
  auto refused = RunTrio(*p, *plain, *tls);
  EXPECT_THAT(refused.plain.out, ::testing::Not(HasSubstr("target=")));
  EXPECT_NE(refused.tunnel.exit, 0);
  EXPECT_THAT(refused.intercepted.out, HasSubstr("no acceptable authentication methods"));
  p->server().SetUpstream(proxy::ProxyAddr{"127.0.0.1", socks.port(), "socks5", "user", "p@ss"});
  ExpectTrioWorks(RunTrio(*p, *plain, *tls));
}

TEST(Chain, OwnPortStaysDirect) {
  auto plain = NewOrigin(false);
  auto tls = NewOrigin(true);
  auto p = Intercepting();
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    // The upstream is set to this proxy's own port, under each name; the origins must still answer
    // as if direct.
    p->server().SetUpstream(proxy::ProxyAddr{host, p->port(), "http", {}, {}});
    ExpectTrioWorks(RunTrio(*p, *plain, *tls));
  }
}

TEST(Chain, DirectAgainRestoresTheDNSOverrides) {
  auto plain = NewOrigin(false);
  Proxy second;
  Proxy p([](config::Config& c) {
    c.dns.spoofing_enabled = true;
    c.dns.overrides = std::vector<config::DNSOverride>{{"db.local", "127.0.0.1"}};
  });
  const std::string url = "http://db.local:" + std::to_string(plain->port()) + "/d";
  EXPECT_EQ(Curl({"-x", p.url(), url}).out, "target=/d pa=");
  p.server().SetUpstream(proxy::ProxyAddr{"127.0.0.1", second.port(), "http", {}, {}});
  // Chaining through an upstream turns the DNS overrides off; clearing the upstream with nullopt
  // turns them back on.
  EXPECT_FALSE(p.server().DNSOverridesActive());
  // The second proxy knows no db.local.
  EXPECT_THAT(Curl({"-x", p.url(), url}).out, ::testing::Not(HasSubstr("target=")));
  p.server().SetUpstream(std::nullopt);
  EXPECT_TRUE(p.server().DNSOverridesActive());
  EXPECT_EQ(Curl({"-x", p.url(), url}).out, "target=/d pa=");
}

}  // namespace
}  // namespace vantrel
