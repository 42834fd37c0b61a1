// The forward proxy with real clients: curl (plain, CONNECT tunnel,
// interception), raw sockets for protocol abuse, and a Beast WebSocket
// client, against in-process origins on 127.0.0.1 (plain and TLS).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "asio/runtime.h"
#include "capture/store.h"
#include "cert/ca.h"
#include "cert/dynamic.h"
#include "config/config.h"
#include "core/files.h"
#include "process/process.h"
#include "proxy/server.h"
#include "rule/rules.h"

extern char** environ;

namespace vantrel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// ---- Shared CA: signs the TLS origin's certificate and the proxy's leaves,
// and is trusted by the proxy's outbound client (SSL_CERT_FILE) and by curl.
struct TestCA {
  // The CA that signs both the TLS origins' certificates and the leaves the proxy makes when it
  // intercepts.
  std::shared_ptr<cert::SharedCA> ca;
  // Per-process directory: the pid in its name keeps parallel test processes apart, and it also
  // holds curl's output files and the proxy's data_dir.
  std::string dir;
  // Path of the CA certificate, passed to curl as --cacert and exported as SSL_CERT_FILE.
  std::string pem;
};

// A function-local static set up by an immediately called lambda, so the CA is generated and the
// environment changed exactly once, on the first call from any thread. The result is reused by
// every test in the process.
TestCA& CA() {
  static TestCA t = [] {
    TestCA t;
    auto ca = cert::GenerateCA();
    // A static initializer has no way to report failure through gtest, and nothing in the process
    // can run without a CA.
    if (!ca) std::abort();
    t.ca = std::make_shared<cert::SharedCA>(*ca);
    t.dir = (std::filesystem::temp_directory_path() /
             ("vantrel-proxy-it-" + std::to_string(getpid())))
                .string();
    std::filesystem::create_directories(t.dir);
    t.pem = t.dir + "/ca.pem";
    std::ofstream(t.pem) << (*ca)->cert_pem;
    // Overwrite flag 1 replaces any inherited value. Proxy calls CA() before starting its runtime,
    // so the variable is already set when the server is built.
    setenv("SSL_CERT_FILE", t.pem.c_str(), 1);
    return t;
  }();
  return t;
}

