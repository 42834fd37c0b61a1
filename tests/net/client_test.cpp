// The outbound client against in-process upstreams on 127.0.0.1:0.

#include "net/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <thread>

#include "net/dialer.h"
#include "net/test_upstream.h"

namespace vantrel::net {
namespace {

namespace asio = boost::asio;
using nettest::RawResponse;
using nettest::Reply;
using nettest::UpRequest;
using nettest::Upstream;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

Request Get(std::string target, http::verb method = http::verb::get, std::string body = "") {
  Request r(method, target, 11);
  r.body() = std::move(body);
  return r;
}

Origin Local(std::uint16_t port, std::string scheme = "http", std::string host = "127.0.0.1") {
  return Origin{std::move(scheme), std::move(host), port};
}

std::string Gzip(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = in.size();
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = out.size();
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A port nobody listens on: bound, then released.
std::uint16_t ClosedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

class ClientTest : public ::testing::Test {
 protected:
  template <class F>
  auto Run(F&& f) {
    auto fut = asio::co_spawn(io_, std::forward<F>(f)(), asio::use_future);
    io_.restart();
    io_.run();
    return fut.get();
  }
  std::shared_ptr<Client> NewClient(ClientOptions o = {}) {
    return std::make_shared<Client>(io_.get_executor(), std::move(o));
  }
  asio::io_context io_;
};

TEST_F(ClientTest, KeepsOneConnectionForSeveralRequestsAndTracesTheFirst) {
  Upstream up([](const UpRequest& r, int, int) {
    return Reply{{RawResponse(200, std::string(r.method_string()) + " " + std::string(r.target()) +
                                       " body=" + r.body())}};
  });
  auto c = NewClient();
  Trace first, second;
  auto results = Run([&]() -> Awaitable<std::vector<Result<Response>>> {
    std::vector<Result<Response>> out;
    out.push_back(co_await c->Send(Local(up.port()), Get("/a"), {.trace = &first}));
    out.push_back(co_await c->Send(Local(up.port()), Get("/b", http::verb::post, "hello"),
                                   {.trace = &second}));
    out.push_back(co_await c->Send(Local(up.port()), Get("/c?x=1")));
    co_return out;
  });
  ASSERT_TRUE(results[0]) << results[0].error().message;
  ASSERT_TRUE(results[1]) << results[1].error().message;
  ASSERT_TRUE(results[2]) << results[2].error().message;
  EXPECT_EQ(results[0]->body(), "GET /a body=");
  EXPECT_EQ(results[1]->body(), "POST /b body=hello");
  EXPECT_EQ(results[2]->body(), "GET /c?x=1 body=");
  EXPECT_EQ(up.connections(), 1);
  EXPECT_EQ(c->DialCount(), 1u);
  EXPECT_EQ(c->IdleCount(), 1u);

  auto reqs = up.requests();
  EXPECT_EQ(reqs[0][http::field::host], "127.0.0.1:" + std::to_string(up.port()));
  EXPECT_EQ(reqs[1][http::field::content_length], "5");

  // An address literal needs no lookup; the rest happen in order.
  EXPECT_FALSE(first.dns_start);
  ASSERT_TRUE(first.connect_start && first.connect_done && first.wrote_request &&
              first.got_first_byte);
  EXPECT_LE(*first.connect_start, *first.connect_done);
  EXPECT_LE(*first.connect_done, *first.wrote_request);
  EXPECT_LE(*first.wrote_request, *first.got_first_byte);
  EXPECT_FALSE(first.reused);
  EXPECT_FALSE(first.tls_start);
  // The kept-alive connection was not dialed again.
  EXPECT_TRUE(second.reused);
  EXPECT_FALSE(second.connect_start);
  EXPECT_TRUE(second.wrote_request && second.got_first_byte);
}

TEST_F(ClientTest, PooledConnectionClosedByServerIsReplacedOnlyForIdempotentMethods) {
  // The server drops its first connection when the second request arrives,
  // as an idle-closing server does in the moment the client reuses it. It
  // may have acted on that request, so only a method that can be repeated
  // goes out again on a fresh connection.
  struct Case {
    http::verb method;
    std::string body;
    bool retried;
  };
  for (const Case& tc : {Case{http::verb::get, "", true}, Case{http::verb::put, "again", true},
                         Case{http::verb::delete_, "", true},
                         Case{http::verb::post, "again", false}, Case{http::verb::post, "", false},
                         Case{http::verb::patch, "x", false}}) {
    SCOPED_TRACE(std::string(http::to_string(tc.method)) + " body=" + tc.body);
    Upstream up([](const UpRequest& r, int conn, int nth) {
      if (conn == 0 && nth == 1) return Reply{{}, nullptr, true};
      return Reply{{RawResponse(200, "conn" + std::to_string(conn))}};
    });
    auto c = NewClient();
    auto [a, b] = Run([&]() -> Awaitable<std::pair<Result<Response>, Result<Response>>> {
      auto a = co_await c->Send(Local(up.port()), Get("/"));
      auto b = co_await c->Send(Local(up.port()), Get("/", tc.method, tc.body));
      co_return std::pair{std::move(a), std::move(b)};
    });
    ASSERT_TRUE(a) << a.error().message;
    auto reqs = up.requests();
    if (tc.retried) {
      ASSERT_TRUE(b) << b.error().message;
      EXPECT_EQ(b->body(), "conn1");
      EXPECT_EQ(up.connections(), 2);
      ASSERT_EQ(reqs.size(), 3u);
      // The body went out again in full on the fresh connection.
      EXPECT_EQ(reqs.back().body(), tc.body);
    } else {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().message, "EOF");
      EXPECT_EQ(up.connections(), 1);
      ASSERT_EQ(reqs.size(), 2u);
    }
  }
}

TEST_F(ClientTest, FreshlyPooledConnectionClosedByServerNeverFailsABodilessRequest) {
  // The server answers once and closes. A request without a body that would
  // take the pooled connection right after must not fail: a GET may skip the
  // staleness check (it is sent again on a fresh connection), a POST may not
  // (the origin could have acted on it, so it is never sent twice).
  for (http::verb method : {http::verb::get, http::verb::post}) {
    SCOPED_TRACE(std::string(http::to_string(method)));
    Upstream up([](const UpRequest&, int conn, int) {
      return Reply{{RawResponse(200, "conn" + std::to_string(conn))}, nullptr, conn == 0};
    });
    auto c = NewClient();
    auto send = [&]() -> Awaitable<Result<std::string>> {
      RequestHead head;
      head.method(method);
      head.target("/");
      head.set(http::field::host, "127.0.0.1");
      auto s = co_await c->Open(Local(up.port()), std::move(head), nullptr);
      if (!s) co_return std::unexpected(s.error());
      auto res = co_await s->ReadAll();
      if (!res) co_return std::unexpected(res.error());
      co_return res->body();
    };
    auto a = Run(send);
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_EQ(c->IdleCount(), 1u);
    ASSERT_TRUE(nettest::WaitFor([&] { return up.ended() == 1; }));
    auto b = Run(send);
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(*b, "conn1");
  }
}

TEST_F(ClientTest, PoolOverItsTotalDropsTheOldestEvenFromTheQueueBeingAddedTo) {
  // Two connections to one origin come back while the pool may hold one in
  // all: the second's return drops the first from the very queue it joins.
  Upstream up([](const UpRequest&, int conn, int) {
    return Reply{{RawResponse(200, "conn" + std::to_string(conn))}};
  });
  auto c = NewClient({.max_idle_per_origin = 2, .max_idle_total = 1});
  auto bodies = Run([&]() -> Awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto a = co_await c->SendStreaming(Local(up.port()), Get("/a"));
    auto b = co_await c->SendStreaming(Local(up.port()), Get("/b"));
    if (!a || !b) co_return out;
    for (auto* s : {&*a, &*b}) {
      auto r = co_await s->ReadAll();
      out.push_back(r ? r->body() : r.error().message);
    }
    auto again = co_await c->Send(Local(up.port()), Get("/c"));
    out.push_back(again ? again->body() : again.error().message);
    co_return out;
  });
  // The third request goes out on the connection kept: the second one.
  EXPECT_THAT(bodies, ::testing::ElementsAre("conn0", "conn1", "conn1"));
  EXPECT_EQ(c->IdleCount(), 1u);
  EXPECT_EQ(c->DialCount(), 2u);
}

TEST_F(ClientTest, APooledConnectionLeavesNoAlarmOnTheCallersContext) {
  // A caller that runs its context until the work is done (the mcp relay,
  // these tests) must get run() back once the exchange has: the stage
  // deadline's alarm may not stay armed with the pooled connection.
  Upstream up([](const UpRequest&, int, int) { return Reply{{RawResponse(200, "ok")}}; });
  auto c = NewClient({.response_header_timeout = std::chrono::hours(1)});
  auto fut = asio::co_spawn(
      io_,
      [&]() -> Awaitable<std::string> {
        auto r = co_await c->Send(Local(up.port()), Get("/"));
        co_return r ? r->body() : r.error().message;
      },
      asio::use_future);
  io_.restart();
  io_.run_for(10s);
  EXPECT_TRUE(io_.stopped()) << "run() still had work after the exchange";
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "ok");
  EXPECT_EQ(c->IdleCount(), 1u);
}

