// Rule actions through the running proxy, with real curl as the client and a
// small HTTP server on 127.0.0.1 as the origin.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "asio/runtime.h"
#include "capture/store.h"
#include "config/config.h"
#include "core/files.h"
#include "core/strings.h"
#include "process/process.h"
#include "proxy/server.h"
#include "rule/rules.h"

// Starts one proxy per suite, with its runtime, in-memory capture store and rule engine, plus a
// loopback origin, and runs every test against them. Each test adds rules to the shared engine and
// sends requests by spawning curl with the proxy set. It then checks up to three views of the
// exchange: curl's raw output, the request heads the origin recorded, and the capture record
// polled from the store. No test removes its rules, so each test uses its own path prefix to keep
// other tests' rules from matching. SetUpTestSuite must run before any curl, because it clears the
// proxy variables from the environment that every curl inherits.
extern char** environ;

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// The origin: answers every request with 200, "X-Upstream: 1" and the request
// target as body, and remembers what it was sent (request line and headers).
class Origin {
 public:
  // The address is zero-initialised, so the port is 0 and the kernel picks a free one; getsockname
  // reads it back. The accept thread starts last, once fd_ and port_ are set.
  Origin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { Accept(); });
  }
  // Shutting down the listening socket makes accept4 fail, so Accept returns and join can finish.
  // Only then are the client connections shut down, which makes blocked reads in Serve return 0.
  ~Origin() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    std::lock_guard lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : workers_) t.detach();
  }
  int port() const { return port_; }
  // Heads ("GET /x HTTP/1.1\r\nHost: ...\r\n...") of the requests received, in order.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  // Runs until accept4 fails. Each connection's fd is stored under mu_ so the destructor can shut
  // it down, and each connection is served on its own thread.
  void Accept() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }
  // Serves keep-alive connections, one request per loop pass. buf can hold bytes of a following
  // request, so only the bytes consumed are erased. Example: a head ending at index 40 with
  // Content-Length: 5 needs 40+4+5 = 49 buffered bytes before the next request is looked at.
  void Serve(int c) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) {
        ssize_t n = ::read(c, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      // end + 2 keeps the CRLF of the last header line but drops the blank line, so every stored
      // head ends in exactly one CRLF.
      std::string head = buf.substr(0, end + 2);
      std::size_t body_len = 0;
      for (const auto& line : Split(head, '\n')) {
        auto colon = line.find(':');
        // Header names are matched case-insensitively, and a later Content-Length line overrides
        // an earlier one.
        if (colon != std::string::npos && EqualFold(line.substr(0, colon), "content-length"))
          body_len = std::stoul(std::string(TrimSpace(line.substr(colon + 1))));
      }
      // The body is read only so it can be skipped; only the head is recorded.
      while (buf.size() < end + 4 + body_len) {
        ssize_t n = ::read(c, chunk, sizeof chunk);
        if (n <= 0) return Close(c);
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      buf.erase(0, end + 4 + body_len);
      // The target is the second space-separated field of the request line: "GET /old/users?id=1
      // HTTP/1.1" gives "/old/users?id=1". A line without a space gives an empty body.
      std::string target = head.substr(0, head.find("\r\n"));
      target = Split(target, ' ').size() > 1 ? Split(target, ' ')[1] : "";
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      // The exact Content-Length lets the client reuse the connection. Tests read the echoed
      // target to learn what path the proxy actually forwarded.
      std::string res = "HTTP/1.1 200 OK\r\nX-Upstream: 1\r\nContent-Type: text/plain\r\n"
                        "Content-Length: " + std::to_string(target.size()) + "\r\n\r\n" + target;
      if (::write(c, res.data(), res.size()) < 0) break;
    }
    Close(c);
  }
  void Close(int c) { ::shutdown(c, SHUT_RDWR); }

  int fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  // Guards conns_, workers_ and heads_. It is mutable so the const heads() can lock it.
  mutable std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::vector<std::string> heads_;
};

struct CurlResult {
  // Stays -1 when curl could not be spawned or did not exit normally.
  int exit_code = -1;
  std::string out;  // status line, headers and body (curl -i)
};