// Compresses a whole string into gzip format with one deflate(Z_FINISH) call. Window bits 31 is 15
// plus 16, which asks zlib for a gzip header and trailer rather than the zlib wrapper. The output
// buffer is compressBound plus 32 spare bytes, enough for the gzip framing, so the single call
// finishes; the string is then cut to total_out.
std::string Gzip(std::string_view in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// ---- The origin: blocking Beast on a thread per connection.
class Origin {
 public:
  // A TLS origin's certificate comes from `ca` (the shared test CA when null).
  explicit Origin(bool tls, std::shared_ptr<cert::SharedCA> ca = nullptr)
      : tls_(tls), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // The leaf is issued for the name localhost, so TLS clients must address the origin as
    // localhost. It is made before the accept thread starts, so Serve never sees an unset leaf_.
    if (tls_) leaf_ = *cert::SignLeaf(*(ca ? ca : CA().ca)->Get(), "localhost");
    // Binding port 0 lets the kernel choose a free port, which is read back here for tests to
    // build URLs.
    port_ = acceptor_.local_endpoint().port();
    // Started last, after every other member is ready, because AcceptLoop uses them at once.
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  // Teardown order matters: the flag and listener shutdown end AcceptLoop, joining it stops any
  // more threads being added to conns_, shutting down accepted sockets and releasing waiters wakes
  // each blocked Serve, and only then can the connection threads be joined without hanging.
  ~Origin() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    {
      std::lock_guard lock(mu_);
      // shutdown rather than close: each socket is owned by its serving thread, and shutdown only
      // makes that thread's pending read or write fail so it returns.
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      // Without this, a thread parked in /silent or /sse would hold the join for up to its 20 s
      // wait.
      release_sse_ = true;
      cv_.notify_all();
    }
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_; }
  // Lets parked /sse and /silent handlers go on. The flag is never cleared, so later requests to
  // those paths do not wait at all.
  void ReleaseSSE() {
    std::lock_guard lock(mu_);
    release_sse_ = true;
    cv_.notify_all();
  }
  // Counts every request head parsed on any connection, even ones that are never answered. Tests
  // compare it before and after to prove a request never reached the origin.
  int requests() const { return requests_; }

 private:
  // Runs on thread_: each accepted socket gets its own thread, so one connection that blocks never
  // stalls another.
  void AcceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      // stopping_ is checked as well as ec so a connection accepted while the destructor runs is
      // dropped rather than served.
      if (ec || stopping_) return;
      std::lock_guard lock(mu_);
      // The native handle is recorded before the socket moves into its thread, so the destructor
      // can still shut it down; mu_ keeps fds_ and conns_ consistent with the destructor.
      fds_.push_back(s.native_handle());
      conns_.emplace_back([this, s = std::move(s)]() mutable { Serve(std::move(s)); });
    }
  }

  void Serve(tcp::socket s) {
    if (!tls_) return ServeStream(s);
    // An asio::ssl::context built from a native handle takes ownership and frees it when
    // destroyed, so an extra reference is taken first to keep leaf_->ctx alive for the next
    // connection.
    SSL_CTX_up_ref(leaf_->ctx.get());
    asio::ssl::context ctx(leaf_->ctx.get());
    // The TLS stream borrows the socket by reference; the socket still belongs to this thread's
    // frame.
    asio::ssl::stream<tcp::socket&> ts(s, ctx);
    boost::system::error_code ec;
    // A failed handshake, for instance a client that rejects the certificate, just ends the
    // connection without an answer.
    ts.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) ServeStream(ts);
  }

  template <class Stream>
  void ServeStream(Stream& s) {
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(s, buf, req, ec);
      if (ec) return;
      ++requests_;
      std::string target(req.target());
      // Compile-time branch: the WebSocket echo exists only for plain sockets, so a TLS stream
      // never instantiates websocket code.
      if constexpr (std::is_same_v<Stream, tcp::socket>) {
        if (target == "/ws" && websocket::is_upgrade(req)) {
          websocket::stream<Stream&> ws(s);
          ws.accept(req, ec);
          // Echoes each message back as text with an "echo:" prefix until the peer closes or a
          // read fails, then drops the connection.
          while (!ec) {
            beast::flat_buffer msg;
            ws.read(msg, ec);
            if (ec) break;
            ws.text(true);
            ws.write(asio::buffer("echo:" + beast::buffers_to_string(msg.data())), ec);
          }
          return;
        }
      }
      if (target == "/silent") {  // takes the request and never answers
        std::unique_lock lock(mu_);
        // Waits until release_sse_ is set by ReleaseSSE or the destructor, at most 20 s, then
        // returns with nothing written.
        cv_.wait_for(lock, 20s, [&] { return release_sse_; });
        return;
      }
      if (target == "/sse") {
        // The head carries neither Content-Length nor chunked framing, so a client sees the body
        // end only at close. The first event goes out at once and the second only after release.
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n"
            "data: first\n\n";
        asio::write(s, asio::buffer(head), ec);
        std::unique_lock lock(mu_);
        // The lock is dropped before the second write so a slow write never blocks ReleaseSSE or
        // the destructor.
        cv_.wait_for(lock, 20s, [&] { return release_sse_; });
        lock.unlock();
        asio::write(s, asio::buffer(std::string("data: second\n\n")), ec);
        return;  // the body ends with the connection
      }
      // Version 11 means HTTP/1.1.
      http::response<http::string_body> res(http::status::ok, 11);
      res.set(http::field::content_type, "text/plain");
      // Compresses only when the request's Accept-Encoding mentions gzip, so the answer shows
      // whether the proxy asked for it.
      if (target == "/gzip" &&
          std::string(req[http::field::accept_encoding]).find("gzip") != std::string::npos) {
        res.set(http::field::content_encoding, "gzip");
        res.body() = Gzip("hello hello hello gzip");
      } else if (target == "/gzip") {
        res.body() = "not compressed";
      } else {
        res.body() = "method=" + std::string(req.method_string()) + " target=" + target +
                     " body=" + req.body() +
                     " ae=" + std::string(req[http::field::accept_encoding]) +
                     " pc=" + std::string(req["Proxy-Connection"]) +
                     " host=" + std::string(req[http::field::host]);
      }
      // Mirrors the client's keep-alive, and the loop ends after answering a request that did not
      // ask for it, so HTTP/1.0 and Connection: close clients see the origin close.
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(s, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  bool tls_;
  cert::LeafPtr leaf_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  // Atomic because the destructor sets it while the accept thread reads it.
  std::atomic<bool> stopping_{false};
  // Atomic: every connection thread increments it.
  std::atomic<int> requests_{0};
  // Guards release_sse_, fds_ and conns_, shared by the accept thread, connection threads and the
  // destructor; cv_ waits on it for release_sse_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool release_sse_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
};

// ---- curl, run as a child with its output in files.
struct CurlResult {
  // Stays -1 when curl did not exit normally, for example when a signal killed it.
  int exit = -1;
  std::string out, err;
};

class Curl {
 public:
  // stdin_fd: what curl reads as its standard input (-T -); -1 for none.
  explicit Curl(std::vector<std::string> args, int stdin_fd = -1) {
    // A process-wide counter gives each curl run its own pair of output files.
    static std::atomic<int> n{0};
    base_ = CA().dir + "/curl-" + std::to_string(n++);
    // -sS hides the progress meter but keeps error messages in stderr; --max-time 20 bounds a run
    // that would otherwise hang.
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // The char pointers point into argv's strings, which stay alive until posix_spawnp returns
    // inside this constructor.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // stdout and stderr are opened by the child straight into files, so Output() can read partial
    // output while curl is still running.
    posix_spawn_file_actions_addopen(&fa, 1, (base_ + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (base_ + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn's dup2 clears close-on-exec on fd 0, so a descriptor created with O_CLOEXEC
    // still becomes curl's stdin while the caller's other copies stay private.
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    // Never let an environment proxy setting steer the client.
    std::vector<char*> env;
    // Copies pointers to the parent's environment strings, skipping the proxy variables curl
    // honours, both cases.
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("http_proxy=") || v.starts_with("https_proxy=") ||
          v.starts_with("HTTP_PROXY=") || v.starts_with("HTTPS_PROXY=") ||
          v.starts_with("ALL_PROXY=") || v.starts_with("all_proxy="))
        continue;
      env.push_back(*e);
    }
    env.push_back(nullptr);
    // posix_spawnp looks curl up on PATH; the child's pid is kept for Wait.
    posix_spawnp(&pid_, "curl", &fa, nullptr, cargv.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
  }
  // Whatever curl has written so far; may be partial or empty while it runs.
  std::string Output() const { return ReadFile(base_ + ".out").value_or(""); }
  // Blocks until curl exits, then reads both files in full; curl's exit status becomes r.exit, for
  // example 18 when a transfer ended before its declared length.
  CurlResult Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    CurlResult r;
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Output();
    r.err = ReadFile(base_ + ".err").value_or("");
    return r;
  }

 private:
  std::string base_;
  pid_t pid_ = 0;
};

// Spawns curl with the given arguments and waits for it to finish.
CurlResult RunCurl(std::vector<std::string> args) { return Curl(std::move(args)).Wait(); }

// Polls cond every 10 ms until it holds or the limit passes; with the default 10 s that is about a
// thousand tries. A final check after the deadline still catches a condition that turned true
// during the last sleep.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Answers every lookup with pid 4242 named "tester", so records carry known process fields without
// looking at the machine's sockets.
class NoProcess : public process::Resolver {
 public:
  std::optional<process::Info> Resolve(const std::string&, int) override {
    return process::Info{4242, "tester", ""};
  }
};

// ---- The proxy under test.
class Proxy {
 public:
  // Builds a proxy on loopback with the default config altered by tune, a port (0 for any free
  // one) and an optional signing CA. The defaults are the shared CA and the NoProcess resolver.
  // The capture and update callbacks append to seen_ and updates_, which tests read through
  // Records and Updates. A failed Start is reported with a non-fatal EXPECT, so later assertions
  // on the proxy fail too.
  explicit Proxy(const std::function<void(config::Config&)>& tune = {},
                 proxy::ServerOptions opts = {}, int port = 0,
                 std::shared_ptr<cert::SharedCA> ca = nullptr) {
    // Called first so SSL_CERT_FILE is in the environment before the runtime and the server come
    // into being.
    CA();
    rt_.Start();
    auto c = config::Default();
    c.data_dir = CA().dir;
    // Runs after data_dir is set, so tune sees and may change every default.
    if (tune) tune(c);
    cfg_ = std::make_shared<config::SharedConfig>(c);
    opts.listen_host = "127.0.0.1";
    if (!opts.resolver) opts.resolver = std::make_shared<NoProcess>();
    server_ = proxy::NewServer(rt_, port, cfg_, store_, rules_,
                               cert::NewDynamicSigner(ca ? ca : CA().ca), opts);
    // The callbacks may run on runtime threads while the test thread reads, hence mu_.
    server_->SetOnCapture([this](const capture::RecordPtr& r) {
      std::lock_guard lock(mu_);
      seen_.push_back(r);
    });
    server_->SetOnUpdate([this](const capture::RecordPtr& r) {
      std::lock_guard lock(mu_);
      updates_.push_back(r);
    });
    auto st = server_->Start();
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
  }
  // Stops the server before its runtime, so server shutdown work still has running threads.
  ~Proxy() {
    server_->Stop();
    rt_.Stop();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // The port actually bound, which differs from the constructor's port when that was 0.
  int port() const { return server_->BoundPort(); }
  proxy::Server& server() { return *server_; }
  rule::Engine& rules() { return *rules_; }

  // Returns a copy under the lock, so callers can iterate while new records keep arriving.
  std::vector<capture::RecordPtr> Records() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits until n records were announced.
  std::vector<capture::RecordPtr> WaitRecords(std::size_t n) {
    WaitFor([&] { return Records().size() >= n; });
    return Records();
  }
  std::vector<capture::RecordPtr> Updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }
  // Same as WaitRecords for records announced as updates.
  std::vector<capture::RecordPtr> WaitUpdates(std::size_t n) {
    WaitFor([&] { return Updates().size() >= n; });
    return Updates();
  }
  capture::MemoryStore& store() { return *store_; }
  config::SharedConfig& cfg() { return *cfg_; }

 private:
  // Declared first so it is destroyed last, after everything that might post work to it.
  Runtime rt_{2, 2};
  std::shared_ptr<config::SharedConfig> cfg_;
  // Created by member initializers, before the constructor body passes them to NewServer.
  std::shared_ptr<capture::MemoryStore> store_ = capture::NewMemoryStore();
  std::shared_ptr<rule::Engine> rules_ = rule::NewEngine();
  std::shared_ptr<proxy::Server> server_;
  std::mutex mu_;
  std::vector<capture::RecordPtr> seen_;
  std::vector<capture::RecordPtr> updates_;
};

// Returns the value of the first header whose name matches exactly, case included, or "" when
// there is none. An absent header and an empty value look the same, which tests use to check a
// field was removed.
std::string Header(const capture::PackedHeaders& h, std::string_view name) {
  for (const auto [k, v] : h)
    if (k == name) return std::string(v);
  return "";
}

// ---- Plain HTTP.

TEST(ProxyCurl, PlainGetPostAndChunkedUpload) {
  Origin origin(false);
  Proxy p;
  std::string base = "http://127.0.0.1:" + std::to_string(origin.port());

  // With -x curl sends the absolute URL in the request line to the proxy, which forwards it to the
  // origin.
  auto get = RunCurl({"-x", p.url(), base + "/echo?a=1"});
  ASSERT_EQ(get.exit, 0) << get.err;
  // Proxy-Connection is not forwarded; the outbound client asks for gzip itself.
  EXPECT_EQ(get.out, "method=GET target=/echo?a=1 body= ae=gzip pc= host=127.0.0.1:" +
                         std::to_string(origin.port()));

  auto post = RunCurl({"-x", p.url(), "-d", "hello", base + "/echo"});
  ASSERT_EQ(post.exit, 0) << post.err;
  EXPECT_NE(post.out.find("method=POST target=/echo body=hello"), std::string::npos);

  // Sets chunked framing on a -d body, so the proxy gets a body with no declared length.
  auto chunked = RunCurl({"-x", p.url(), "-H", "Transfer-Encoding: chunked", "-d", "chunky",
                          base + "/echo"});
  ASSERT_EQ(chunked.exit, 0) << chunked.err;
  EXPECT_NE(chunked.out.find("body=chunky"), std::string::npos);

  // Records come in announcement order, matching their sequence numbers 1, 2, 3.
  auto recs = p.WaitRecords(3);
  ASSERT_EQ(recs.size(), 3u);
  const auto& g = *recs[0];
  EXPECT_EQ(g.method, "GET");
  EXPECT_EQ(g.url, base + "/echo?a=1");
  EXPECT_EQ(g.host, "127.0.0.1:" + std::to_string(origin.port()));
  EXPECT_EQ(g.path, "/echo");
  EXPECT_EQ(g.protocol, "HTTP/1.1");
  EXPECT_EQ(g.status_code, 200);
  EXPECT_EQ(g.status_text, "OK");
  EXPECT_EQ(g.response_body, get.out);
  // A GET with no body records a size of 0, while the chunked POST below records -1 because no
  // length was declared.
  EXPECT_EQ(g.request_size, 0);
  EXPECT_FALSE(g.tls);
  EXPECT_EQ(Header(g.request_headers, "Proxy-Connection"), "");
  EXPECT_EQ(Header(g.request_headers, "Accept"), "*/*");
  EXPECT_EQ(Header(g.response_headers, "Content-Type"), "text/plain");
  EXPECT_TRUE(g.remote_addr.starts_with("127.0.0.1:"));
  EXPECT_EQ(g.process_name, "tester");
  EXPECT_EQ(g.process_id, 4242);
  EXPECT_EQ(g.sequence, 1);

  EXPECT_EQ(recs[1]->request_body, "hello");
  // 5 is the Content-Length curl sends for "hello".
  EXPECT_EQ(recs[1]->request_size, 5);
  EXPECT_EQ(recs[2]->request_body, "chunky");
  EXPECT_EQ(recs[2]->request_size, -1);
  EXPECT_EQ(recs[2]->sequence, 3);
}

TEST(ProxyCurl, GzipOriginIsDecodedForClientAndRecord) {
  Origin origin(false);
  Proxy p;
  // curl itself sends no Accept-Encoding here; the origin compresses only because the proxy asks
  // for gzip upstream.
  auto r = RunCurl({"-x", p.url(), "http://127.0.0.1:" + std::to_string(origin.port()) + "/gzip"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "hello hello hello gzip");
  auto recs = p.WaitRecords(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]->response_body, "hello hello hello gzip");
  // 22 is the decoded length of "hello hello hello gzip", not the compressed size, so the recorded
  // size counts the body as decoded.
  EXPECT_EQ(recs[0]->response_size, 22);
  // The encoding header goes too, since the body the client and the record get is no longer gzip.
  EXPECT_EQ(Header(recs[0]->response_headers, "Content-Encoding"), "");
}

TEST(ProxyCurl, KeepAliveCarriesSeveralRequests) {
  Origin origin(false);
  Proxy p;
  std::string u = "http://127.0.0.1:" + std::to_string(origin.port()) + "/echo";
  // -w prints num_connects after each transfer: the first shows [1] for a new connection, and
  // reused ones show [0].
  auto r = RunCurl({"-x", p.url(), "-w", "[%{num_connects}]", u + "?1", u + "?2", u + "?3"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // One connection to the proxy, reused for the next two requests.
  EXPECT_NE(r.out.find("?1 body= ae=gzip pc= host=127.0.0.1:" + std::to_string(origin.port()) + "[1]"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("?2 body="), std::string::npos);
  // No second "[1]" anywhere after the second transfer's body means no new connection was opened
  // for it or for the third.
  EXPECT_EQ(r.out.find("[1]", r.out.find("?2 body=")), std::string::npos) << r.out;
  auto recs = p.WaitRecords(3);
  ASSERT_EQ(recs.size(), 3u);
  // The same client address and port on the first and third records means one TCP connection
  // carried all three.
  EXPECT_EQ(recs[0]->remote_addr, recs[2]->remote_addr);

  // An HTTP/1.0 client keeps the connection only when the answer says so.
  auto old = RunCurl({"-0", "-H", "Connection: keep-alive", "-x", p.url(), "-w",
                      "[%{num_connects}]", u + "?4", u + "?5"});
  ASSERT_EQ(old.exit, 0) << old.err;
  EXPECT_EQ(old.out.find("[1]", old.out.find("?5 body=")), std::string::npos) << old.out;
  recs = p.WaitRecords(5);
  ASSERT_EQ(recs.size(), 5u);
  // The recorded protocol is the version the client spoke, not the one used upstream.
  EXPECT_EQ(recs[3]->protocol, "HTTP/1.0");
  EXPECT_EQ(recs[3]->remote_addr, recs[4]->remote_addr);
}

// ---- CONNECT.

TEST(ProxyCurl, ConnectTunnelsOrInterceptsByHostLists) {
  Origin origin(true);
  std::string url = "https://localhost:" + std::to_string(origin.port()) + "/echo";
  struct Case {
    std::vector<std::string> include, exclude;
    bool intercepted;
  } cases[] = {
      {{}, {}, false},
      {{"LOCALHOST"}, {}, true},
      {{"*"}, {"localhost"}, false},
  };
  // No lists means tunnel only; an uppercase include still matches localhost, so names compare
  // without case; and an explicit exclude beats the wildcard include.
  for (const auto& c : cases) {
    Proxy p([&](config::Config& cfg) {
      cfg.ssl.include_hosts = c.include;
      cfg.ssl.exclude_hosts = c.exclude;
    });
    // Both the origin's certificate and the proxy's leaves come from the shared CA, so curl
    // succeeds either way and only the records tell tunnel from interception.
    auto r = RunCurl({"--cacert", CA().pem, "-x", p.url(), "-d", "payload", url});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("method=POST target=/echo body=payload"), std::string::npos);
    // An intercepted CONNECT yields two records, the tunnel and the request inside it; a plain
    // tunnel yields only the first.
    auto recs = p.WaitRecords(c.intercepted ? 2 : 1);
    ASSERT_GE(recs.size(), 1u);
    const auto& t = *recs[0];
    EXPECT_TRUE(t.is_tunnel);
    EXPECT_EQ(t.method, "CONNECT");
    // The tunnel record's URL is scheme, host and port with no path, and its host has no port,
    // unlike the inner request below.
    EXPECT_EQ(t.url, "https://localhost:" + std::to_string(origin.port()));
    EXPECT_EQ(t.host, "localhost");
    EXPECT_EQ(t.status_code, 200);
    if (!c.intercepted) {
      EXPECT_EQ(recs.size(), 1u);
      continue;
    }
    ASSERT_EQ(recs.size(), 2u);
    const auto& x = *recs[1];
    EXPECT_TRUE(x.tls);
    EXPECT_FALSE(x.is_tunnel);
    EXPECT_EQ(x.url, url);
    EXPECT_EQ(x.host, "localhost:" + std::to_string(origin.port()));
    EXPECT_EQ(x.request_body, "payload");
    EXPECT_EQ(x.response_body, r.out);
    EXPECT_EQ(x.remote_addr.substr(0, 10), "127.0.0.1:");
    // The inner request takes the next sequence number after the tunnel.
    EXPECT_EQ(x.sequence, 2);
  }
}

TEST(ProxyCurl, InterceptedConnectionKeepsAliveAndSeesTheLeaf) {
  Origin origin(true);
  Proxy p([](config::Config& cfg) { cfg.ssl.include_hosts = std::vector<std::string>{"localhost"}; });
  std::string url = "https://localhost:" + std::to_string(origin.port()) + "/echo";
  // -v writes the TLS handshake and connection reuse details to stderr, which the checks below
  // search.
  auto r = RunCurl({"-v", "--cacert", CA().pem, "-x", p.url(), url + "?1", url + "?2"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.err.find("subject: CN=localhost"), std::string::npos) << r.err;
  // The TLS session inside the tunnel stays open for the second request.
  EXPECT_NE(r.err.find("Re-using existing connection"), std::string::npos) << r.err;
  // One tunnel record plus one record for each of the two requests.
  auto recs = p.WaitRecords(3);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2]->url, url + "?2");
}

// ---- Access control, self-loop, failures.

TEST(ProxyCurl, AccessControlRefusesRequestsAndTunnels) {
  Origin origin(false);
  std::string u = "http://127.0.0.1:" + std::to_string(origin.port()) + "/echo";
  struct Case {
    std::string mode;
    config::IPRange range;
    bool allowed;
  } cases[] = {
      {"allow-listed", {"10.0.0.1", "10.0.0.9", ""}, false},
      {"allow-listed", {"127.0.0.1", "127.0.0.1", ""}, true},
      {"deny-listed", {"127.0.0.0", "127.255.255.255", ""}, false},
      {"deny-listed", {"10.0.0.5", "", ""}, true},
  };
  for (const auto& c : cases) {
    Proxy p([&](config::Config& cfg) {
      cfg.access_control.mode = c.mode;
      cfg.access_control.ip_ranges = std::vector<config::IPRange>{c.range};
    });
    const int before = origin.requests();
    // -i puts the status line and headers in the output, so the refusal can be checked byte for
    // byte.
    auto r = RunCurl({"-i", "-x", p.url(), u});
    ASSERT_EQ(r.exit, 0) << r.err;
    auto recs = p.WaitRecords(1);
    ASSERT_EQ(recs.size(), 1u);
    if (c.allowed) {
      EXPECT_EQ(recs[0]->status_code, 200) << c.mode;
      continue;
    }
    EXPECT_TRUE(r.out.starts_with("HTTP/1.1 403 Forbidden\r\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\r\n\r\nAccess denied by Vantrel")) << r.out;
    EXPECT_EQ(recs[0]->status_code, 403);
    EXPECT_EQ(recs[0]->response_body, "Access denied by Vantrel");
    // An unchanged count shows the refusal came before any forwarding.
    EXPECT_EQ(origin.requests(), before);

    // CONNECT is refused too, and recorded as a refused CONNECT, not a tunnel.
    auto t = RunCurl({"-x", p.url(), "https://localhost:" + std::to_string(origin.port()) + "/"});
    // curl fails because its CONNECT was not answered with 200.
    EXPECT_NE(t.exit, 0);
    recs = p.WaitRecords(2);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1]->method, "CONNECT");
    EXPECT_EQ(recs[1]->status_code, 403);
    EXPECT_FALSE(recs[1]->is_tunnel);
  }
}

TEST(ProxyCurl, RefusesToForwardToItsOwnPorts) {
  Origin origin(false);
  Proxy p;
  p.server().SetSelfPorts({origin.port()});  // stands in for the API port
  // The first target is the proxy's own listening port; the second reaches a port named by
  // SetSelfPorts under the name localhost, so the guard goes by port whichever name is used.
  for (std::string target : {"http://127.0.0.1:" + std::to_string(p.port()) + "/",
                             "http://localhost:" + std::to_string(origin.port()) + "/api/v1/x"}) {
    auto r = RunCurl({"-i", "-x", p.url(), target});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("HTTP/1.1 403 Forbidden\r\n")) << r.out;
    EXPECT_NE(r.out.find("does not forward requests to its own ports"), std::string::npos);
  }
  // -p makes curl open a CONNECT tunnel even for an http URL, here aimed at the proxy's own port.
  auto t = RunCurl({"-x", p.url(), "-p", "http://127.0.0.1:" + std::to_string(p.port()) + "/"});
  EXPECT_NE(t.exit, 0);
  auto recs = p.WaitRecords(3);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]->status_code, 403);
  EXPECT_EQ(recs[2]->method, "CONNECT");
  EXPECT_EQ(recs[2]->status_code, 403);
  // Neither refused request nor the refused tunnel reached the origin.
  EXPECT_EQ(origin.requests(), 0);
}

