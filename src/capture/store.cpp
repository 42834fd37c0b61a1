#include "capture/store.h"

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

// The search text is lower-cased once per List; records are compared without
// copies.
bool Matches(const CaptureRecord& r, const Filter& f, std::string_view lower_search) {
  if (!f.method.empty() && !EqualFold(r.method, f.method)) return false;
  if (f.status != 0 && r.status_code != f.status) return false;
  if (!f.host.empty() && r.host != f.host) return false;
  if (!f.path.empty() && r.path != f.path) return false;
  if (!lower_search.empty() && !ContainsFold(r.url, lower_search) &&
      !ContainsFold(r.host, lower_search) && !ContainsFold(r.path, lower_search))
    return false;
  return true;
}

}  // namespace

Result<ListResult> MemoryStore::List(const Filter& filter) const {
  const std::string lower_search = ToLower(filter.search);
  const std::size_t offset = filter.offset > 0 ? static_cast<std::size_t>(filter.offset) : 0;
  const std::size_t limit = filter.limit > 0 ? static_cast<std::size_t>(filter.limit) : SIZE_MAX;

  ListResult out;
  std::vector<RecordPtr> page;
  std::size_t total = 0;
  {
    std::shared_lock lock(mu_);
    for (const RecordPtr& r : records_) {
      if (!Matches(*r, filter, lower_search)) continue;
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