// Runs curl with the arguments as given (no shell), output captured.
CurlResult Curl(const std::vector<std::string>& args) {
  int pipefd[2];
  // With O_CLOEXEC, curl inherits neither pipe end. The dup2 onto fd 1 clears close-on-exec for
  // the copy only, so curl's stdout is the write end.
  EXPECT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  // --max-time makes a proxy that never answers fail the test after 20 s instead of blocking it.
  std::vector<std::string> all = {"curl", "-s", "-i", "--max-time", "20"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Searches PATH for curl and passes environ, from which SetUpTestSuite removed the proxy
  // variables.
  int rc = posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  CurlResult r;
  if (rc != 0) {
    ::close(pipefd[0]);
    return r;
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

bool HasHeaderLine(const std::string& out, std::string_view name, std::string_view value) {
  // Only the head up to the first blank line is searched, so body text cannot match. Origin heads
  // end in a single CRLF, so callers append another to form the blank line. An empty value only
  // tests that the header is present.
  std::string head = out.substr(0, out.find("\r\n\r\n") + 2);
  for (const auto& line : Split(head, '\n')) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (EqualFold(line.substr(0, colon), name) &&
        (value.empty() || TrimSpace(line.substr(colon + 1)) == value))
      return true;
  }
  return false;
}

// Everything after the first blank line. When curl fetched two URLs, this also includes the second
// response.
std::string Body(const std::string& out) {
  auto p = out.find("\r\n\r\n");
  return p == std::string::npos ? "" : out.substr(p + 4);
}

// Process attribution is not under test; lsof is not needed.
class NoProcess : public process::Resolver {
 public:
  // Returning nullopt for every connection leaves exchanges without process information.
  std::optional<process::Info> Resolve(const std::string&, int) override { return std::nullopt; }
};

class RuleActionsTest : public ::testing::Test {
 protected:
  // The runtime must be started before the server is created on it. The server's port is read back
  // later through BoundPort.
  static void SetUpTestSuite() {
    // Keep any proxy settings of the environment away from curl.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY",
                          "all_proxy", "NO_PROXY", "no_proxy"})
      ::unsetenv(v);
    runtime_ = new Runtime(2, 2);
    runtime_->Start();
    store_ = capture::NewMemoryStore();
    engine_ = rule::NewEngine();
    auto cfg = std::make_shared<config::SharedConfig>(config::Default());
    proxy::ServerOptions opts;
    opts.listen_host = "127.0.0.1";
    opts.resolver = std::make_shared<NoProcess>();
    server_ = proxy::NewServer(*runtime_, 0, cfg, store_, engine_, nullptr, opts);
    auto st = server_->Start();
    ASSERT_TRUE(st.has_value()) << st.error().message;
    origin_ = new Origin();
  }
  // The server is stopped before the runtime that runs it, and the origin goes only after the
  // proxy no longer forwards to it.
  static void TearDownTestSuite() {
    (void)server_->Stop();
    server_.reset();
    runtime_->Stop();
    delete origin_;
    delete runtime_;
  }

  static std::string ProxyURL() { return "http://127.0.0.1:" + std::to_string(server_->BoundPort()); }
  static std::string OriginURL(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(origin_->port()) + std::string(path);
  }
  // Extra curl options go before the URL; the URL is always the origin's, with the proxy given by
  // --proxy.
  static CurlResult Get(std::string_view path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--proxy", ProxyURL()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(OriginURL(path));
    return Curl(args);
  }
  // The record of the exchange whose URL is exactly url. A record is made
  // once the body has gone on, so curl may be done before it: waited for.
  static capture::RecordPtr Record(const std::string& url) {
    // Polls every 10 ms for up to 10 s and returns the first record whose URL equals url, or
    // nullptr on timeout. url includes the origin port, so pass OriginURL(path).
    auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      auto list = store_->List(capture::Filter{});
      if (list && list->records)
        for (const auto& r : *list->records)
          if (r->url == url) return r;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return nullptr;
  }
  static bool OriginSaw(std::string_view path) {
    // The spaces on both sides tie the match to the exact request target, so "/a" does not match a
    // head for "/ab".
    for (const auto& h : origin_->heads())
      if (h.find(std::string(" ") + std::string(path) + " HTTP/1.1") != std::string::npos)
        return true;
    return false;
  }

  // Shared by all tests in the suite and defined out of class below.
  static Runtime* runtime_;
  static std::shared_ptr<capture::MemoryStore> store_;
  static std::shared_ptr<rule::Engine> engine_;
  static std::shared_ptr<proxy::Server> server_;
  static Origin* origin_;
};

