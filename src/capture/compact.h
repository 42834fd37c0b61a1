#pragma once
// Compact forms for what a held record keeps besides its bodies. A store of a
// gigabyte of 64 KiB exchanges holds sixteen thousand records, and each one
// kept its ids, header tables and empty lists in a dozen small heap blocks of
// their own: more than a kilobyte per record on top of its bodies.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::capture {

// Header table while it is being built or changed: one (name, value) entry per
// value, names as received or canonical.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Text kept inside the object up to 32 bytes (the program's ids are 32 hex
// digits), on the heap beyond. 33 bytes, aligned to 1, so that small fields
// can share its last word.
class RecordId {
 public:
  static constexpr std::size_t kInline = 32;

  RecordId() noexcept = default;
  RecordId(std::string_view s) { Assign(s); }                        // NOLINT: text converts
  RecordId(const char* s) : RecordId(std::string_view(s)) {}         // NOLINT
  RecordId(const std::string& s) : RecordId(std::string_view(s)) {}  // NOLINT
  RecordId(const RecordId& o) { Assign(o.view()); }
  RecordId(RecordId&& o) noexcept;
  RecordId& operator=(const RecordId& o);
  RecordId& operator=(RecordId&& o) noexcept;
  RecordId& operator=(std::string_view s);
  RecordId& operator=(const std::string& s) { return *this = std::string_view(s); }
  RecordId& operator=(const char* s) { return *this = std::string_view(s); }
  ~RecordId() { Free(); }

  const char* data() const { return size_ == kHeap ? Heap() + sizeof(std::size_t) : text_; }
  std::size_t size() const;
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data(), size()}; }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const { return view(); }  // NOLINT
  operator std::string() const { return str(); }         // NOLINT
  // Heap bytes behind the id (0 while it is kept inside).
  std::size_t HeapBytes() const { return size_ == kHeap ? sizeof(std::size_t) + size() : 0; }

  friend bool operator==(const RecordId& a, const RecordId& b) { return a.view() == b.view(); }
  friend bool operator==(const RecordId& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const RecordId& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const RecordId& a, const char* b) { return a.view() == b; }
  friend auto operator<=>(const RecordId& a, const RecordId& b) { return a.view() <=> b.view(); }
  friend std::string operator+(const std::string& a, const RecordId& b) { return a + b.str(); }
  friend std::string operator+(const RecordId& a, const std::string& b) { return a.str() + b; }
  friend std::ostream& operator<<(std::ostream& os, const RecordId& id);

 private:
  // Longer text: text_ holds a pointer to a block of its length and then the text.
  static constexpr unsigned char kHeap = 0xFF;
  char* Heap() const;
  void Assign(std::string_view s);
  void Free() noexcept;

  char text_[kInline];
  unsigned char size_ = 0;  // <= kInline, or kHeap
};
static_assert(sizeof(RecordId) == RecordId::kInline + 1 && alignof(RecordId) == 1);

// Immutable text shared by every record that carries it (the session id): one
// pointer per record, one block for all of them.
class SharedText {
 public:
  SharedText() noexcept = default;
  SharedText(std::string_view s);                                        // NOLINT: text converts
  SharedText(const char* s) : SharedText(std::string_view(s)) {}         // NOLINT
  SharedText(const std::string& s) : SharedText(std::string_view(s)) {}  // NOLINT
  SharedText(const SharedText& o) noexcept;
  SharedText(SharedText&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  SharedText& operator=(SharedText o) noexcept {
    std::swap(block_, o.block_);
    return *this;
  }
  ~SharedText();

  std::string_view view() const;
  const char* data() const { return view().data(); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return !block_; }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const { return view(); }  // NOLINT
  operator std::string() const { return str(); }         // NOLINT

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.view() == b.view(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const SharedText& t);

 private:
  struct Block;
  Block* block_ = nullptr;  // null: empty
};

// A header table as a held record keeps it: one heap block with every name
// and value one after another, each after its length (a 7-bit varint), in
// stored order; names that most exchanges carry are kept as a one-byte code. Read by iterating (name, value) pairs of string_views; built
// from a Headers table, and unpacked into one where it is to be changed.
class PackedHeaders {
 public:
  using value_type = std::pair<std::string_view, std::string_view>;

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = PackedHeaders::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    using pointer = void;

