// Wildcard matching, record JSON encoding, store additions and searches, and
// the memory a stored record costs beyond its bodies.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <string>

#include "capture/store.h"
#include "capture/wildcard.h"

namespace vantrel::capture {
namespace {

void BM_MatchWildcard(benchmark::State& state) {
  const std::pair<const char*, const char*> cases[] = {
      {"*.example.com", "api.eu.example.com"},
      {"api.*", "myapi.example.com"},
      {"*.googleapis.com", "storage.example.org"},
      {"example.com", "example.com"},
  };
  for (auto _ : state)
    for (const auto& [p, v] : cases) benchmark::DoNotOptimize(MatchWildcard(p, v));
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_MatchWildcard);

// A typical browser exchange: 15 request and response headers in all.
CaptureRecord Typical(int i, std::size_t body_size) {
  CaptureRecord r;
  r.id = "0123456789abcdef0123456789ab" + std::to_string(1000 + i % 9000);
  r.session_id = "feedfacefeedfacefeedfacefeedface";
  r.sequence = i;
  r.timestamp = Clock::now();
  r.method = "GET";
  r.host = "host" + std::to_string(i % 500) + ".example.com";
  r.path = "/api/v1/items/" + std::to_string(i);
  r.url = "https://" + r.host + r.path + "?page=2&sort=desc";
  r.protocol = "HTTP/1.1";
  r.request_headers = {
      {"Host", r.host},
      {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36"},
      {"Accept", "application/json, text/plain, */*"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Accept-Encoding", "gzip, deflate, br"},
      {"Referer", "https://app.example.com/dashboard"},
      {"Cookie", "session=abcdef0123456789; theme=dark"},
      {"Connection", "keep-alive"}};
  r.status_code = 200;
  r.status_text = "OK";
  r.response_headers = {{"Content-Type", "application/json; charset=utf-8"},
                        {"Content-Length", std::to_string(body_size)},
                        {"Date", "Tue, 15 Dec 2026 12:00:00 GMT"},
                        {"Cache-Control", "no-cache"},
                        {"Server", "nginx"},
                        {"Vary", "Accept-Encoding"},
                        {"Etag", "\"5f3c-1a2b\""}};
  r.response_body.assign(body_size, 'x');
  for (std::size_t k = 0; k < body_size; k += 64) r.response_body[k] = '"';
  r.response_size = static_cast<std::int64_t>(body_size);
  r.timing = {1, 2, 3, 0, 12, 4};
  r.duration = 22;
  r.remote_addr = "127.0.0.1:51234";
  r.tls = true;
  return r;
}

void BM_EncodeJSON(benchmark::State& state) {
  const CaptureRecord r = Typical(1, static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = EncodeJSON(r);
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeJSON)->Arg(1 << 10)->Arg(64 << 10);

// The generic path the hand-written encoder replaces, for the ratio.
void BM_DumpToJSON(benchmark::State& state) {
  const CaptureRecord r = Typical(1, static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = DumpJSON(ToJSON(r));
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DumpToJSON)->Arg(1 << 10)->Arg(64 << 10);

void BM_MemoryStoreAdd(benchmark::State& state) {
  auto store = NewMemoryStore();
  auto rec = std::make_shared<const CaptureRecord>(Typical(1, 0));
  for (auto _ : state) benchmark::DoNotOptimize(store->Add(rec));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemoryStoreAdd);

std::shared_ptr<MemoryStore> Filled(int n) {
  auto store = NewMemoryStore();
  for (int i = 0; i < n; ++i) (void)store->Add(std::make_shared<const CaptureRecord>(Typical(i, 0)));
  return store;
}

void BM_ListSearch100k(benchmark::State& state) {
  static auto store = Filled(100'000);
  // "HOST42." matches host 42 only: 1 of 500 hosts, found in url and host.
  Filter f;
  f.search = "HOST42.";
  f.limit = 50;
  for (auto _ : state) {
    auto res = store->List(f);
    benchmark::DoNotOptimize(res);
  }
  state.counters["matches"] = store->List(f)->total;
}
BENCHMARK(BM_ListSearch100k)->Unit(benchmark::kMillisecond);

void BM_ListSearchNoHit100k(benchmark::State& state) {
  static auto store = Filled(100'000);
  Filter f;
  f.search = "zz4zz";
  for (auto _ : state) benchmark::DoNotOptimize(store->List(f));
}
BENCHMARK(BM_ListSearchNoHit100k)->Unit(benchmark::kMillisecond);

void BM_ListNoFilter100k(benchmark::State& state) {
  static auto store = Filled(100'000);
  Filter f;
  f.limit = 50;
  for (auto _ : state) benchmark::DoNotOptimize(store->List(f));
}
BENCHMARK(BM_ListNoFilter100k)->Unit(benchmark::kMillisecond);

// Heap bytes a stored record costs beyond its header and body text: the
// record, its header tables, the store's list and index entries.
void BM_StoredRecordOverhead(benchmark::State& state) {
  constexpr int kRecords = 20'000;
  double overhead = 0;
  for (auto _ : state) {
    std::vector<CaptureRecord> made;
    made.reserve(kRecords);
    auto store = NewMemoryStore();
    malloc_trim(0);
    const struct mallinfo2 before_info = mallinfo2();
    const std::size_t before = before_info.uordblks + before_info.hblkhd;
    std::size_t payload = 0;
    for (int i = 0; i < kRecords; ++i) {
      made.push_back(Typical(i, 0));
      const CaptureRecord& r = made.back();
      for (const std::string* s : {&r.id, &r.session_id, &r.method, &r.url, &r.host, &r.path,
                                   &r.protocol, &r.status_text, &r.remote_addr})
        payload += s->size();
      for (const auto* h : {&r.request_headers, &r.response_headers})
        for (const auto& [k, v] : *h) payload += k.size() + v.size();
    }
    for (auto& r : made) (void)store->Add(std::make_shared<const CaptureRecord>(std::move(r)));
    const struct mallinfo2 after_info = mallinfo2();
    const std::size_t after = after_info.uordblks + after_info.hblkhd;
    // Everything allocated since `before` is held by the store (the moved-from
    // records keep no heap); what is not text is overhead.
    overhead = (static_cast<double>(after - before) - static_cast<double>(payload)) / kRecords;
  }
  state.counters["overhead_bytes_per_record"] = overhead;
}
BENCHMARK(BM_StoredRecordOverhead)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel::capture