Runtime* RuleActionsTest::runtime_ = nullptr;
std::shared_ptr<capture::MemoryStore> RuleActionsTest::store_;
std::shared_ptr<rule::Engine> RuleActionsTest::engine_;
std::shared_ptr<proxy::Server> RuleActionsTest::server_;
Origin* RuleActionsTest::origin_ = nullptr;

TEST_F(RuleActionsTest, MockAnswersWithExactlyItsParts) {
  rule::MockRule m;
  m.id = "mock";
  m.url_pattern = "*/mock/*";
  // The response should carry exactly these parts: a Content-Length of 4 from "nope", and no
  // Content-Type, because the rule names none.
  m.status_code = 404;
  m.headers = rule::HeaderTable{{"x-mock", "1"}};
  m.body = "nope";
  m.enabled = true;
  engine_->AddMock(m);
  CurlResult r = Get("/mock/a");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 404 Not Found\r\n")) << r.out;
  EXPECT_TRUE(HasHeaderLine(r.out, "X-Mock", "1")) << r.out;
  EXPECT_TRUE(HasHeaderLine(r.out, "Content-Length", "4")) << r.out;
  EXPECT_FALSE(HasHeaderLine(r.out, "Content-Type", "")) << r.out;
  EXPECT_EQ(Body(r.out), "nope");
  EXPECT_FALSE(OriginSaw("/mock/a"));
  // A mocked exchange is still captured, with the mock's status.
  auto rec = Record(OriginURL("/mock/a"));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->status_code, 404);
}

TEST_F(RuleActionsTest, MapLocalServesFileWithItsMediaType) {
  char tmpl[] = "/tmp/rule-local-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string file = std::string(tmpl) + "/data.json";
  // The rule names no media type, so the application/json expected below must come from the proxy;
  // the file is named .json.
  ASSERT_TRUE(WriteFileAtomic(file, R"({"local":true})", 0644).has_value());
  engine_->AddMapLocal({"local", "*/local/data", file, true});
  // The source path is never created, to exercise the fallback to the origin.
  engine_->AddMapLocal({"missing", "*/local/missing", std::string(tmpl) + "/nothing", true});

  CurlResult r = Get("/local/data");
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200 OK\r\n")) << r.out;
  EXPECT_TRUE(HasHeaderLine(r.out, "Content-Type", "application/json")) << r.out;
  EXPECT_EQ(Body(r.out), R"({"local":true})");
  EXPECT_FALSE(OriginSaw("/local/data"));

  // An unreadable file falls through to the real server.
  r = Get("/local/missing");
  EXPECT_TRUE(HasHeaderLine(r.out, "X-Upstream", "1")) << r.out;
  EXPECT_TRUE(OriginSaw("/local/missing"));
}

// A map-local source that is not a regular file is never read: a FIFO would
// hold a worker thread until someone writes to it, /dev/zero would fill the
// memory. The request goes on to the real server, and the proxy keeps serving.
TEST_F(RuleActionsTest, MapLocalRefusesSpecialFiles) {
  char tmpl[] = "/tmp/rule-local-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string fifo = std::string(tmpl) + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* path;
    std::string source;
  };
  // A FIFO, a character device and a directory (the temp dir itself); each rule uses the path as
  // its id and "*" + path as its pattern.
  const Case cases[] = {{"/local/fifo", fifo}, {"/local/zero", "/dev/zero"}, {"/local/dir", tmpl}};
  for (const auto& c : cases) engine_->AddMapLocal({c.path, std::string("*") + c.path, c.source, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    CurlResult r = Get(c.path);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(HasHeaderLine(r.out, "X-Upstream", "1")) << r.out;
    EXPECT_TRUE(OriginSaw(c.path));
  }
  ::unlink(fifo.c_str());
  ::rmdir(tmpl);
}

