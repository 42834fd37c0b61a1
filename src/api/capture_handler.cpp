/*
 * Serves the capture list, single records, raw bodies and clearing on top of the capture Store.
 * List turns query parameters into a capture::Filter. For from=end it first runs a one-record
 * query only to learn the total, then derives the offset of the last page and fetches that page.
 * Body picks one side of a record and sends its stored bytes. It keeps the declared type only when
 * that is a plain image type, and otherwise serves the bytes as a download. Clear empties the
 * store and only then tells WebSocket clients through the hub, when one is present.
 */
#include <algorithm>
#include <charconv>
#include <cctype>
#include <climits>

#include "api/handlers.h"
#include "api/ws_hub.h"
#include "capture/store.h"
#include "core/strings.h"

namespace vantrel::api {

namespace {

// strconv.Atoi: optional sign, decimal digits, nothing else.
bool ParseInt(std::string_view s, int& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // from_chars takes '-' but not '+', so one leading '+' is stripped here. An empty remainder or a
  // second '+', as in "++5", is refused.
  if (s.empty() || s[0] == '+') return false;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  // Values outside int are clamped rather than refused: "99999999999" becomes INT_MAX. A number
  // too big even for long long makes from_chars fail, so the parse fails.
  out = static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
  return true;
}

int IntQuery(const Request& req, std::string_view name, int def) {
  std::string v = req.Query(name);
  int out;
  // A missing, empty or malformed parameter gives the default, so limit=abc lists 100.
  if (v.empty() || !ParseInt(v, out)) return def;
  return out;
}

// "image/png; charset=x" -> "image/png" when it is a plain image type, else "".
std::string ImageType(std::string_view content_type) {
  // Only the text before the first ';' counts; it is trimmed of spaces and tabs and lower-cased,
  // so " Image/PNG ; charset=x" gives "image/png".
  std::string t(content_type.substr(0, content_type.find(';')));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(t.begin());
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A bare "image/", any other top-level type, or a subtype with a character outside letters,
  // digits, '.', '+' and '-' gives "". "image/svg+xml" passes.
  if (!t.starts_with("image/") || t.size() == 6) return "";
  for (char c : std::string_view(t).substr(6))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '+' && c != '-')
      return "";
  return t;
}

std::string FirstHeader(const capture::PackedHeaders& h, std::string_view name) {
  // Names compare case-insensitively and the first matching header wins.
  for (const auto [k, v] : h)
    if (EqualFold(k, name)) return std::string(v);
  return "";
}

}  // namespace

void CaptureHandler::List(const Request& req, Response& res) {
  capture::Filter f;
  f.limit = IntQuery(req, "limit", 100);
  f.offset = IntQuery(req, "offset", 0);
  f.status = IntQuery(req, "status", 0);
  f.method = req.Query("method");
  f.host = req.Query("host");
  f.path = req.Query("path");
  f.search = req.Query("search");
  // from=end: the newest `limit` matches (offset ignored); the answer's offset
  // says where they start. bodies=false: the records without their two bodies
  // (what a list shows is a tenth of the bytes).
  const bool from_end = req.Query("from") == "end";
  const bool bodies = req.Query("bodies") != "false";
  if (from_end) {
    // Same filters, one record, offset 0: this query is made only for its total.
    capture::Filter count = f;
    count.limit = 1;
    count.offset = 0;
    auto head = store_->List(count);
    if (!head) {
      res.Error(500, head.error().message);
      return;
    }
    // With total 250 and limit 100 the offset is 150. A total below the limit gives 0, and a limit
    // of 0 or less also gives 0.
    f.offset = f.limit > 0 ? std::max(0, head->total - f.limit) : 0;
  }
  auto page = store_->List(f);
  if (!page) {
    res.Error(500, page.error().message);
    return;
  }
  // The body is written by hand so each record is appended straight into the string. limit and
  // offset echo the values actually used, including a computed from=end offset.
  std::string out = "{\"data\":[";
  // A page without a records vector still answers with an empty "data" array.
  if (page->records) {
    bool first = true;
    for (const auto& r : *page->records) {
      if (!first) out += ',';
      first = false;
      capture::AppendJSON(out, *r, bodies);
    }
  }
  out += "],\"limit\":" + std::to_string(f.limit) + ",\"offset\":" + std::to_string(f.offset) +
         ",\"total\":" + std::to_string(page->total) + "}";
  res.RawJSON(200, std::move(out));
}

void CaptureHandler::Get(const Request& req, Response& res) {
  auto rec = store_->Get(req.Param("id"));
  if (!rec) {
    res.Error(404, "not found");
    return;
  }
  res.RawJSON(200, capture::EncodeJSON(**rec));
}

void CaptureHandler::Body(const Request& req, Response& res) {
  std::string side = req.Param("side");
  auto rec = store_->Get(req.Param("id"));
  if (!rec || (side != "request" && side != "response")) {
    res.Error(404, "not found");
    return;
  }
  const capture::CaptureRecord& r = **rec;
  const bool is_request = side == "request";
  const capture::Body& body = is_request ? r.request_body : r.response_body;
  // The type comes from the headers of the same side as the body being sent.
  std::string type =
      ImageType(FirstHeader(is_request ? r.request_headers : r.response_headers, "Content-Type"));
  // nosniff and a sandbox policy keep the browser to the declared type and stop it from running
  // the bytes as a page; no-store keeps captured bodies out of caches.
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetHeader("Content-Security-Policy", "sandbox");
  res.SetHeader("Cache-Control", "no-store");
  if (type.empty()) {
    type = "application/octet-stream";
    // Anything that is not a plain image goes out as octet-stream with a filename such as
    // "response-<id>.bin".
    res.SetHeader("Content-Disposition", "attachment; filename=\"" + side + "-" + r.id + ".bin\"");
  }
  res.Data(200, type, body.str());
}

void CaptureHandler::Clear(const Request&, Response& res) {
  if (auto st = store_->Clear(); !st) {
    res.Error(500, st.error().message);
    return;
  }
  // Clients hear of the clear only after the store has succeeded, and only when a hub was given.
  if (hub_) hub_->Broadcast("request.clear", Json(nullptr));
  res.JSON(200, Json{{"status", "cleared"}});
}

}  // namespace vantrel::api
