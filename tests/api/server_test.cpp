// The API server on a real loopback socket, driven by curl and by a Beast
// WebSocket client: keep-alive, limits, access refusals over the wire,
// streamed answers, the WebSocket hub and replay against a real upstream.

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

  void Start(WSHubOptions hub_options, ReplayOptions replay = {}) {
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
    v1.POST("/echo", [](const Request& q, Response& s) {
      s.JSON(200, Json{{"size", q.body.size()}});
    });
    v1.GET("/panic", [](const Request&, Response&) { throw std::runtime_error("boom"); });
    router_->Group("/").AnyStream("/mcp", [](const Request& q, ResponseWriter& w) {
      w.WriteHeader(200, {{"Content-Type", "text/event-stream"}});
      for (int i = 0; i < 3; ++i) w.Write("data: " + std::to_string(i) + "\n\n");
    });
    auto hub = hub_;
    router_->Handle("GET", "/ws", [hub](const Request& q, Response& s) { hub->HandleWS(q, s); });
    server_ = std::make_unique<HTTPServer>(rt_, router_);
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
  EXPECT_EQ(Curl("-X POST --data-binary @" + ok_file + " " + URL("/api/v1/echo")),
            R"({"size":10485760} 200)");
  EXPECT_THAT(Curl("-X POST --data-binary @" + big_file + " " + URL("/api/v1/echo")),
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
  void SetUp() override { Start({.max_queue = 32}); }
};

TEST_F(StalledClientTest, AClientThatNeverReadsIsDroppedAndOthersGetEverything) {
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
    // Keep the healthy reader within its queue bound; the stalled one never reads.
    ASSERT_TRUE(WaitFor([&] { return consumed.load() >= i - 16; })) << i;
    hub_->Broadcast("test.event", Json{{"blob", payload}, {"n", i}});
  }
  consumer.join();
  EXPECT_TRUE(WaitFor([&] { return hub_->ClientCount() == 1; }));
  EXPECT_TRUE(logs_.Has("ws client dropped: send queue full"));
}

// ---- replay against a real upstream ------------------------------------------------

class Upstream {
 public:
  Upstream() {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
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

}  // namespace
}  // namespace vantrel::api
