/*
 * Keeps pinned hosts and saved requests in a JSON file and mirrors every change to it.
 * NewFavoritesStore reads the file, decodes both lists through GoDecoder, then takes each saved
 * record again from the raw text so that its keys keep the file's order. Each changing method
 * takes mu_ exclusively, edits the optional vectors and rewrites the whole file through SaveLocked
 * and EncodeLocked. Readers take mu_ shared and get copies. A list stays null until its first
 * entry and is written as null while it is.
 */
#include "capture/favorites.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/files.h"
#include "core/id.h"
#include "core/strings.h"

namespace vantrel::capture {

namespace {

bool Digits(std::string_view s, std::size_t at, std::size_t n) {
  // False when the string is too short to hold n bytes from at.
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// RFC 3339 as Go's time decoder accepts it: date, 'T', time, optional fraction, zone.
bool IsRFC3339(std::string_view s) {
  // Fixed layout: '-' at 4 and 7, 'T' or 't' at 10, ':' at 13 and 16. The size of at least 20
  // leaves room for a zone after the 19 fixed bytes.
  if (!Digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2) || s[7] != '-' ||
      !Digits(s, 8, 2) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2) || s[13] != ':' ||
      !Digits(s, 14, 2) || s[16] != ':' || !Digits(s, 17, 2))
    return false;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    std::size_t j = i + 1;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    // A '.' must be followed by at least one digit, so ".Z" is rejected.
    if (j == i + 1) return false;
    i = j;
  }
  // 'Z' must be the last byte; anything after it fails.
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
  // A numeric offset is exactly sign, two digits, ':', two digits, and ends the string. With no
  // fraction, i is 19, so the size must be 25.
  return i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && Digits(s, i + 1, 2) &&
         s[i + 3] == ':' && Digits(s, i + 4, 2);
}

// A missing or null member leaves out unchanged and is not an error. Errors are recorded in d, and
// its status is returned.
Status DecodeTime(GoDecoder& d, std::string_view key, std::string& out) {
  const Json* v = d.Member(key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) {
    d.TypeError(*v, key, "time.Time");
    return d.status();
  }
  std::string s = v->get<std::string>();
  if (!IsRFC3339(s)) {
    d.SetError(Error{"parsing time \"\\\"" + s +
                     "\\\"\" as \"\\\"2006-01-02T15:04:05Z07:00\\\"\": cannot parse"});
    return d.status();
  }
  out = std::move(s);
  return Ok();
}

// A null document is accepted and leaves both lists unset.
Status Decode(const Json& doc, std::optional<std::vector<PinnedHost>>& pins,
              std::optional<std::vector<SavedRequest>>& saved) {
  GoDecoder d(doc, "capture.FavoritesData");
  if (!d.ok()) return d.status();
  if (doc.is_null()) return Ok();
  d.ObjectList<PinnedHost>("pins", pins, [](GoDecoder& p, PinnedHost& out) {
    p.Field("host", out.host);
    // The time is read only while the host decoded cleanly. Its status is dropped because p
    // already holds any error.
    if (p.ok()) (void)DecodeTime(p, "created_at", out.created_at);
  });
  d.ObjectList<SavedRequest>("saved", saved, [](GoDecoder& s, SavedRequest& out) {
    s.Field("id", out.id).Field("name", out.name).Field("capture_id", out.capture_id);
    if (!s.ok()) return;
    if (const Json* r = s.Member("record"); r && !r->is_null()) {
      if (!r->is_object()) {
        s.TypeError(*r, "record", "capture.CaptureRecord");
        return;
      }
      // Rebuilt from the decoder's key-sorted copy; KeepRecordKeyOrder may replace it later.
      out.record = std::make_shared<const OrderedJson>(OrderedJson::parse(r->dump()));
    }
    (void)DecodeTime(s, "created_at", out.created_at);
  });
  return d.status();
}

// The decoder sorts object keys; saved records are kept in the key order the
// file has, which is the record's own order.
const OrderedJson* FindOrdered(const OrderedJson& obj, std::string_view key) {
  // An exact key wins wherever it is; otherwise the first case-insensitive match is used.
  if (!obj.is_object()) return nullptr;
  const OrderedJson* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (!folded && EqualFold(it.key(), key)) folded = &it.value();
  }
  return folded;
}

void KeepRecordKeyOrder(const std::string& text, std::vector<SavedRequest>& saved) {
  // Parses without throwing. Bad text gives a discarded value that is not an object, so
  // FindOrdered returns null and nothing changes.
  OrderedJson doc = OrderedJson::parse(text, nullptr, false);
  const OrderedJson* list = FindOrdered(doc, "saved");
  // Entry i of the file is paired with saved[i], so the counts must agree. Otherwise the
  // sorted-key records stay.
  if (!list || !list->is_array() || list->size() != saved.size()) return;
  for (std::size_t i = 0; i < saved.size(); ++i) {
    const OrderedJson* rec = FindOrdered((*list)[i], "record");
    if (rec && rec->is_object()) saved[i].record = std::make_shared<const OrderedJson>(*rec);
  }
}

}  // namespace

OrderedJson ToJSON(const PinnedHost& p) {
  OrderedJson j = OrderedJson::object();
  j["host"] = p.host;
  // An empty time is written as the zero time.
  j["created_at"] = p.created_at.empty() ? "0001-01-01T00:00:00Z" : p.created_at;
  return j;
}

