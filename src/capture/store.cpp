#include "capture/store.h"

#include <cstring>
#include <mutex>

#include "core/strings.h"

namespace vantrel::capture {

Status MemoryStore::Add(RecordPtr record) {
  if (!record) return Fail("nil record");
  std::unique_lock lock(mu_);
  records_.push_back(std::move(record));
  by_id_.insert_or_assign(std::string_view(records_.back()->id), records_.size() - 1);
  return Ok();
}

Result<RecordPtr> MemoryStore::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return Fail("record " + GoQuote(id) + " not found");
  return records_[it->second];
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
    for (const RecordPtr& r : records_) {
      if (!Matches(*r, filter, search)) continue;
      if (total >= offset && total - offset < limit) page.push_back(r);
      ++total;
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
  std::unique_lock lock(mu_);
  by_id_.clear();
  records_.clear();
  return Ok();
}

int MemoryStore::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(records_.size());
}

std::shared_ptr<MemoryStore> NewMemoryStore() { return std::make_shared<MemoryStore>(); }

}  // namespace vantrel::capture
