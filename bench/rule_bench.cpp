// Match runs twice for every exchange on the proxy's threads; these measure a
// full scan over 200 enabled rules that do not match (the common case), a scan
// whose last rule wins, and the same scan from several threads under the
// shared read lock.
#include <string>

#include <benchmark/benchmark.h>

#include "rule/rules.h"

namespace {

using namespace vantrel::rule;

// 200 enabled rules over every kind, none matching the benchmark's URL.
void Fill(Engine& e) {
  for (int i = 0; i < 20; ++i) {
    std::string n = std::to_string(i);
    e.AddBlacklist({"b" + n, "*://ads" + n + ".tracker.net/*", {}, true});
    e.AddMock({"m" + n, "https://api" + n + ".example.com/v1/*", "GET", 200, std::nullopt, "{}",
               std::chrono::nanoseconds(0), true});
    e.AddMapLocal({"l" + n, "*/assets/" + n + "/*.js", "/tmp/x.js", true});
    MapRemoteRule r;
    r.id = "r" + n;
    r.from_scheme = "https";
    r.from_host = "prod" + n + ".example.com";
    r.from_path = "/api/*";
    r.to_scheme = "http";
    r.to_host = "localhost";
    r.to_port = 3000;
    r.to_path = "/api";
    r.enabled = true;
    e.AddMapRemote(r);
    e.AddBreakpoint({"bp" + n, "*/debug/" + n + "*", std::vector<std::string>{"POST"}, true,
                     false, "", true});
    e.AddRewrite({"rw" + n, "*://cdn" + n + ".example.com/*", "",
                  std::vector<RewriteAction>{{"add_header", "response", "X-Debug", "1"}}, true});
    e.AddThrottle({"t" + n, "*/slow/" + n + "/*", std::chrono::milliseconds(500), true});
  }
  for (int i = 0; i < 60; ++i)
    e.AddThrottle({"tx" + std::to_string(i), "*.internal/" + std::to_string(i) + "/*",
                   std::chrono::milliseconds(1), true});
}

const std::string kURL = "https://www.example.org/static/app.js?v=123&lang=en";

void BM_Match200NoHit(benchmark::State& state) {
  static Engine e;
  static bool filled = (Fill(e), true);
  (void)filled;
  for (auto _ : state) {
    MatchResult m = e.Match("GET", kURL);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_Match200NoHit)->Threads(1)->Threads(2);

void BM_Match200LastWins(benchmark::State& state) {
  Engine e;
  Fill(e);
  e.RemoveThrottle("tx59");
  e.AddThrottle({"last", "*/static/*", std::chrono::milliseconds(1), true});
  for (auto _ : state) {
    MatchResult m = e.Match("GET", kURL);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_Match200LastWins);

void BM_URLText(benchmark::State& state) {
  for (auto _ : state) {
    std::string u = URLText("https", "www.example.org", "/static/app.js", "v=123&lang=en");
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_URLText);

}  // namespace
