/*
 * Exercises MemoryStore. Add keeps records in the order they were added, Get finds a record by id,
 * Replace swaps a record in place, and List filters, counts and pages. A byte budget evicts the
 * oldest records whole whenever Add or SetBudget needs room, and Bytes tracks what RecordBytes
 * charges for each held record. A seeded model test checks the id index across repeats, eviction,
 * replacement and Clear. A threaded test checks that listing while adding sees only complete,
 * findable records.
 */
#include "capture/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <random>
#include <thread>

namespace vantrel::capture {
namespace {

RecordPtr Rec(std::string id, std::string method, int status, std::string host, std::string path,
              std::string url = "") {
  auto r = std::make_shared<CaptureRecord>();
  r->id = std::move(id);
  r->method = std::move(method);
  r->status_code = status;
  r->host = std::move(host);
  r->path = std::move(path);
  r->url = url.empty() ? "http://" + r->host + r->path : std::move(url);
  return r;
}

std::vector<std::string> Ids(const ListResult& res) {
  std::vector<std::string> out;
  // An absent list and an empty one both give no ids here, so Paging checks records.has_value()
  // separately.
  if (res.records)
    for (const auto& r : *res.records) out.push_back(r->id);
  return out;
}

class MemoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = NewMemoryStore();
    // Each record differs for some filter. c has a lowercase method and a capitalised host, d has
    // "API" only in its url query, and e's host carries a port.
    for (auto r : {Rec("a", "GET", 200, "example.com", "/api/users"),
                   Rec("b", "POST", 201, "example.com", "/login"),
                   Rec("c", "get", 404, "Example.com", "/x"),
                   Rec("d", "GET", 200, "other.org", "/", "http://other.org/?next=/API/v2"),
                   Rec("e", "PUT", 200, "api.test:8080", "/")})
      ASSERT_TRUE(store_->Add(r));
  }
  std::shared_ptr<MemoryStore> store_;
};

TEST_F(MemoryStoreTest, ReplaceKeepsThePlaceAndLeavesHeldRecordsAlone) {
  auto before = *store_->Get("c");
  ASSERT_TRUE(store_->Replace(Rec("c", "CONNECT", 502, "example.com", "")));
  EXPECT_EQ((*store_->Get("c"))->status_code, 502);
  EXPECT_EQ(before->status_code, 404);  // a reader's copy never changes
  // The replaced record keeps c's place, and the status filter sees its new value.
  EXPECT_EQ(Ids(*store_->List({})), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ((*store_->List({.status = 502})).total, 1);
  EXPECT_EQ(store_->Count(), 5);

  ASSERT_TRUE(store_->Clear());
  // After Clear the id is gone, so Replace fails rather than adding the record.
  auto gone = store_->Replace(Rec("c", "CONNECT", 502, "example.com", ""));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "record \"c\" not found");
  EXPECT_EQ(store_->Count(), 0);
}

TEST_F(MemoryStoreTest, FiltersInOrderOfAdding) {
  struct Case {
    const char* name;
    Filter filter;
    std::vector<std::string> want;
  };
  // Search "API" matches a by its path, d only through its url query and e by its host, and misses
  // b and c. Adding GET and 200 then drops e, which is a PUT.
  const Case cases[] = {
      {"no filter", {}, {"a", "b", "c", "d", "e"}},
      {"method ignores case", {.method = "get"}, {"a", "c", "d"}},
      {"status", {.status = 200}, {"a", "d", "e"}},
      {"host exact and case-sensitive", {.host = "Example.com"}, {"c"}},
      {"host keeps port", {.host = "api.test"}, {}},
      {"path exact", {.path = "/"}, {"d", "e"}},
      {"search url host path case-insensitively", {.search = "API"}, {"a", "d", "e"}},
      {"filters combine", {.method = "GET", .status = 200, .search = "api"}, {"a", "d"}},
  };
  for (const Case& c : cases) {
    auto res = store_->List(c.filter);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(Ids(*res), c.want) << c.name;
    // total counts every match, which here equals the number of listed ids because no limit is
    // set.
    EXPECT_EQ(res->total, static_cast<int>(c.want.size())) << c.name;
  }
}