TEST_F(ClientTest, NoRetryOnceResponseBytesArrived) {
  Upstream up([](const UpRequest&, int conn, int nth) {
    if (nth == 1) return Reply{{"HTTP/1.1 200 OK\r\nContent-Le"}, nullptr, true};
    return Reply{{RawResponse(200, "ok")}};
  });
  auto c = NewClient();
  auto b = Run([&]() -> Awaitable<Result<Response>> {
    co_await c->Send(Local(up.port()), Get("/"));
    co_return co_await c->Send(Local(up.port()), Get("/"));
  });
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "unexpected EOF");
  EXPECT_EQ(up.connections(), 1);
}

TEST_F(ClientTest, GzipIsNegotiatedAndDecodedOnlyWhenTheClientAskedForIt) {
  const std::string text(5000, 'z');
  Upstream up([&](const UpRequest& r, int, int) {
    if (r[http::field::accept_encoding].find("gzip") == std::string::npos)
      return Reply{{RawResponse(200, text)}};
    return Reply{{RawResponse(200, Gzip(text), {{"Content-Encoding", "gzip"}})}};
  });
  auto c = NewClient();
  auto [ours, theirs] = Run([&]() -> Awaitable<std::pair<Result<Response>, Result<Response>>> {
    auto ours = co_await c->Send(Local(up.port()), Get("/"));
    auto req = Get("/");
    req.set(http::field::accept_encoding, "gzip, br");
    auto theirs = co_await c->Send(Local(up.port()), std::move(req));
    co_return std::pair{std::move(ours), std::move(theirs)};
  });
  ASSERT_TRUE(ours) << ours.error().message;
  EXPECT_EQ(ours->body(), text);
  EXPECT_EQ(ours->count(http::field::content_encoding), 0u);
  EXPECT_EQ(ours->count(http::field::content_length), 0u);
  EXPECT_EQ(up.requests()[0][http::field::accept_encoding], "gzip");
  // The caller's own Accept-Encoding gets the body as the server sent it.
  ASSERT_TRUE(theirs) << theirs.error().message;
  EXPECT_EQ(theirs->body(), Gzip(text));
  EXPECT_EQ((*theirs)[http::field::content_encoding], "gzip");
}

