#include "capture/body.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/store.h"

namespace vantrel::capture {
namespace {

constexpr std::size_t kKiB = 1024, kMiB = 1024 * kKiB;

// Each test starts from an arena that maps nothing (no test leaves a body alive).
class BodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ReleaseSpareBodyMemory();
    ASSERT_EQ(GetBodyMemoryStats().mapped, 0u) << "a body outlived an earlier test";
  }
  void TearDown() override { ReleaseSpareBodyMemory(); }
};

TEST_F(BodyTest, HoldsItsBytesAndCopiesShareThem) {
  Body empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_NE(empty.data(), nullptr);
  EXPECT_EQ(empty.PinnedBytes(), 0u);

  Body a = std::string("hello\0world", 11);
  EXPECT_EQ(a.size(), 11u);
  EXPECT_EQ(a, std::string("hello\0world", 11));
  EXPECT_EQ(a.PinnedBytes(), 16u);  // rounded as placed

  Body b = a;
  EXPECT_EQ(b.data(), a.data());
  a = "other";
  EXPECT_EQ(b.substr(0, 5), "hello");
  a = a.substr(1, 3);  // from its own bytes
  EXPECT_EQ(a, "the");
  b = std::move(a);
  EXPECT_EQ(b, "the");
  EXPECT_TRUE(a.empty());  // NOLINT: moved-from is empty
  b.clear();
  EXPECT_EQ(b.PinnedBytes(), 0u);

  Body filled;
  filled.assign(3, 'z');
  EXPECT_EQ(filled, "zzz");
  EXPECT_EQ("<" + filled + ">", "<zzz>");
}

// Chunks are shared by many bodies and unmapped when the last of them goes;
// a body too large for a chunk has a mapping of its own, freed with it.
TEST_F(BodyTest, MappingsGoBackWhenTheirBodiesGo) {
  {
    std::vector<Body> bodies;
    for (int i = 0; i < 200; ++i) bodies.emplace_back().assign(64 * kKiB, static_cast<char>(i));
    const std::size_t mapped = GetBodyMemoryStats().mapped;
    EXPECT_GE(mapped, 200 * 64 * kKiB);
    EXPECT_LE(mapped, 200 * 64 * kKiB + 4 * kMiB);  // only the last chunk has room left
    for (int i = 0; i < 200; ++i) ASSERT_EQ(bodies[i][64 * kKiB - 1], static_cast<char>(i));

    Body large;
    large.assign(3 * kMiB + 1, 'L');
    EXPECT_EQ(large.PinnedBytes(), 3 * kMiB + 4 * kKiB);  // its own pages
    EXPECT_EQ(GetBodyMemoryStats().mapped, mapped + large.PinnedBytes());
    large.clear();
    EXPECT_EQ(GetBodyMemoryStats().mapped, mapped);
  }
  // The chunk being filled stays for the next bodies until it is released.
  EXPECT_LE(GetBodyMemoryStats().mapped, 3 * 4 * kMiB);
  ReleaseSpareBodyMemory();
  EXPECT_EQ(GetBodyMemoryStats().mapped, 0u);
}

// A body that does not fit in what is left of a chunk starts the next one and
// is charged what it left unused, so the charges add up to what is mapped.
TEST_F(BodyTest, PinnedBytesAddUpToTheMappedChunks) {
  std::vector<Body> bodies;
  std::size_t pinned = 0;
  for (int i = 0; i < 100; ++i) {
    bodies.emplace_back().assign(900 * kKiB + 16 * static_cast<std::size_t>(i), 'p');
    pinned += bodies.back().PinnedBytes();
  }
  const std::size_t mapped = GetBodyMemoryStats().mapped;
  EXPECT_LE(pinned, mapped);
  EXPECT_GE(pinned, mapped - 4 * kMiB);  // less the chunk being filled
}

// Many threads place bodies at once, as the proxy's I/O threads do; what each
// wrote is what it reads back, and everything goes back when they are gone.
TEST_F(BodyTest, ConcurrentPlacementKeepsBodiesApart) {
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::vector<Body>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::size_t n = 1 + (i * 7919 + t * 104729) % (80 * kKiB);
        kept[t].emplace_back(std::string(n, static_cast<char>('a' + t)));
        if (i % 3 == 0) kept[t].erase(kept[t].begin());  // some go while others come
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    for (const Body& b : kept[t])
      ASSERT_EQ(b.view().find_first_not_of(static_cast<char>('a' + t)), std::string_view::npos);
  kept.clear();
  ReleaseSpareBodyMemory();
  EXPECT_EQ(GetBodyMemoryStats().mapped, 0u);
}

