#include "capture/store.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/strings.h"

namespace vantrel::capture {

namespace {

std::size_t BudgetBytes(std::int64_t b) { return b > 0 ? static_cast<std::size_t>(b) : 0; }

// glibc keeps freed memory in its arenas for reuse; a store that has just let
// go of hundreds of megabytes should not keep them from the rest of the
// system. malloc_trim also hands back free pages inside the arenas, not only
// at their tops.
void ReturnFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

MemoryStore::MemoryStore(std::int64_t budget_bytes) : budget_(BudgetBytes(budget_bytes)) {}

namespace {

std::size_t HashId(std::string_view id) { return std::hash<std::string_view>{}(id); }

}  // namespace

std::size_t MemoryStore::SlotOf(std::string_view id) const {
  if (index_.empty()) return std::string::npos;
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = HashId(id) & mask;; i = (i + 1) & mask) {
    const std::uint32_t slot = index_[i];
    if (slot == kEmpty) return std::string::npos;
    if (At(PosOf(slot))->id == id) return i;
  }
}

void MemoryStore::IndexInsert(std::uint64_t pos) {
  if ((indexed_ + 1) * 2 > index_.size()) {
    std::vector<std::uint32_t> old = std::move(index_);
    index_.assign(std::max<std::size_t>(16, old.size() * 2), kEmpty);
    indexed_ = 0;
    for (std::uint32_t slot : old)
      if (slot != kEmpty) IndexInsert(PosOf(slot));
  }
  const std::size_t mask = index_.size() - 1;
  std::size_t i = HashId(At(pos)->id) & mask;
  while (index_[i] != kEmpty) i = (i + 1) & mask;
  index_[i] = SlotFor(pos);
  ++indexed_;
}

void MemoryStore::IndexErase(std::size_t slot) {
  // Backward-shift deletion: later entries of the same probe run move up into
  // the hole, so lookups never need tombstones.
  const std::size_t mask = index_.size() - 1;
  std::size_t hole = slot;
  for (std::size_t i = (slot + 1) & mask; index_[i] != kEmpty; i = (i + 1) & mask) {
    const std::size_t home = HashId(At(PosOf(index_[i]))->id) & mask;
    // The entry may move to the hole when its home is not inside (hole, i].
    if (((i - home) & mask) >= ((i - hole) & mask)) {
      index_[hole] = index_[i];
      hole = i;
    }
  }
  index_[hole] = kEmpty;
  --indexed_;
}

void MemoryStore::EvictLocked(std::size_t incoming, std::vector<RecordPtr>& out) {
  if (budget_ == 0) return;
  while (!records_.empty() && bytes_ + incoming > budget_) {
    RecordPtr& oldest = records_.front();
    // A later record with the same id owns the index entry by now.
    if (const std::size_t slot = SlotOf(oldest->id);
        slot != std::string::npos && PosOf(index_[slot]) == first_)
      IndexErase(slot);
    const std::size_t bytes = RecordBytes(*oldest);
    bytes_ -= bytes;
    evicted_since_trim_ += bytes;
    out.push_back(std::move(oldest));
    records_.pop_front();
    ++first_;
  }
}

bool MemoryStore::TrimDueLocked() {
  // Trimming walks the allocator's free lists: do it once per eighth of the
  // budget evicted rather than for every record.
  if (evicted_since_trim_ == 0 || evicted_since_trim_ < budget_ / 8) return false;
  evicted_since_trim_ = 0;
  return true;
}

void MemoryStore::Release(std::vector<RecordPtr> gone, bool trim) {
  gone.clear();  // the last owner frees the records here, outside the lock
  if (trim) ReturnFreeMemory();
}

Status MemoryStore::Add(RecordPtr record) {
  if (!record) return Fail("nil record");
  const std::size_t bytes = RecordBytes(*record);
  std::vector<RecordPtr> gone;
  bool trim = false;
  {
    std::unique_lock lock(mu_);
    if (budget_ != 0 && bytes > budget_)
      return Fail("record of " + std::to_string(bytes) + " bytes exceeds the store budget of " +
                  std::to_string(budget_) + " bytes");
    EvictLocked(bytes, gone);
    trim = TrimDueLocked();
    // A record under an id already held takes over the index entry; the older
    // one stays in the list.
    if (const std::size_t slot = SlotOf(record->id); slot != std::string::npos) IndexErase(slot);
    const std::uint64_t pos = first_ + records_.size();
    records_.push_back(std::move(record));
    bytes_ += bytes;
    IndexInsert(pos);
  }
  Release(std::move(gone), trim);
  return Ok();
}

Status MemoryStore::Replace(RecordPtr record) {
  if (!record) return Fail("nil record");
  const std::size_t bytes = RecordBytes(*record);
  RecordPtr old;
  {
    std::unique_lock lock(mu_);
    const std::size_t slot = SlotOf(record->id);
    if (slot == std::string::npos) return Fail("record " + GoQuote(record->id) + " not found");
    // Same id, same slot: the index entry stays as it is.
    RecordPtr& held = records_[PosOf(index_[slot]) - first_];
    bytes_ = bytes_ - RecordBytes(*held) + bytes;
    old = std::move(held);
    held = std::move(record);
  }
  return Ok();  // the old record is freed here, outside the lock
}

Result<RecordPtr> MemoryStore::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  const std::size_t slot = SlotOf(id);
  if (slot == std::string::npos) return Fail("record " + GoQuote(id) + " not found");
  return At(PosOf(index_[slot]));
}

