#include <charconv>
#include <climits>

#include "api/handlers.h"
#include "api/ws_hub.h"
#include "capture/store.h"

namespace vantrel::api {

namespace {

// strconv.Atoi: optional sign, decimal digits, nothing else.
bool ParseInt(std::string_view s, int& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  out = static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
  return true;
}

int IntQuery(const Request& req, std::string_view name, int def) {
  std::string v = req.Query(name);
  int out;
  if (v.empty() || !ParseInt(v, out)) return def;
  return out;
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
  auto page = store_->List(f);
  if (!page) {
    res.Error(500, page.error().message);
    return;
  }
  std::string out = "{\"data\":[";
  if (page->records) {
    bool first = true;
    for (const auto& r : *page->records) {
      if (!first) out += ',';
      first = false;
      capture::AppendJSON(out, *r);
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

void CaptureHandler::Clear(const Request&, Response& res) {
  if (auto st = store_->Clear(); !st) {
    res.Error(500, st.error().message);
    return;
  }
  if (hub_) hub_->Broadcast("request.clear", Json(nullptr));
  res.JSON(200, Json{{"status", "cleared"}});
}

}  // namespace vantrel::api
