#pragma once
// The capture store: records in the order they were added, with filtering and paging.

#include <cstdint>
#include <deque>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "capture/record.h"
#include "core/error.h"

namespace vantrel::capture {

struct Filter {
  std::string method;  // equal ignoring case
  int status = 0;      // status_code equal
  std::string host;    // exact, case-sensitive
  std::string path;    // exact
  std::string search;  // lower-cased text in lower-cased url, host or path
  int limit = 0;       // <= 0: no limit
  int offset = 0;      // <= 0: none
};

struct ListResult {
  // nullopt when nothing matched and no offset was given (written as null);
  // an empty list when the offset ran past the matches.
  std::optional<std::vector<RecordPtr>> records;
  int total = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  virtual Status Add(RecordPtr record) = 0;
  // Puts record in the place of the stored record with the same id (its
  // final form, e.g. a tunnel whose dial failed); the order is kept.
  virtual Status Replace(RecordPtr record) = 0;
  virtual Result<RecordPtr> Get(const std::string& id) const = 0;
  virtual Result<ListResult> List(const Filter& filter) const = 0;
  virtual Status Clear() = 0;
  virtual int Count() const = 0;
};

// What held records may use in all by default: sized for a desktop.
inline constexpr std::int64_t kDefaultStoreBudget = std::int64_t{1} << 30;

// Records held in memory in the order they were added, within a budget of
// bytes (RecordBytes of each record): an Add past the budget first evicts the
// oldest records, whole. Memory freed by Clear and by eviction is handed back
// to the system rather than kept by the allocator.
class MemoryStore final : public Store {
 public:
  // budget_bytes <= 0: no budget.
  explicit MemoryStore(std::int64_t budget_bytes = kDefaultStoreBudget);

  // Fails, keeping every record, when the record alone is larger than the budget.
  Status Add(RecordPtr record) override;
  // Fails with: record "<id>" not found, when the id is not stored (cleared).
  Status Replace(RecordPtr record) override;
  // Fails with: record "<id>" not found (id in Go %q form).
  Result<RecordPtr> Get(const std::string& id) const override;
  Result<ListResult> List(const Filter& filter) const override;
  Status Clear() override;
  int Count() const override;

  // Changes the budget (<= 0: none); a lower one evicts the oldest records at once.
  void SetBudget(std::int64_t budget_bytes);
  std::int64_t Budget() const;
  // RecordBytes of every record held.
  std::int64_t Bytes() const;

 private:
  // Removes the oldest records until `incoming` more bytes fit; they are moved
  // to `out` so that they are freed after the lock is released. Under mu_.
  void EvictLocked(std::size_t incoming, std::vector<RecordPtr>& out);
  // Whether enough was evicted since the last trim to trim again. Under mu_.
  bool TrimDueLocked();
  // Frees `gone` and, when `trim`, returns free memory to the system. Without mu_.
  void Release(std::vector<RecordPtr> gone, bool trim);

  // The id index: an open-addressed table (linear probing, at most half
  // full) of record positions, each slot 8 bytes. Keys are not copied: a
  // probe reads the id of the record at the slot's position. Under mu_.
  // A slot holds a position as (position mod kSpan) + 1, 0 being a free slot:
  // positions of held records are told apart that way while fewer than
  // kSpan are held, and a slot takes 4 bytes.
  static constexpr std::uint32_t kEmpty = 0;
  static constexpr std::uint64_t kSpan = 0xFFFFFFFFu;
  static std::uint32_t SlotFor(std::uint64_t pos) {
    return static_cast<std::uint32_t>(pos % kSpan) + 1;
  }
  std::uint64_t PosOf(std::uint32_t slot) const {
    return first_ + (std::uint64_t{slot} - 1 + kSpan - first_ % kSpan) % kSpan;
  }
  std::size_t SlotOf(std::string_view id) const;  // the slot holding id, or npos
  void IndexInsert(std::uint64_t pos);
  void IndexErase(std::size_t slot);
  const RecordPtr& At(std::uint64_t pos) const { return records_[pos - first_]; }

  mutable std::shared_mutex mu_;
  // Held records; each one's RecordBytes is recomputed when it leaves (a
  // record never changes), so a slot holds the pointer alone.
  std::deque<RecordPtr> records_;
  // Position of records_.front() counted from the first record ever added, so
  // that index entries stay valid when the oldest records leave.
  std::uint64_t first_ = 0;
  // Its size is a power of two.
  std::vector<std::uint32_t> index_;
  std::size_t indexed_ = 0;
  std::size_t bytes_ = 0;
  std::size_t budget_ = 0;  // 0: none
  std::size_t evicted_since_trim_ = 0;
};

std::shared_ptr<MemoryStore> NewMemoryStore(std::int64_t budget_bytes = kDefaultStoreBudget);

}  // namespace vantrel::capture
