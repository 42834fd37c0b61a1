/*
 * Holds captured text compactly: RecordId keeps short ids inline and longer ones in a heap block
 * prefixed with their length, and SharedText shares one immutable reference-counted copy of a
 * string among its copies. PackedHeaders turns an ordered list of header pairs into a single byte
 * block: varint(payload length), varint(count), then each entry as a name code, optional name
 * text, varint(value length) and value bytes. Its iterator decodes entries from that block on the
 * fly, so reading headers never allocates, and equality compares the encoded bytes.
 */
#include "capture/compact.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <iterator>
#include <ostream>

namespace vantrel::capture {

// In heap form the first pointer-sized bytes of text_ hold the block's address; memcpy reads it
// without assuming alignment.
char* RecordId::Heap() const {
  char* p;
  std::memcpy(&p, text_, sizeof p);
  return p;
}

// The heap block begins with its length as a size_t, so the length is read from there.
std::size_t RecordId::size() const {
  if (size_ != kHeap) return size_;
  std::size_t n;
  std::memcpy(&n, Heap(), sizeof n);
  return n;
}

RecordId::RecordId(RecordId&& o) noexcept : size_(o.size_) {
  std::memcpy(text_, o.text_, kInline);
  o.size_ = 0;
}

RecordId& RecordId::operator=(const RecordId& o) {
  if (this != &o) Assign(o.view());
  return *this;
}

RecordId& RecordId::operator=(RecordId&& o) noexcept {
  if (this == &o) return *this;
  Free();
  std::memcpy(text_, o.text_, kInline);
  size_ = o.size_;
  o.size_ = 0;
  return *this;
}

RecordId& RecordId::operator=(std::string_view s) {
  Assign(s);
  return *this;
}

// Up to kInline bytes stay inline; anything longer gets a heap block holding the size_t length
// followed by the text.
void RecordId::Assign(std::string_view s) {
  if (s.size() <= kInline) {
    // s may view this id's own text.
    char tmp[kInline];
    std::memcpy(tmp, s.data(), s.size());
    Free();
    std::memcpy(text_, tmp, s.size());
    size_ = static_cast<unsigned char>(s.size());
  } else {
    // The new block is built before Free because s may view the old heap text, and if new throws
    // the id keeps its old value.
    char* p = new char[sizeof(std::size_t) + s.size()];
    const std::size_t n = s.size();
    std::memcpy(p, &n, sizeof n);
    std::memcpy(p + sizeof n, s.data(), n);
    Free();
    std::memcpy(text_, &p, sizeof p);
    size_ = kHeap;
  }
}

// Only the heap form owns memory; the inline form has nothing to free.
void RecordId::Free() noexcept {
  if (size_ == kHeap) delete[] Heap();
  size_ = 0;
}

// The header is followed directly by the text in the same allocation; text() points just past the
// header.
struct SharedText::Block {
  std::atomic<std::size_t> refs;
  std::size_t size;
  char* text() { return reinterpret_cast<char*>(this + 1); }
};

SharedText::SharedText(std::string_view s) {
  // Empty text allocates nothing and leaves block_ null, which view() reads as an empty view.
  if (s.empty()) return;
  void* mem = ::operator new(sizeof(Block) + s.size());
  block_ = new (mem) Block{{1}, s.size()};
  std::memcpy(block_->text(), s.data(), s.size());
}

SharedText::SharedText(const SharedText& o) noexcept : block_(o.block_) {
  if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
}

SharedText::~SharedText() {
  // Only the holder that drops the count from 1 to 0 destroys and frees the block.
  if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    ::operator delete(block_);
  }
}

std::string_view SharedText::view() const {
  return block_ ? std::string_view(block_->text(), block_->size) : std::string_view();
}

std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.view(); }

std::ostream& operator<<(std::ostream& os, const RecordId& id) { return os << id.view(); }