// A port that was just free: nothing listens there.
int DeadPort() {
  // Binding port 0 gets a free port; the acceptor closes on return, leaving the number with no
  // listener.
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a
// connection attempt hangs until the dialer's deadline.
class BlackHole {
 public:
  // Backlog 0 with connections that are never accepted fills the queue; the descriptors stay open
  // so it stays full until the destructor closes them.
  BlackHole() : acceptor_(io_) {
    tcp::endpoint ep{asio::ip::make_address("127.0.0.1"), 0};
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen(0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 3; ++i) {
      // Non-blocking, so connect returns at once even when its SYN is dropped; the result is
      // ignored because a pending connect is the expected outcome.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      queued_.push_back(fd);
    }
    std::this_thread::sleep_for(100ms);  // let the handshakes fill the queue
  }
  ~BlackHole() {
    for (int fd : queued_) ::close(fd);
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<int> queued_;
};

// A second CA, kept in a static so every caller gets the same one. It is not in SSL_CERT_FILE, so
// the proxy's outbound client does not trust certificates it signs.
std::shared_ptr<cert::SharedCA> OtherCA() {
  static auto ca = std::make_shared<cert::SharedCA>(*cert::GenerateCA());
  return ca;
}

// Writes OtherCA's certificate to a file so curl can be told to trust a proxy that signs its
// leaves with it.
std::string WriteOtherCAPem() {
  std::string path = CA().dir + "/other-ca.pem";
  std::ofstream(path) << OtherCA()->Get()->cert_pem;
  return path;
}

// Upstreams that cannot be reached: the client gets the error, the capture
// list gets one record with what the client got (tunnels: the record made
// before the dial is replaced by its outcome and announced as an update).
TEST(ProxyCurl, FailedForwardsAndTunnelsAreRecordedWithTheirError) {
  Origin untrusted(true, OtherCA());  // its certificate is not trusted by the proxy
  Origin silent(false), silent_tls(true);
  BlackHole hole;
  // A closed port gives "connection refused", while the black hole's port makes the dial hang
  // until dial_timeout.
  const std::string dead = std::to_string(DeadPort());
  const std::string holed = std::to_string(hole.port());
  enum Kind { kCurl, kLeaveMidDial };
  struct Case {
    const char* name;
    Kind kind;
    std::string url;  // for kLeaveMidDial: the CONNECT target
    bool intercept;
    // 0 marks a failed CONNECT: curl exits non-zero and names the 502 in stderr rather than
    // printing a status.
    int client_status;  // what curl reports (0: the CONNECT failed)
    int record_status;
    std::string body_has;
  } cases[] = {
      {"unresolvable, plain", kCurl, "http://no-such-host.invalid/x", false, 500, 500,
       "lookup no-such-host.invalid: no such host"},
      {"refused, plain", kCurl, "http://127.0.0.1:" + dead + "/", false, 500, 500,
       "connection refused"},
      {"unresolvable, tunnel", kCurl, "https://no-such-host.invalid/", false, 0, 502,
       "no such host"},
      {"refused, tunnel", kCurl, "https://127.0.0.1:" + dead + "/", false, 0, 502,
       "connection refused"},
      {"black hole, tunnel", kCurl, "https://127.0.0.1:" + holed + "/", false, 0, 502,
       "i/o timeout"},
      {"client leaves mid-dial", kLeaveMidDial, "127.0.0.1:" + holed, false, 0, 502,
       "i/o timeout"},
      {"untrusted certificate, intercepted", kCurl,
       "https://localhost:" + std::to_string(untrusted.port()) + "/echo", true, 502, 502,
       "certificate"},
      {"black hole, intercepted", kCurl, "https://localhost:" + holed + "/", true, 504, 504,
       "i/o timeout"},
      {"no answer, plain", kCurl, "http://127.0.0.1:" + std::to_string(silent.port()) + "/silent",
       false, 504, 504, "timeout awaiting response headers"},
      {"no answer, intercepted", kCurl,
       "https://localhost:" + std::to_string(silent_tls.port()) + "/silent", true, 504, 504,
       "timeout awaiting response headers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy::ServerOptions opts;
    // Short limits keep each case well under a second and make the dial and header time-outs fire.
    opts.dial_timeout = 300ms;
    opts.response_header_timeout = 300ms;
    Proxy p(
        [&](config::Config& cfg) {
          if (c.intercept) cfg.ssl.include_hosts = std::vector<std::string>{"localhost"};
        },
        opts);
    if (c.kind == kCurl) {
      // -w prints the status code curl got and -o discards the body, so stdout holds just the
      // code.
      auto r = RunCurl({"--cacert", CA().pem, "-x", p.url(), "-w", "%{http_code}", "-o",
                        "/dev/null", c.url});
      if (c.client_status == 0) {
        EXPECT_NE(r.exit, 0);
        EXPECT_NE(r.err.find("502"), std::string::npos) << r.err;
      } else {
        EXPECT_EQ(r.out, std::to_string(c.client_status)) << r.err;
      }
    } else {
      asio::io_context io;
      tcp::socket s(io);
      s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(p.port())});
      asio::write(s, asio::buffer("CONNECT " + c.url + " HTTP/1.1\r\n\r\n"));
      // The first record is announced before the dial starts, so its arrival shows the proxy is
      // now dialing.
      ASSERT_TRUE(WaitFor([&] { return !p.Records().empty(); }));
      s.close();  // gone before the dial ends
    }

    const bool tunnel_failed = c.client_status == 0;
    if (tunnel_failed) {
      auto updates = p.WaitUpdates(1);
      ASSERT_EQ(updates.size(), 1u);
      // The update carries the same id as the record announced before the dial.
      EXPECT_EQ(updates[0]->id, p.Records()[0]->id);
      EXPECT_EQ(updates[0]->status_text, "Bad Gateway");
      EXPECT_TRUE(updates[0]->is_tunnel);
      // The announced record still shows 200, so the update is a separate record object rather
      // than a change made to the announced one.
      EXPECT_EQ(p.Records()[0]->status_code, 200);  // as announced before the dial
    }
    auto recs = p.WaitRecords(c.intercept ? 2 : 1);
    // The store holds each record's final state, so its last entry shows the failure status and
    // error text.
    auto listed = p.store().List({});
    ASSERT_TRUE(listed && listed->records);
    ASSERT_EQ(listed->records->size(), c.intercept ? 2u : 1u);
    const auto& last = *listed->records->back();
    EXPECT_EQ(last.status_code, c.record_status);
    EXPECT_NE(last.response_body.find(c.body_has), std::string::npos) << last.response_body;
    // The recorded size equals the length of the error body the client was sent.
    EXPECT_EQ(last.response_size, static_cast<std::int64_t>(last.response_body.size()));
    EXPECT_EQ(Header(last.response_headers, "Content-Type"), "text/plain; charset=utf-8");
    if (tunnel_failed && c.body_has == "i/o timeout") {
      // 250 ms leaves a margin below the 300 ms dial limit, showing the dial time counts in the
      // duration.
      EXPECT_GE(last.duration, 250);  // the dial time
    }
    if (c.intercept) {
      EXPECT_TRUE(listed->records->front()->is_tunnel);
      EXPECT_EQ(listed->records->front()->status_code, 200);  // the tunnel itself worked
      EXPECT_EQ(last.method, "GET");
      // The failed request inside the tunnel is recorded as curl sent it, with its User-Agent.
      EXPECT_EQ(Header(last.request_headers, "User-Agent").substr(0, 5), "curl/");
    }
    // Only failed tunnels produce updates; plain and intercepted failures are recorded once.
    EXPECT_EQ(p.Updates().size(), tunnel_failed ? 1u : 0u);
  }
}

TEST(ProxyCurl, DNSOverrideSendsHostToTheOverrideAddress) {
  Origin origin(false);
  Proxy p([](config::Config& cfg) {
    cfg.dns.spoofing_enabled = true;
    cfg.dns.overrides = std::vector<config::DNSOverride>{{"db.local", "127.0.0.1"}};
  });
  auto r = RunCurl({"-x", p.url(), "http://db.local:" + std::to_string(origin.port()) + "/echo"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The Host header still names db.local: only the address the proxy dials changes.
  EXPECT_NE(r.out.find("host=db.local:" + std::to_string(origin.port())), std::string::npos)
      << r.out;
}

// ---- Streams and upgrades.

TEST(ProxyCurl, EventStreamReachesClientBeforeItEnds) {
  Origin origin(false);
  Proxy p;
  // -N turns off curl's output buffering, so the first event reaches the file while the stream is
  // still open.
  Curl c({"-N", "-x", p.url(), "http://127.0.0.1:" + std::to_string(origin.port()) + "/sse"});
  EXPECT_TRUE(WaitFor([&] { return c.Output().find("data: first") != std::string::npos; }))
      << c.Output();
  // The origin holds the second event until ReleaseSSE, so it must not have arrived yet.
  EXPECT_EQ(c.Output().find("data: second"), std::string::npos);
  EXPECT_TRUE(p.Records().empty());  // recorded when it ends
  // The origin then writes the second event and closes, which ends the body and lets curl exit.
  origin.ReleaseSSE();
  auto r = c.Wait();
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "data: first\n\ndata: second\n\n");
  auto recs = p.WaitRecords(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]->response_body, "data: first\n\ndata: second\n\n");
}

TEST(ProxyCurl, WebSocketEchoThroughTheProxy) {
  Origin origin(false);
  Proxy p;
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(p.port())});
  websocket::stream<tcp::socket&> ws(s);
  std::string host = "127.0.0.1:" + std::to_string(origin.port());
  // The target is an absolute URL, so the upgrade request reaches the proxy in proxy form and is
  // forwarded to the origin.
  ws.handshake(host, "http://" + host + "/ws");
  for (std::string msg : {"hello", "again"}) {
    ws.write(asio::buffer(msg));
    beast::flat_buffer b;
    ws.read(b);
    EXPECT_EQ(beast::buffers_to_string(b.data()), "echo:" + msg);
  }
  ws.close(websocket::close_code::normal);
  auto recs = p.WaitRecords(1);
  ASSERT_EQ(recs.size(), 1u);
  // The record stores the 101 answer of the upgrade, announced after the close.
  EXPECT_EQ(recs[0]->status_code, 101);
  EXPECT_EQ(Header(recs[0]->response_headers, "Upgrade"), "websocket");
}

