/*
 * Serves the settings endpoints by reading and changing the shared configuration. Each handler
 * parses the body and checks it, then applies the change inside a cfg_ update callback. It answers
 * with values captured inside that callback, so the reply shows what was written rather than a
 * later read. ConfigHandler decodes over the whole record, UIPrefsHandler and TelemetryHandler
 * change single fields, and SSLHandler edits the host lists through sslhosts and then asks the
 * optional ProxyRestarter to apply them. Input that cannot be parsed or checked answers 400, and a
 * failed save or restart answers 500.
 */
#include "api/settings_handlers.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "config/config.h"
#include "logger/logger.h"
#include "sslhosts/ssl_hosts.h"

namespace vantrel::api {

namespace {

// Used only to log a failed proxy restart.
const logger::Logger kSSLLog("api.ssl");

// Accepted theme values. An empty theme in a request means leave unchanged, so it is not listed
// and is checked before this list.
constexpr std::array<std::string_view, 3> kAllowedThemes = {"light", "dark", "system"};
// Accepted palette names, checked the same way as themes.
constexpr std::array<std::string_view, 4> kAllowedPalettes = {"shuimo", "jiangnan", "gongqiang",
                                                              "zhuyun"};

// N lets one function serve both lists. A linear search is enough for so few entries.
template <std::size_t N>
bool Allowed(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// An unset list becomes JSON null rather than an empty array, so a client can tell unset from
// empty.
Json ListJSON(const config::List<std::string>& l) {
  if (!l) return nullptr;
  return Json(*l);
}

// Binds a body into a record of another package: the top-level type error
// names that type ("config.UIPreferences") as the decoder would.
bool BindRecord(const Request& req, Response& res, std::string_view go_type,
                std::string_view record, const std::function<void(GoDecoder&)>& decode) {
  // A body that does not parse answers 400 with the parser's message.
  auto doc = ParseJSON(req.body);
  if (!doc) {
    res.Error(400, doc.error().message);
    return false;
  }
  // A JSON null body is accepted without decoding, so the record keeps whatever the caller
  // initialised it to.
  if (doc->is_null()) return true;
  // Any other non-object body gets a type mismatch message built from the body's kind name and
  // go_type.
  if (!doc->is_object()) {
    res.Error(400, "json: cannot unmarshal " + std::string(JSONKindName(*doc)) +
                       " into Go value of type " + std::string(go_type));
    return false;
  }
  // record names the record in the decoder's messages. Errors from decode collect in d and are
  // checked once, after all fields.
  GoDecoder d(*doc, std::string(record));
  decode(d);
  if (!d.ok()) {
    res.Error(400, d.error().message);
    return false;
  }
  return true;
}

}  // namespace

// ---- configuration ----------------------------------------------------------

void ConfigHandler::Get(const Request&, Response& res) {
  res.JSON(200, config::ToJSON(*cfg_->Get()));
}

void ConfigHandler::Update(const Request& req, Response& res) {
  // Parsing happens before the update, so a malformed document answers 400 without entering
  // TryUpdate.
  auto doc = ParseJSON(req.body);
  if (!doc) {
    res.Error(400, doc.error().message);
    return;
  }
  config::Config after;
  // TryUpdate sets refused, and that picks the status: a refused change answers 400, any other
  // failure answers 500.
  bool refused = false;
  auto st = cfg_->TryUpdate(
      [&](config::Config& c) -> Status {
        // The SSL lists are copied out before decoding and written back after it, so a body that
        // carries include_hosts or exclude_hosts cannot change them here.
        auto include = c.ssl.include_hosts;
        auto exclude = c.ssl.exclude_hosts;
        if (auto d = config::DecodeOver(c, *doc); !d) return d;
        c.ssl.include_hosts = std::move(include);
        c.ssl.exclude_hosts = std::move(exclude);
        // A copy of the record as written, used for the reply.
        after = c;
        return Ok();
      },
      &refused);
  if (!st) {
    res.Error(refused ? 400 : 500, st.error().message);
    return;
  }
  res.JSON(200, config::ToJSON(after));
}

// ---- UI preferences -----------------------------------------------------------

void UIPrefsHandler::Get(const Request&, Response& res) {
  // Both fields come from one snapshot, so they are consistent with each other.
  auto c = cfg_->Get();
  res.JSON(200, Json{{"palette", c->ui_preferences.palette}, {"theme", c->ui_preferences.theme}});
}

void UIPrefsHandler::Update(const Request& req, Response& res) {
  // A field left empty after decoding is treated as unchanged.
  config::UIPreferences in;
  if (!BindRecord(req, res, "config.UIPreferences", "UIPreferences", [&](GoDecoder& d) {
        d.Field("theme", in.theme).Field("palette", in.palette);
      }))
    return;
  // Both checks come before any change, so a rejected request changes nothing.
  if (!in.theme.empty() && !Allowed(kAllowedThemes, in.theme)) {
    res.Error(400, "invalid theme");
    return;
  }
  if (!in.palette.empty() && !Allowed(kAllowedPalettes, in.palette)) {
    res.Error(400, "invalid palette");
    return;
  }
  config::UIPreferences after;
  // Only non-empty fields are applied. For example, a body {"theme":"dark"} keeps the stored
  // palette, and the reply returns that palette next to the new theme.
  auto st = cfg_->Update([&](config::Config& c) {
    if (!in.theme.empty()) c.ui_preferences.theme = in.theme;
    if (!in.palette.empty()) c.ui_preferences.palette = in.palette;
    after = c.ui_preferences;
  });
  if (!st) {
    res.Error(500, st.error().message);
    return;
  }
  res.JSON(200, Json{{"palette", after.palette}, {"theme", after.theme}});
}

// ---- usage events -------------------------------------------------------------

void TelemetryHandler::Get(const Request&, Response& res) {
  res.JSON(200, Json{{"enabled", cfg_->Get()->telemetry_enabled}});
}

void TelemetryHandler::Update(const Request& req, Response& res) {
  bool enabled = false;  // an absent key reads as false
  // Unlike the UI preferences, there is no leave-unchanged case: a body {} switches usage events
  // off.
  if (!BindJSON(req, res, "TelemetryRequest", [&](GoDecoder& d) { d.Field("enabled", enabled); }))
    return;
  auto st = cfg_->Update([&](config::Config& c) { c.telemetry_enabled = enabled; });
  if (!st) {
    res.Error(500, st.error().message);
    return;
  }
  res.JSON(200, Json{{"enabled", enabled}});
}

// ---- SSL host lists -------------------------------------------------------------

void SSLHandler::EnableHost(const Request& req, Response& res) { ChangeHost(req, res, true); }

void SSLHandler::DisableHost(const Request& req, Response& res) { ChangeHost(req, res, false); }

// Shared body of EnableHost and DisableHost. enable picks which sslhosts call edits c.ssl.
void SSLHandler::ChangeHost(const Request& req, Response& res, bool enable) {
  std::string host;
  // The second callback reports Host as a required field whenever the decoded host is empty.
  if (!BindJSON(
          req, res, "sslHostRequest", [&](GoDecoder& d) { d.Field("host", host); },
          [&] { return std::vector<RequiredField>{{"Host", host.empty()}}; }))
    return;
  std::string pattern;
  config::SSL after;
  auto st = cfg_->Update([&](config::Config& c) {
    // pattern is what the sslhosts call returns for this host, and it is echoed back in the reply.
    pattern = enable ? sslhosts::EnableHost(c.ssl, host) : sslhosts::DisableHost(c.ssl, host);
    after = c.ssl;
  });
  if (!st) {
    res.Error(500, st.error().message);
    return;
  }
  // The save comes before the restart, so if the restart fails the new lists are already stored
  // and the reply is still 500.
  if (auto st = restartProxy(); !st) {
    res.Error(500, st.error().message);
    return;
  }
  res.JSON(200, Json{{"exclude_hosts", ListJSON(after.exclude_hosts)},
                     {"include_hosts", ListJSON(after.include_hosts)},
                     {"pattern", pattern}});
}

void SSLHandler::SetHosts(const Request& req, Response& res) {
  config::List<std::string> include, exclude;  // absent keys stay null
  if (!BindJSON(req, res, "SetHostsRequest", [&](GoDecoder& d) {
        d.Field("include_hosts", include).Field("exclude_hosts", exclude);
      }))
    return;
  // Both lists go to sslhosts as sent, nulls included.
  auto st = cfg_->Update([&](config::Config& c) { sslhosts::SetHosts(c.ssl, include, exclude); });
  if (!st) {
    res.Error(500, st.error().message);
    return;
  }
  if (auto st = restartProxy(); !st) {
    res.Error(500, st.error().message);
    return;
  }
  // The reply echoes the request's lists, not the stored ones. ChangeHost, by contrast, reads them
  // back from the record.
  res.JSON(200, Json{{"exclude_hosts", ListJSON(exclude)}, {"include_hosts", ListJSON(include)}});
}

Status SSLHandler::restartProxy() {
  // Without a restarter the change is only saved, and it is reported as success.
  if (!proxy_) return Ok();
  auto st = proxy_->Restart();
  // The failure is logged here and the same status goes back to the caller.
  if (!st) kSSLLog.Errorf("proxy restart after SSL change failed err={}", st.error().message);
  return st;
}

// The factories return shared pointers, which the route closures hold.
std::shared_ptr<ConfigHandler> NewConfigHandler(std::shared_ptr<config::SharedConfig> cfg) {
  return std::make_shared<ConfigHandler>(std::move(cfg));
}
std::shared_ptr<UIPrefsHandler> NewUIPrefsHandler(std::shared_ptr<config::SharedConfig> cfg) {
  return std::make_shared<UIPrefsHandler>(std::move(cfg));
}
std::shared_ptr<TelemetryHandler> NewTelemetryHandler(std::shared_ptr<config::SharedConfig> cfg) {
  return std::make_shared<TelemetryHandler>(std::move(cfg));
}
std::shared_ptr<SSLHandler> NewSSLHandler(std::shared_ptr<config::SharedConfig> cfg,
                                          std::shared_ptr<ProxyRestarter> proxy) {
  return std::make_shared<SSLHandler>(std::move(cfg), std::move(proxy));
}

}  // namespace vantrel::api
