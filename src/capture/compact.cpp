#include "capture/compact.h"

#include <cstring>
#include <ostream>

namespace vantrel::capture {

RecordId::RecordId(RecordId&& o) noexcept : size_(o.size_) {
  if (size_ > kInline) {
    heap_ = o.heap_;
  } else {
    std::memcpy(inline_, o.inline_, size_);
  }
  o.size_ = 0;
}

RecordId& RecordId::operator=(const RecordId& o) {
  if (this != &o) Assign(o.view());
  return *this;
}

RecordId& RecordId::operator=(RecordId&& o) noexcept {
  if (this == &o) return *this;
  Free();
  size_ = o.size_;
  if (size_ > kInline) {
    heap_ = o.heap_;
  } else {
    std::memcpy(inline_, o.inline_, size_);
  }
  o.size_ = 0;
  return *this;
}

RecordId& RecordId::operator=(std::string_view s) {
  Assign(s);
  return *this;
}

void RecordId::Assign(std::string_view s) {
  if (s.size() <= kInline) {
    // s may view this id's own text.
    char tmp[kInline];
    std::memcpy(tmp, s.data(), s.size());
    Free();
    std::memcpy(inline_, tmp, s.size());
  } else {
    char* p = new char[s.size()];
    std::memcpy(p, s.data(), s.size());
    Free();
    heap_ = p;
  }
  size_ = s.size();
}

void RecordId::Free() noexcept {
  if (size_ > kInline) delete[] heap_;
  size_ = 0;
}

std::ostream& operator<<(std::ostream& os, const RecordId& id) { return os << id.view(); }

namespace {

std::size_t VarintSize(std::size_t v) {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

unsigned char* PutVarint(unsigned char* p, std::size_t v) {
  for (; v >= 0x80; v >>= 7) *p++ = static_cast<unsigned char>(v | 0x80);
  *p++ = static_cast<unsigned char>(v);
  return p;
}

const unsigned char* GetVarint(const unsigned char* p, std::size_t& v) {
  v = 0;
  for (unsigned shift = 0;; shift += 7) {
    const unsigned char b = *p++;
    v |= static_cast<std::size_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return p;
  }
}

// The bytes that follow the first varint (the table's own length).
std::size_t Payload(const unsigned char* block, const unsigned char** start) {
  std::size_t n = 0;
  *start = GetVarint(block, n);
  return n;
}

}  // namespace

template <class Range>
void PackedHeaders::Pack(const Range& entries) {
  std::size_t count = 0, body = 0;
  for (const auto& [k, v] : entries) {
    ++count;
    body += VarintSize(k.size()) + k.size() + VarintSize(v.size()) + v.size();
  }
  if (count == 0) {
    block_.reset();
    return;
  }
  const std::size_t payload = VarintSize(count) + body;
  auto block = std::make_unique_for_overwrite<unsigned char[]>(VarintSize(payload) + payload);
  unsigned char* p = PutVarint(block.get(), payload);
  p = PutVarint(p, count);
  for (const auto& [k, v] : entries) {
    p = PutVarint(p, k.size());
    std::memcpy(p, k.data(), k.size());
    p += k.size();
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

PackedHeaders::PackedHeaders(const PackedHeaders& o) { *this = o; }

PackedHeaders& PackedHeaders::operator=(const PackedHeaders& o) {
  if (this == &o) return *this;
  if (!o.block_) {
    block_.reset();
    return *this;
  }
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

std::size_t PackedHeaders::size() const {
  if (!block_) return 0;
  const unsigned char* start;
  Payload(block_.get(), &start);
  std::size_t count;
  GetVarint(start, count);
  return count;
}

PackedHeaders::value_type PackedHeaders::iterator::operator*() const {
  std::size_t n;
  const unsigned char* p = GetVarint(p_, n);
  const std::string_view name(reinterpret_cast<const char*>(p), n);
  p = GetVarint(p + n, n);
  return {name, std::string_view(reinterpret_cast<const char*>(p), n)};
}

PackedHeaders::iterator& PackedHeaders::iterator::operator++() {
  std::size_t n;
  const unsigned char* p = GetVarint(p_, n);
  p = GetVarint(p + n, n);
  p_ = p + n;
  return *this;
}

PackedHeaders::value_type PackedHeaders::operator[](std::size_t i) const {
  auto it = begin();
  while (i-- > 0) ++it;
  return *it;
}

Headers PackedHeaders::Unpack() const {
  Headers out;
  out.reserve(size());
  for (const auto& [k, v] : *this) out.emplace_back(k, v);
  return out;
}

bool operator==(const PackedHeaders& a, const PackedHeaders& b) {
  const std::size_t n = a.BlockBytes();
  return n == b.BlockBytes() && (n == 0 || std::memcmp(a.block_.get(), b.block_.get(), n) == 0);
}

bool operator==(const PackedHeaders& a, const Headers& b) {
  if (a.size() != b.size()) return false;
  auto it = b.begin();
  for (const auto& [k, v] : a) {
    if (k != it->first || v != it->second) return false;
    ++it;
  }
  return true;
}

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