OrderedJson ToJSON(const SavedRequest& s) {
  OrderedJson j = OrderedJson::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["capture_id"] = s.capture_id;
  j["record"] = s.record ? *s.record : OrderedJson(nullptr);
  j["created_at"] = s.created_at.empty() ? "0001-01-01T00:00:00Z" : s.created_at;
  return j;
}

FavoritesStore::FavoritesStore(std::string path, FavoritesOptions options)
    : path_(std::move(path)), options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return Clock::now(); };
  if (!options_.new_id) options_.new_id = [] { return NewUUIDv4(); };
}

Result<std::shared_ptr<FavoritesStore>> NewFavoritesStore(const std::string& path,
                                                          FavoritesOptions options) {
  auto store = std::make_shared<FavoritesStore>(path, std::move(options));
  auto text = ReadFile(path);
  if (!text) {
    // A missing file gives an empty store, and nothing is written.
    if (IsNotExist(text.error())) return store;
    return std::unexpected(text.error());
  }
  auto doc = ParseJSON(*text);
  if (!doc) return std::unexpected(doc.error());
  if (auto st = Decode(*doc, store->pins_, store->saved_); !st) return std::unexpected(st.error());
  if (store->saved_) KeepRecordKeyOrder(*text, *store->saved_);
  return store;
}

std::string FavoritesStore::EncodeLocked() const {
  OrderedJson j = OrderedJson::object();
  // An unset list is written as null, but a list emptied by removals stays set and is written as
  // [].
  if (pins_) {
    j["pins"] = OrderedJson::array();
    for (const auto& p : *pins_) j["pins"].push_back(ToJSON(p));
  } else {
    j["pins"] = nullptr;
  }
  if (saved_) {
    j["saved"] = OrderedJson::array();
    for (const auto& s : *saved_) j["saved"].push_back(ToJSON(s));
  } else {
    j["saved"] = nullptr;
  }
  return DumpJSON(j, 2);
}

std::string FavoritesStore::Encode() const {
  std::shared_lock lock(mu_);
  return EncodeLocked();
}

// Callers must hold mu_. The whole file is replaced with mode 0644.
Status FavoritesStore::SaveLocked() const { return WriteFileAtomic(path_, EncodeLocked(), 0644); }

std::vector<PinnedHost> FavoritesStore::ListPins() const {
  std::shared_lock lock(mu_);
  return pins_ ? *pins_ : std::vector<PinnedHost>{};
}

Status FavoritesStore::AddPin(const std::string& host) {
  std::unique_lock lock(mu_);
  // Comparison is exact, case included. A duplicate returns Ok without writing.
  if (pins_ && std::any_of(pins_->begin(), pins_->end(),
                           [&](const PinnedHost& p) { return p.host == host; }))
    return Ok();
  if (!pins_) pins_.emplace();
  // The pin is kept in memory even if the save below fails.
  pins_->push_back({host, FormatRFC3339Nano(options_.now())});
  return SaveLocked();
}

Status FavoritesStore::RemovePin(const std::string& host) {
  std::unique_lock lock(mu_);
  if (!pins_) return Ok();
  auto it = std::find_if(pins_->begin(), pins_->end(),
                         [&](const PinnedHost& p) { return p.host == host; });
  if (it == pins_->end()) return Ok();
  pins_->erase(it);
  return SaveLocked();
}

std::vector<SavedRequest> FavoritesStore::ListSaved() const {
  std::shared_lock lock(mu_);
  return saved_ ? *saved_ : std::vector<SavedRequest>{};
}

SavedRequest FavoritesStore::AddSaved(const std::string& name, const CaptureRecord& record,
                                      Status* save) {
  // Building the entry and converting the record happen before the lock is taken.
  SavedRequest s;
  s.id = options_.new_id();
  s.name = name;
  s.capture_id = record.id;
  s.record = std::make_shared<const OrderedJson>(ToJSON(record));
  std::unique_lock lock(mu_);
  // The time is read under the lock, so list order follows the order in which times were taken.
  s.created_at = FormatRFC3339Nano(options_.now());
  if (!saved_) saved_.emplace();
  saved_->push_back(s);
  Status st = SaveLocked();
  // save may be null; the entry is returned either way.
  if (save) *save = st;
  return s;
}

Status FavoritesStore::RemoveSaved(const std::string& id) {
  std::unique_lock lock(mu_);
  if (!saved_) return Ok();
  auto it = std::find_if(saved_->begin(), saved_->end(),
                         [&](const SavedRequest& s) { return s.id == id; });
  if (it == saved_->end()) return Ok();
  saved_->erase(it);
  return SaveLocked();
}

Status FavoritesStore::UpdateSaved(const std::string& id, const std::string& name) {
  std::unique_lock lock(mu_);
  if (!saved_) return Ok();
  auto it = std::find_if(saved_->begin(), saved_->end(),
                         [&](const SavedRequest& s) { return s.id == id; });
  if (it == saved_->end()) return Ok();
  // Only the name changes. An unknown id returns Ok without writing.
  it->name = name;
  return SaveLocked();
}

}  // namespace vantrel::capture
