/*
 * Checks the compact containers in capture/compact.h. PackedHeaders must return every name and
 * value pair unchanged and in order through size, iteration, indexing, Unpack and comparison, and
 * must pack them into one block of the stated size. RecordId must keep text of up to kInline bytes
 * inside the object and longer text elsewhere, through copy, move and self-assignment. StringList
 * must hold no storage when empty and must copy by value.
 */
#include "capture/compact.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vantrel::capture {
namespace {

TEST(PackedHeaders, KeepsEveryEntryInOrder) {
  // Lengths around the varint steps (127/128, 16383/16384) and empty texts.
  const std::string l127(127, 'a'), l128(128, 'b'), l16383(16383, 'c'), l16384(16384, 'd');
  const Headers cases[] = {
      {},
      {{"Host", "example.com"}},
      {{"", ""}, {"X", ""}, {"", "v"}},
      {{"A", "1"}, {"a", "2"}, {"A", "3"}},
      {{"Accept", "*/*"}, {"X-Xss-Protection", "0"}, {"Date", "x"}, {"Dat", "y"}, {"Date ", "z"}},
      {{l127, l128}, {l128, l127}},
      {{"Cookie", l16383}, {"Set-Cookie", l16384}, {std::string("n\0ul", 4), "\xff\x80"}},
  };
  for (const Headers& h : cases) {
    const PackedHeaders p(h);
    EXPECT_EQ(p.size(), h.size());
    EXPECT_EQ(p.empty(), h.empty());
    // Case and repeats are kept, so {"A","1"}, {"a","2"}, {"A","3"} comes back as the same three
    // pairs, neither merged nor sorted.
    EXPECT_EQ(p.Unpack(), h);
    EXPECT_TRUE(p == h);
    std::size_t i = 0;
    for (const auto [k, v] : p) {
      EXPECT_EQ(k, h[i].first);
      EXPECT_EQ(v, h[i].second);
      EXPECT_EQ(p[i].second, h[i].second);
      ++i;
    }
    EXPECT_EQ(i, h.size());
    PackedHeaders copy = p;
    EXPECT_TRUE(copy == p);
    PackedHeaders moved = std::move(copy);
    EXPECT_TRUE(moved == p);
    // The block size is zero exactly when there are no entries, so an empty list carries no block.
    EXPECT_EQ(p.BlockBytes() == 0, h.empty());
  }
  EXPECT_FALSE(PackedHeaders({{"A", "1"}}) == PackedHeaders({{"A", "2"}}));
  // Equality also needs the same number of entries, so a matching first pair is not enough.
  EXPECT_FALSE(PackedHeaders({{"A", "1"}}) == (Headers{{"A", "1"}, {"B", "2"}}));
}

TEST(PackedHeaders, IsOneBlockOfTheTextAndItsLengths) {
  // Two varints of size and count, then a length byte before each text; a
  // common name in its stored form is a code byte alone, in another case it
  // is text like any other name.
  const PackedHeaders p{{"Content-Type", "text/html"}, {"X-Id", "7"}, {"content-type", "a"}};
  // The total is 35. The stored "Content-Type" costs 1 code byte, while "content-type" costs a
  // length byte plus 12 bytes of text, 12 bytes more.
  EXPECT_EQ(p.BlockBytes(), 2 + (1 + 1 + 9) + (1 + 4 + 1 + 1) + (1 + 12 + 1 + 1));
  EXPECT_EQ(p.Unpack(), (Headers{{"Content-Type", "text/html"}, {"X-Id", "7"}, {"content-type", "a"}}));
}

TEST(RecordId, InlineUpToThirtyTwoBytesHeapBeyond) {
  for (std::size_t n : {0, 1, 31, 32, 33, 100}) {
    const std::string text(n, 'f');
    RecordId id = text;
    EXPECT_EQ(id, text);
    EXPECT_EQ(id.size(), n);
    const auto* self = reinterpret_cast<const char*>(&id);
    // This is true exactly when data() points into the object's own bytes, so 32 bytes must stay
    // inline and 33 must not.
    const bool inside = id.data() >= self && id.data() < self + sizeof id;
    EXPECT_EQ(inside, n <= RecordId::kInline) << n;
    RecordId copy = id, moved = std::move(id);
    EXPECT_EQ(copy, text);
    EXPECT_EQ(moved, text);
    // A moved-from id is left empty; it does not keep a copy of the text.
    EXPECT_TRUE(id.empty());
    // Assigning an id its own text, or a shorter or longer one.
    copy = copy.view();
    EXPECT_EQ(copy, text);
    copy = std::string(40, 'x');
    EXPECT_EQ(copy, std::string(40, 'x'));
    copy = "short";
    EXPECT_EQ(copy.str(), "short");
    moved = std::move(copy);
    EXPECT_EQ(moved, "short");
  }
  std::ostringstream os;
  os << RecordId("abc");
  EXPECT_EQ(os.str(), "abc");
}

TEST(StringList, EmptyHoldsNothing) {
  StringList l;
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(l.items(), nullptr);
  l = std::vector<std::string>{};
  EXPECT_EQ(l.items(), nullptr);
  l.push_back("a");
  StringList copy = l;
  copy.push_back("b");
  // The push onto the copy must not show through in the original.
  EXPECT_EQ(l.ToVector(), std::vector<std::string>{"a"});
  EXPECT_EQ(copy.ToVector(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(l == copy);
}

}  // namespace
}  // namespace vantrel::capture
