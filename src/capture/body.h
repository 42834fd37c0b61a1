#pragma once
// A captured body's bytes, kept outside the allocator's heaps.
//
// Bodies are nearly all of what held captures weigh, and they come and go in
// bulk: a store fills with a gigabyte of them, then Clear or eviction lets go
// of them oldest first. Kept in malloc's heaps they left the heaps fragmented
// (a freed body's pages stay with the process while any small block lives on
// them) and every byte fresh. Here bodies are appended into chunks of memory
// mapped for them alone (2 MiB-aligned, so that they may use huge pages); a
// chunk is unmapped when the last body in it goes, which happens in order
// because records leave oldest first. A body too large for a chunk gets a
// mapping of its own.
//
// A Body's bytes never change once placed; copies share them.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace vantrel::capture {

namespace body_detail {
struct Span;
}

class BodyWriter;

class Body {
 public:
  static constexpr std::size_t npos = std::string_view::npos;

  Body() noexcept = default;
  Body(std::string_view s) { Assign(s); }                        // NOLINT: text converts
  Body(const std::string& s) : Body(std::string_view(s)) {}      // NOLINT
  Body(const char* s) : Body(std::string_view(s)) {}             // NOLINT
  Body(BodyWriter&& w);                                          // NOLINT: what was written
  Body(const Body& o) noexcept;
  Body(Body&& o) noexcept;
  Body& operator=(const Body& o) noexcept;
  Body& operator=(Body&& o) noexcept;
  Body& operator=(std::string_view s) {
    Assign(s);
    return *this;
  }
  Body& operator=(const std::string& s) { return *this = std::string_view(s); }
  Body& operator=(const char* s) { return *this = std::string_view(s); }
  ~Body() { Release(); }

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t length() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const { return view(); }  // NOLINT
  const char* begin() const { return data_; }
  const char* end() const { return data_ + size_; }
  char front() const { return data_[0]; }
  char back() const { return data_[size_ - 1]; }
  char operator[](std::size_t i) const { return data_[i]; }
  std::size_t find(std::string_view s, std::size_t pos = 0) const { return view().find(s, pos); }
  std::string_view substr(std::size_t pos, std::size_t n = npos) const {
    return view().substr(pos, n);
  }

  void clear() { Release(); }
  void assign(std::string_view s) { Assign(s); }
  void assign(std::size_t n, char c);

  // Bytes of mapped memory this body keeps from the system: its own bytes,
  // rounded as placed, and the unused end of the chunk it had to leave
  // behind when it did not fit there. Counted by the store's budget.
  std::size_t PinnedBytes() const { return pinned_; }

  friend bool operator==(const Body& a, const Body& b) { return a.view() == b.view(); }
  friend bool operator==(const Body& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Body& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const Body& a, const char* b) { return a.view() == b; }
  friend std::string operator+(const std::string& a, const Body& b) {
    std::string out = a;
    out.append(b.view());
    return out;
  }
  friend std::string operator+(const char* a, const Body& b) { return std::string(a) + b; }
  friend std::string operator+(const Body& a, const char* b) { return a.str() + b; }
  friend std::string operator+(const Body& a, const std::string& b) { return a.str() + b; }
  friend std::ostream& operator<<(std::ostream& os, const Body& b);

 private:
  friend class BodyWriter;
  void Assign(std::string_view s);
  // Room for n bytes; data_ points at it. Gives up the old bytes first.
  char* Place(std::size_t n);
  void Release() noexcept;

  const char* data_ = "";
  std::size_t size_ = 0;
  body_detail::Span* span_ = nullptr;  // null while empty
  std::size_t pinned_ = 0;
};

// A body as it arrives, written straight where the record will keep it (no
// heap buffer to fill and copy from). Room is reserved ahead; what is left of
// it when the body is handed on goes back when nothing was placed after it,
// and is otherwise charged to the body (PinnedBytes).
class BodyWriter {
 public:
  BodyWriter() noexcept = default;
  BodyWriter(BodyWriter&& o) noexcept;
  BodyWriter& operator=(BodyWriter&& o) noexcept;
  BodyWriter(const BodyWriter&) = delete;
  BodyWriter& operator=(const BodyWriter&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return room_.size_; }
  char* data() { return const_cast<char*>(room_.data_); }
  const char* data() const { return room_.data_; }
  std::string_view view() const { return {room_.data_, size_}; }

  // Room for n bytes in all; what was written is kept.
  void reserve(std::size_t n);
  // Makes the body n bytes long, as std::string's: op(data(), n) writes the
  // bytes past the old size and returns the length to keep (at most n).
  template <class Op>
  void resize_and_overwrite(std::size_t n, Op op) {
    reserve(n);
    size_ = static_cast<std::size_t>(op(data(), n));
  }
  // Shortens to n bytes (n <= size()).
  void resize(std::size_t n) { size_ = n < size_ ? n : size_; }
  void append(std::string_view s);
  // Appends what fits below limit bytes in all; room grows by doubling, never
  // past the limit.
  void AppendCapped(std::string_view s, std::size_t limit);
  // The body written; the writer is left empty.
  Body Finish();

 private:
  void Grow(std::size_t n);

  Body room_;              // the reservation: size_ of it is the capacity
  std::size_t size_ = 0;   // bytes written
  std::size_t wasted_ = 0;  // earlier reservations left behind when it grew
};

// Hands back what the body store keeps mapped for bodies yet to come: the
// spare chunks it keeps for reuse and the chunk being filled (unmapped at
// once when no body is in it, else when its last body goes). For Clear.
void ReleaseSpareBodyMemory();

// What the body store holds mapped now, in bytes: for tests and benchmarks.
struct BodyMemoryStats {
  std::size_t mapped = 0;  // every chunk and own mapping, spares included
  std::size_t spare = 0;   // empty chunks kept for reuse
};
BodyMemoryStats GetBodyMemoryStats();

// Any text library that can build a JSON string from text takes a body too.
template <class BasicJson>
void to_json(BasicJson& j, const Body& b) {
  j = typename BasicJson::string_t(b.view());
}

}  // namespace vantrel::capture