// ---- Streaming: bodies pass through as they arrive, in bounded memory.

// An origin scripted on the raw socket, one thread per connection.
class RawOrigin {
 public:
  // Like Origin, but each connection runs the caller's script on its own thread. The destructor
  // shuts down the listener and every accepted socket and joins all threads, so a script must
  // return once its socket fails and must bound any wait of its own, as the Gate waits do.
  explicit RawOrigin(std::function<void(tcp::socket&)> serve)
      : serve_(std::move(serve)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stopping_) return;
        std::lock_guard lock(mu_);
        fds_.push_back(s.native_handle());
        conns_.emplace_back([this, s = std::move(s)]() mutable { serve_(s); });
      }
    });
  }
  ~RawOrigin() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  std::function<void(tcp::socket&)> serve_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
};

// Reads a request head from s; the bytes after it are left in *rest.
std::string ReadHead(tcp::socket& s, std::string* rest) {
  std::string data;
  char buf[65536];
  boost::system::error_code ec;
  // Reads in up to 64 KiB pieces until the blank line appears; an error, including a close before
  // the head is complete, returns "", which callers treat as the end of the connection.
  while (data.find("\r\n\r\n") == std::string::npos) {
    auto n = s.read_some(asio::buffer(buf), ec);
    if (ec) return "";
    data.append(buf, n);
  }
  // The 4 counts the CRLFCRLF itself: for "GET / HTTP/1.1\r\n\r\nabc" the head ends after the
  // blank line and *rest gets "abc", the body bytes read along with the head.
  auto end = data.find("\r\n\r\n") + 4;
  if (rest) *rest = data.substr(end);
  return data.substr(0, end);
}

// A one-shot flag another thread waits on.
struct Gate {
  // Atomic because the serving thread and the test thread touch it concurrently; a test may reset
  // it directly to reuse the gate.
  std::atomic<bool> open{false};
  void Open() { open = true; }
  // Returns false when the limit passes first, so callers can give up instead of hanging.
  bool Wait(std::chrono::milliseconds limit = 10s) { return WaitFor([&] { return open.load(); }, limit); }
};

// 0 when the file does not exist yet, as before curl creates it.
std::uintmax_t FileSize(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// 1 MiB, 1048576 bytes.
constexpr std::size_t kMiB = 1 << 20;

TEST(ProxyStream, ResponseReachesTheClientBeforeTheUpstreamHasSentItAndIsRecordedCut) {
  Gate client_has_first_part;
  const std::string part(kMiB, 'r');
  RawOrigin origin([&](tcp::socket& s) {
    if (ReadHead(s, nullptr).empty()) return;
    boost::system::error_code ec;
    // Declares 4 MiB but sends only the first 1 MiB before waiting on the gate.
    asio::write(s, asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(4 * kMiB) +
                                "\r\n\r\n"), ec);
    asio::write(s, asio::buffer(part), ec);
    // The rest only once the client holds the first part: a proxy that
    // waits for the whole body never delivers.
    if (!client_has_first_part.Wait(15s)) return;
    // Three more 1 MiB parts complete the declared 4 MiB.
    for (int i = 0; i < 3; ++i) asio::write(s, asio::buffer(part), ec);
  });
  // A 64 KiB recording limit, so the record keeps only the first 64 KiB of the 4 MiB body.
  Proxy p([](config::Config& c) { c.recording.max_response_body = 64 * 1024; });
  std::string out = CA().dir + "/stream-down.bin";
  Curl c({"-x", p.url(), "-o", out, origin.url("/big")});
  // curl writes its output through stdio: up to a buffer's worth (4 KiB) of
  // what it holds may not be in the file yet, so the file never reaches the
  // full first part when its pieces end off a 4 KiB boundary. Most of it is
  // proof enough that nothing waits for the whole body.
  ASSERT_TRUE(WaitFor([&] { return FileSize(out) >= kMiB / 2; }, 15s)) << FileSize(out);
  client_has_first_part.Open();
  auto r = c.Wait();
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(FileSize(out), 4 * kMiB);
  auto recs = p.WaitRecords(1);
  ASSERT_EQ(recs.size(), 1u);
  // The size counts all 4 MiB that passed, even though the body kept is cut.
  EXPECT_EQ(recs[0]->response_size, static_cast<std::int64_t>(4 * kMiB));
  EXPECT_EQ(recs[0]->response_body, std::string(64 * 1024, 'r'));
}