namespace {

inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Case-insensitive (ASCII) substring search for one lower-cased needle.
// Candidates are found with memchr on one anchor byte of the needle: a byte
// that is not a letter when there is one (one case, usually rarer in URLs),
// else the first letter in both cases. A search over a large store thus mostly
// runs at memchr speed and never copies or lower-cases a record.
class FoldSearcher {
 public:
  explicit FoldSearcher(std::string_view lower_needle) : needle_(lower_needle) {
    for (std::size_t i = 0; i < needle_.size(); ++i)
      if (!(needle_[i] >= 'a' && needle_[i] <= 'z')) {
        anchor_ = i;
        break;
      }
    if (!needle_.empty()) {
      lo_ = needle_[anchor_];
      up_ = lo_ >= 'a' && lo_ <= 'z' ? static_cast<char>(lo_ - 32) : lo_;
    }
  }

  bool In(std::string_view hay) const {
    const std::size_t n = needle_.size();
    if (n == 0) return true;
    if (n > hay.size()) return false;
    // Anchor positions that leave room for the whole needle around them.
    const char* const begin = hay.data() + anchor_;
    const char* const end = hay.data() + (hay.size() - n + 1) + anchor_;
    const char* pl = Find(begin, end, lo_);
    const char* pu = lo_ == up_ ? nullptr : Find(begin, end, up_);
    while (pl || pu) {
      const char* p;
      if (pl && (!pu || pl < pu)) {
        p = pl;
        pl = Find(pl + 1, end, lo_);
      } else {
        p = pu;
        pu = Find(pu + 1, end, up_);
      }
      if (Matches(p - anchor_)) return true;
    }
    return false;
  }

 private:
  static const char* Find(const char* from, const char* end, char c) {
    return from < end ? static_cast<const char*>(std::memchr(from, c, end - from)) : nullptr;
  }
  bool Matches(const char* start) const {
    for (std::size_t k = 0; k < needle_.size(); ++k)
      if (LowerAscii(start[k]) != needle_[k]) return false;
    return true;
  }

  std::string_view needle_;
  std::size_t anchor_ = 0;
  char lo_ = 0, up_ = 0;
};

// Whether Matches holds for every record; kept beside it so the two change
// together.
bool MatchesAll(const Filter& f, const FoldSearcher* search) {
  return f.method.empty() && f.status == 0 && f.host.empty() && f.path.empty() && !search;
}

bool Matches(const CaptureRecord& r, const Filter& f, const FoldSearcher* search) {
  if (!f.method.empty() && !EqualFold(r.method, f.method)) return false;
  if (f.status != 0 && r.status_code != f.status) return false;
  if (!f.host.empty() && r.host != f.host) return false;
  if (!f.path.empty() && r.path != f.path) return false;
  if (search && !search->In(r.url) && !search->In(r.host) && !search->In(r.path)) return false;
  return true;
}

}  // namespace

Result<ListResult> MemoryStore::List(const Filter& filter) const {
  const std::string lower_search = ToLower(filter.search);
  const FoldSearcher searcher(lower_search);
  const FoldSearcher* search = lower_search.empty() ? nullptr : &searcher;
  const std::size_t offset = filter.offset > 0 ? static_cast<std::size_t>(filter.offset) : 0;
  const std::size_t limit = filter.limit > 0 ? static_cast<std::size_t>(filter.limit) : SIZE_MAX;

  ListResult out;
  std::vector<RecordPtr> page;
  std::size_t total = 0;
  {
    std::shared_lock lock(mu_);
    if (MatchesAll(filter, search)) {
      // Every record matches: the page is a slice of the deque. The start-up
      // call for the newest page and the body reads behind it come this way,
      // and walking 100,000 records to skip them cost milliseconds each.
      total = records_.size();
      const std::size_t begin = std::min(offset, total);
      const std::size_t end = begin + std::min(limit, total - begin);
      page.reserve(end - begin);
      for (std::size_t i = begin; i < end; ++i) page.push_back(records_[i]);
    } else {
      for (const RecordPtr& r : records_) {
        if (!Matches(*r, filter, search)) continue;
        if (total >= offset && total - offset < limit) page.push_back(r);
        ++total;
      }
    }
  }
  out.total = static_cast<int>(total);
  if (offset > 0 && offset >= total) {
    out.records.emplace();  // an offset past the matches gives an empty list, not null
  } else if (total > 0) {
    out.records = std::move(page);
  }
  return out;
}

Status MemoryStore::Clear() {
  std::deque<RecordPtr> gone;
  {
    std::unique_lock lock(mu_);
    index_ = {};  // clear() would keep the table of the largest size reached
    indexed_ = 0;
    gone.swap(records_);
    first_ += gone.size();
    bytes_ = 0;
    evicted_since_trim_ = 0;
  }
  gone.clear();
  ReleaseSpareBodyMemory();
  ReturnFreeMemory();
  return Ok();
}

int MemoryStore::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(records_.size());
}

void MemoryStore::SetBudget(std::int64_t budget_bytes) {
  std::vector<RecordPtr> gone;
  bool trim = false;
  {
    std::unique_lock lock(mu_);
    budget_ = BudgetBytes(budget_bytes);
    EvictLocked(0, gone);
    trim = TrimDueLocked();
  }
  Release(std::move(gone), trim);
}

std::int64_t MemoryStore::Budget() const {
  std::shared_lock lock(mu_);
  return static_cast<std::int64_t>(budget_);
}

std::int64_t MemoryStore::Bytes() const {
  std::shared_lock lock(mu_);
  return static_cast<std::int64_t>(bytes_);
}

std::shared_ptr<MemoryStore> NewMemoryStore(std::int64_t budget_bytes) {
  return std::make_shared<MemoryStore>(budget_bytes);
}

}  // namespace vantrel::capture
