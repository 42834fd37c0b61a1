// Wildcard matching, record JSON encoding, store additions and searches, and
// the memory a stored record costs beyond its bodies.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/store.h"
#include "capture/wildcard.h"
#include "core/id.h"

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

// One capture id from the per-thread stream.
void BM_NewID(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(NewID());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewID)->Threads(1)->Threads(2);

// The same id straight from OpenSSL's shared generator, as ids were made
// before, for the ratio.
void BM_NewIDFromRAND(benchmark::State& state) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (auto _ : state) {
    unsigned char b[16];
    RandomBytes(b, sizeof b);
    std::string out(32, '0');
    for (int i = 0; i < 16; ++i) {
      out[2 * i] = kHex[b[i] >> 4];
      out[2 * i + 1] = kHex[b[i] & 15];
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewIDFromRAND)->Threads(1)->Threads(2);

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
  std::string body(body_size, 'x');
  for (std::size_t k = 0; k < body_size; k += 64) body[k] = '"';
  r.response_body = body;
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

// Bodies as they come: 0 JSON text, 1 random bytes (an image, compressed
// data), 2 UTF-8 text that is mostly not ASCII.
std::string Body(int kind, std::size_t n) {
  std::string b;
  b.reserve(n + 8);
  if (kind == 0) {
    while (b.size() < n) b += R"({"id":12345,"name":"widget <large>","tags":["a","b"],"ok":true},)" "\n";
  } else if (kind == 1) {
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    while (b.size() < n) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b.push_back(static_cast<char>(x >> 24));
    }
  } else {
    while (b.size() < n) b += "\xE6\x95\xB0\xE6\x8D\xAE\xE4\xB8\xAD\xE6\x96\x87 text \xC3\xA9t\xC3\xA9 ";
  }
  b.resize(n);
  return b;
}

void BM_EncodeBody(benchmark::State& state) {
  CaptureRecord r = Typical(1, 0);
  r.response_body = Body(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  r.response_size = static_cast<std::int64_t>(r.response_body.size());
  // One output string reused: the encoder's own work, without the allocator
  // growing and trimming its heap for every new 100 KB string.
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendJSON(out, r);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(1));
  static const char* kNames[] = {"json", "random", "utf8"};
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_EncodeBody)->ArgsProduct({{0, 1, 2}, {64 << 10}});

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

// The newest 1,000 of 100,000, as the UI asks for them at start: without a
// filter (a slice of the store) against a filter every record matches (a walk
// over the 99,000 before the page).
void BM_ListNewestPage100k(benchmark::State& state) {
  static auto store = Filled(100'000);
  Filter f;
  f.limit = 1000;
  f.offset = 99'000;
  if (state.range(0)) f.method = "GET";
  for (auto _ : state) benchmark::DoNotOptimize(store->List(f));
}
BENCHMARK(BM_ListNewestPage100k)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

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
      payload += r.id.size() + r.session_id.size();
      for (const std::string* s :
           {&r.method, &r.url, &r.host, &r.path, &r.protocol, &r.status_text, &r.remote_addr})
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

// Resident set size of this process, from /proc/self/statm.
double RssMB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// 1 GiB of 64 KB captures made on two threads (as the proxy's I/O threads
// would, so that more than one allocator arena holds them), then Clear: how
// much of the memory the process keeps afterwards.
void BM_ClearGivesMemoryBack(benchmark::State& state) {
  constexpr std::size_t kBody = 64 << 10;
  constexpr int kPerThread = (1 << 30) / kBody / 2;
  double before = 0, full = 0, after = 0, clear_ms = 0;
  for (auto _ : state) {
    auto store = NewMemoryStore(0);
    before = RssMB();
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          CaptureRecord r = Typical(t * kPerThread + i, 0);
          r.id = r.id + ("-" + std::to_string(t) + "-" + std::to_string(i));
          r.response_body.assign(kBody, 'z');
          (void)store->Add(std::make_shared<const CaptureRecord>(std::move(r)));
        }
      });
    for (auto& t : threads) t.join();
    full = RssMB();
    const auto t0 = std::chrono::steady_clock::now();
    (void)store->Clear();
    clear_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                   .count();
    after = RssMB();
  }
  state.counters["rss_before_MB"] = before;
  state.counters["rss_full_MB"] = full;
  state.counters["rss_after_clear_MB"] = after;
  state.counters["after_over_before"] = after / before;
  state.counters["clear_ms"] = clear_ms;
}
BENCHMARK(BM_ClearGivesMemoryBack)->Iterations(1)->Unit(benchmark::kMillisecond);

// Steady state at the budget: every Add of a 64 KB capture evicts the oldest,
// and every eighth of the budget evicted is handed back to the system.
void BM_AddAtBudget(benchmark::State& state) {
  constexpr std::size_t kBody = 64 << 10;
  auto proto = Typical(1, 0);
  proto.response_body.assign(kBody, 'z');
  const std::int64_t budget = 256 << 20;
  auto store = NewMemoryStore(budget);
  int i = 0;
  auto add = [&] {
    auto r = std::make_shared<CaptureRecord>(proto);
    r->id = std::to_string(i++);
    (void)store->Add(std::move(r));
  };
  while (store->Bytes() + static_cast<std::int64_t>(kBody) * 2 < budget) add();
  const double rss_full = RssMB();
  for (auto _ : state) add();
  state.counters["rss_MB"] = RssMB();
  state.counters["rss_at_budget_MB"] = rss_full;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddAtBudget);

}  // namespace
}  // namespace vantrel::capture
