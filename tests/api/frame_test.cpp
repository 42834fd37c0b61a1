// The API frame without sockets: routing, the middleware layers and access
// rules, JSON binding, the capture and favorites endpoints, the replay request.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/access.h"
#include "api/handlers.h"
#include "api/http.h"
#include "api/router.h"
#include "capture/favorites.h"
#include "capture/store.h"
#include "core/files.h"
#include "logger/logger.h"

namespace vantrel::api {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Collects log lines for the duration of a test.
class LogLines {
 public:
  // Resets the logger, turns on debug-level console output, and redirects each stderr line into
  // lines_. The destructor unhooks the writer before resetting, so no line is written to this
  // object after it is gone.
  LogLines() {
    logger::ResetForTest();
    logger::Settings s;
    s.level = "debug";
    s.console = true;
    logger::Init(s);
    logger::SetStderrWriterForTest(
        [](std::string_view line, void* ctx) {
          auto* self = static_cast<LogLines*>(ctx);
          // The mutex keeps lines_ consistent between the writer callback and Matching, even if
          // the logger writes from another thread.
          std::lock_guard lock(self->mu_);
          self->lines_.emplace_back(line);
        },
        this);
  }
  ~LogLines() {
    logger::SetStderrWriterForTest(nullptr, nullptr);
    logger::ResetForTest();
  }
  // Returns a copy of every collected line that contains needle anywhere, in arrival order; an
  // empty result means nothing matched.
  std::vector<std::string> Matching(std::string_view needle) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

Request Req(std::string method, std::string path, std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.target = r.path;
  r.body = std::move(body);
  r.remote_addr = "127.0.0.1:50000";
  r.client_ip = "127.0.0.1";
  r.loopback_peer = true;
  r.headers.emplace_back("Host", "127.0.0.1:18080");
  return r;
}

// Runs the whole router chain synchronously, including any middleware registered with Use.
Response Serve(const Router& router, Request req) {
  Response res;
  router.ServeHTTP(req, res);
  return res;
}

// ---- router ----------------------------------------------------------------------

TEST(RouterTest, MatchesPatternsWithParamsAndPrefersStaticSegments) {
  // The parameter route is registered before the static "special" route, yet the static one still
  // wins, so matching prefers static segments over registration order.
  Router r;
  std::string hit;
  auto v1 = r.Group("/api/v1");
  v1.PUT("/rules/:type/:id", [&](const Request& q, Response& s) {
    hit = "update " + q.Param("type") + "/" + q.Param("id");
    s.Status(200);
  });
  v1.PUT("/rules/mock/special", [&](const Request&, Response& s) {
    hit = "static";
    s.Status(200);
  });
  v1.GET("/captures/:id", [&](const Request& q, Response& s) {
    hit = "get " + q.Param("id");
    s.Status(200);
  });

  struct Case {
    std::string method, path, want_hit;
    int want_status;
  } cases[] = {
      {"PUT", "/api/v1/rules/mock/abc", "update mock/abc", 200},
      {"PUT", "/api/v1/rules/mock/special", "static", 200},
      {"GET", "/api/v1/captures/c1", "get c1", 200},
      {"GET", "/api/v1/captures/", "", 404},     // a parameter is never empty
      {"GET", "/api/v1/captures/a/b", "", 404},  // one segment only
      {"POST", "/api/v1/captures/c1", "", 404},  // other method: plain 404
  };
  // hit is cleared before each case, so a request that reaches no handler leaves it empty and
  // matches want_hit "".
  for (const auto& c : cases) {
    hit.clear();
    Response res = Serve(r, Req(c.method, c.path));
    EXPECT_EQ(res.EffectiveStatus(), c.want_status) << c.method << " " << c.path;
    EXPECT_EQ(hit, c.want_hit) << c.method << " " << c.path;
    // Both unmatched paths and a known path with the wrong method get the router's plain-text 404
    // body, never a 405.
    if (c.want_status == 404) {
      EXPECT_EQ(res.body, kNotFoundBody);
      EXPECT_EQ(res.GetHeader("Content-Type"), "text/plain");
    }
  }
}

// The UI handler is only a fallback for GET requests that no API route matched. When it writes
// nothing ("/nothing.js"), the router still sends its 404 body. A POST to "/" never reaches it.
TEST(RouterTest, UIHandlerServesUnroutedGetsOnly) {
  Router r;
  r.Group("/api/v1").GET("/x", [](const Request&, Response& s) { s.JSON(200, Json::object()); });
  r.SetUIHandler([](const Request& q, Response& s) {
    if (q.path == "/" || q.path == "/index.html") s.Data(200, "text/html", "<html></html>");
  });
  EXPECT_EQ(Serve(r, Req("GET", "/")).body, "<html></html>");
  EXPECT_EQ(Serve(r, Req("GET", "/index.html")).body, "<html></html>");
  EXPECT_EQ(Serve(r, Req("GET", "/nothing.js")).body, kNotFoundBody);
  EXPECT_EQ(Serve(r, Req("POST", "/")).EffectiveStatus(), 404);
  EXPECT_EQ(Serve(r, Req("GET", "/api/v1/x")).body, "{}");
}

// ---- middleware ----------------------------------------------------------------

class MiddlewareTest : public ::testing::Test {
 protected:
  // The middleware is registered in this order. The panic test relies on it: the thrown exception
  // is turned into a 500 without a normal request log line being written.
  void SetUp() override {
    router_.Use(RecoveryMiddleware);
    router_.Use(RequestLogMiddleware);
    router_.Use(CORSMiddleware);
    router_.Use(AccessMiddleware);
    auto v1 = router_.Group("/api/v1");
    v1.GET("/ok", [this](const Request&, Response& s) {
      ++calls_;
      s.JSON(200, Json{{"status", "ok"}});
    });
    v1.POST("/change", [this](const Request&, Response& s) {
      ++calls_;
      s.JSON(200, Json{{"status", "changed"}});
    });
    // Writes part of a JSON answer and then throws, to check that recovery throws away what was
    // already written.
    v1.GET("/panic", [this](const Request&, Response& s) {
      ++calls_;
      s.JSON(200, Json{{"half", "written"}});
      throw std::runtime_error("boom");
    });
  }
  // logs_ is declared before router_, so it is constructed first and destroyed last, and log
  // capture covers the router's whole life.
  LogLines logs_;
  Router router_;
  // Counts handler runs, so a test can show that a request was stopped before reaching its
  // handler.
  int calls_ = 0;
};

// OPTIONS is answered before routing with 204 and wildcard allow headers, even for an unrouted
// path. An admitted Origin is echoed back, and calls_ staying 0 shows that no handler ran.
TEST_F(MiddlewareTest, OptionsAnswers204WithCorsHeadersAndRunsNoHandler) {
  for (std::string path : {"/api/v1/ok", "/api/v1/change", "/no/such/path"}) {
    Request q = Req("OPTIONS", path);
    q.headers.emplace_back("Origin", "http://localhost:5173");
    Response res = Serve(router_, q);
    EXPECT_EQ(res.status, 204) << path;
    EXPECT_THAT(res.body, IsEmpty());
    EXPECT_EQ(res.GetHeader("Access-Control-Allow-Methods"), "*");
    EXPECT_EQ(res.GetHeader("Access-Control-Allow-Headers"), "*");
    EXPECT_EQ(res.GetHeader("Access-Control-Expose-Headers"), "*");
    EXPECT_EQ(res.GetHeader("Access-Control-Allow-Origin"), "http://localhost:5173");
  }
  EXPECT_EQ(calls_, 0);
}

TEST_F(MiddlewareTest, AllowOriginOnlyForAdmittedOrigins) {
  struct Case {
    std::string origin;  // "" = no Origin header
    std::string want_acao;
  } cases[] = {
      {"http://127.0.0.1:18080", "http://127.0.0.1:18080"},
      {"http://localhost", "http://localhost"},
      {"http://evil.example", ""},
      {"http://localhost.evil.example", ""},
      {"https://localhost:5173", ""},
      {"null", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    Request q = Req("GET", "/api/v1/ok");
    if (!c.origin.empty()) q.headers.emplace_back("Origin", c.origin);
    Response res = Serve(router_, q);
    EXPECT_EQ(res.status, 200) << c.origin;  // reading is never refused for the origin alone
    EXPECT_EQ(res.GetHeader("Access-Control-Allow-Origin"), c.want_acao) << c.origin;
  }
}

// The 500 replaces the half-written JSON entirely, so both body and Content-Type are empty.
// Exactly one recovery line names the error, method, path, client and stack.
TEST_F(MiddlewareTest, PanicBecomes500WithoutBodyAndOneLogLine) {
  Response res = Serve(router_, Req("GET", "/api/v1/panic"));
  EXPECT_EQ(res.status, 500);
  EXPECT_THAT(res.body, IsEmpty());
  EXPECT_EQ(res.GetHeader("Content-Type"), "");
  auto lines = logs_.Matching("panic recovered");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              HasSubstr("panic recovered error=boom method=GET path=/api/v1/panic client=127.0.0.1 stack="));
  EXPECT_THAT(logs_.Matching("request method=GET path=/api/v1/panic"), IsEmpty());
  // The router goes on serving.
  EXPECT_EQ(Serve(router_, Req("GET", "/api/v1/ok")).status, 200);
}

// A success is logged at DEBUG without the client. A 404 is logged at WARN and adds client and
// errors fields.
TEST_F(MiddlewareTest, RequestLogLevelsFollowTheStatus) {
  Serve(router_, Req("GET", "/api/v1/ok"));
  Serve(router_, Req("GET", "/missing"));
  auto ok = logs_.Matching("request method=GET path=/api/v1/ok status=200 duration=");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_THAT(ok[0], HasSubstr("DEBUG"));
  EXPECT_THAT(ok[0], Not(HasSubstr("client=")));
  auto missing = logs_.Matching("request method=GET path=/missing status=404 duration=");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_THAT(missing[0], HasSubstr("WARN"));
  EXPECT_THAT(missing[0], HasSubstr("client=127.0.0.1 errors="));
}

// The Host must name a loopback address, with or without a port. A POST with a foreign or "null"
// Origin is refused. A non-loopback peer is refused everywhere except GET on the two CA
// certificate paths. Form, text and multipart bodies get 415 on POST, PUT and DELETE, while a text
// GET still passes.
TEST_F(MiddlewareTest, AccessRulesRefuseBeforeTheHandler) {
  struct Case {
    std::string name;
    bool loopback;
    std::string method, path, host, origin;
    int want;
    // Declared last, so every case that omits it sends no Content-Type header.
    std::string content_type = "";
  } cases[] = {
      {"local GET", true, "GET", "/api/v1/ok", "127.0.0.1:18080", "", 200},
      {"localhost host", true, "GET", "/api/v1/ok", "localhost:18080", "", 200},
      {"v6 host", true, "GET", "/api/v1/ok", "[::1]:18080", "", 200},
      {"host without port", true, "GET", "/api/v1/ok", "localhost", "", 200},
      {"rebound name", true, "GET", "/api/v1/ok", "evil.example:18080", "", 403},
      {"loopback-looking suffix", true, "GET", "/api/v1/ok", "127.0.0.1.evil.example", "", 403},
      {"post admitted origin", true, "POST", "/api/v1/change", "127.0.0.1:18080",
       "http://127.0.0.1:18080", 200},
      {"post without origin", true, "POST", "/api/v1/change", "127.0.0.1:18080", "", 200},
      {"cross-site post", true, "POST", "/api/v1/change", "127.0.0.1:18080",
       "http://evil.example", 403},
      {"post from null origin", true, "POST", "/api/v1/change", "127.0.0.1:18080", "null", 403},
      {"remote peer", false, "GET", "/api/v1/ok", "192.0.2.1:18080", "", 403},
      {"remote CA pem", false, "GET", "/api/v1/cert/ca.pem", "192.0.2.1:18080", "", 404},
      {"remote CA cer", false, "GET", "/api/v1/cert/ca.cer", "192.0.2.1:18080", "", 404},
      {"remote post to CA", false, "POST", "/api/v1/cert/ca.pem", "192.0.2.1:18080", "", 403},
      {"remote ws", false, "GET", "/ws", "192.0.2.1:18080", "", 403},
      {"remote mcp", false, "POST", "/mcp", "192.0.2.1:18080", "", 403},
      // Bodies a foreign page can send without a preflight, whatever Origin says.
      {"form post", true, "POST", "/api/v1/change", "127.0.0.1:18080", "", 415,
       "application/x-www-form-urlencoded"},
      {"text post", true, "PUT", "/api/v1/change", "127.0.0.1:18080", "", 415,
       " Text/Plain ; charset=utf-8"},
      {"multipart delete", true, "DELETE", "/api/v1/change", "127.0.0.1:18080", "", 415,
       "multipart/form-data; boundary=x"},
      {"json post", true, "POST", "/api/v1/change", "127.0.0.1:18080", "", 200,
       "application/json"},
      {"text get", true, "GET", "/api/v1/ok", "127.0.0.1:18080", "", 200, "text/plain"},
  };
  for (const auto& c : cases) {
    calls_ = 0;
    Request q = Req(c.method, c.path);
    q.loopback_peer = c.loopback;
    // The default Host from Req is dropped, so each case sends only its own Host, Origin and
    // Content-Type.
    q.headers.clear();
    q.headers.emplace_back("Host", c.host);
    if (!c.origin.empty()) q.headers.emplace_back("Origin", c.origin);
    if (!c.content_type.empty()) q.headers.emplace_back("Content-Type", c.content_type);
    Response res = Serve(router_, q);
    // A 415 must stop the request before the handler, just as a 403 does below.
    if (c.want == 415) {
      EXPECT_EQ(calls_, 0) << c.name;
    }
    // The CA paths are not routed in this test: reaching the router's 404 means admitted.
    EXPECT_EQ(res.EffectiveStatus(), c.want) << c.name;
    if (c.want == 403) {
      EXPECT_EQ(res.body, R"({"error":"forbidden"})") << c.name;
      EXPECT_EQ(calls_, 0) << c.name;
    }
  }
}

// ---- binding ----------------------------------------------------------------------

TEST(BindingTest, ErrorTextsOfTheBinding) {
  // BindJSON decodes through the field callback, runs the required-field check, and on failure
  // answers 400 with the error text. Keys match without regard to case and unknown keys are
  // ignored. An empty or blank body gives EOF, while a cut-off object gives unexpected EOF.
  // Because host stays empty for "{}", "" and null, all three fail the required check.
  struct Case {
    std::string body, want_error;  // "" = success
  } cases[] = {
      {R"({"host":"a.example"})", ""},
      {R"({"HOST":"a.example","extra":1})", ""},
      {"", "EOF"},
      {"   ", "EOF"},
      {"{", "unexpected EOF"},
      {R"({"host":5})",
       "json: cannot unmarshal number 5 into Go struct field AddPinRequest.host of type string"},
      {"[]", "json: cannot unmarshal array into Go value of type api.AddPinRequest"},
      {"{}",
       "Key: 'AddPinRequest.Host' Error:Field validation for 'Host' failed on the 'required' tag"},
      {R"({"host":""})",
       "Key: 'AddPinRequest.Host' Error:Field validation for 'Host' failed on the 'required' tag"},
      {"null",
       "Key: 'AddPinRequest.Host' Error:Field validation for 'Host' failed on the 'required' tag"},
  };
  for (const auto& c : cases) {
    std::string host;
    Request q = Req("POST", "/p", c.body);
    Response res;
    // The required list is built after decoding, so host.empty() reflects the decoded value, not
    // the starting one.
    bool ok = BindJSON(q, res, "AddPinRequest", [&](GoDecoder& d) { d.Field("host", host); },
                       [&] { return std::vector<RequiredField>{{"Host", host.empty()}}; });
    if (c.want_error.empty()) {
      EXPECT_TRUE(ok) << c.body << " -> " << res.body;
      EXPECT_EQ(host, "a.example");
    } else {
      EXPECT_FALSE(ok) << c.body;
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(res.GetHeader("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(res.body, DumpJSON(Json{{"error", c.want_error}})) << c.body;
    }
  }
}

// Each field whose flag is true is reported, in the order given, with one line per field joined by
// newlines. B passes because its flag is false.
TEST(BindingTest, EveryEmptyRequiredFieldIsReportedOnItsOwnLine) {
  auto st = DecodeBody("{}", "R", [](GoDecoder&) {},
                       [] { return std::vector<RequiredField>{{"A", true}, {"B", false}, {"C", true}}; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "Key: 'R.A' Error:Field validation for 'A' failed on the 'required' tag\n"
            "Key: 'R.C' Error:Field validation for 'C' failed on the 'required' tag");
}

// ---- capture endpoints ---------------------------------------------------------------

capture::RecordPtr Rec(std::string id, std::string method, std::string host, std::string path,
                       int status = 200) {
  auto r = std::make_shared<capture::CaptureRecord>();
  r->id = std::move(id);
  r->method = std::move(method);
  r->host = host;
  r->path = path;
  r->url = "http://" + host + path;
  r->protocol = "HTTP/1.1";
  r->status_code = status;
  r->request_headers = {{"Accept", "*/*"}};
  r->response_body = "hello";
  return r;
}

class CaptureEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = capture::NewMemoryStore();
    // The second argument is null, so routes that would need it are not registered here.
    handler_ = std::make_shared<CaptureHandler>(store_, nullptr);
    auto v1 = router_.Group("/api/v1");
    v1.GET("/captures", Bind(handler_, &CaptureHandler::List));
    v1.GET("/captures/:id", Bind(handler_, &CaptureHandler::Get));
    v1.DELETE("/captures", Bind(handler_, &CaptureHandler::Clear));
    v1.POST("/captures/:id/replay", Bind(handler_, &CaptureHandler::Replay));
    v1.GET("/captures/:id/body/:side", Bind(handler_, &CaptureHandler::Body));
  }
  // Asserts a 200 status and returns the parsed body, so each case only checks fields.
  Json List(std::vector<std::pair<std::string, std::string>> query) {
    Request q = Req("GET", "/api/v1/captures");
    q.query = std::move(query);
    Response res = Serve(router_, q);
    EXPECT_EQ(res.status, 200);
    return Json::parse(res.body);
  }
  std::shared_ptr<capture::MemoryStore> store_;
  std::shared_ptr<CaptureHandler> handler_;
  Router router_;
};

// An empty store still echoes the default limit 100 and offset 0.
TEST_F(CaptureEndpointsTest, ListParsesItsQueryWithDefaults) {
  Json empty = List({});
  EXPECT_EQ(empty, Json::parse(R"({"data":[],"limit":100,"offset":0,"total":0})"));

  // Odd indexes are POST, 75 of the 150 records, and indexes 0 to 9 have status 404, 10 records,
  // which gives the filter totals below.
  for (int i = 0; i < 150; ++i)
    ASSERT_TRUE(store_->Add(Rec("c" + std::to_string(i), i % 2 ? "POST" : "GET", "a.example",
                                "/p", i < 10 ? 404 : 200)));
  // An unparsable or empty limit, offset or status falls back to its default. Limit 0 and -1 are
  // echoed back but return everything, and "+5" parses as 5. With from=end the given offset is
  // replaced by total minus limit, floored at 0: 150-10=140, 10-4=6, and 200 or 0 give 0.
  struct Case {
    std::vector<std::pair<std::string, std::string>> query;
    int want_len, want_limit, want_offset, want_total;
  } cases[] = {
      {{}, 100, 100, 0, 150},
      {{{"limit", "abc"}}, 100, 100, 0, 150},
      {{{"limit", ""}}, 100, 100, 0, 150},
      {{{"limit", "0"}}, 150, 0, 0, 150},
      {{{"limit", "-1"}}, 150, -1, 0, 150},
      {{{"limit", "+5"}}, 5, 5, 0, 150},
      {{{"limit", "10"}, {"offset", "145"}}, 5, 10, 145, 150},
      {{{"offset", "x"}}, 100, 100, 0, 150},
      {{{"status", "abc"}}, 100, 100, 0, 150},
      {{{"status", "404"}}, 10, 100, 0, 10},
      {{{"method", "post"}}, 75, 100, 0, 75},
      {{{"from", "end"}, {"limit", "10"}, {"offset", "3"}}, 10, 10, 140, 150},
      {{{"from", "end"}, {"limit", "200"}}, 150, 200, 0, 150},
      {{{"from", "end"}, {"limit", "4"}, {"status", "404"}}, 4, 4, 6, 10},
      {{{"from", "end"}, {"limit", "0"}}, 150, 0, 0, 150},
  };
  for (const auto& c : cases) {
    Json j = List(c.query);
    std::string label = c.query.empty() ? "{}" : c.query[0].first + "=" + c.query[0].second;
    EXPECT_EQ(j["data"].size(), static_cast<size_t>(c.want_len)) << label;
    EXPECT_EQ(j["limit"], c.want_limit) << label;
    EXPECT_EQ(j["offset"], c.want_offset) << label;
    EXPECT_EQ(j["total"], c.want_total) << label;
  }
}

// The start of the UI: the newest page, and the records without their bodies.
TEST_F(CaptureEndpointsTest, ListNewestPageWithoutBodies) {
  for (int i = 0; i < 5; ++i) {
    // A copy is made so that only this record gets a request body.
    auto r = std::make_shared<capture::CaptureRecord>(*Rec("c" + std::to_string(i), "POST", "a.example", "/p"));
    r->request_body = "request " + std::to_string(i);
    ASSERT_TRUE(store_->Add(r));
  }
  // From the end with limit 2 over 5 records, the offset is 3, and the page lists c3 then c4 in
  // ascending order.
  Json newest = List({{"from", "end"}, {"limit", "2"}});
  ASSERT_EQ(newest["data"].size(), 2u);
  EXPECT_EQ(newest["data"][0]["id"], "c3");
  EXPECT_EQ(newest["data"][1]["id"], "c4");
  EXPECT_EQ(newest["data"][1]["request_body"], "request 4");
  EXPECT_EQ(newest["data"][1]["response_body"], "hello");

  // bodies=false removes only the two body fields and leaves every other field identical. Any
  // other value, such as "no", still includes the bodies.
  Json lite = List({{"from", "end"}, {"limit", "2"}, {"bodies", "false"}});
  Json full = newest["data"][1];
  full.erase("request_body");
  full.erase("response_body");
  EXPECT_EQ(lite["data"][1], full);
  EXPECT_EQ(lite["offset"], 3);
  EXPECT_EQ(lite["total"], 5);
  EXPECT_EQ(List({{"bodies", "no"}})["data"][0]["request_body"], "request 0");
}

// Get returns exactly capture::EncodeJSON of the stored record. An unknown id answers "not found"
// on Get but "capture not found" on replay.
TEST_F(CaptureEndpointsTest, GetClearAndUnknownIds) {
  ASSERT_TRUE(store_->Add(Rec("c1", "GET", "a.example", "/x")));
  Response got = Serve(router_, Req("GET", "/api/v1/captures/c1"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, capture::EncodeJSON(*Rec("c1", "GET", "a.example", "/x")));

  Response missing = Serve(router_, Req("GET", "/api/v1/captures/nope"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"not found"})");
  Response replay = Serve(router_, Req("POST", "/api/v1/captures/nope/replay"));
  EXPECT_EQ(replay.status, 404);
  EXPECT_EQ(replay.body, R"({"error":"capture not found"})");

  Response cleared = Serve(router_, Req("DELETE", "/api/v1/captures"));
  EXPECT_EQ(cleared.body, R"({"status":"cleared"})");
  EXPECT_EQ(store_->Count(), 0);
}

// The raw body route hands out the stored bytes (a PNG survives, unlike in the
// record's JSON); only plain image types keep their type, everything else is a
// download, and nothing is ever run as a page of the API's origin.
TEST_F(CaptureEndpointsTest, BodyServesStoredBytesSafely) {
  // The length is given explicitly so the embedded zero byte and the bytes after it stay in the
  // string.
  const std::string png("\x89PNG\r\n\x1a\n\x00\xff\xfe", 11);
  // Every request body is script markup sent under req_type; only the response type and body vary
  // per record.
  auto add = [&](std::string id, std::string req_type, std::string res_type, std::string body) {
    auto r = std::make_shared<capture::CaptureRecord>(*Rec(id, "POST", "a.example", "/x"));
    r->request_headers = {{"Content-Type", req_type}};
    r->request_body = "<script>alert(1)</script>";
    r->response_headers = {{"Content-Type", res_type}};
    r->response_body = body;
    ASSERT_TRUE(store_->Add(r));
  };
  add("img", "text/html", "IMAGE/PNG; charset=binary", png);
  add("html", "application/json", "text/html", "<img src=x onerror=alert(1)>");
  add("odd", "image/png\"><x", "image/", "");
  // Only the img response keeps its type, lowercased and without parameters. Every other body
  // becomes an octet-stream attachment named side-id.bin, including a bare "image/". An unknown
  // side or id gives a JSON 404. Each 200 also carries nosniff and a sandbox CSP.
  struct Case {
    const char* path;
    int status;
    const char* type;
    std::string body;
    const char* disposition;
  } cases[] = {
      {"/api/v1/captures/img/body/response", 200, "image/png", png, ""},
      {"/api/v1/captures/img/body/request", 200, "application/octet-stream",
       "<script>alert(1)</script>", "attachment; filename=\"request-img.bin\""},
      {"/api/v1/captures/html/body/response", 200, "application/octet-stream",
       "<img src=x onerror=alert(1)>", "attachment; filename=\"response-html.bin\""},
      {"/api/v1/captures/odd/body/request", 200, "application/octet-stream",
       "<script>alert(1)</script>", "attachment; filename=\"request-odd.bin\""},
      {"/api/v1/captures/odd/body/response", 200, "application/octet-stream", "",
       "attachment; filename=\"response-odd.bin\""},
      {"/api/v1/captures/img/body/other", 404, "application/json; charset=utf-8",
       R"({"error":"not found"})", ""},
      {"/api/v1/captures/nope/body/response", 404, "application/json; charset=utf-8",
       R"({"error":"not found"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Response res = Serve(router_, Req("GET", c.path));
    EXPECT_EQ(res.EffectiveStatus(), c.status);
    EXPECT_EQ(res.GetHeader("Content-Type"), c.type);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.GetHeader("Content-Disposition"), c.disposition);
    if (c.status == 200) {
      EXPECT_EQ(res.GetHeader("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(res.GetHeader("Content-Security-Policy"), "sandbox");
    }
  }
}

// Host, Proxy-Connection and Proxy-Authorization are dropped. The remaining headers keep their
// order and duplicates, and names are canonicalised, so "x-lower" becomes "X-Lower". host is the
// URL's host:port.
TEST(ReplayRequestTest, CopiesHeadersExceptHopAndProxyCredentials) {
  capture::CaptureRecord r;
  r.method = "POST";
  r.url = "http://api.example:8080/v1/items?q=1";
  r.request_body = "{\"a\":1}";
  r.request_headers = {{"Host", "api.example:8080"},
                       {"Proxy-Connection", "keep-alive"},
                       {"Proxy-Authorization", "Basic c2VjcmV0"},
                       {"Authorization", "Bearer t"},
                       {"X-Multi", "1"},
                       {"X-Multi", "2"},
                       {"x-lower", "v"}};
  auto out = BuildReplayRequest(r);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->method, "POST");
  EXPECT_EQ(out->url, "http://api.example:8080/v1/items?q=1");
  EXPECT_EQ(out->host, "api.example:8080");
  EXPECT_EQ(out->body, "{\"a\":1}");
  EXPECT_EQ(out->headers, (HeaderList{{"Authorization", "Bearer t"},
                                      {"X-Multi", "1"},
                                      {"X-Multi", "2"},
                                      {"X-Lower", "v"}}));
}

// A URL without a scheme takes https because tls is set. An unparsable URL fails with the "invalid
// URL: " prefix, and a method containing a space is refused with a quoted message.
TEST(ReplayRequestTest, SchemeFromTheTlsFlagAndRefusals) {
  capture::CaptureRecord r;
  r.method = "GET";
  r.url = "//secure.example/path";
  r.tls = true;
  auto out = BuildReplayRequest(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->url, "https://secure.example/path");

  r.url = "http://[::1";
  auto bad_url = BuildReplayRequest(r);
  ASSERT_FALSE(bad_url);
  EXPECT_THAT(bad_url.error().message, ::testing::StartsWith("invalid URL: "));

  r.url = "http://a.example/";
  r.method = "BAD METHOD";
  auto bad_method = BuildReplayRequest(r);
  ASSERT_FALSE(bad_method);
  EXPECT_EQ(bad_method.error().message, "net/http: invalid method \"BAD METHOD\"");
}

// ---- favorites -----------------------------------------------------------------------

class FavoritesTest : public ::testing::Test {
 protected:
  // The handler registered here holds the store opened now. A later Open only replaces fav_, which
  // the tests then read directly.
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-fav-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/favorites.json";
    Open();
    store_ = capture::NewMemoryStore();
    auto v1 = router_.Group("/api/v1");
    auto h = std::make_shared<FavoritesHandler>(fav_, store_);
    v1.GET("/pins", Bind(h, &FavoritesHandler::ListPins));
    v1.POST("/pins", Bind(h, &FavoritesHandler::AddPin));
    v1.DELETE("/pins/:host", Bind(h, &FavoritesHandler::RemovePin));
    v1.GET("/saved-requests", Bind(h, &FavoritesHandler::ListSaved));
    v1.POST("/saved-requests", Bind(h, &FavoritesHandler::AddSaved));
    v1.DELETE("/saved-requests/:id", Bind(h, &FavoritesHandler::RemoveSaved));
    v1.PUT("/saved-requests/:id", Bind(h, &FavoritesHandler::UpdateSaved));
  }
  // Removes the temporary directory and the favorites file inside it.
  void TearDown() override { fs::remove_all(dir_); }
  // The clock is fixed and ids come from a counter, so the first id ends in "…000000000001". After
  // the ninth id the string grows one digit longer.
  void Open() {
    capture::FavoritesOptions o;
    o.now = [] { return TimePoint(std::chrono::seconds(1767225600)); };  // 2026-01-01T00:00:00Z
    o.new_id = [this] { return "00000000-0000-4000-8000-00000000000" + std::to_string(++ids_); };
    auto f = capture::NewFavoritesStore(path_, o);
    ASSERT_TRUE(f) << f.error().message;
    fav_ = *f;
  }
  Response Call(std::string method, std::string path, std::string body = "") {
    return Serve(router_, Req(std::move(method), std::move(path), std::move(body)));
  }
  // A failed read returns "<missing>", so a comparison fails with a readable value.
  std::string File() {
    auto t = ReadFile(path_);
    return t ? *t : "<missing>";
  }

  std::string dir_, path_;
  int ids_ = 0;
  std::shared_ptr<capture::FavoritesStore> fav_;
  std::shared_ptr<capture::MemoryStore> store_;
  Router router_;
};

// The first pin writes indented JSON with the pin's created_at from the fixed clock and "saved" as
// null, with file mode 0644.
TEST_F(FavoritesTest, FreshStoreAndFirstPinFileShape) {
  EXPECT_EQ(Call("GET", "/api/v1/pins").body, R"({"data":[]})");
  EXPECT_EQ(Call("GET", "/api/v1/saved-requests").body, R"({"data":[]})");
  EXPECT_FALSE(fs::exists(path_));  // opening writes nothing

  Response r = Call("POST", "/api/v1/pins", R"({"host":"example.com"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"host":"example.com","status":"pinned"})");
  std::string want_created = FormatRFC3339Nano(TimePoint(std::chrono::seconds(1767225600)));
  EXPECT_EQ(File(), "{\n  \"pins\": [\n    {\n      \"host\": \"example.com\",\n      \"created_at\": \"" +
                        want_created + "\"\n    }\n  ],\n  \"saved\": null\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Hosts are compared exactly, so "Example.com" is a second pin. Pinning an existing host again
// writes nothing, since the removed file stays absent. Unpinning an unknown host still answers
// "unpinned".
TEST_F(FavoritesTest, PinsAreExactAndPinningTwiceWritesOnce) {
  ASSERT_EQ(Call("POST", "/api/v1/pins", R"({"host":"example.com"})").status, 200);
  fs::remove(path_);
  // Already pinned: answered "pinned", nothing written.
  EXPECT_EQ(Call("POST", "/api/v1/pins", R"({"host":"example.com"})").body,
            R"({"host":"example.com","status":"pinned"})");
  EXPECT_FALSE(fs::exists(path_));
  ASSERT_EQ(Call("POST", "/api/v1/pins", R"({"host":"Example.com"})").status, 200);
  EXPECT_EQ(fav_->ListPins().size(), 2u);

  EXPECT_EQ(Call("DELETE", "/api/v1/pins/nothere.example").body,
            R"({"host":"nothere.example","status":"unpinned"})");
  EXPECT_EQ(Call("DELETE", "/api/v1/pins/example.com").status, 200);
  ASSERT_EQ(fav_->ListPins().size(), 1u);
  EXPECT_EQ(fav_->ListPins()[0].host, "Example.com");

  EXPECT_EQ(Call("POST", "/api/v1/pins", "").body, R"({"error":"EOF"})");
  EXPECT_EQ(Call("POST", "/api/v1/pins", R"({"host":""})").status, 400);
}

// The saved entry keeps a full copy of the record under fixed key order, named "METHOD path" by
// default, so it survives clearing the capture store. Reopening the file encodes to exactly the
// bytes on disk.
TEST_F(FavoritesTest, SavedRequestsOutliveTheCaptureListAndARestart) {
  ASSERT_TRUE(store_->Add(Rec("c1", "GET", "api.example", "/api/users")));
  Response saved = Call("POST", "/api/v1/saved-requests", R"({"capture_id":"c1"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  OrderedJson entry = OrderedJson::parse(saved.body);
  EXPECT_EQ(entry["id"], "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(entry["name"], "GET /api/users");
  EXPECT_EQ(entry["capture_id"], "c1");
  EXPECT_EQ(entry["record"], capture::ToJSON(*Rec("c1", "GET", "api.example", "/api/users")));
  std::vector<std::string> keys;
  for (auto& [k, v] : entry.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "capture_id", "record", "created_at"}));

  ASSERT_TRUE(store_->Clear());
  Json listed = Json::parse(Call("GET", "/api/v1/saved-requests").body);
  ASSERT_EQ(listed["data"].size(), 1u);
  EXPECT_EQ(listed["data"][0]["record"]["response_body"], "hello");

  // Rename, then reopen the file as a restart would.
  EXPECT_EQ(Call("PUT", "/api/v1/saved-requests/00000000-0000-4000-8000-000000000001",
                 R"({"name":"users"})")
                .body,
            R"({"status":"updated"})");
  std::string before = File();
  Open();
  EXPECT_EQ(fav_->Encode(), before);
  ASSERT_EQ(fav_->ListSaved().size(), 1u);
  EXPECT_EQ(fav_->ListSaved()[0].name, "users");
  EXPECT_EQ(fav_->ListPins().size(), 0u);
}

// Updating or removing an unknown id still reports success and changes nothing. An empty
// capture_id or name is a 400 that names the field.
TEST_F(FavoritesTest, SavedRequestErrors) {
  ASSERT_TRUE(store_->Add(Rec("c1", "GET", "api.example", "/x")));
  EXPECT_EQ(Call("POST", "/api/v1/saved-requests", R"({"capture_id":"zz"})").body,
            R"({"error":"capture not found"})");
  Response empty_id = Call("POST", "/api/v1/saved-requests", R"({"capture_id":""})");
  EXPECT_EQ(empty_id.status, 400);
  EXPECT_THAT(empty_id.body, HasSubstr("AddSavedRequest.CaptureID"));

  Response named = Call("POST", "/api/v1/saved-requests", R"({"capture_id":"c1","name":"mine"})");
  EXPECT_EQ(Json::parse(named.body)["name"], "mine");
  EXPECT_EQ(Call("PUT", "/api/v1/saved-requests/whatever", R"({"name":""})").status, 400);
  EXPECT_EQ(Call("PUT", "/api/v1/saved-requests/unknown", R"({"name":"x"})").body,
            R"({"status":"updated"})");
  EXPECT_EQ(Call("DELETE", "/api/v1/saved-requests/unknown").body, R"({"status":"removed"})");
  EXPECT_EQ(fav_->ListSaved().size(), 1u);
  EXPECT_EQ(fav_->ListSaved()[0].name, "mine");
}

// The failed save answers 500 but the pin stays in memory. The next successful save therefore
// writes both a.example and b.example.
TEST_F(FavoritesTest, FailedSaveAnswers500AndKeepsTheChange) {
  fs::remove_all(dir_);  // the directory is gone: every save fails
  Response r = Call("POST", "/api/v1/pins", R"({"host":"a.example"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(fav_->ListPins().size(), 1u);
  fs::create_directories(dir_);
  ASSERT_EQ(Call("POST", "/api/v1/pins", R"({"host":"b.example"})").status, 200);
  EXPECT_THAT(File(), HasSubstr("a.example"));
}

// Cut-off JSON, a top-level array, a number as host and an unparsable created_at each make opening
// fail, and the file's bytes stay unchanged.
TEST(FavoritesStoreTest, DamagedFileIsAnErrorAndLeftUntouched) {
  char tmpl[] = "/tmp/vantrel-fav-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/favorites.json";
  for (std::string damaged : {std::string("{\"pins\": [ {\"host\": "), std::string("[1,2]"),
                              std::string(R"({"pins":[{"host":7}]})"),
                              std::string(R"({"saved":[{"created_at":"yesterday"}]})")}) {
    ASSERT_TRUE(WriteFileAtomic(path, damaged, 0644));
    auto f = capture::NewFavoritesStore(path);
    EXPECT_FALSE(f) << damaged;
    EXPECT_EQ(*ReadFile(path), damaged);
  }
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace vantrel::api