TEST_F(MemoryStoreTest, Paging) {
  // Five more records bring the store to ten: a to e, then p0 to p4 with status 500.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store_->Add(Rec("p" + std::to_string(i), "GET", 500, "h", "/")));
  struct Case {
    int status;  // 0: every record (a slice of the store), 500: the last five (a walk)
    int offset, limit;
    std::vector<std::string> want;
  };
  // A negative offset and limit act as no offset and no limit, giving all ten. An offset past the
  // matches gives an empty list.
  const Case cases[] = {
      {0, 10, 0, {}},  // offset at total: empty list, not null
      {0, 8, 5, {"p3", "p4"}},
      {0, 0, 3, {"a", "b", "c"}},
      {0, -4, -1, {"a", "b", "c", "d", "e", "p0", "p1", "p2", "p3", "p4"}},
      {0, 2, 2, {"c", "d"}},
      {0, 50, 1, {}},
      {0, 9, 1000, {"p4"}},
      {500, 5, 0, {}},
      {500, 3, 5, {"p3", "p4"}},
      {500, 0, 2, {"p0", "p1"}},
      {500, 1, 2, {"p1", "p2"}},
      {500, 50, 1, {}},
  };
  for (const Case& c : cases) {
    // Designated initializers must follow Filter's member order, so status, limit and offset are
    // named in that order.
    auto res = store_->List({.status = c.status, .limit = c.limit, .offset = c.offset});
    ASSERT_TRUE(res);
    // total counts all matches regardless of offset and limit.
    EXPECT_EQ(res->total, c.status == 0 ? 10 : 5);
    ASSERT_TRUE(res->records.has_value()) << c.offset;
    EXPECT_EQ(Ids(*res), c.want) << "status=" << c.status << " offset=" << c.offset
                                 << " limit=" << c.limit;
  }

  // Nothing matched and no offset: no list at all. With an offset: an empty list.
  auto none = store_->List({.status = 999});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->records.has_value());
  EXPECT_EQ(none->total, 0);
  auto none_offset = store_->List({.status = 999, .offset = 1});
  ASSERT_TRUE(none_offset);
  ASSERT_TRUE(none_offset->records.has_value());
  EXPECT_TRUE(none_offset->records->empty());
}

TEST_F(MemoryStoreTest, GetCountClear) {
  auto got = store_->Get("b");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->path, "/login");

  auto missing = store_->Get("abc");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, R"(record "abc" not found)");
  // The id is quoted with its quote and newline escaped, so the message stays on one line.
  EXPECT_EQ(store_->Get("a\"\n").error().message, R"(record "a\"\n" not found)");

  EXPECT_EQ(store_->Count(), 5);
  ASSERT_TRUE(store_->Clear());
  EXPECT_EQ(store_->Count(), 0);
  EXPECT_FALSE(store_->Get("a"));
  // An emptied store follows the same rule: no list without an offset, and an empty list with one.
  EXPECT_FALSE(store_->List({})->records.has_value());
  EXPECT_TRUE(store_->List({.offset = 1})->records.has_value());
  ASSERT_TRUE(store_->Add(Rec("a", "GET", 200, "h", "/")));
  EXPECT_EQ(store_->Count(), 1);
  EXPECT_TRUE(store_->Get("a"));
}