TEST_F(ClientTest, CorruptGzipFailsTheExchange) {
  Upstream up([](const UpRequest&, int, int) {
    return Reply{{RawResponse(200, "not gzip at all", {{"Content-Encoding", "gzip"}})}};
  });
  auto c = NewClient();
  auto r = Run([&]() { return c->Send(Local(up.port()), Get("/")); });
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("gzip"));
}

TEST_F(ClientTest, StreamsAnOpenEndedBodyAsItArrives) {
  std::atomic<bool> second_part{false};
  Upstream up([&](const UpRequest&, int, int) {
    Reply r;
    r.parts = {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: one\n\n",
               "data: two\n\n"};
    r.gate = [&] { return second_part.load(); };
    r.close = true;
    return r;
  });
  auto c = NewClient();
  auto got = Run([&]() -> Awaitable<std::vector<std::string>> {
    std::vector<std::string> events;
    auto s = co_await c->SendStreaming(Local(up.port()), Get("/events"));
    if (!s) co_return std::vector<std::string>{"error: " + s.error().message};
    events.push_back(s->BodyUntilClose() ? "until-close" : "framed");
    std::string chunk;
    // The first event arrives while the server still holds back the second.
    auto r = co_await s->Read(chunk);
    events.push_back(chunk);
    second_part = true;
    std::string rest;
    while (true) {
      auto more = co_await s->Read(rest);
      if (!more) co_return std::vector<std::string>{"error: " + more.error().message};
      if (!*more) break;
    }
    events.push_back(rest);
    co_return events;
  });
  EXPECT_THAT(got, ::testing::ElementsAre("until-close", "data: one\n\n", "data: two\n\n"));
  EXPECT_EQ(c->IdleCount(), 0u);
}