// A body written as it arrives: reserved ahead, read into, handed on with
// whatever of the reservation it did not use given back where it can be.
TEST_F(BodyTest, WriterFillsItsReservationAndGivesBackTheRest) {
  auto fill = [](BodyWriter& w, std::size_t n, char c) {
    const std::size_t held = w.size();
    w.resize_and_overwrite(held + n, [](char*, std::size_t k) { return k; });
    std::memset(w.data() + held, c, n);
  };
  {
    // The last reservation handed out: its unused end goes back.
    BodyWriter w;
    w.reserve(64 * kKiB);
    fill(w, 1000, 'a');
    fill(w, 24, 'b');
    Body b = std::move(w);
    EXPECT_EQ(b, std::string(1000, 'a') + std::string(24, 'b'));
    EXPECT_EQ(b.PinnedBytes(), 1024u);
    EXPECT_TRUE(w.empty());  // NOLINT: finished
    // The next body starts where this one ends.
    Body next = "next";
    EXPECT_EQ(next.data(), b.data() + 1024);
  }
  {
    // Two at once: the first one's unused end is stuck behind the second's
    // reservation and stays charged to it.
    BodyWriter first, second;
    first.reserve(64 * kKiB);
    second.reserve(64 * kKiB);
    fill(first, 100, 'f');
    fill(second, 100, 's');
    Body a = first.Finish(), b = second.Finish();
    EXPECT_EQ(a, std::string(100, 'f'));
    EXPECT_EQ(b, std::string(100, 's'));
    EXPECT_EQ(a.PinnedBytes(), 64 * kKiB);
    EXPECT_EQ(b.PinnedBytes(), 112u);
  }
  {
    // Appended in pieces of unknown total, capped at the limit; the room
    // never grows past the limit, and room left behind is charged.
    BodyWriter w;
    BodyWriter other;
    const std::string piece(3000, 'p');
    for (int i = 0; i < 10; ++i) {
      w.AppendCapped(piece, 20000);
      other.append("x");  // keeps w's reservations from being the last
      EXPECT_LE(w.capacity(), 20000u);
    }
    EXPECT_EQ(w.size(), 20000u);
    const Body b = w.Finish();
    EXPECT_EQ(b, std::string(20000, 'p'));
    EXPECT_GT(b.PinnedBytes(), 20000u + 3000u);  // what it grew out of
  }
  {
    // A large body in a mapping of its own: the pages it did not use go.
    const std::size_t before = GetBodyMemoryStats().mapped;
    BodyWriter w;
    w.reserve(8 * kMiB);
    EXPECT_EQ(GetBodyMemoryStats().mapped, before + 8 * kMiB);
    fill(w, 3 * kMiB + 5, 'L');
    const Body b = std::move(w);
    EXPECT_EQ(b.size(), 3 * kMiB + 5);
    EXPECT_EQ(b.PinnedBytes(), 3 * kMiB + 4 * kKiB);
    EXPECT_EQ(GetBodyMemoryStats().mapped, before + b.PinnedBytes());
  }
  BodyWriter unused;
  unused.reserve(1000);
  EXPECT_TRUE(unused.Finish().empty());
  ReleaseSpareBodyMemory();
  EXPECT_EQ(GetBodyMemoryStats().mapped, 0u);
}

RecordPtr WithBody(std::string id, std::size_t n) {
  auto r = std::make_shared<CaptureRecord>();
  r->id = std::move(id);
  r->response_body.assign(n, 'b');
  return r;
}

// The store's Clear gives every body page back, and a full store that evicts
// reuses the chunks it empties instead of mapping ever more.
TEST_F(BodyTest, StoreClearAndEvictionGiveChunksBack) {
  MemoryStore store(64 * kMiB);
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(store.Add(WithBody("r" + std::to_string(i), 64 * kKiB)));
  EXPECT_LT(store.Count(), 3000);
  EXPECT_LE(store.Bytes(), 64 * static_cast<std::int64_t>(kMiB));
  const BodyMemoryStats full = GetBodyMemoryStats();
  // What is held, the chunk being filled and the spares kept for reuse.
  EXPECT_LE(full.mapped, 64 * kMiB + 3 * 4 * kMiB);
  EXPECT_LE(full.spare, 2 * 4 * kMiB);

  ASSERT_TRUE(store.Clear());
  EXPECT_EQ(GetBodyMemoryStats().mapped, 0u);

  // A record still held elsewhere at Clear keeps its chunk until it goes.
  ASSERT_TRUE(store.Add(WithBody("kept", 1000)));
  RecordPtr held = *store.Get("kept");
  ASSERT_TRUE(store.Clear());
  EXPECT_EQ(GetBodyMemoryStats().mapped, 4 * kMiB);
  held.reset();
  EXPECT_EQ(GetBodyMemoryStats().mapped, 0u);
}

}  // namespace
}  // namespace vantrel::capture