// Records of known sizes: the budget is stated in units of RecordBytes so the
// cases read as "room for these records".
TEST(MemoryStoreBudget, EvictsOldestWholeAndAccountsBytes) {
  auto body = [](std::string id, std::size_t n) {
    auto r = std::make_shared<CaptureRecord>();
    r->id = std::move(id);
    r->url = "http://example.com/" + r->id;
    r->response_body.assign(n, 'x');
    r->request_headers = {{"Content-Type", "application/octet-stream; with=a-long-parameter"}};
    return RecordPtr(r);
  };
  const RecordPtr a = body("a", 1000), b = body("b", 4000), c = body("c", 2000),
                  d = body("d", 500), big = body("big", 9000);
  // sz is what the store charges for a record, and every budget below is built from it.
  auto sz = [](const RecordPtr& r) { return static_cast<std::int64_t>(RecordBytes(*r)); };
  ASSERT_GT(sz(big), sz(b) + sz(c));
  ASSERT_GT(sz(b), 4000);  // bodies, tables and the entry are all counted
  ASSERT_LT(sz(b), 4000 + 1024);

  struct Case {
    const char* name;
    std::int64_t budget;
    std::vector<RecordPtr> add;
    std::vector<std::string> held;
    std::vector<std::string> refused;
  };
  // Worked case: with a budget of c+d+big and a, b, c, d held, there is no room for big, so a and
  // then b are evicted. Because big > b+c, a budget of b+c refuses big outright.
  const Case cases[] = {
      {"all fit exactly", sz(a) + sz(b) + sz(c), {a, b, c}, {"a", "b", "c"}, {}},
      {"one byte short evicts the oldest only", sz(a) + sz(b) + sz(c) - 1, {a, b, c},
       {"b", "c"}, {}},
      {"a large record evicts as many oldest as it needs", sz(c) + sz(d) + sz(big),
       {a, b, c, d, big}, {"c", "d", "big"}, {}},
      {"a small record evicts one old large record", sz(b) + sz(c), {b, c, d}, {"c", "d"}, {}},
      {"a record over the whole budget is refused and evicts nothing", sz(b) + sz(c),
       {b, c, big, d}, {"c", "d"}, {"big"}},
      {"no budget keeps everything", 0, {a, b, c, d, big}, {"a", "b", "c", "d", "big"}, {}},
  };
  for (const Case& c : cases) {
    // A budget of 0 means no limit, as the last case shows.
    MemoryStore store(c.budget);
    std::vector<std::string> refused;
    for (const RecordPtr& r : c.add)
      if (!store.Add(r)) refused.push_back(r->id);
    EXPECT_EQ(refused, c.refused) << c.name;
    auto res = store.List({});
    ASSERT_TRUE(res);
    EXPECT_EQ(Ids(*res), c.held) << c.name;
    std::int64_t want_bytes = 0;
    for (const RecordPtr& r : c.add)
      if (std::find(c.held.begin(), c.held.end(), r->id) != c.held.end()) {
        want_bytes += sz(r);
        EXPECT_TRUE(store.Get(r->id)) << c.name << " " << r->id;
      } else {
        EXPECT_FALSE(store.Get(r->id)) << c.name << " " << r->id;
      }
    // Bytes must equal the summed sizes of exactly the records still held.
    EXPECT_EQ(store.Bytes(), want_bytes) << c.name;
    if (c.budget > 0) {
      EXPECT_LE(store.Bytes(), c.budget) << c.name;
    }
  }
}

TEST(MemoryStoreBudget, LowerBudgetEvictsAtOnceAndClearResetsBytes) {
  // The bodies start a chunk, so that none of them is charged for the end of
  // the last one: all six cost the same.
  ReleaseSpareBodyMemory();
  MemoryStore store(0);
  std::vector<RecordPtr> recs;
  for (int i = 0; i < 6; ++i) {
    auto r = std::make_shared<CaptureRecord>();
    r->id = "r" + std::to_string(i);
    r->response_body.assign(3000, 'y');
    recs.push_back(r);
    ASSERT_TRUE(store.Add(r));
  }
  const auto one = static_cast<std::int64_t>(RecordBytes(*recs[0]));
  EXPECT_EQ(store.Bytes(), 6 * one);
  // Lowering the budget evicts at once, down to the two newest records.
  store.SetBudget(2 * one);
  EXPECT_EQ(Ids(*store.List({})), (std::vector<std::string>{"r4", "r5"}));
  EXPECT_EQ((*store.Get("r5"))->id, "r5");
  EXPECT_EQ(store.Bytes(), 2 * one);
  // Positions stay right across eviction, Clear and later additions.
  ASSERT_TRUE(store.Add(recs[0]));
  EXPECT_EQ(Ids(*store.List({})), (std::vector<std::string>{"r5", "r0"}));
  EXPECT_EQ((*store.Get("r0"))->id, "r0");
  // Clear zeroes Bytes, and the next Add is charged from zero.
  ASSERT_TRUE(store.Clear());
  EXPECT_EQ(store.Bytes(), 0);
  ASSERT_TRUE(store.Add(recs[1]));
  EXPECT_EQ((*store.Get("r1"))->id, "r1");
  EXPECT_EQ(store.Bytes(), one);
}