TEST(ProxyStream, UploadReachesTheUpstreamBeforeTheClientHasSentIt) {
  Gate upstream_has_first_part;
  std::atomic<std::size_t> received{0};
  RawOrigin origin([&](tcp::socket& s) {
    std::string rest;
    if (ReadHead(s, &rest).empty()) return;
    received += rest.size();
    char buf[65536];
    boost::system::error_code ec;
    // curl streams stdin chunked; read until the last chunk.
    std::string tail = rest.size() > 5 ? rest.substr(rest.size() - 5) : rest;
    while (tail != "0\r\n\r\n") {
      // 256 KiB is half of the first 512 KiB part, reached only if the proxy forwards before
      // curl's stdin ends.
      if (received >= 256 * 1024) upstream_has_first_part.Open();
      auto n = s.read_some(asio::buffer(buf), ec);
      if (ec) return;
      received += n;
      tail = (tail + std::string(buf, n));
      // Keeps only the last five bytes, so the check costs the same however much arrives.
      tail = tail.substr(tail.size() > 5 ? tail.size() - 5 : 0);
    }
    asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")), ec);
  });
  // The record keeps 1000 bytes of the 1 MiB upload.
  Proxy p([](config::Config& c) { c.recording.max_request_body = 1000; });
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);  // curl must not inherit the write end
  // -T - uploads stdin chunked because its length is unknown; -X POST replaces curl's default PUT
  // method.
  Curl c({"-x", p.url(), "-T", "-", "-X", "POST", origin.url("/up")}, in[0]);
  // The parent's copy of the read end closes; curl keeps its own as fd 0.
  close(in[0]);
  const std::string part(512 * 1024, 'u');
  ASSERT_EQ(write(in[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
  // The client still holds the pipe open: the upstream must see bytes anyway.
  EXPECT_TRUE(upstream_has_first_part.Wait(15s)) << received.load();
  ASSERT_EQ(write(in[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
  // Closing the write end gives curl EOF, which makes it send the final chunk.
  close(in[1]);
  auto r = c.Wait();
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "ok");
  auto recs = p.WaitRecords(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]->request_body, std::string(1000, 'u'));  // cut at the limit
  EXPECT_EQ(recs[0]->request_size, -1);                      // chunked: not declared
}

TEST(ProxyStream, GzipIsDecodedAsItStreamsAndALimitOfZeroKeepsNoBody) {
  std::string text;
  // Numbered lines until the text passes 3 MiB, so the compressed body is large and the decoded
  // one larger still.
  for (int i = 0; text.size() < 3 * kMiB; ++i) text += "line " + std::to_string(i) + "\n";
  const std::string packed = Gzip(text);
  RawOrigin origin([&](tcp::socket& s) {
    std::string head = ReadHead(s, nullptr);
    // Without Accept-Encoding gzip the origin closes with no answer, so this test also fails if
    // the proxy did not ask.
    if (head.find("Accept-Encoding: gzip") == std::string::npos) return;
    boost::system::error_code ec;
    asio::write(s, asio::buffer("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                std::to_string(packed.size()) + "\r\n\r\n" + packed), ec);
  });
  // A limit of 0 keeps no body in the record while the size is still counted.
  Proxy p([](config::Config& c) { c.recording.max_response_body = 0; });
  // -D - writes the response headers to stdout ahead of the body, so the first blank line splits
  // them.
  auto r = RunCurl({"-x", p.url(), "-D", "-", origin.url("/text")});
  ASSERT_EQ(r.exit, 0) << r.err;
  auto body_at = r.out.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  // Decoding changes the length, so the proxy sends the client chunked framing and drops the
  // encoding header.
  EXPECT_NE(r.out.substr(0, body_at).find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(r.out.substr(0, body_at).find("Content-Encoding"), std::string::npos);
  EXPECT_TRUE(r.out.substr(body_at + 4) == text);
  auto recs = p.WaitRecords(1);
  ASSERT_EQ(recs.size(), 1u);
  // The recorded size is the decoded length of the text, not the compressed length on the wire.
  EXPECT_EQ(recs[0]->response_size, static_cast<std::int64_t>(text.size()));
  EXPECT_EQ(recs[0]->response_body, "");
}

// One side breaks off mid-body: the other is closed, the record keeps what
// arrived, and nothing stays behind (Stop finds no connection left).
TEST(ProxyStream, AnUpstreamResetOrAClientGoneMidBodyEndsCleanly) {
  const std::string part(256 * 1024, 'x');
  Gate release;
  RawOrigin origin([&](tcp::socket& s) {
    std::string head = ReadHead(s, nullptr);
    if (head.empty()) return;
    boost::system::error_code ec;
    // Declares 16 MiB and sends only the first 256 KiB at once.
    asio::write(s, asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(16 * kMiB) +
                                "\r\n\r\n" + part), ec);
    if (head.find("/reset") != std::string::npos) {
      // A linger of zero makes close send RST instead of FIN, with the rest of the body unsent.
      s.set_option(asio::socket_base::linger(true, 0), ec);
      s.close(ec);  // RST with most of the body unsent
      return;
    }
    // /slow: keeps sending while the client is there.
    while (!ec) asio::write(s, asio::buffer(part), ec);
  });
  Proxy p;

  auto reset = RunCurl({"-x", p.url(), "-o", "/dev/null", origin.url("/reset")});
  // curl exits non-zero because the body ended before its declared length.
  EXPECT_NE(reset.exit, 0);  // a short body, not a complete one
  auto recs = p.WaitRecords(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]->status_code, 200);
  EXPECT_GT(recs[0]->response_size, 0);
  // The record counts what arrived: more than none and less than the declared 16 MiB.
  EXPECT_LT(recs[0]->response_size, static_cast<std::int64_t>(16 * kMiB));

  {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(p.port())});
    // Written by hand in proxy form, so the client can leave mid-body without curl's retries or
    // error handling.
    asio::write(s, asio::buffer("GET " + origin.url("/slow") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    char buf[65536];
    std::size_t got = 0;
    while (got < 512 * 1024) got += s.read_some(asio::buffer(buf));
  }  // gone mid-body
  recs = p.WaitRecords(2);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1]->status_code, 200);
  // At least the 512 KiB the client read had gone through the proxy.
  EXPECT_GE(recs[1]->response_size, static_cast<std::int64_t>(512 * 1024));
  auto start = std::chrono::steady_clock::now();
  // Stop succeeds and returns quickly only when neither broken exchange left a connection behind.
  EXPECT_TRUE(p.server().Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Bytes that show a piece moved, lost or doubled anywhere in a body: the
// period (251) divides no buffer or page size.
std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  // Byte i is (i + seed) mod 251, so with seed 100 byte 0 is 100 and byte 151 is 0; a shifted,
  // lost or repeated piece changes the bytes at a given offset.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i + seed) % 251);
  return s;
}

// Pipes this process holds: a body moving through the kernel holds one.
int OpenPipes() {
  int n = 0;
  // Each entry of /proc/self/fd is a link whose target starts "pipe:" for a pipe; the proxy runs
  // in this process, so its pipes count, while curl's are in another process.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("pipe:")) ++n;
  }
  return n;
}

// Past the record's copy, a body between two plain sockets moves through a
// pipe: it must arrive whole, framed exactly, with both connections going on.
TEST(ProxyStream, LargeBodiesBetweenPlainSocketsArriveWholeAndBothConnectionsGoOn) {
  const std::string down = Pattern(3 * kMiB + 333, 0);
  // Larger than what the socket buffers on the way can hold (4 MiB at most
  // for the proxy's send side), so the upload is still passing when the
  // origin stops reading.
  const std::string up = Pattern(8 * kMiB + 77, 100);
  Gate down_mid, up_mid, up_waiting;
  std::atomic<int> connections{0};
  RawOrigin origin([&](tcp::socket& s) {
    ++connections;
    boost::system::error_code ec;
    // A small receive buffer at the origin makes the upload back up into the proxy while the
    // origin holds off reading.
    s.set_option(asio::socket_base::receive_buffer_size(64 * 1024), ec);
    for (;;) {
      std::string body;
      std::string head = ReadHead(s, &body);
      if (head.empty()) return;
      if (head.starts_with("GET /down ")) {
        asio::write(s, asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: " +
                                    std::to_string(down.size()) + "\r\n\r\n"), ec);
        // Sends the first 1 MiB and then waits, so the download is still passing while the test
        // counts pipes.
        asio::write(s, asio::buffer(down.data(), kMiB), ec);
        if (!down_mid.Wait(15s)) return;
        asio::write(s, asio::buffer(down.data() + kMiB, down.size() - kMiB), ec);
      } else if (head.starts_with("POST /up ")) {
        char buf[65536];
        bool held = false;
        while (body.size() < up.size() && !ec) {
          // After the first 1 MiB the origin stops reading until the test has seen the upload's
          // pipe.
          if (!held && body.size() >= kMiB) {
            // The rest waits in the proxy while the test looks at it.
            held = true;
            up_waiting.Open();
            if (!up_mid.Wait(15s)) return;
          }
          // Reads no more than the body still owed, so bytes of the next request on this pooled
          // connection are never taken as body.
          const std::size_t want = std::min(sizeof buf, up.size() - body.size());
          body.append(buf, s.read_some(asio::buffer(buf, want), ec));
        }
        // A byte-for-byte comparison of the whole 8 MiB body, reported back as the answer.
        const std::string answer = body == up ? "same" : "differs";
        asio::write(s, asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: " +
                                    std::to_string(answer.size()) + "\r\n\r\n" + answer), ec);
      } else {
        const std::string small = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nsmall";
        asio::write(s, asio::buffer(small), ec);
      }
      // The loop goes on to the next request on the same connection, which is how the
      // single-connection check is possible.
      if (ec) return;
    }
  });
  // Bodies above 64 KiB pass the record's copy, so both large bodies take the pipe path.
  Proxy p([](config::Config& c) {
    c.recording.max_response_body = 64 * 1024;
    c.recording.max_request_body = 64 * 1024;
  });
  // Both files live in the per-process directory, so runs in parallel processes do not clash.
  const std::string up_file = CA().dir + "/splice-up.bin";
  const std::string down_file = CA().dir + "/splice-down.bin";
  std::ofstream(up_file, std::ios::binary) << up;
  const int pipes_before = OpenPipes();
  // One curl, three transfers: each reports whether it opened a connection.
  // curl asks "Expect: 100-continue" for the upload.
  Curl c({"-x", p.url(), "-o", down_file, "-w", "%{num_connects} ", origin.url("/down"),
          "--next", "-x", p.url(), "-X", "POST", "-T", up_file, "-w", " %{num_connects} ",
          origin.url("/up"), "--next", "-x", p.url(), "-w", " %{num_connects}",
          origin.url("/small")});
  // A pipe count above the starting count shows the download is moving through a pipe while the
  // origin holds the rest.
  EXPECT_TRUE(WaitFor([&] { return OpenPipes() > pipes_before; }, 15s)) << "download";
  down_mid.Open();
  ASSERT_TRUE(up_waiting.Wait(15s));
  EXPECT_TRUE(WaitFor([&] { return OpenPipes() > pipes_before; }, 15s)) << "upload";
  up_mid.Open();
  auto r = c.Wait();
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "1 same 0 small 0");
  EXPECT_TRUE(ReadFile(down_file).value_or("") == down);
  EXPECT_EQ(connections.load(), 1);  // the upstream connection was pooled after each body

  auto recs = p.WaitRecords(3);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]->response_size, static_cast<std::int64_t>(down.size()));
  EXPECT_TRUE(recs[0]->response_body == down.substr(0, 64 * 1024));
  EXPECT_EQ(recs[1]->request_size, static_cast<std::int64_t>(up.size()));
  EXPECT_TRUE(recs[1]->request_body == up.substr(0, 64 * 1024));
  EXPECT_EQ(recs[1]->response_body, "same");
  EXPECT_EQ(recs[2]->response_body, "small");
  // Both pipes were released once their bodies ended.
  EXPECT_EQ(OpenPipes(), pipes_before);
}

