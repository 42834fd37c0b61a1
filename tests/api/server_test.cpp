// The API server on a real loopback socket, driven by curl and by a Beast
// WebSocket client: keep-alive, limits, access refusals over the wire,
// streamed answers, the WebSocket hub and replay against a real upstream.

#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/handlers.h"
#include "api/http.h"
#include "api/router.h"
#include "api/server.h"
#include "api/ws_hub.h"
#include "asio/runtime.h"
#include "capture/store.h"
#include "cert/ca.h"
#include "cert/dynamic.h"
#include "config/config.h"
#include "proxy/server.h"
#include "rule/rules.h"
#include "logger/logger.h"

namespace vantrel::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

class LogLines {
 public:
  LogLines() {
    logger::ResetForTest();
    logger::Settings s;
    s.level = "debug";
    logger::Init(s);
    logger::SetStderrWriterForTest(
        [](std::string_view line, void* ctx) {
          auto* self = static_cast<LogLines*>(ctx);
          std::lock_guard lock(self->mu_);
          self->lines_.emplace_back(line);
        },
        this);
  }
  ~LogLines() {
    logger::SetStderrWriterForTest(nullptr, nullptr);
    logger::ResetForTest();
  }
  bool Has(std::string_view needle) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A blocking WebSocket client with a receive time limit.
class WSClient {
 public:
  explicit WSClient(int port, std::string origin = "", int rcvbuf = 0) : ws_(io_) {
    auto& sock = ws_.next_layer();
    sock.open(tcp::v4());
    if (rcvbuf > 0) {
      // A tiny window, so that a client that never reads backs up quickly.
      sock.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
    }
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    timeval tv{10, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    ws_.handshake(res_, "127.0.0.1:" + std::to_string(port), "/ws", ec_);
  }
  const boost::system::error_code& error() const { return ec_; }
  const websocket::response_type& response() const { return res_; }
  std::string Read() {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    ws_.read(buf, ec);
    if (ec) return "<error: " + ec.message() + ">";
    return beast::buffers_to_string(buf.data());
  }
  void WriteRaw(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(ws_.next_layer(), asio::buffer(bytes), ec);
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  websocket::response_type res_;
  boost::system::error_code ec_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void TearDown() override {
    if (server_) server_->Close();
    if (hub_) hub_->CloseAll();
    server_.reset();
    rt_.Stop();
  }

  void Start(WSHubOptions hub_options, ReplayOptions replay = {},
             HTTPServerOptions server_options = {}) {
    rt_.Start();
    hub_ = NewWSHub(hub_options);
    store_ = capture::NewMemoryStore();
    router_ = std::make_shared<Router>();
    router_->Use(RecoveryMiddleware);
    router_->Use(RequestLogMiddleware);
    router_->Use(CORSMiddleware);
    router_->Use(AccessMiddleware);
    auto v1 = router_->Group("/api/v1");
    auto captures = std::make_shared<CaptureHandler>(store_, hub_, replay);
    v1.GET("/captures", Bind(captures, &CaptureHandler::List));
    v1.DELETE("/captures", Bind(captures, &CaptureHandler::Clear));
    v1.POST("/captures/:id/replay", Bind(captures, &CaptureHandler::Replay));
    v1.POST("/echo", [this](const Request& q, Response& s) {
      ++echoes_;
      s.JSON(200, Json{{"size", q.body.size()}});
    });
    v1.GET("/cert/ca.pem", [](const Request&, Response& s) { s.Data(200, "application/x-pem-file", "PEM"); });
    v1.GET("/panic", [](const Request&, Response&) { throw std::runtime_error("boom"); });
    router_->Group("/").AnyStream("/mcp", [](const Request& q, ResponseWriter& w) {
      w.WriteHeader(200, {{"Content-Type", "text/event-stream"}});
      for (int i = 0; i < 3; ++i) w.Write("data: " + std::to_string(i) + "\n\n");
    });
    auto hub = hub_;
    router_->Handle("GET", "/ws", [hub](const Request& q, Response& s) { hub->HandleWS(q, s); });
    server_ = std::make_unique<HTTPServer>(rt_, router_, server_options);
    auto port = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message;
    port_ = *port;
  }

  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // curl's status code and body, "<code> <body>".
  std::string Curl(const std::string& args) {
    return Shell("curl -s -w ' %{http_code}' " + args + " 2>&1");
  }

  LogLines logs_;
  Runtime rt_{2, 1};
  std::shared_ptr<WSHub> hub_;
  std::shared_ptr<capture::MemoryStore> store_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<HTTPServer> server_;
  int port_ = 0;
  std::atomic<int> echoes_{0};
};

TEST_F(ServerTest, HttpBasicsOverTheWire) {
  // Unknown path: plain 404; a second request reuses the connection.
  std::string verbose = Shell("curl -sv " + URL("/nope") + " " + URL("/api/v1/captures") + " 2>&1");
  EXPECT_THAT(verbose, HasSubstr("404 page not found"));
  EXPECT_THAT(verbose, HasSubstr(R"({"data":[],"limit":100,"offset":0,"total":0})"));
  EXPECT_THAT(verbose, HasSubstr("Re-using existing connection"));

  // Bodies: 10 MiB passes, one byte more is 413.
  std::string dir = ::testing::TempDir();
  std::string ok_file = dir + "/api-body-ok", big_file = dir + "/api-body-big";
  {
    std::ofstream(ok_file, std::ios::binary) << std::string(10 * 1024 * 1024, 'a');
    std::ofstream(big_file, std::ios::binary) << std::string(10 * 1024 * 1024 + 1, 'a');
  }
  const std::string json = "-H 'Content-Type: application/json' ";
  EXPECT_EQ(Curl("-X POST " + json + "--data-binary @" + ok_file + " " + URL("/api/v1/echo")),
            R"({"size":10485760} 200)");
  EXPECT_THAT(Curl("-X POST " + json + "--data-binary @" + big_file + " " + URL("/api/v1/echo")),
              HasSubstr(" 413"));
  std::filesystem::remove(ok_file);
  std::filesystem::remove(big_file);

  // A panic is a bodiless 500 and the server goes on.
  EXPECT_EQ(Curl(URL("/api/v1/panic")), " 500");
  EXPECT_TRUE(logs_.Has("panic recovered error=boom method=GET path=/api/v1/panic client=127.0.0.1"));
  EXPECT_THAT(Curl(URL("/api/v1/captures")), HasSubstr(" 200"));
}

TEST_F(ServerTest, RefusalsOverTheWire) {
  EXPECT_EQ(Curl("-H 'Host: rebind.example:18080' " + URL("/api/v1/captures")),
            R"({"error":"forbidden"} 403)");
  EXPECT_EQ(Curl("-X DELETE -H 'Origin: http://evil.example' " + URL("/api/v1/captures")),
            R"({"error":"forbidden"} 403)");
  EXPECT_EQ(Curl("-X DELETE -H 'Origin: http://localhost:5173' " + URL("/api/v1/captures")),
            R"({"status":"cleared"} 200)");
  std::string preflight = Shell("curl -si -X OPTIONS -H 'Origin: http://127.0.0.1:9' " +
                              URL("/api/v1/captures") + " 2>&1");
  EXPECT_THAT(preflight, HasSubstr("HTTP/1.1 204"));
  EXPECT_THAT(preflight, HasSubstr("Access-Control-Allow-Origin: http://127.0.0.1:9"));
}

TEST_F(ServerTest, StreamedAnswersCarryTheMiddlewareHeaders) {
  std::string out = Shell("curl -si -X POST -H 'Origin: http://localhost:1' " + URL("/mcp") + " 2>&1");
  EXPECT_THAT(out, HasSubstr("Content-Type: text/event-stream"));
  EXPECT_THAT(out, HasSubstr("Access-Control-Allow-Origin: http://localhost:1"));
  EXPECT_THAT(out, HasSubstr("data: 0\n\ndata: 1\n\ndata: 2\n\n"));
}

TEST_F(ServerTest, EveryClientGetsTheSameEventAndLateClientsMissIt) {
  WSClient a(port_), b(port_, "http://127.0.0.1:" + std::to_string(port_));
  ASSERT_FALSE(a.error()) << a.error().message();
  ASSERT_FALSE(b.error()) << b.error().message();
  ASSERT_TRUE(WaitFor([&] { return hub_->ClientCount() == 2; }));

  EXPECT_THAT(Curl("-X DELETE " + URL("/api/v1/captures")), HasSubstr(" 200"));
  const std::string clear = "{\"type\":\"request.clear\",\"data\":null}\n";
  EXPECT_EQ(a.Read(), clear);
  EXPECT_EQ(b.Read(), clear);

  WSClient late(port_);
  ASSERT_FALSE(late.error());
  auto rec = std::make_shared<capture::CaptureRecord>();
  rec->id = "r1";
  rec->method = "GET";
  rec->url = "http://a.example/";
  CaptureBroadcaster(hub_)(rec);
  std::string want = "{\"type\":\"request.new\",\"data\":" + capture::EncodeJSON(*rec) + "}\n";
  EXPECT_EQ(late.Read(), want);  // the clear event never reached it
  EXPECT_EQ(a.Read(), want);

  // The final form of a record goes out whole, under the same id.
  auto failed = std::make_shared<capture::CaptureRecord>(*rec);
  failed->status_code = 502;
  failed->response_body = "dial tcp: lookup a.example: no such host";
  UpdateBroadcaster(hub_)(failed);
  std::string update =
      "{\"type\":\"request.update\",\"data\":" + capture::EncodeJSON(*failed) + "}\n";
  EXPECT_EQ(late.Read(), update);
  EXPECT_EQ(b.Read(), want);
  EXPECT_EQ(b.Read(), update);
}

TEST_F(ServerTest, HandshakeRefusals) {
  WSClient evil(port_, "http://evil.example");
  ASSERT_TRUE(evil.error());
  EXPECT_EQ(evil.response().result_int(), 403);
  EXPECT_TRUE(WaitFor([&] { return logs_.Has("ws accept error err=request Origin"); }));

  EXPECT_THAT(Curl(URL("/ws")), HasSubstr(" 426"));
  EXPECT_TRUE(WaitFor([&] { return logs_.Has("ws accept error err=WebSocket protocol violation"); }));
  EXPECT_EQ(hub_->ClientCount(), 0u);
}

TEST_F(ServerTest, GarbageOrVanishingClientsAreDroppedAlone) {
  WSClient good(port_);
  {
    WSClient gone(port_);
    WSClient garbage(port_);
    ASSERT_TRUE(WaitFor([&] { return hub_->ClientCount() == 3; }));
    garbage.WriteRaw("this is not a websocket frame at all\r\n\r\n");
  }
  ASSERT_TRUE(WaitFor([&] { return hub_->ClientCount() == 1; }));
  hub_->Broadcast("proxy.status", Json{{"running", true}, {"paused", false}, {"local_ip", "x"}});
  EXPECT_EQ(good.Read(),
            "{\"type\":\"proxy.status\",\"data\":{\"local_ip\":\"x\",\"paused\":false,\"running\":true}}\n");
}

class StalledClientTest : public ServerTest {
 protected:
  void SetUp() override {}
};

// A client that stops reading is dropped once its queue is full, counted in
// messages or in bytes, whichever comes first; the others get everything.
TEST_F(StalledClientTest, AClientThatNeverReadsIsDroppedAndOthersGetEverything) {
  struct Case {
    const char* name;
    WSHubOptions options;
  };
  const Case cases[] = {
      {"32 messages", {.max_queue = 32}},
      {"1 MiB", {.max_queue = 100000, .max_queue_bytes = 1024 * 1024}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.options);
    WSClient stalled(port_, "", 4096);
    WSClient reader(port_);
    ASSERT_TRUE(WaitFor([&] { return hub_->ClientCount() == 2; }));

    const int kEvents = 400;
    std::string payload(64 * 1024, 'x');
    std::atomic<int> consumed{0};
    std::thread consumer([&] {
      for (int i = 0; i < kEvents; ++i) {
        std::string m = reader.Read();
        ASSERT_THAT(m, HasSubstr("\"n\":" + std::to_string(i) + "}")) << i;
        ++consumed;
      }
    });
    for (int i = 0; i < kEvents; ++i) {
      // Keep the healthy reader within its queue bounds; the stalled one never reads.
      ASSERT_TRUE(WaitFor([&] { return consumed.load() >= i - 8; })) << i;
      hub_->Broadcast("test.event", Json{{"blob", payload}, {"n", i}});
    }
    consumer.join();
    EXPECT_TRUE(WaitFor([&] { return hub_->ClientCount() == 1; }));
    EXPECT_TRUE(logs_.Has("ws client dropped: send queue full"));
    hub_->CloseAll();
    server_->Close();
  }
}

// ---- replay against a real upstream ------------------------------------------------

class Upstream {
 public:
  Upstream() {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Dies with the test: an orphan would hold ctest's output pipe open and
      // stall the whole run after a crash.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("python3", "python3", VANTREL_SOURCE_DIR "/tests/api/upstream.py", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char buf[16] = {};
    // Read up to the line feed; the pipe stays open while the child lives, so
    // a late write of its never fails.
    std::string line;
    while (line.find('\n') == std::string::npos) {
      ssize_t n = ::read(out[0], buf, sizeof(buf) - 1);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    pipe_ = out[0];
    port_ = std::atoi(line.c_str());
  }
  ~Upstream() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(pipe_);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int pipe_ = -1;
  int port_ = 0;
};

class ReplayTest : public ServerTest {
 protected:
  void SetUp() override { Start({}, ReplayOptions{.timeout = std::chrono::seconds(2)}); }
  Json Replay(const std::string& url, std::string method = "GET", capture::Headers headers = {},
              std::string body = "", int* status = nullptr) {
    auto rec = std::make_shared<capture::CaptureRecord>();
    rec->id = "r" + std::to_string(++n_);
    rec->method = std::move(method);
    rec->url = url;
    rec->request_headers = std::move(headers);
    rec->request_body = std::move(body);
    EXPECT_TRUE(store_->Add(rec));
    std::string out = Curl("-X POST " + URL("/api/v1/captures/" + rec->id + "/replay"));
    auto sp = out.rfind(' ');
    if (status) *status = std::atoi(out.c_str() + sp + 1);
    return Json::parse(out.substr(0, sp), nullptr, false);
  }
  Upstream up_;
  int n_ = 0;
};

TEST_F(ReplayTest, SendsTheRecordedRequestWithTheHeaderRule) {
  ASSERT_GT(up_.port(), 0);
  std::string base = "http://127.0.0.1:" + std::to_string(up_.port());
  int status = 0;
  Json j = Replay(base + "/echo", "POST",
                  {{"Host", "recorded.example"},
                   {"Proxy-Authorization", "Basic c2VjcmV0"},
                   {"Proxy-Connection", "keep-alive"},
                   {"Authorization", "Bearer t"},
                   {"Content-Type", "application/json"}},
                  "{\"a\":1}", &status);
  ASSERT_EQ(status, 200) << j.dump();
  EXPECT_EQ(j["status_code"], 200);
  EXPECT_EQ(j["body_size"], 3);
  const Json& h = j["headers"];
  EXPECT_EQ(h["X-Got-Authorization"], Json::array({"Bearer t"}));
  EXPECT_EQ(h["X-Got-Host"], Json::array({"127.0.0.1:" + std::to_string(up_.port())}));
  EXPECT_EQ(h["X-Got-Body"], Json::array({"{\"a\":1}"}));
  EXPECT_FALSE(h.contains("X-Got-Proxy-Authorization"));
  EXPECT_FALSE(h.contains("X-Got-Proxy-Connection"));
  EXPECT_EQ(h["X-Multi"], Json::array({"one", "two"}));
}

TEST_F(ReplayTest, RedirectsTimeLimitAndUnreachableServers) {
  ASSERT_GT(up_.port(), 0);
  std::string base = "http://127.0.0.1:" + std::to_string(up_.port());
  int status = 0;
  Json ten = Replay(base + "/redirect/10", "GET", {}, "", &status);
  EXPECT_EQ(status, 200) << ten.dump();
  EXPECT_EQ(ten["status_code"], 200);

  Json loop = Replay(base + "/loop", "GET", {}, "", &status);
  EXPECT_EQ(status, 502);
  EXPECT_THAT(loop["error"].get<std::string>(), HasSubstr("stopped after 10 redirects"));

  Json hang = Replay(base + "/hang", "GET", {}, "", &status);
  EXPECT_EQ(status, 502) << hang.dump();

  // A port nobody listens on.
  tcp::acceptor a(rt_.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int dead = a.local_endpoint().port();
  a.close();
  Json refused = Replay("http://127.0.0.1:" + std::to_string(dead) + "/", "GET", {}, "", &status);
  EXPECT_EQ(status, 502);
  EXPECT_THAT(refused["error"].get<std::string>(), HasSubstr("refused"));
}

// A replay connects through the proxy's own-port guard: neither the recorded
// URL nor a redirect may turn "Replay" into a request to this program's API
// from this machine.
class GuardedReplayTest : public ServerTest {
 protected:
  void SetUp() override {
    rt_.Start();
    auto ca = cert::GenerateCA();
    ASSERT_TRUE(ca);
    proxy_ = proxy::NewServer(rt_, 0, std::make_shared<config::SharedConfig>(config::Default()),
                              capture::NewMemoryStore(), rule::NewEngine(),
                              cert::NewDynamicSigner(std::make_shared<cert::SharedCA>(*ca)));
    Start({}, ReplayOptions{.timeout = std::chrono::seconds(3), .dialer = proxy_->GuardedDialer()});
    proxy_->SetSelfPorts({port_});
  }
  std::shared_ptr<proxy::Server> proxy_;
  Upstream up_;
};

TEST_F(GuardedReplayTest, RecordsAndRedirectsAimedAtTheAPIAreRefused) {
  ASSERT_GT(up_.port(), 0);
  const std::string api = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/echo";
  const std::string upstream = "http://127.0.0.1:" + std::to_string(up_.port());
  struct Case {
    const char* name;
    std::string url;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"recorded URL", api, 502, "refusing to connect to this proxy's own port"},
      {"localhost spelling", "http://localhost:" + std::to_string(port_) + "/api/v1/echo", 502,
       "own port"},
      {"307 from the origin", upstream + "/to?" + api, 502, "own port"},
      {"ordinary origin", upstream + "/echo", 200, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<capture::CaptureRecord>();
    rec->id = "g" + std::to_string(++n);
    rec->method = "POST";
    rec->url = c.url;
    rec->request_headers = {{"Content-Type", "application/json"}};
    rec->request_body = "{}";
    ASSERT_TRUE(store_->Add(rec));
    std::string out = Curl("-X POST " + URL("/api/v1/captures/" + rec->id + "/replay"));
    EXPECT_THAT(out, ::testing::EndsWith(" " + std::to_string(c.status)));
    EXPECT_THAT(out, HasSubstr(c.error));
  }
  EXPECT_EQ(echoes_.load(), 0);
}

// ---- what a peer can cost -------------------------------------------------------

// A plain TCP client bound to a chosen source address, with a read deadline.
class RawConn {
 public:
  RawConn(const std::string& from, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
  }
  ~RawConn() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool Send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Everything the server sends until it closes, or until `limit` passes.
  // closed() tells which.
  std::string ReadAll(std::chrono::milliseconds limit) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      timeval tv{static_cast<time_t>(left.count() / 1000),
                 static_cast<suseconds_t>((left.count() % 1000) * 1000)};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed_ = true;
      if (closed_) return out;
    }
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

// 127.0.0.1 is this machine; every other address counts as a peer on the network.
bool OnlyFirstLoopbackIsLocal(const std::string& ip) { return ip == "127.0.0.1"; }

class PeerLimitsTest : public ServerTest {
 protected:
  void SetUp() override {
    HTTPServerOptions o;
    o.is_local_peer = OnlyFirstLoopbackIsLocal;
    o.read_timeout = std::chrono::milliseconds(500);
    o.idle_timeout = std::chrono::milliseconds(3000);
    o.max_connections = 12;
    o.max_remote_connections = 6;
    o.max_connections_per_remote = 4;
    Start({}, {}, o);
  }
};

// A peer on the network may only download the CA. Whatever else it sends is
// answered from the header alone, before a byte of the body is read, and the
// connection ends; this machine's own clients are served as before.
TEST_F(PeerLimitsTest, AccessIsDecidedBeforeTheBodyIsRead) {
  const std::string ten_mib = std::to_string(10 * 1024 * 1024);
  struct Case {
    const char* name;
    const char* from;
    std::string head;
    std::string want;  // status line prefix and a piece of the body
    bool closes;
  };
  const Case cases[] = {
      {"declared 10 MiB from the network", "127.0.0.2",
       "POST /api/v1/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: " + ten_mib + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", true},
      {"chunked from the network", "127.0.0.2",
       "POST /api/v1/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 403 Forbidden", true},
      {"CA download with a body from the network", "127.0.0.2",
       "GET /api/v1/cert/ca.pem HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + ten_mib +
           "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", true},
      {"CA download from the network", "127.0.0.3",
       "GET /api/v1/cert/ca.pem HTTP/1.1\r\nHost: 192.168.1.20:18080\r\n\r\n", "HTTP/1.1 200 OK",
       false},
      {"anything else from the network", "127.0.0.3",
       "GET /api/v1/captures HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 403 Forbidden", true},
      {"a foreign page on this machine", "127.0.0.1",
       "POST /api/v1/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
       "Content-Length: " + ten_mib + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(c.from, port_);
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.Send(c.head));
    // No body byte is sent: a server that waited for the body would answer
    // nothing within the read time-out.
    std::string got = conn.ReadAll(std::chrono::milliseconds(300));
    EXPECT_THAT(got, ::testing::StartsWith(c.want));
    if (c.closes) {
      EXPECT_THAT(got, HasSubstr("Connection: close"));
      conn.ReadAll(std::chrono::seconds(2));
      EXPECT_TRUE(conn.closed());
    }
  }
  EXPECT_EQ(echoes_.load(), 0);

  // This machine's client is still read to the end of its body.
  RawConn local("127.0.0.1", port_);
  ASSERT_TRUE(local.Send("POST /api/v1/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                         "application/json\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(local.ReadAll(std::chrono::milliseconds(200)), "");
  ASSERT_TRUE(local.Send("12345"));
  EXPECT_THAT(local.ReadAll(std::chrono::milliseconds(300)), HasSubstr(R"({"size":5})"));
  EXPECT_EQ(echoes_.load(), 1);
}

// A silent connection may wait for the idle time-out; once a request has
// started, its header must be complete within the read time-out however
// slowly it trickles in.
TEST_F(PeerLimitsTest, IdleLimitForTheFirstByteThenTheReadLimit) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    bool trickle;
    milliseconds at_least, at_most;
  };
  const Case cases[] = {
      {"silent", false, milliseconds(2500), milliseconds(8000)},
      {"header trickled a byte per 100 ms", true, milliseconds(300), milliseconds(2500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn("127.0.0.2", port_);
    ASSERT_TRUE(conn.connected());
    auto start = steady_clock::now();
    if (c.trickle) {
      ASSERT_TRUE(conn.Send("GET /api/v1/cert/ca.pem HTTP/1.1\r\nX-Slow: "));
      while (steady_clock::now() - start < seconds(5)) {
        if (!conn.Send("a")) break;
        conn.ReadAll(milliseconds(100));
        if (conn.closed()) break;
      }
    }
    conn.ReadAll(seconds(8));
    auto took = duration_cast<milliseconds>(steady_clock::now() - start);
    EXPECT_TRUE(conn.closed());
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
  }
}

// Connections held open at once are capped per peer on the network and for
// the network as a whole; this machine keeps its own share meanwhile.
TEST_F(PeerLimitsTest, ConnectionCaps) {
  std::vector<std::unique_ptr<RawConn>> held;
  auto open = [&](const char* from) {
    auto c = std::make_unique<RawConn>(from, port_);
    // A refused connection is closed at once without an answer.
    c->ReadAll(std::chrono::milliseconds(150));
    bool served = c->connected() && !c->closed();
    if (served) held.push_back(std::move(c));
    return served;
  };
  struct Case {
    const char* from;
    bool served;
  };
  const Case cases[] = {
      {"127.0.0.2", true}, {"127.0.0.2", true}, {"127.0.0.2", true}, {"127.0.0.2", true},
      {"127.0.0.2", false},  // fifth from one peer
      {"127.0.0.3", true}, {"127.0.0.3", true},
      {"127.0.0.4", false},  // seventh from the network
      {"127.0.0.1", true},   // this machine
  };
  int i = 0;
  for (const auto& c : cases) EXPECT_EQ(open(c.from), c.served) << "connection " << i++ << " from " << c.from;
  EXPECT_THAT(Curl(URL("/api/v1/captures")), HasSubstr(" 200"));
  held.clear();
  // Places are given back when connections end.
  EXPECT_TRUE(WaitFor([&] { return open("127.0.0.4"); }));
}

// Shutdown: a streaming handler that writes after the I/O threads are gone
// gets false instead of waiting for good, so the server's destructor returns.
TEST(ServerShutdown, AStreamingWriteAfterTheIOThreadsStoppedReturnsFalse) {
  LogLines logs;
  Runtime rt(1, 1);
  rt.Start();
  auto router = std::make_shared<Router>();
  std::promise<void> entered;
  std::promise<void> go_on;
  std::shared_future<void> go = go_on.get_future().share();
  std::atomic<int> result{-1};
  router->Group("/").AnyStream("/mcp", [&](const Request&, ResponseWriter& w) {
    w.WriteHeader(200, {{"Content-Type", "text/event-stream"}});
    entered.set_value();
    go.wait();
    result = w.Write("data: late\n\n") ? 1 : 0;
  });
  auto server = std::make_unique<HTTPServer>(rt, router);
  auto port = server->Listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  EXPECT_TRUE(server->Accepting());
  RawConn conn("127.0.0.1", *port);
  ASSERT_TRUE(conn.Send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // The order of a shutdown where the handler is still busy.
  server->Close();
  EXPECT_FALSE(server->Accepting());
  rt.Stop();
  go_on.set_value();
  auto destroyed = std::async(std::launch::async, [&] { server.reset(); });
  ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the server's destructor waits for a write no thread will complete";
  EXPECT_EQ(result.load(), 0);
}

// ---- WebSocket clients -------------------------------------------------------------

// The handshake by hand, so the test decides what else goes in the same write
// and whether pings are ever answered.
std::string WSHandshake(int port) {
  return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

class WSLivenessTest : public ServerTest {
 protected:
  void SetUp() override { Start({.idle_timeout = std::chrono::milliseconds(400)}); }
};

// A client that answers pings stays however long it listens; one that has
// gone silent (a laptop that left the network) is dropped.
TEST_F(WSLivenessTest, SilentClientsAreDroppedAndLiveOnesKept) {
  WSClient live(port_);
  ASSERT_FALSE(live.error());
  std::atomic<bool> stop{false};
  // Beast answers pings while a read is pending.
  std::thread reader([&] {
    while (!stop) {
      if (live.Read().starts_with("<error")) return;
    }
  });
  RawConn silent("127.0.0.1", port_);
  ASSERT_TRUE(silent.Send(WSHandshake(port_)));
  EXPECT_THAT(silent.ReadAll(std::chrono::milliseconds(150)),
              ::testing::StartsWith("HTTP/1.1 101"));
  ASSERT_TRUE(WaitFor([&] { return hub_->ClientCount() == 2; }));

  silent.ReadAll(std::chrono::seconds(5));  // pings arrive; none is answered
  EXPECT_TRUE(silent.closed());
  EXPECT_TRUE(WaitFor([&] { return hub_->ClientCount() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // three idle periods
  EXPECT_EQ(hub_->ClientCount(), 1u);
  stop = true;
  hub_->Broadcast("proxy.status", Json{{"running", true}});
  reader.join();  // ends with the broadcast just sent
  EXPECT_EQ(hub_->ClientCount(), 1u);
}

// Frames that arrive in the same read as the handshake request are not lost:
// a close frame sent right behind it is answered.
TEST_F(ServerTest, BytesReadPastTheHandshakeReachTheWebSocket) {
  {
    RawConn c("127.0.0.1", port_);
    // A masked close frame with status 1000.
    const char close_frame[] = {'\x88', '\x82', '\x01', '\x02', '\x03', '\x04',
                                static_cast<char>(0x03 ^ 0x01), static_cast<char>(0xE8 ^ 0x02)};
    ASSERT_TRUE(c.Send(WSHandshake(port_) + std::string(close_frame, sizeof close_frame)));
    // The server answers the close, then waits for the client to end the connection.
    std::string got = c.ReadAll(std::chrono::milliseconds(1500));
    ASSERT_THAT(got, ::testing::StartsWith("HTTP/1.1 101"));
    auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    std::string frames = got.substr(end + 4);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(frames[0]), 0x88) << "the server answers the close";
  }
  EXPECT_TRUE(WaitFor([&] { return hub_->ClientCount() == 0; }));
}

}  // namespace
}  // namespace vantrel::api
