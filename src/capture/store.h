#pragma once
// The capture store: records in the order they were added, with filtering and paging.

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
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
  virtual Result<RecordPtr> Get(const std::string& id) const = 0;
  virtual Result<ListResult> List(const Filter& filter) const = 0;
  virtual Status Clear() = 0;
  virtual int Count() const = 0;
};

class MemoryStore final : public Store {
 public:
  Status Add(RecordPtr record) override;
  // Fails with: record "<id>" not found (id in Go %q form).
  Result<RecordPtr> Get(const std::string& id) const override;
  Result<ListResult> List(const Filter& filter) const override;
  Status Clear() override;
  int Count() const override;

 private:
  mutable std::shared_mutex mu_;
  std::vector<RecordPtr> records_;
  // Keys view the ids inside the stored records, which live until Clear.
  std::unordered_map<std::string_view, std::size_t> by_id_;
};

std::shared_ptr<MemoryStore> NewMemoryStore();

}  // namespace vantrel::capture
