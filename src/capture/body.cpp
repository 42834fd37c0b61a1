#include "capture/body.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <ostream>
#include <utility>
#include <vector>

namespace vantrel::capture {

namespace body_detail {

// One mapping: a chunk that many bodies share, or one large body's own.
struct Span {
  char* base = nullptr;
  std::size_t length = 0;
  std::atomic<std::size_t> refs{0};
  bool chunk = false;
};

}  // namespace body_detail

using body_detail::Span;

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Two huge pages: a chunk's unused end is at most a quarter of it (a body
// larger than kOwnMapping gets a mapping of its own), and a body is seldom
// left to start a chunk with much of the last one unused.
constexpr std::size_t kChunk = 2 * kHugePage;
constexpr std::size_t kOwnMapping = kChunk / 4;
constexpr std::size_t kAlign = 16;
// Empty chunks kept mapped for the next bodies while a full store evicts:
// a reused chunk's pages are already there, where a new one's are faulted
// in and zeroed by the kernel (the dearest part of keeping a body).
constexpr std::size_t kSpareChunks = 2;

std::size_t RoundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

std::size_t PageSize() {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// length bytes of fresh anonymous memory; from 2 MiB on, 2 MiB-aligned and
// open to huge pages (one fault and one zeroing per 2 MiB instead of per
// 4 KiB page: a page fault costs ~12 us of CPU on these virtual machines).
char* MapMemory(std::size_t length) {
  const bool huge = length >= kHugePage;
  const std::size_t reach = huge ? length + kHugePage : length;
  void* p = mmap(nullptr, reach, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  auto* base = static_cast<char*>(p);
  if (huge) {
    const auto at = reinterpret_cast<std::uintptr_t>(base);
    auto* aligned = reinterpret_cast<char*>((at + kHugePage - 1) & ~(kHugePage - 1));
    if (aligned != base) munmap(base, static_cast<std::size_t>(aligned - base));
    if (const std::size_t tail = static_cast<std::size_t>(base + reach - (aligned + length)))
      munmap(aligned + length, tail);
    base = aligned;
#if defined(MADV_HUGEPAGE)
    madvise(base, length, MADV_HUGEPAGE);
#endif
  }
  return base;
}

class Arena {
 public:
  // Room for need bytes (a multiple of kAlign, at most kOwnMapping) in the
  // chunk being filled; the body holds a reference on it. gap: what was left
  // unused at the end of the previous chunk when need did not fit there.
  char* Place(std::size_t need, Span*& span, std::size_t& gap) {
    Span* full = nullptr;
    char* at;
    {
      std::lock_guard lock(mu_);
      gap = 0;
      if (!current_ || top_ + need > kChunk) {
        if (current_) gap = kChunk - top_;
        full = current_;
        if (!spare_.empty()) {
          current_ = spare_.back();
          spare_.pop_back();
        } else {
          current_ = NewSpan(kChunk, true);
        }
        current_->refs.store(1, std::memory_order_relaxed);  // the arena's own
        top_ = 0;
        keep_spares_ = true;
      }
      at = current_->base + top_;
      top_ += need;
      current_->refs.fetch_add(1, std::memory_order_relaxed);
      span = current_;
    }
    if (full) Unref(full);
    return at;
  }

  // A mapping of its own for a large body, with its reference.
  Span* PlaceOwn(std::size_t n) {
    Span* s = NewSpan(RoundUp(n, PageSize()), false);
    s->refs.store(1, std::memory_order_relaxed);
    return s;
  }

  // Widens the reservation that ends at end by extra bytes when it is the
  // last one handed out of the chunk being filled and the chunk has room.
  bool Extend(Span* s, const char* end, std::size_t extra) {
    std::lock_guard lock(mu_);
    if (s != current_ || current_->base + top_ != end || top_ + extra > kChunk) return false;
    top_ += extra;
    return true;
  }

  // Takes back [from, end) of a reservation when nothing was handed out
  // after it.
  bool GiveBack(Span* s, const char* from, const char* end) {
    std::lock_guard lock(mu_);
    if (s != current_ || current_->base + top_ != end) return false;
    top_ = static_cast<std::size_t>(from - current_->base);
    return true;
  }

  // Unmaps the pages of an own mapping past its first length bytes.
  void Shrink(Span* s, std::size_t length) {
    if (length >= s->length) return;
    munmap(s->base + length, s->length - length);
    mapped_.fetch_sub(s->length - length, std::memory_order_relaxed);
    s->length = length;
  }

  void Unref(Span* s) noexcept {
    if (s->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (s->chunk) {
      std::lock_guard lock(mu_);
      if (keep_spares_ && spare_.size() < kSpareChunks) {
        spare_.push_back(s);
        return;
      }
    }
    Unmap(s);
  }

  void ReleaseSpare() {
    std::vector<Span*> spare;
    Span* current = nullptr;
    {
      std::lock_guard lock(mu_);
      spare.swap(spare_);
      current = std::exchange(current_, nullptr);
      top_ = 0;
      // Bodies still held elsewhere as they are let go (a broadcast under
      // way) are unmapped, not kept, until chunks are filled again.
      keep_spares_ = false;
    }
    for (Span* s : spare) Unmap(s);
    if (current) Unref(current);
  }

  BodyMemoryStats Stats() {
    BodyMemoryStats st;
    st.mapped = mapped_.load(std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    st.spare = spare_.size() * kChunk;
    return st;
  }

 private:
  Span* NewSpan(std::size_t length, bool chunk) {
    auto* s = new Span;
    try {
      s->base = MapMemory(length);
    } catch (...) {
      delete s;
      throw;
    }
    s->length = length;
    s->chunk = chunk;
    mapped_.fetch_add(length, std::memory_order_relaxed);
    return s;
  }

  void Unmap(Span* s) noexcept {
    munmap(s->base, s->length);
    mapped_.fetch_sub(s->length, std::memory_order_relaxed);
    delete s;
  }

  std::mutex mu_;
  Span* current_ = nullptr;  // the chunk being filled, with the arena's reference
  std::size_t top_ = 0;      // bytes of it handed out
  std::vector<Span*> spare_;
  bool keep_spares_ = false;
  std::atomic<std::size_t> mapped_{0};
};

// Never destroyed: records may outlive every static object at exit.
Arena& TheArena() {
  static Arena* arena = new Arena;
  return *arena;
}

}  // namespace

Body::Body(const Body& o) noexcept
    : data_(o.data_), size_(o.size_), span_(o.span_), pinned_(o.pinned_) {
  if (span_) span_->refs.fetch_add(1, std::memory_order_relaxed);
}

Body::Body(Body&& o) noexcept
    : data_(std::exchange(o.data_, "")),
      size_(std::exchange(o.size_, 0)),
      span_(std::exchange(o.span_, nullptr)),
      pinned_(std::exchange(o.pinned_, 0)) {}

Body& Body::operator=(const Body& o) noexcept {
  if (this != &o) {
    if (o.span_) o.span_->refs.fetch_add(1, std::memory_order_relaxed);
    Release();
    data_ = o.data_;
    size_ = o.size_;
    span_ = o.span_;
    pinned_ = o.pinned_;
  }
  return *this;
}

Body& Body::operator=(Body&& o) noexcept {
  if (this != &o) {
    Release();
    data_ = std::exchange(o.data_, "");
    size_ = std::exchange(o.size_, 0);
    span_ = std::exchange(o.span_, nullptr);
    pinned_ = std::exchange(o.pinned_, 0);
  }
  return *this;
}

void Body::Release() noexcept {
  Span* s = std::exchange(span_, nullptr);
  data_ = "";
  size_ = 0;
  pinned_ = 0;
  if (s) TheArena().Unref(s);
}

char* Body::Place(std::size_t n) {
  Release();
  if (n == 0) return nullptr;
  const std::size_t need = RoundUp(n, kAlign);
  char* at;
  if (need > kOwnMapping) {
    span_ = TheArena().PlaceOwn(n);
    at = span_->base;
    pinned_ = span_->length;
  } else {
    std::size_t gap = 0;
    at = TheArena().Place(need, span_, gap);
    pinned_ = need + gap;
  }
  data_ = at;
  size_ = n;
  return at;
}

void Body::Assign(std::string_view s) {
  // s may point into this body's own bytes: they stay mapped until copied.
  Body old(std::move(*this));
  if (char* at = Place(s.size())) std::memcpy(at, s.data(), s.size());
}

void Body::assign(std::size_t n, char c) {
  if (char* at = Place(n)) std::memset(at, c, n);
}

Body::Body(BodyWriter&& w) : Body(w.Finish()) {}

namespace {

// The bytes a reservation of n takes: rounded as placed.
std::size_t Reserved(const Body& room, const body_detail::Span* span) {
  return span->chunk ? RoundUp(room.size(), kAlign) : span->length;
}

}  // namespace

BodyWriter::BodyWriter(BodyWriter&& o) noexcept
    : room_(std::move(o.room_)),
      size_(std::exchange(o.size_, 0)),
      wasted_(std::exchange(o.wasted_, 0)) {}

BodyWriter& BodyWriter::operator=(BodyWriter&& o) noexcept {
  if (this != &o) {
    room_ = std::move(o.room_);
    size_ = std::exchange(o.size_, 0);
    wasted_ = std::exchange(o.wasted_, 0);
  }
  return *this;
}

void BodyWriter::reserve(std::size_t n) {
  if (n > capacity()) Grow(n);
}

void BodyWriter::Grow(std::size_t n) {
  Span* span = room_.span_;
  if (span && span->chunk) {
    const std::size_t had = Reserved(room_, span), want = RoundUp(n, kAlign);
    if (want <= kOwnMapping && TheArena().Extend(span, room_.data_ + had, want - had)) {
      room_.size_ = n;
      room_.pinned_ += want - had;
      return;
    }
  }
  Body fresh;
  char* at = fresh.Place(n);
  std::memcpy(at, room_.data_, size_);
  // Left behind in a chunk shared with other bodies, unless it was the last
  // reservation handed out; an own mapping goes with its reference.
  if (span && span->chunk &&
      !TheArena().GiveBack(span, room_.data_, room_.data_ + Reserved(room_, span)))
    wasted_ += room_.pinned_;
  room_ = std::move(fresh);
  room_.size_ = n;
}

void BodyWriter::append(std::string_view s) {
  if (s.empty()) return;
  if (size_ + s.size() > capacity()) Grow(std::max(size_ + s.size(), 2 * capacity()));
  std::memcpy(data() + size_, s.data(), s.size());
  size_ += s.size();
}

void BodyWriter::AppendCapped(std::string_view s, std::size_t limit) {
  if (size_ >= limit || s.empty()) return;
  const std::size_t take = std::min(s.size(), limit - size_);
  if (size_ + take > capacity()) Grow(std::min(limit, std::max(size_ + take, 2 * capacity())));
  std::memcpy(data() + size_, s.data(), take);
  size_ += take;
}

Body BodyWriter::Finish() {
  Body out = std::move(room_);
  const std::size_t wasted = std::exchange(wasted_, 0);
  const std::size_t n = std::exchange(size_, 0);
  Span* span = out.span_;
  if (!span) return out;
  if (n == 0) {
    if (span->chunk) TheArena().GiveBack(span, out.data_, out.data_ + Reserved(out, span));
    return Body();
  }
  if (span->chunk) {
    const std::size_t had = Reserved(out, span), keep = RoundUp(n, kAlign);
    if (keep < had && TheArena().GiveBack(span, out.data_ + keep, out.data_ + had))
      out.pinned_ -= had - keep;
  } else {
    TheArena().Shrink(span, RoundUp(n, PageSize()));
    out.pinned_ = span->length;
  }
  out.size_ = n;
  out.pinned_ += wasted;
  return out;
}

std::ostream& operator<<(std::ostream& os, const Body& b) { return os << b.view(); }

void ReleaseSpareBodyMemory() { TheArena().ReleaseSpare(); }

BodyMemoryStats GetBodyMemoryStats() { return TheArena().Stats(); }

}  // namespace vantrel::capture
