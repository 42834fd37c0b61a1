#pragma once
// Pinned hosts and saved requests, kept in favorites.json in the data
// directory. Every change is saved at once (temporary file and rename, 0644);
// a failed save is reported and the change stays in memory for the next save.

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "capture/record.h"
#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace vantrel::capture {

struct PinnedHost {
  std::string host;
  std::string created_at;  // RFC 3339
};

struct SavedRequest {
  std::string id;  // UUID v4
  std::string name;
  std::string capture_id;
  // The capture as JSON, bodies included, exactly as it was when saved.
  std::shared_ptr<const OrderedJson> record;
  std::string created_at;  // RFC 3339
};

OrderedJson ToJSON(const PinnedHost& p);
OrderedJson ToJSON(const SavedRequest& s);

struct FavoritesOptions {
  std::function<TimePoint()> now;         // default: system clock
  std::function<std::string()> new_id;    // default: NewUUIDv4
};

class FavoritesStore {
 public:
  FavoritesStore(std::string path, FavoritesOptions options);

  std::vector<PinnedHost> ListPins() const;
  // Pins host unless exactly that host (case included) is pinned already.
  Status AddPin(const std::string& host);
  // Removes the first pin with exactly that host; no error when there is none.
  Status RemovePin(const std::string& host);

  std::vector<SavedRequest> ListSaved() const;
  // Saves the record under a new id. The entry is returned even when the
  // save fails (it stays in memory); `save` then holds the error.
  SavedRequest AddSaved(const std::string& name, const CaptureRecord& record, Status* save);
  // No error when no entry has the id.
  Status RemoveSaved(const std::string& id);
  Status UpdateSaved(const std::string& id, const std::string& name);

  // The file's content for the current data (two-space indentation, no final newline).
  std::string Encode() const;
  const std::string& path() const { return path_; }

 private:
  friend Result<std::shared_ptr<FavoritesStore>> NewFavoritesStore(const std::string&,
                                                                   FavoritesOptions);
  Status SaveLocked() const;
  std::string EncodeLocked() const;

  mutable std::shared_mutex mu_;
  std::string path_;
  FavoritesOptions options_;
  std::optional<std::vector<PinnedHost>> pins_;    // null until the first pin
  std::optional<std::vector<SavedRequest>> saved_;  // null until the first save
};

// Opens the store on path. A missing file is an empty store (nothing is
// written); an unreadable or undecodable file is an error and is left as it is.
Result<std::shared_ptr<FavoritesStore>> NewFavoritesStore(const std::string& path,
                                                          FavoritesOptions options = {});

}  // namespace vantrel::capture