// A spliced body that ends early. An upstream that closes or resets: the
// client gets what arrived and then the end of its connection, and the
// record says how much that was. A client that leaves: the record keeps
// what went out (and the proxy, here this process, survives the write to
// a socket whose peer is gone).
TEST(ProxyStream, ASplicedBodyEndingEarlyOnEitherSideClosesTheOtherAndIsRecorded) {
  const std::string part = Pattern(kMiB, 7);
  // Indexed by the reset flag: [0] for /close, [1] for /reset.
  Gate client_has_part[2];
  RawOrigin origin([&](tcp::socket& s) {
    std::string head = ReadHead(s, nullptr);
    if (head.empty()) return;
    const bool reset = head.find("/reset") != std::string::npos;
    boost::system::error_code ec;
    if (head.find("/endless") != std::string::npos) {
      asio::write(s, asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: " +
                                  std::to_string(1024 * kMiB) + "\r\n\r\n"), ec);
      while (!ec) asio::write(s, asio::buffer(part), ec);
      return;
    }
    asio::write(s, asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(4 * kMiB) +
                                "\r\n\r\n" + part), ec);
    // The end comes once all that was sent has gone through.
    if (!client_has_part[reset].Wait(15s)) return;
    if (reset) s.set_option(asio::socket_base::linger(true, 0), ec);
    s.close(ec);
  });
  Proxy p([](config::Config& c) { c.recording.max_response_body = 64 * 1024; });
  for (std::string_view how : {"/close", "/reset"}) {
    SCOPED_TRACE(how);
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(p.port())});
    // A 10 s receive time-out means a connection the proxy never closes ends the loop with -1 and
    // fails the check below, instead of hanging.
    timeval tv{10, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    asio::write(s, asio::buffer("GET " + origin.url(how) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got;
    char buf[65536];
    ssize_t n = 0;
    while ((n = ::recv(s.native_handle(), buf, sizeof buf, 0)) > 0) {
      got.append(buf, static_cast<std::size_t>(n));
      const auto end = got.find("\r\n\r\n");
      // The gate opens once the head and all of the first part have arrived, letting the origin
      // end the body.
      if (end != std::string::npos && got.size() >= end + 4 + part.size())
        client_has_part[how == "/reset"].Open();
    }
    EXPECT_EQ(n, 0) << "the client's connection was not closed";
    const auto body_at = got.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    EXPECT_NE(got.find("Content-Length: " + std::to_string(4 * kMiB)), std::string::npos);
    // The client received exactly the 1 MiB part, nothing after it, although 4 MiB were declared.
    EXPECT_TRUE(got.substr(body_at + 4) == part) << got.size() - body_at - 4;
  }
  {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(p.port())});
    asio::write(s, asio::buffer("GET " + origin.url("/endless") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    char buf[65536];
    std::size_t got = 0;
    while (got < 2 * kMiB) got += s.read_some(asio::buffer(buf));
  }  // gone mid-body, with bytes unread
  auto recs = p.WaitRecords(3);
  ASSERT_EQ(recs.size(), 3u);
  // All three records keep the first 64 KiB of the pattern, whichever way their body ended.
  for (const auto& rec : recs) {
    EXPECT_EQ(rec->status_code, 200);
    EXPECT_TRUE(rec->response_body == part.substr(0, 64 * 1024));
  }
  EXPECT_EQ(recs[0]->response_size, static_cast<std::int64_t>(kMiB));
  EXPECT_EQ(recs[1]->response_size, static_cast<std::int64_t>(kMiB));
  // At least the 2 MiB the client read went through the proxy, and far less than the 1 GiB
  // declared.
  EXPECT_GE(recs[2]->response_size, static_cast<std::int64_t>(2 * kMiB));
  EXPECT_LT(recs[2]->response_size, static_cast<std::int64_t>(1024 * kMiB));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(p.server().Stop());  // nothing left waiting on either side
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Writes bytes on a fresh connection and reads the answer until the proxy
// closes it (or the limit passes).
std::string Exchange(int port, const std::string& bytes, std::chrono::seconds limit = 10s) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  timeval tv{static_cast<time_t>(limit.count()), 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  boost::system::error_code ec;
  // Write errors are ignored because the proxy may refuse and close before all bytes are sent, as
  // with oversized heads, and the answer is still worth reading.
  asio::write(s, asio::buffer(bytes), ec);
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    // recv returns 0 on close and -1 when SO_RCVTIMEO expires, either of which ends the read.
    if (n <= 0) break;  // closed (or the time limit: the caller sees no close marker)
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Started from a shell whose https_proxy names this program, tunnels must not
// come back into it: the proxy's own port is ignored at start (tunnels go
// direct), another of its ports (the API) is refused by the own-port guard.
TEST(ProxyCurl, AnEnvironmentProxyNamingThisProgramIsNotFollowed) {
  Origin origin(true);
  std::atomic<int> api_requests{0};
  RawOrigin api([&](tcp::socket& s) {
    if (!ReadHead(s, nullptr).empty()) ++api_requests;
  });
  // A free port chosen in advance, so the environment can name the proxy's port before the proxy
  // binds it.
  const int proxy_port = DeadPort();
  struct Case {
    const char* name;
    int env_port;
    bool tunnel_works;
  } cases[] = {
      {"names the proxy's own port", proxy_port, true},
      {"names the API port", api.port(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable is set only while the proxy is built and started, and removed before curl runs.
    setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(c.env_port)).c_str(), 1);
    Proxy p({}, {}, proxy_port);
    unsetenv("HTTPS_PROXY");
    // The API listener is one of the proxy's own ports, so a tunnel leading to it must be refused.
    p.server().SetSelfPorts({api.port()});
    auto r = RunCurl({"--cacert", CA().pem, "-x", p.url(), "-p",
                      "https://localhost:" + std::to_string(origin.port()) + "/echo"});
    if (c.tunnel_works) {
      EXPECT_EQ(r.exit, 0) << r.err;
      EXPECT_NE(r.out.find("method=GET target=/echo"), std::string::npos) << r.out;
      continue;
    }
    EXPECT_NE(r.exit, 0);
    auto updates = p.WaitUpdates(1);
    ASSERT_EQ(updates.size(), 1u);
    // The refused dial turns the tunnel's record into a 502 update carrying the guard's message.
    EXPECT_EQ(updates[0]->status_code, 502);
    EXPECT_NE(updates[0]->response_body.find("refusing to connect to this proxy's own port"),
              std::string::npos)
        << updates[0]->response_body;
  }
  // No request ever reached the API listener, in either case.
  EXPECT_EQ(api_requests.load(), 0);
}

// ---- Time-outs: a silent peer is cut, a slow one that keeps moving is not.

// Reads from s until the peer closes (or the limit passes); true when it closed.
bool ClosedByPeer(tcp::socket& s, std::chrono::seconds limit = 10s) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  for (;;) {
    auto n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

TEST(ProxyTimeouts, SilentStreamsAreClosedOnBothSidesAndMovingOnesFinish) {
  Gate origin_saw_close;
  std::atomic<int> served{0};
  RawOrigin origin([&](tcp::socket& s) {
    ++served;
    std::string rest;
    std::string head = ReadHead(s, &rest);
    boost::system::error_code ec;
    // Sends 10 of the 100 declared bytes, then goes quiet while reading, so only the proxy's idle
    // limit ends the exchange.
    if (head.find(" /stall ") != std::string::npos) {
      // A header and part of the body, then silence while the client waits.
      asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n") +
                                  "first part"), ec);
    } else if (head.find(" /trickle ") != std::string::npos) {
      // Longer in all than the idle limit, but never quiet for that long.
      asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n")), ec);
      // Twelve bytes 100 ms apart take about 1.2 s in all, longer than the 400 ms idle limit but
      // never quiet for more than 100 ms.
      for (int i = 0; i < 12 && !ec; ++i) {
        std::this_thread::sleep_for(100ms);
        asio::write(s, asio::buffer(std::string("t")), ec);
      }
    } else if (head.find("Upgrade: websocket") != std::string::npos) {
      asio::write(s, asio::buffer(std::string(
                         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\n\r\n")), ec);
    }
    // Tunnels (no head at all) and upgraded connections: silent until closed.
    char buf[4096];
    while (!ec) s.read_some(asio::buffer(buf), ec);
    origin_saw_close.Open();
  });
  proxy::ServerOptions opts;
  // 400 ms is the idle limit that the silent cases pass and the trickle never reaches.
  opts.stream_idle_timeout = 400ms;
  Proxy p({}, opts);
  const std::string target = "127.0.0.1:" + std::to_string(origin.port());
  asio::io_context io;
  tcp::endpoint ep{asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(p.port())};

  struct Case {
    const char* name;
    std::string request;
    std::string answer_prefix;
  } idle_cases[] = {
      {"tunnel left idle", "CONNECT " + target + " HTTP/1.1\r\n\r\n",
       "HTTP/1.0 200 Connection established"},
      {"upgraded connection left idle",
       "GET http://" + target + "/ws HTTP/1.1\r\nHost: " + target +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols"},
  };
  for (const auto& c : idle_cases) {
    SCOPED_TRACE(c.name);
    // Reset by hand so the next case waits for its own close rather than the previous one.
    origin_saw_close.open = false;
    tcp::socket s(io);
    s.connect(ep);
    asio::write(s, asio::buffer(c.request));
    char buf[512];
    auto n = s.read_some(asio::buffer(buf));
    EXPECT_TRUE(std::string(buf, n).starts_with(c.answer_prefix)) << std::string(buf, n);
    // The proxy closes the client's side after the idle limit.
    EXPECT_TRUE(ClosedByPeer(s));
    // The origin's side is closed as well, which opens the gate.
    EXPECT_TRUE(origin_saw_close.Wait());
  }

  // A body that stops: the client sees the connection end before the
  // declared length, and the record keeps what came.
  auto stalled = RunCurl({"-x", p.url(), origin.url("/stall")});
  EXPECT_EQ(stalled.exit, 18) << stalled.err;  // partial file
  EXPECT_EQ(stalled.out, "first part");
  auto trickled = RunCurl({"-x", p.url(), origin.url("/trickle")});
  EXPECT_EQ(trickled.exit, 0) << trickled.err;
  EXPECT_EQ(trickled.out, std::string(12, 't'));
  auto recs = p.WaitRecords(4);
  // The two idle cases record their tunnel and upgrade first, so the stalled and trickled bodies
  // are records 2 and 3.
  ASSERT_EQ(recs.size(), 4u);  // the tunnel, the upgrade, the two bodies
  EXPECT_EQ(recs[2]->response_body, "first part");
  EXPECT_EQ(recs[3]->response_body, std::string(12, 't'));
}

// Stop ends an exchange waiting on its upstream: both sockets close, not
// only the client's.
TEST(ProxyServer, StopClosesTheUpstreamSideOfABusyExchange) {
  Gate got_request, upstream_closed;
  RawOrigin origin([&](tcp::socket& s) {
    if (ReadHead(s, nullptr).empty()) return;
    got_request.Open();
    char buf[64];
    boost::system::error_code ec;
    while (!ec) s.read_some(asio::buffer(buf), ec);  // never answers
    upstream_closed.Open();
  });
  Proxy p;  // the default minute for the answer's header
  asio::io_context io;
  tcp::socket client(io);
  client.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(p.port())});
  asio::write(client, asio::buffer("GET " + origin.url("/wait") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(got_request.Wait());
  // Stop reports false while still closing both sides, as the two checks below show.
  EXPECT_FALSE(p.server().Stop());  // a busy exchange past the stop limit: an error
  EXPECT_TRUE(upstream_closed.Wait());
  EXPECT_TRUE(ClosedByPeer(client));
}

// ---- What crosses the proxy: one hop's fields stay on that hop.

TEST(ProxyFraming, HopFieldsAndFieldsNamedInConnectionStayOnTheirHop) {
  std::mutex mu;
  std::vector<std::string> heads, bodies;
  RawOrigin origin([&](tcp::socket& s) {
    for (;;) {
      std::string rest;
      std::string head = ReadHead(s, &rest);
      if (head.empty()) return;
      std::size_t length = 0;
      if (auto at = head.find("Content-Length: "); at != std::string::npos)
        length = std::stoul(head.substr(at + 16));
      boost::system::error_code ec;
      while (rest.size() < length) {
        char buf[256];
        auto n = s.read_some(asio::buffer(buf), ec);
        if (ec) return;
        rest.append(buf, n);
      }
      {
        std::lock_guard lock(mu);
        heads.push_back(head);
        bodies.push_back(rest);
      }
      // The answer names X-Upstream-Hop in Connection and carries Keep-Alive, both of which must
      // not reach the client, while X-End must.
      asio::write(s, asio::buffer(std::string(
                         "HTTP/1.1 200 OK\r\nConnection: X-Upstream-Hop\r\nX-Upstream-Hop: 1\r\n"
                         "Keep-Alive: timeout=5\r\nX-End: 1\r\nContent-Length: 2\r\n\r\nok")), ec);
      if (ec) return;
    }
  });
  Proxy p;
  const std::string url = origin.url("/hop");
  struct Case {
    const char* name;
    std::string fields;
    std::string body;
    std::vector<std::string> gone;  // never reach the origin
    std::vector<std::string> kept;
  } cases[] = {
      {"hop-by-hop fields",
       "Connection: keep-alive, X-Secret\r\nX-Secret: 1\r\nTE: trailers\r\nKeep-Alive: 5\r\n"
       "Trailer: X-T\r\nUpgrade: h2c\r\nProxy-Authorization: Basic eA==\r\nX-Kept: 1\r\n",
       "",
       {"Connection:", "X-Secret:", "TE:", "Keep-Alive:", "Trailer:", "Upgrade:",
        "Proxy-Authorization:"},
       {"X-Kept: 1"}},
      {"Connection cannot name the framing or Host",
       "Connection: Content-Length, Host\r\nContent-Length: 3\r\n", "abc",
       {"Connection:"},
       {"Content-Length: 3", "Host: 127.0.0.1:" + std::to_string(origin.port())}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = Exchange(p.port(), "POST " + url + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                             std::to_string(origin.port()) + "\r\n" + c.fields +
                                             "Connection: close\r\n\r\n" + c.body);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
    EXPECT_TRUE(out.ends_with("\r\n\r\nok")) << out;
    EXPECT_EQ(out.find("X-Upstream-Hop"), std::string::npos) << out;
    EXPECT_EQ(out.find("Keep-Alive"), std::string::npos) << out;
    EXPECT_NE(out.find("X-End: 1"), std::string::npos) << out;
    std::lock_guard lock(mu);
    ASSERT_FALSE(heads.empty());
    // Prefixing CRLF makes a name match only at the start of a header line.
    for (const auto& g : c.gone) EXPECT_EQ(heads.back().find("\r\n" + g), std::string::npos) << g << "\n" << heads.back();
    for (const auto& k : c.kept) EXPECT_NE(heads.back().find("\r\n" + k + "\r\n"), std::string::npos) << k << "\n" << heads.back();
    EXPECT_EQ(bodies.back(), c.body);
  }
}

// A lookup that takes its time: the exchange goes on without it.
class SlowProcess : public process::Resolver {
 public:
  // Blocks until released or 5 s have passed, then answers, so the lookup outlasts the exchange.
  std::optional<process::Info> Resolve(const std::string&, int) override {
    released.Wait(5s);
    return process::Info{7, "late", ""};
  }
  Gate released;
};

// Records what the proxy asks: the client's end and the proxy's own.
class AskedProcess : public process::Resolver {
 public:
  // Forwards to ResolveConnection with an empty local end, so both lookup calls land in one log.
  std::optional<process::Info> Resolve(const std::string& ip, int port) override {
    return ResolveConnection(ip, port, "", 0);
  }
  std::optional<process::Info> ResolveConnection(const std::string& ip, int port,
                                                 const std::string& local_ip,
                                                 int local_port) override {
    std::lock_guard lock(mu);
    // Logs each call as "client_ip:port -> local_ip:local_port".
    asked.push_back(ip + ":" + std::to_string(port) + " -> " + local_ip + ":" +
                    std::to_string(local_port));
    return process::Info{9, "asked", ""};
  }
  std::mutex mu;
  std::vector<std::string> asked;
};

TEST(ProxyAttribution, TheLookupNamesBothEndsOfTheClientsConnection) {
  // Given the proxy's end too, the Linux lookup finds the socket by its
  // address pair instead of walking every socket on the machine.
  Origin origin(false);
  auto asked = std::make_shared<AskedProcess>();
  proxy::ServerOptions opts;
  opts.resolver = asked;
  Proxy p({}, opts);
  auto r = RunCurl({"-x", p.url(), "http://127.0.0.1:" + std::to_string(origin.port()) + "/echo"});
  ASSERT_EQ(r.exit, 0) << r.err;
  auto recs = p.WaitRecords(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]->process_name, "asked");
  std::lock_guard lock(asked->mu);
  ASSERT_EQ(asked->asked.size(), 1u);
  EXPECT_EQ(asked->asked[0], recs[0]->remote_addr + " -> 127.0.0.1:" + std::to_string(p.port()));
}

TEST(ProxyAttribution, ASlowLookupIsNotWaitedForBeyondItsBound) {
  Origin origin(false);
  auto slow = std::make_shared<SlowProcess>();
  proxy::ServerOptions opts;
  opts.resolver = slow;
  Proxy p({}, opts);
  const auto base = "http://127.0.0.1:" + std::to_string(origin.port());
  auto start = std::chrono::steady_clock::now();
  // Two requests on one connection: the second never waits again.
  auto r = RunCurl({"-x", p.url(), base + "/echo?a=1", base + "/echo?b=2"});
  auto took = std::chrono::steady_clock::now() - start;
  // A record is published after its answer went out, so curl may be gone
  // before the second one is: the lookup answers only once both are in.
  auto recs = p.WaitRecords(2);
  slow->released.Open();
  ASSERT_EQ(r.exit, 0) << r.err;
  // The lookup can block for up to 5 s, so finishing under 1 s shows neither request waited for
  // it.
  EXPECT_LT(took, 1s);
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& rec : recs) {
    EXPECT_EQ(rec->status_code, 200);
    // Records go out with empty process fields while the lookup is still pending.
    EXPECT_EQ(rec->process_name, "");
    EXPECT_EQ(rec->process_id, 0);
  }
  // The answer, when it comes, names the process of both records as updates
  // and in the store.
  auto updates = p.WaitUpdates(2);
  ASSERT_EQ(updates.size(), 2u);
  for (const auto& rec : recs) {
    // The store holds the updated version under each record's id, with its URL unchanged.
    auto held = p.store().Get(rec->id);
    ASSERT_TRUE(held) << rec->id;
    EXPECT_EQ((*held)->process_name, "late");
    EXPECT_EQ((*held)->process_id, 7);
    EXPECT_EQ((*held)->url, rec->url);
  }
}

// ---- Protocol abuse on a raw socket.

TEST(ProxyRaw, MalformedAndSmuggledRequestsAreRefusedAndClosed) {
  Origin origin(false);
  Proxy p;
  std::string host = "127.0.0.1:" + std::to_string(origin.port());
  struct Case {
    std::string name;
    std::string bytes;
    std::string want_prefix;
  } cases[] = {
      {"CL+TE", "POST http://" + host + "/echo HTTP/1.1\r\nHost: " + host +
                    "\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /x HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"TE not chunked", "POST http://" + host + "/echo HTTP/1.1\r\nHost: " + host +
                             "\r\nTransfer-Encoding: gzip\r\n\r\nabc",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"TE coding before chunked", "POST http://" + host + "/echo HTTP/1.1\r\nHost: " + host +
                                       "\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"TE coding and chunked on two lines",
       "POST http://" + host + "/echo HTTP/1.1\r\nHost: " + host +
           "\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"TE chunked twice", "POST http://" + host + "/echo HTTP/1.1\r\nHost: " + host +
                               "\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"TE on HTTP/1.0", "POST http://" + host + "/echo HTTP/1.0\r\nHost: " + host +
                             "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"two lengths", "POST http://" + host + "/echo HTTP/1.1\r\nHost: " + host +
                          "\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"bad request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"bad header", "GET http://" + host + "/ HTTP/1.1\r\nNo colon here\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"bad chunk", "POST http://" + host + "/echo HTTP/1.1\r\nHost: " + host +
                        "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"huge header", "GET http://" + host + "/ HTTP/1.1\r\nX-Big: " + std::string(1100000, 'a') +
                          "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"header past 64 KiB", "GET http://" + host + "/ HTTP/1.1\r\nX-Big: " +
                                 std::string(70 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"201 fields", "GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n" +
                         [] {
                           // Host plus 200 X-F fields makes 201.
                           std::string f;
                           for (int i = 0; i < 200; ++i) f += "X-F" + std::to_string(i) + ": v\r\n";
                           return f;
                         }() + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"260k tiny fields", "GET http://" + host + "/ HTTP/1.1\r\n" + [] {
         std::string f;
         // 260000 lines of 4 bytes, about 1 MB of head made only of tiny fields.
         for (int i = 0; i < 260000; ++i) f += "a:\r\n";
         return f;
       }() + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"TRACE with a body", "TRACE http://" + host + "/ HTTP/1.1\r\nHost: " + host +
                                "\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"chunked TRACE", "TRACE http://" + host + "/ HTTP/1.1\r\nHost: " + host +
                            "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"not a proxy request", "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\n"},
  };
  // Ports are read one way everywhere: digits only, 1 to 65535. Nothing is
  // narrowed into another port (83616 would be 18080).
  std::vector<Case> ports;
  // Each port value gets a CONNECT case and, where it can form a URL, a proxy-form GET case.
  for (std::string port : {"83616", "65536", "0", "-1", "+80", "8O", "0x50", " 80", ""}) {
    ports.push_back({"CONNECT port " + port, "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\n\r\n",
                     "HTTP/1.1 400 Bad Request\r\n"});
    // An empty port or one starting with a space does not form a URL port, so only the CONNECT
    // form is tested for them.
    if (port.empty() || port == " 80") continue;  // no port / not a URL: a plain request
    ports.push_back({"URL port " + port,
                     "GET http://127.0.0.1:" + port + "/echo HTTP/1.1\r\nHost: x\r\n\r\n",
                     "HTTP/1.1 400 Bad Request\r\n"});
  }
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), ports.begin(), ports.end());
  for (const auto& c : all) {
    auto out = Exchange(p.port(), c.bytes);
    EXPECT_TRUE(out.starts_with(c.want_prefix)) << c.name << ": " << out.substr(0, 200);
    EXPECT_NE(out.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
  }
  // The last case, the non-proxy request, is sent again to check the body of its answer.
  auto np = Exchange(p.port(), std::end(cases)[-1].bytes);
  EXPECT_TRUE(np.ends_with("This is a proxy server. Does not respond to non-proxy requests."));
  EXPECT_EQ(origin.requests(), 0);
  // Not one case was forwarded or recorded.
  EXPECT_TRUE(p.Records().empty());  // nothing was forwarded, nothing recorded
}

TEST(ProxyRaw, HeaderTimeoutCutsOffASlowClient) {
  proxy::ServerOptions opts;
  opts.header_timeout = 300ms;
  Proxy p({}, opts);
  auto start = std::chrono::steady_clock::now();
  // A head with no end, so the proxy must close after its 300 ms header limit with no answer.
  auto out = Exchange(p.port(), "GET http://example.com/ HTTP/1.1\r\nHost: exa", 10s);
  EXPECT_EQ(out, "");
  // Well under Exchange's own 10 s limit, so the proxy, not the receive time-out, ended the read.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);  // closed by the proxy, not our limit
}

// ---- Lifecycle.

TEST(ProxyServer, LifecycleStartStopRestartAndPortInUse) {
  Proxy p;
  auto& s = p.server();
  ASSERT_TRUE(s.IsRunning());
  int port = s.BoundPort();
  auto again = s.Start();
  ASSERT_FALSE(again);
  // A second Start on a running server fails and leaves it running.
  EXPECT_EQ(again.error().message, "server already running on port 0");

  // Another server on the same port fails to start, and says why.
  Runtime rt(1, 1);
  rt.Start();
  auto cfg = std::make_shared<config::SharedConfig>(config::Default());
  proxy::ServerOptions o;
  o.listen_host = "127.0.0.1";
  o.resolver = std::make_shared<NoProcess>();
  // A second server on the same runtime setup and port, with no signer.
  auto other = proxy::NewServer(rt, port, cfg, capture::NewMemoryStore(), rule::NewEngine(), nullptr, o);
  auto busy = other->Start();
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().message.find("address already in use"), std::string::npos)
      << busy.error().message;
  EXPECT_FALSE(other->IsRunning());
  // Restart on a stopped server succeeds and leaves it stopped.
  EXPECT_TRUE(other->Restart());  // stopped: nothing, no error
  EXPECT_FALSE(other->IsRunning());

  // The pause state survives Stop and Start.
  s.Pause();
  ASSERT_TRUE(s.Stop());
  EXPECT_FALSE(s.IsRunning());
  EXPECT_TRUE(s.IsPaused());  // independent of running
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.Restart());
  EXPECT_TRUE(s.IsRunning());
  rt.Stop();
}

TEST(ProxyServer, StopThenStartAtOnceAlwaysBinds) {
  Origin origin(false);
  // A fixed port from DeadPort, so each Start must bind that same number again.
  Proxy p({}, {}, DeadPort());
  auto& s = p.server();
  const int port = s.BoundPort();
  asio::io_context io;
  for (int i = 0; i < 100; ++i) {
    tcp::socket idle(io);  // an open connection must not delay the close either
    // Every tenth round leaves an open client connection across the Stop.
    if (i % 10 == 0) idle.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    ASSERT_TRUE(s.Stop()) << i;
    auto st = s.Start();
    ASSERT_TRUE(st) << i << ": " << st.error().message;
  }
  EXPECT_EQ(s.BoundPort(), port);
  auto r = RunCurl({"-x", p.url(), "http://127.0.0.1:" + std::to_string(origin.port()) + "/echo"});
  EXPECT_EQ(r.exit, 0) << r.err;
}

// An SSL change keeps the listener: a fresh server with no client serves the
// next request, and connections open before the change are closed so that
// their clients reconnect under the new lists.
TEST(ProxyServer, SSLChangeKeepsListeningAndClosesOpenConnections) {
  Origin origin(true);  // its certificate: the shared test CA, which the proxy trusts
  // The proxy signs with its own CA, the only one curl trusts here: a request
  // succeeds only when it is intercepted.
  Proxy p({}, {}, 0, OtherCA());
  const std::string vantrel_ca = WriteOtherCAPem();
  const int port = p.server().BoundPort();
  const std::string url = "https://localhost:" + std::to_string(origin.port()) + "/echo";

  // Restart with no settings change keeps the listener on the same port.
  ASSERT_TRUE(p.server().Restart());
  EXPECT_TRUE(p.server().IsRunning());
  EXPECT_EQ(p.server().BoundPort(), port);
  auto tunnelled = RunCurl({"--cacert", CA().pem, "-x", p.url(), url});
  ASSERT_EQ(tunnelled.exit, 0) << tunnelled.err;

  // A tunnel and an idle keep-alive connection, open across the change.
  asio::io_context io;
  tcp::endpoint ep{asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)};
  tcp::socket tunnel(io), idle(io);
  tunnel.connect(ep);
  idle.connect(ep);
  asio::write(tunnel, asio::buffer("CONNECT localhost:" + std::to_string(origin.port()) +
                                   " HTTP/1.1\r\n\r\n"));
  char buf[64];
  auto n = tunnel.read_some(asio::buffer(buf));
  // The tunnel answer text, which differs from the interception answer checked later.
  ASSERT_EQ(std::string(buf, n), "HTTP/1.0 200 Connection established\r\n\r\n");

  // Turns on interception for localhost; the Restart below applies the change.
  p.cfg().Mutate([](config::Config& c) {
    c.ssl.enabled = true;
    c.ssl.include_hosts = std::vector<std::string>{"localhost"};
  });
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.server().Restart());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  boost::system::error_code ec;
  // The tunnel opened under the old settings is closed, so its read fails.
  tunnel.read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec);
  // A connection that has not sent a request yet holds nothing of the old
  // settings: it stays open and its first request is served under the new.
  idle.non_blocking(true);
  idle.read_some(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::would_block);
  idle.non_blocking(false);
  asio::write(idle, asio::buffer("CONNECT localhost:" + std::to_string(origin.port()) +
                                 " HTTP/1.1\r\n\r\n"));
  n = idle.read_some(asio::buffer(buf));
  // This CONNECT is now intercepted, as its different answer text shows.
  EXPECT_EQ(std::string(buf, n), "HTTP/1.0 200 OK\r\n\r\n");  // the interception's answer
  idle.close();

  EXPECT_EQ(p.server().BoundPort(), port);
  // Trusting only OtherCA, curl succeeds only if the proxy intercepts and presents a leaf it
  // signed.
  auto intercepted = RunCurl({"--cacert", vantrel_ca, "-x", p.url(), url});
  ASSERT_EQ(intercepted.exit, 0) << intercepted.err;
  auto recs = p.WaitRecords(4);
  // Two tunnels, the intercepted request and the CONNECT on idle; at least four, as the exact
  // count may vary.
  ASSERT_GE(recs.size(), 4u);  // tunnel, tunnel, the intercepted request, and the one on `idle`
  EXPECT_TRUE(std::any_of(recs.begin(), recs.end(),
                          [&](const auto& r) { return !r->is_tunnel && r->url == url; }));
}

TEST(ProxyServer, StopClosesIdleConnectionsAndTunnelsPromptly) {
  Origin origin(false);
  Proxy p;
  asio::io_context io;
  tcp::socket idle(io), tunnel(io);
  tcp::endpoint ep{asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(p.port())};
  idle.connect(ep);
  tunnel.connect(ep);
  std::string req = "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\n";
  asio::write(tunnel, asio::buffer(req));
  char buf[64];
  auto n = tunnel.read_some(asio::buffer(buf));
  EXPECT_EQ(std::string(buf, n), "HTTP/1.0 200 Connection established\r\n\r\n");
  auto start = std::chrono::steady_clock::now();
  // Stop must close an idle connection and an open tunnel itself, within 4 s.
  EXPECT_TRUE(p.server().Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  boost::system::error_code ec;
  idle.read_some(asio::buffer(buf), ec);
  // Both reads fail because the proxy closed both connections.
  EXPECT_TRUE(ec);
  tunnel.read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace vantrel