namespace {

// One byte per 7 bits of value: 127 needs 1 byte, 300 needs 2.
std::size_t VarintSize(std::size_t v) {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// Low 7-bit groups come first, each with the high bit set while more follow: 300 is written as
// 0xAC 0x02.
unsigned char* PutVarint(unsigned char* p, std::size_t v) {
  for (; v >= 0x80; v >>= 7) *p++ = static_cast<unsigned char>(v | 0x80);
  *p++ = static_cast<unsigned char>(v);
  return p;
}

// Accumulates 7 bits per byte until it reaches a byte whose high bit is clear, returning the
// position just after it.
const unsigned char* GetVarint(const unsigned char* p, std::size_t& v) {
  v = 0;
  for (unsigned shift = 0;; shift += 7) {
    const unsigned char b = *p++;
    v |= static_cast<std::size_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return p;
  }
}

// Header names most exchanges carry, in the exact form they are stored (as
// received, or canonical). One of these is kept as its index in this table (a
// byte) instead of its text: the names are a third of a typical table's text.
// At most 64 entries, so that a code fits in one varint byte. Packed tables
// live in memory only, so the table may change between versions.
constexpr std::string_view kCommonNames[] = {
    "Accept", "Accept-Encoding", "Accept-Language", "Accept-Ranges",
    "Access-Control-Allow-Credentials", "Access-Control-Allow-Headers",
    "Access-Control-Allow-Methods", "Access-Control-Allow-Origin", "Age", "Alt-Svc",
    "Authorization", "Cache-Control", "Connection", "Content-Disposition", "Content-Encoding",
    "Content-Language", "Content-Length", "Content-Range", "Content-Security-Policy",
    "Content-Type", "Cookie", "Date", "Etag", "Expires", "Host", "If-Modified-Since",
    "If-None-Match", "Keep-Alive", "Last-Modified", "Link", "Location", "Origin", "Pragma",
    "Priority", "Proxy-Connection", "Range", "Referer", "Sec-Ch-Ua", "Sec-Ch-Ua-Mobile",
    "Sec-Ch-Ua-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site", "Sec-Fetch-User",
    "Server", "Set-Cookie", "Strict-Transport-Security", "Te", "Trailer", "Transfer-Encoding",
    "Upgrade", "Upgrade-Insecure-Requests", "User-Agent", "Vary", "Via", "X-Content-Type-Options",
    "X-Forwarded-For", "X-Frame-Options", "X-Requested-With", "X-Xss-Protection",
};
// With at most 64 entries the largest code is 63 << 1 | 1 = 127, which still fits in one varint
// byte.
static_assert(std::size(kCommonNames) <= 64);

// kCommonNames indexes by length: a name is compared with the few of its
// length only (this runs for every header of every record).
constexpr std::size_t kLongestCommon = 32;
// For each name length, up to 8 table indexes and how many there are, filled at compile time.
struct ByLength {
  std::array<std::array<std::uint8_t, 8>, kLongestCommon + 1> index{};
  std::array<std::uint8_t, kLongestCommon + 1> count{};
};
constexpr ByLength kByLength = [] {
  ByLength b;
  for (std::size_t i = 0; i < std::size(kCommonNames); ++i) {
    const std::size_t n = kCommonNames[i].size();
    b.index[n][b.count[n]++] = static_cast<std::uint8_t>(i);
  }
  return b;
}();
// Keeps every name's length within the bounds of the kByLength arrays.
static_assert(std::ranges::all_of(kCommonNames, [](std::string_view n) {
  return n.size() <= kLongestCommon;
}));

// A name is written as varint(length << 1), then its text; or, when it is in
// kCommonNames, as varint(index << 1 | 1) alone.
std::size_t NameCode(std::string_view name) {
  // Matching is exact and case-sensitive: "Host" (index 24) becomes code 49, while "host" or
  // "X-Custom" (length 8, code 16) is stored as text.
  if (name.size() <= kLongestCommon) {
    const std::size_t n = name.size();
    for (std::size_t k = 0; k < kByLength.count[n]; ++k) {
      const std::size_t i = kByLength.index[n][k];
      if (std::memcmp(kCommonNames[i].data(), name.data(), n) == 0) return i << 1 | 1;
    }
  }
  return name.size() << 1;
}

// Reads a name at p; returns what follows it.
const unsigned char* GetName(const unsigned char* p, std::string_view& name) {
  // An odd code selects a table entry with no bytes following; an even code gives the length of
  // the inline text that follows.
  std::size_t code;
  p = GetVarint(p, code);
  if (code & 1) {
    name = kCommonNames[code >> 1];
    return p;
  }
  name = std::string_view(reinterpret_cast<const char*>(p), code >> 1);
  return p + (code >> 1);
}

// The bytes that follow the first varint (the table's own length).
std::size_t Payload(const unsigned char* block, const unsigned char** start) {
  // start is set just past the first varint; the whole block is that varint's bytes plus the
  // returned payload.
  std::size_t n = 0;
  *start = GetVarint(block, n);
  return n;
}

}  // namespace

// The first pass sizes the block exactly and the second writes it, so both passes must encode each
// entry the same way. An empty range leaves block_ null and allocates nothing.
template <class Range>
void PackedHeaders::Pack(const Range& entries) {
  std::size_t count = 0, body = 0;
  for (const auto& [k, v] : entries) {
    ++count;
    const std::size_t code = NameCode(k);
    body += VarintSize(code) + (code & 1 ? 0 : k.size()) + VarintSize(v.size()) + v.size();
  }
  if (count == 0) {
    block_.reset();
    return;
  }
  const std::size_t payload = VarintSize(count) + body;
  // The bytes are left uninitialised because the second pass writes every one of them.
  auto block = std::make_unique_for_overwrite<unsigned char[]>(VarintSize(payload) + payload);
  unsigned char* p = PutVarint(block.get(), payload);
  p = PutVarint(p, count);
  for (const auto& [k, v] : entries) {
    const std::size_t code = NameCode(k);
    p = PutVarint(p, code);
    if (!(code & 1)) {
      std::memcpy(p, k.data(), k.size());
      p += k.size();
    }
    p = PutVarint(p, v.size());
    std::memcpy(p, v.data(), v.size());
    p += v.size();
  }
  block_ = std::move(block);
}

PackedHeaders::PackedHeaders(const Headers& h) { Pack(h); }

PackedHeaders::PackedHeaders(
    std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  Pack(entries);
}

// block_ starts null here, so the assignment operator builds the copy.
PackedHeaders::PackedHeaders(const PackedHeaders& o) { *this = o; }

PackedHeaders& PackedHeaders::operator=(const PackedHeaders& o) {
  if (this == &o) return *this;
  if (!o.block_) {
    block_.reset();
    return *this;
  }
  // The copy is byte for byte, which keeps operator== on the encoded blocks valid for copies.
  const std::size_t n = o.BlockBytes();
  auto block = std::make_unique_for_overwrite<unsigned char[]>(n);
  std::memcpy(block.get(), o.block_.get(), n);
  block_ = std::move(block);
  return *this;
}

std::size_t PackedHeaders::BlockBytes() const {
  if (!block_) return 0;
  const unsigned char* start;
  const std::size_t payload = Payload(block_.get(), &start);
  return static_cast<std::size_t>(start - block_.get()) + payload;
}

// Skips the payload-length varint and then the count varint to reach the first entry; with no
// block, begin and end both return a default iterator.
PackedHeaders::iterator PackedHeaders::begin() const {
  if (!block_) return iterator();
  const unsigned char* start;
  Payload(block_.get(), &start);
  std::size_t count;
  return iterator(GetVarint(start, count));
}

PackedHeaders::iterator PackedHeaders::end() const {
  if (!block_) return iterator();
  const unsigned char* start;
  const std::size_t payload = Payload(block_.get(), &start);
  return iterator(start + payload);
}

// Reads the stored count instead of walking the entries.
std::size_t PackedHeaders::size() const {
  if (!block_) return 0;
  const unsigned char* start;
  Payload(block_.get(), &start);
  std::size_t count;
  GetVarint(start, count);
  return count;
}

// Decodes the name and the value length again on every dereference; the views point into the block
// and are valid only while it lives.
PackedHeaders::value_type PackedHeaders::iterator::operator*() const {
  std::string_view name;
  std::size_t n;
  const unsigned char* p = GetVarint(GetName(p_, name), n);
  return {name, std::string_view(reinterpret_cast<const char*>(p), n)};
}

PackedHeaders::iterator& PackedHeaders::iterator::operator++() {
  std::string_view name;
  std::size_t n;
  const unsigned char* p = GetVarint(GetName(p_, name), n);
  p_ = p + n;
  return *this;
}

// Linear in i: it steps from the start, and i must be below size().
PackedHeaders::value_type PackedHeaders::operator[](std::size_t i) const {
  auto it = begin();
  while (i-- > 0) ++it;
  return *it;
}

// Converts each entry's views into owned pairs, keeping their order.
Headers PackedHeaders::Unpack() const {
  Headers out;
  out.reserve(size());
  for (const auto& [k, v] : *this) out.emplace_back(k, v);
  return out;
}

// Equal entries in the same order encode to the same bytes; two empty sets both give 0 and compare
// equal.
bool operator==(const PackedHeaders& a, const PackedHeaders& b) {
  const std::size_t n = a.BlockBytes();
  return n == b.BlockBytes() && (n == 0 || std::memcmp(a.block_.get(), b.block_.get(), n) == 0);
}

bool operator==(const PackedHeaders& a, const Headers& b) {
  // Comparing sizes first keeps the walk from running past the end of b; the comparison is exact
  // and order-sensitive.
  if (a.size() != b.size()) return false;
  auto it = b.begin();
  for (const auto& [k, v] : a) {
    if (k != it->first || v != it->second) return false;
    ++it;
  }
  return true;
}

// Prints as {(name, value), (name, value)}.
std::ostream& operator<<(std::ostream& os, const PackedHeaders& h) {
  os << '{';
  bool first = true;
  for (const auto& [k, v] : h) {
    os << (first ? "" : ", ") << '(' << k << ", " << v << ')';
    first = false;
  }
  return os << '}';
}

}  // namespace vantrel::capture