// The id index against a plain model: many records, ids repeated (the newest
// holder is found), evicted under a budget (including while a newer record
// owns the id), replaced, and the table grown and emptied meanwhile.
TEST(MemoryStore, IdIndexAgreesWithAModel) {
  std::mt19937 rng(7);
  MemoryStore store(0);
  std::deque<RecordPtr> model;  // held, oldest first
  auto newest = [&](const std::string& id) -> RecordPtr {
    for (auto it = model.rbegin(); it != model.rend(); ++it)
      if ((*it)->id == id) return *it;
    return nullptr;
  };
  // The model assumes every record here costs exactly this much whatever its id, from k0 to k699,
  // so a budget of keep times this leaves exactly keep records.
  const std::int64_t one = [] {
    CaptureRecord r;
    r.id = "k0";
    return static_cast<std::int64_t>(RecordBytes(r));
  }();
  for (int step = 0; step < 20000; ++step) {
    // With 700 ids over 20000 steps, repeated ids are common, so several held records often share
    // one id.
    const std::string id = "k" + std::to_string(rng() % 700);
    const unsigned op = rng() % 100;
    // The split is 70% adds, 15% replaces, 12% evictions and 1% clears; the remaining 2% only look
    // up.
    if (op < 70) {
      auto r = std::make_shared<CaptureRecord>();
      r->id = id;
      r->sequence = step;
      ASSERT_TRUE(store.Add(r));
      model.push_back(r);
    } else if (op < 85) {
      auto r = std::make_shared<CaptureRecord>();
      r->id = id;
      r->sequence = -step;
      const bool held = newest(id) != nullptr;
      // Replace succeeds exactly when some held record has the id, and the model expects it to
      // replace the newest holder.
      EXPECT_EQ(static_cast<bool>(store.Replace(r)), held);
      if (held) *std::find(model.begin(), model.end(), newest(id)) = r;
    } else if (op < 97) {
      // Evict down to a random count; ids of evicted records stay only with newer holders.
      const std::size_t keep = 1 + (model.empty() ? 0 : rng() % model.size());
      // The budget is set and then lifted: the first call evicts, and the second keeps later adds
      // from evicting.
      store.SetBudget(static_cast<std::int64_t>(keep) * one);
      store.SetBudget(0);
      while (model.size() > keep) model.pop_front();
    } else if (op < 98) {
      ASSERT_TRUE(store.Clear());
      model.clear();
    }
    const RecordPtr want = newest(id);
    auto got = store.Get(id);
    ASSERT_EQ(static_cast<bool>(got), want != nullptr) << "step " << step << " id " << id;
    // This compares pointers, so the newest holder must be the same object, not an equal copy.
    if (want) ASSERT_EQ(*got, want) << "step " << step;
  }
  EXPECT_EQ(store.Count(), static_cast<int>(model.size()));
}

TEST(MemoryStore, RejectsNullRecord) { EXPECT_FALSE(NewMemoryStore()->Add(nullptr)); }

// Readers see a consistent prefix while writers add: totals never go down,
// every listed record is complete, and Get finds what List returned.
TEST(MemoryStore, ConcurrentAddWhileListing) {
  auto store = NewMemoryStore();
  constexpr int kWriters = 4, kPerWriter = 2000;
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i)
        ASSERT_TRUE(store->Add(Rec(std::to_string(w) + "-" + std::to_string(i), "GET", 200,
                                   "h" + std::to_string(w), "/p")));
    });
  std::thread reader([&] {
    int last_total = 0;
    while (!done.load()) {
      // Search "h" matches every record through its host, and the offset moves with the growing
      // total to read from the middle of the list.
      auto res = store->List({.search = "h", .limit = 10, .offset = last_total / 2});
      ASSERT_TRUE(res);
      // Records are only added, so a later total can never be smaller.
      ASSERT_GE(res->total, last_total);
      last_total = res->total;
      if (res->records)
        for (const auto& r : *res->records) {
          ASSERT_EQ(r->path, "/p");
          ASSERT_TRUE(store->Get(r->id));
        }
    }
  });
  for (auto& t : writers) t.join();
  // done is set only after all writers have joined, so the reader keeps listing for the whole of
  // the adding.
  done = true;
  reader.join();
  EXPECT_EQ(store->Count(), kWriters * kPerWriter);
  auto res = store->List({.host = "h3"});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->total, kPerWriter);
  // One writer adds its records in turn, so its first and last records stay first and last in
  // adding order.
  EXPECT_EQ((*res->records)[0]->id, "3-0");
  EXPECT_EQ(res->records->back()->id, "3-1999");
}

}  // namespace
}  // namespace vantrel::capture