TEST_F(ClientTest, SwitchingProtocolsHandsOverTheRawConnection) {
  Upstream up([](const UpRequest&, int, int) {
    Reply r;
    r.parts = {
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"};
    r.echo = true;
    return r;
  });
  auto c = NewClient();
  auto echoed = Run([&]() -> Awaitable<std::string> {
    auto req = Get("/ws");
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    auto s = co_await c->SendStreaming(Local(up.port()), std::move(req));
    if (!s) co_return "error: " + s.error().message;
    if (s->header().result_int() != 101)
      co_return "status " + std::to_string(s->header().result_int());
    auto raw = s->Detach();
    std::string got = raw->TakeBuffered();
    if (auto w = co_await raw->Write("ping"); !w) co_return "write: " + w.error().message;
    char buf[16];
    while (got.size() < 4) {
      auto n = co_await raw->ReadSome(buf, sizeof buf);
      if (!n || *n == 0) co_return "read failed";
      got.append(buf, *n);
    }
    raw->Close();
    co_return got;
  });
  EXPECT_EQ(echoed, "ping");
  EXPECT_EQ(up.requests()[0][http::field::upgrade], "websocket");
}

TEST_F(ClientTest, UnreachableUpstreamNamesTheAddress) {
  auto port = ClosedPort();
  auto c = NewClient();
  auto r = Run([&]() { return c->Send(Local(port), Get("/")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST_F(ClientTest, OverallDeadlineEndsAHangingExchange) {
  Upstream up([](const UpRequest&, int, int) { return Reply{{}, nullptr, false, true}; });
  auto c = NewClient();
  auto r = Run(
      [&]() { return c->Send(Local(up.port()), Get("/"), {.deadline = Clock::now() + 200ms}); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "context deadline exceeded");
}

TEST_F(ClientTest, ResponseHeaderTimeout) {
  Upstream up([](const UpRequest&, int, int) { return Reply{{}, nullptr, false, true}; });
  auto c = NewClient({.response_header_timeout = 100ms});
  auto r = Run([&]() { return c->Send(Local(up.port()), Get("/")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "net/http: timeout awaiting response headers");
}

TEST_F(ClientTest, HeadAndNoContentAnswersHaveNoBody) {
  Upstream up([](const UpRequest& r, int, int) {
    if (r.method() == http::verb::head)
      return Reply{{"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n"}};
    return Reply{{"HTTP/1.1 204 No Content\r\n\r\n"}};
  });
  auto c = NewClient();
  auto [h, n] = Run([&]() -> Awaitable<std::pair<Result<Response>, Result<Response>>> {
    auto h = co_await c->Send(Local(up.port()), Get("/", http::verb::head));
    auto n = co_await c->Send(Local(up.port()), Get("/"));
    co_return std::pair{std::move(h), std::move(n)};
  });
  ASSERT_TRUE(h) << h.error().message;
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ((*h)[http::field::content_length], "1234");
  EXPECT_EQ(n->result_int(), 204);
  EXPECT_EQ(up.connections(), 1);
}

TEST_F(ClientTest, ConcurrentExchangesShareThePoolSafely) {
  Upstream up([](const UpRequest& r, int, int) { return Reply{{RawResponse(200, r.body())}}; });
  auto c = NewClient();
  constexpr int kWorkers = 8, kEach = 20;
  std::atomic<int> ok{0};
  for (int w = 0; w < kWorkers; ++w) {
    asio::co_spawn(
        io_,
        [&, w]() -> Awaitable<void> {
          for (int i = 0; i < kEach; ++i) {
            std::string body = std::to_string(w) + "-" + std::to_string(i);
            auto r = co_await c->Send(Local(up.port()), Get("/", http::verb::post, body));
            if (r && r->body() == body) ok++;
          }
        },
        asio::detached);
  }
  std::thread t([&] { io_.run(); });
  io_.run();
  t.join();
  EXPECT_EQ(ok.load(), kWorkers * kEach);
  EXPECT_LE(up.connections(), kWorkers);
}

// ---- TLS

class TlsTest : public ClientTest {
 protected:
  static void SetUpTestSuite() {
    pki_ = new nettest::TestPKI(nettest::MakePKI({"localhost"}, {"127.0.0.1"}));
  }
  static void TearDownTestSuite() {
    pki_->Remove();
    delete pki_;
  }
  static nettest::TestPKI* pki_;
};
nettest::TestPKI* TlsTest::pki_ = nullptr;

TEST_F(TlsTest, VerifiesThroughSslCertFileAndTracesTheHandshake) {
  Upstream up([](const UpRequest&, int, int) { return Reply{{RawResponse(200, "secure")}}; },
              pki_->ServerContext());
  ::setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
  auto c = NewClient();
  ::unsetenv("SSL_CERT_FILE");
  Trace t1, t2;
  auto [a, b] = Run([&]() -> Awaitable<std::pair<Result<Response>, Result<Response>>> {
    auto a = co_await c->Send(Local(up.port(), "https"), Get("/"), {.trace = &t1});
    auto b = co_await c->Send(Local(up.port(), "https", "localhost"), Get("/"), {.trace = &t2});
    co_return std::pair{std::move(a), std::move(b)};
  });
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->body(), "secure");
  ASSERT_TRUE(t1.tls_start && t1.tls_done);
  EXPECT_LE(*t1.connect_done, *t1.tls_start);
  EXPECT_LE(*t1.tls_done, *t1.wrote_request);
  // A name goes through the lookup and is checked against the certificate.
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_TRUE(t2.dns_start && t2.dns_done);
}

TEST_F(TlsTest, RefusesServersThatDoNotVerify) {
  auto other = nettest::MakePKI({"other.test"}, {});
  struct Case {
    const char* name;
    std::string ca_file;
    std::shared_ptr<asio::ssl::context> server;
    std::string want;
  } cases[] = {
      {"unknown authority", "", pki_->ServerContext(), "tls: failed to verify certificate: x509: "},
      {"wrong name", other.ca_file, other.ServerContext(),
       "tls: failed to verify certificate: x509: IP address mismatch"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Upstream up([](const UpRequest&, int, int) { return Reply{{RawResponse(200, "x")}}; },
                tc.server);
    auto c = NewClient({.ca_file = tc.ca_file});
    auto r = Run([&]() { return c->Send(Local(up.port(), "https"), Get("/")); });
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr(tc.want));
    EXPECT_TRUE(up.requests().empty());
  }
  other.Remove();
}

// ---- redirects

TEST_F(ClientTest, DoFollowsUpToTenRedirects) {
  // /r/N redirects to /r/N-1; /r/0 answers.
  Upstream up([](const UpRequest& r, int, int) {
    std::string t(r.target());
    if (t == "/form") return Reply{{RawResponse(302, "", {{"Location", "/r/0"}})}};
    int n = std::stoi(t.substr(3));
    if (n == 0)
      return Reply{{RawResponse(200, std::string(r.method_string()) + " body=" + r.body())}};
    return Reply{{RawResponse(301, "", {{"Location", "/r/" + std::to_string(n - 1)}})}};
  });
  auto base = "http://127.0.0.1:" + std::to_string(up.port());
  auto c = NewClient();
  auto [ten, eleven, post] =
      Run([&]() -> Awaitable<std::tuple<Result<Response>, Result<Response>, Result<Response>>> {
        auto ten = co_await c->Do(Get(base + "/r/10"));
        auto eleven = co_await c->Do(Get(base + "/r/11"));
        auto post = co_await c->Do(Get(base + "/form", http::verb::post, "a=1"));
        co_return std::tuple{std::move(ten), std::move(eleven), std::move(post)};
      });
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->body(), "GET body=");
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().message, "Get \"" + base + "/r/0\": stopped after 10 redirects");
  // A 302 after a POST continues as a GET without the body.
  ASSERT_TRUE(post) << post.error().message;
  EXPECT_EQ(post->body(), "GET body=");
}

TEST_F(ClientTest, DoWrapsTransportFailuresWithMethodAndURL) {
  auto url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
  auto c = NewClient();
  auto r = Run([&]() { return c->Do(Get(url, http::verb::post)); });
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message,
              ::testing::StartsWith("Post \"" + url + "\": dial tcp 127.0.0.1:"));
}

}  // namespace
}  // namespace vantrel::net