TEST_F(RuleActionsTest, MapRemoteSendsExactlyTheTargetAndRecordKeepsIncomingURL) {
  rule::MapRemoteRule mr;
  mr.id = "remote";
  mr.from_scheme = "http";
  // The host to match includes the port, as curl sends it in the absolute URL.
  mr.from_host = "127.0.0.1:" + std::to_string(origin_->port());
  mr.from_path = "/old/*";
  mr.to_scheme = "http";
  mr.to_host = "127.0.0.1";
  mr.to_port = origin_->port();
  mr.to_path = "/new";
  mr.enabled = true;
  engine_->AddMapRemote(mr);

  CurlResult r = Get("/old/users?id=1");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The body "/new" shows the whole path and the query were replaced by to_path, not just the
  // prefix.
  EXPECT_EQ(Body(r.out), "/new");  // the origin echoes the target it was sent
  EXPECT_FALSE(OriginSaw("/old/users?id=1"));
  auto rec = Record(OriginURL("/old/users?id=1"));
  ASSERT_NE(rec, nullptr);
  // The record keeps the incoming host, not the mapped target.
  EXPECT_EQ(rec->host, "127.0.0.1:" + std::to_string(origin_->port()));
}

TEST_F(RuleActionsTest, RewriteChangesTheForwardedRequestAndTheClientsResponse) {
  rule::RewriteRule rw;
  rw.id = "rewrite";
  rw.url_pattern = "*/rw/*";
  // The rule names "cookie" in lower case while curl sends "Cookie", so the removal must match
  // header names case-insensitively.
  rw.actions = std::vector<rule::RewriteAction>{{"remove_header", "request", "cookie", ""},
                                                {"add_header", "response", "X-Debug", "1"}};
  rw.enabled = true;
  engine_->AddRewrite(rw);

  CurlResult r = Get("/rw/a", {"-H", "Cookie: session=1", "-H", "X-Keep: yes"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(HasHeaderLine(r.out, "X-Debug", "1")) << r.out;
  std::string seen;
  for (const auto& h : origin_->heads())
    if (h.find(" /rw/a HTTP/1.1") != std::string::npos) seen = h;
  ASSERT_FALSE(seen.empty());
  EXPECT_FALSE(HasHeaderLine(seen + "\r\n", "Cookie", "")) << seen;
  EXPECT_TRUE(HasHeaderLine(seen + "\r\n", "X-Keep", "yes")) << seen;

  auto rec = Record(OriginURL("/rw/a"));
  ASSERT_NE(rec, nullptr);
  // The record shows the request after rewriting (no Cookie) but the response as the origin sent
  // it (no X-Debug, X-Upstream present).
  EXPECT_TRUE(capture::HeaderValues(rec->request_headers, "Cookie").empty());
  EXPECT_FALSE(capture::HeaderValues(rec->request_headers, "X-Keep").empty());
  EXPECT_TRUE(capture::HeaderValues(rec->response_headers, "X-Debug").empty());
  EXPECT_FALSE(capture::HeaderValues(rec->response_headers, "X-Upstream").empty());
}

// A rewrite changes fields, never where the request goes or how its body
// is framed: a Content-Length on a GET would make the origin wait for bytes
// that never come, a second Host would name two origins.
TEST_F(RuleActionsTest, RewriteCannotReframeOrRedirectTheRequest) {
  rule::RewriteRule rw;
  rw.id = "reframe";
  rw.url_pattern = "*/reframe/*";
  rw.actions = std::vector<rule::RewriteAction>{
      {"add_header", "request", "Content-Length", "5"},
      {"add_header", "request", "Transfer-Encoding", "chunked"},
      {"add_header", "request", "Host", "evil.example"},
      {"add_header", "request", "Connection", "close"},
      {"add_header", "request", "X-Added", "1"}};
  rw.enabled = true;
  engine_->AddRewrite(rw);
  CurlResult r = Get("/reframe/a");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The body echoes the original path, so the Host action did not redirect the request.
  EXPECT_EQ(Body(r.out), "/reframe/a");
  std::string seen;
  for (const auto& h : origin_->heads())
    if (h.find(" /reframe/a HTTP/1.1") != std::string::npos) seen = h;
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(HasHeaderLine(seen + "\r\n", "X-Added", "1")) << seen;
  // Framing and connection headers added by the rule must not reach the origin; only the plain
  // X-Added does.
  for (const char* gone : {"Content-Length", "Transfer-Encoding", "Connection"})
    EXPECT_FALSE(HasHeaderLine(seen + "\r\n", gone, "")) << gone << "\n" << seen;
  std::size_t hosts = 0;
  // Counted by hand, because HasHeaderLine stops at the first match and cannot see duplicates.
  for (const auto& line : Split(seen, '\n'))
    if (EqualFold(line.substr(0, 5), "host:")) ++hosts;
  EXPECT_EQ(hosts, 1u) << seen;
  EXPECT_TRUE(HasHeaderLine(seen + "\r\n", "Host", "127.0.0.1:" + std::to_string(origin_->port())))
      << seen;
}

// 1xx, 204 and 304 carry no body: a mock's body there would be read as the
// next answer on the connection.
TEST_F(RuleActionsTest, MockWithABodilessStatusSendsNoBody) {
  for (int status : {204, 304}) {
    SCOPED_TRACE(status);
    const std::string path = "/bodiless" + std::to_string(status) + "/";
    rule::MockRule m;
    m.id = "bodiless" + std::to_string(status);
    m.url_pattern = "*" + path + "*";
    m.status_code = status;
    // The body is itself a whole HTTP response. If it were sent after the 204 or 304, curl would
    // take it as the answer to the second URL.
    m.body = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nsmuggled";
    m.enabled = true;
    engine_->AddMock(m);
    // Two requests on one connection: the second must get the origin's answer.
    CurlResult r = Curl({"--proxy", ProxyURL(), OriginURL(path + "a"), OriginURL("/after")});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(r.out.starts_with("HTTP/1.1 " + std::to_string(status) + " ")) << r.out;
    EXPECT_EQ(r.out.find("smuggled"), std::string::npos) << r.out;
    // The origin echoes "/after", so the output must end with the origin's answer to the second
    // request.
    EXPECT_TRUE(r.out.ends_with("\r\n\r\n/after")) << r.out;
    auto rec = Record(OriginURL(path + "a"));
    ASSERT_NE(rec, nullptr);
    // The captured body is empty too, not just the bytes sent to curl.
    EXPECT_EQ(rec->response_body, "");
  }
}

TEST_F(RuleActionsTest, ThrottleDelaysOnlyItsOwnExchange) {
  // Matches only /slow/ paths, so the concurrent /fast/ request must not be delayed.
  engine_->AddThrottle({"slow", "*/slow/*", 500ms, true});
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  auto slow = std::async(std::launch::async, [] {
    CurlResult r = Get("/slow/a");
    return std::make_pair(r, Clock::now());
  });
  // The concurrent request is answered while the throttled one still waits.
  CurlResult fast = Get("/fast/a");
  auto fast_done = Clock::now();
  auto [slow_result, slow_done] = slow.get();
  ASSERT_EQ(fast.exit_code, 0);
  ASSERT_EQ(slow_result.exit_code, 0);
  EXPECT_GE(slow_done - start, 500ms);
  // The fast request, started while the slow one waits, must finish first; this shows the delay
  // does not hold a shared worker.
  EXPECT_LT(fast_done, slow_done);
  auto rec = Record(OriginURL("/slow/a"));
  ASSERT_NE(rec, nullptr);
  // The recorded duration is compared with 500, the same figure as the rule's 500 ms delay.
  EXPECT_GE(rec->duration, 500);
}

TEST_F(RuleActionsTest, BlacklistAnswers403AndWinsOverMock) {
  rule::MockRule m;
  m.id = "mock-blocked";
  m.url_pattern = "*/blocked/*";
  m.status_code = 200;
  m.body = "mocked";
  m.enabled = true;
  engine_->AddMock(m);
  // Added after a mock with the same pattern, yet the 403 below must win, so the blacklist is
  // checked before mocks whatever the order rules were added.
  engine_->AddBlacklist({"block", "*/blocked/*", {}, true});

  CurlResult r = Get("/blocked/a");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 403 Forbidden\r\n")) << r.out;
  EXPECT_EQ(Body(r.out), "Blocked by Vantrel");
  EXPECT_FALSE(OriginSaw("/blocked/a"));
  auto rec = Record(OriginURL("/blocked/a"));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->status_code, 403);
}

}  // namespace
}  // namespace vantrel