    iterator() = default;
    value_type operator*() const;
    iterator& operator++();
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(iterator a, iterator b) { return a.p_ == b.p_; }

   private:
    friend class PackedHeaders;
    explicit iterator(const unsigned char* p) : p_(p) {}
    const unsigned char* p_ = nullptr;
  };
  using const_iterator = iterator;

  PackedHeaders() noexcept = default;
  PackedHeaders(const Headers& h);  // NOLINT: a built table is packed where it is stored
  PackedHeaders(std::initializer_list<std::pair<std::string_view, std::string_view>> entries);
  PackedHeaders(const PackedHeaders& o);
  PackedHeaders(PackedHeaders&&) noexcept = default;
  PackedHeaders& operator=(const PackedHeaders& o);
  PackedHeaders& operator=(PackedHeaders&&) noexcept = default;

  iterator begin() const;
  iterator end() const;
  std::size_t size() const;
  bool empty() const { return !block_; }
  // Entry i, walking from the first: for tests and small tables.
  value_type operator[](std::size_t i) const;
  // The table as a Headers vector, to be changed.
  Headers Unpack() const;
  // Bytes of the heap block (0 when empty).
  std::size_t BlockBytes() const;

  friend bool operator==(const PackedHeaders& a, const PackedHeaders& b);
  friend bool operator==(const PackedHeaders& a, const Headers& b);

 private:
  template <class Range>
  void Pack(const Range& entries);

  // varint(bytes of what follows), varint(entries), then the entries.
  std::unique_ptr<unsigned char[]> block_;
};

std::ostream& operator<<(std::ostream& os, const PackedHeaders& h);

// A list of texts that is empty on almost every record: no heap block while it is.
class StringList {
 public:
  StringList() noexcept = default;
  StringList(std::initializer_list<std::string> items) { *this = std::vector<std::string>(items); }
  StringList(std::vector<std::string> items) { *this = std::move(items); }  // NOLINT
  StringList(const StringList& o) { *this = o; }
  StringList(StringList&&) noexcept = default;
  StringList& operator=(const StringList& o) {
    if (this != &o) *this = o.items_ ? *o.items_ : std::vector<std::string>{};
    return *this;
  }
  StringList& operator=(StringList&&) noexcept = default;
  StringList& operator=(std::vector<std::string> items) {
    items_ = items.empty() ? nullptr : std::make_unique<std::vector<std::string>>(std::move(items));
    return *this;
  }
  StringList& operator=(std::initializer_list<std::string> items) {
    return *this = std::vector<std::string>(items);
  }

  bool empty() const { return !items_; }
  std::size_t size() const { return items_ ? items_->size() : 0; }
  const std::string* begin() const { return items_ ? items_->data() : nullptr; }
  const std::string* end() const { return items_ ? items_->data() + items_->size() : nullptr; }
  const std::string& operator[](std::size_t i) const { return (*items_)[i]; }
  void push_back(std::string s) {
    if (!items_) items_ = std::make_unique<std::vector<std::string>>();
    items_->push_back(std::move(s));
  }
  std::vector<std::string> ToVector() const { return items_ ? *items_ : std::vector<std::string>{}; }
  // The vector behind the list, or null while it is empty.
  const std::vector<std::string>* items() const { return items_.get(); }

  friend bool operator==(const StringList& a, const StringList& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  std::unique_ptr<std::vector<std::string>> items_;
};

}  // namespace vantrel::capture

// Log lines name records by id.
#if __has_include(<fmt/core.h>)
#include <fmt/core.h>
template <>
struct fmt::formatter<vantrel::capture::RecordId> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const vantrel::capture::RecordId& id, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.view(), ctx);
  }
};
template <>
struct fmt::formatter<vantrel::capture::SharedText> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const vantrel::capture::SharedText& t, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};
#endif
