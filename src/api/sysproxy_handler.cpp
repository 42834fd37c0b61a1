/*
 * Drives the machine's system proxy switch through a sysproxy manager and keeps the handler's
 * record of it. That record is enabled_, chaining_, the saved earlier settings and the chosen
 * upstream, all guarded by mu_. Enable writes the earlier settings to the state store through a
 * hook before the manager changes anything, and it tries to undo partial changes when it fails.
 * Disable, Shutdown and RecoverFromCrash hand those earlier settings back to the manager. The
 * bypass list lives in the shared configuration and is read only when enabling.
 */
#include "api/sysproxy_handler.h"

#include "config/config.h"
#include "core/strings.h"
#include "logger/logger.h"

namespace vantrel::api {

namespace {

const logger::Logger kLog("api.sysproxy");
// Host handed to the manager and stored in the persisted state on every enable.
constexpr char kHost[] = "127.0.0.1";
constexpr std::size_t kMaxBypassEntry = 253;

using sysproxy::InterfaceProxy;
using sysproxy::ProxyAddr;
using sysproxy::SavedState;

// An empty list becomes JSON null, not [], in the detect reply.
OrderedJson Interfaces(const std::vector<InterfaceProxy>& list) {
  if (list.empty()) return nullptr;
  OrderedJson out = OrderedJson::array();
  for (const auto& p : list) out.push_back(sysproxy::ToJSON(p));
  return out;
}

OrderedJson BypassJSON(const config::List<std::string>& l) {
  if (!l) return nullptr;
  return *l;
}

}  // namespace

// Returns the first address that is set and is not ours. For example, a service whose HTTP proxy
// is ours on own_port and whose HTTPS proxy is another host yields that HTTPS address.
std::optional<ProxyAddr> FirstUpstream(const std::vector<InterfaceProxy>& interfaces,
                                       int own_port) {
  for (const auto& p : interfaces) {
    for (const auto* a : {&p.HTTP, &p.HTTPS, &p.SOCKS}) {
      if (*a && !sysproxy::IsOwnProxy(**a, own_port)) return **a;
    }
  }
  return std::nullopt;
}

Status ValidateBypass(const std::vector<std::string>& bypass) {
  for (const auto& entry : bypass) {
    // Each entry is checked for length, then byte by byte for control bytes 0x00–0x1f and DEL.
    // Bytes above 0x7f pass, so UTF-8 is allowed.
    bool bad = entry.empty() || entry.size() > kMaxBypassEntry;
    for (unsigned char c : entry) bad = bad || c < 0x20 || c == 0x7f;
    // The first bad entry stops the check and is quoted in the message.
    if (bad) return Fail("invalid bypass entry: " + GoQuote(entry));
  }
  return Ok();
}

SysProxyHandler::SysProxyHandler(std::shared_ptr<sysproxy::Manager> manager,
                                 UpstreamSetter set_upstream,
                                 std::shared_ptr<config::SharedConfig> cfg,
                                 std::shared_ptr<sysproxy::StateManager> state)
    : manager_(std::move(manager)),
      set_upstream_(std::move(set_upstream)),
      cfg_(std::move(cfg)),
      state_(std::move(state)) {}

void SysProxyHandler::Detect(const Request&, Response& res) {
  auto detected = manager_->Detect();
  if (!detected) {
    res.Error(500, detected.error().message);
    return;
  }
  // Our own proxy (left by a crash) is not someone else's.
  const bool existing = FirstUpstream(*detected, cfg_->Get()->proxy_port).has_value();
  OrderedJson out = OrderedJson::object();
  out["hasExistingProxy"] = existing;
  out["interfaces"] = Interfaces(*detected);
  res.JSON(200, out);
}

void SysProxyHandler::Status(const Request&, Response& res) {
  // Holding the lock means a reply never mixes fields from before and after a running enable or
  // disable.
  std::lock_guard lock(mu_);
  OrderedJson out = OrderedJson::object();
  out["bypass"] = BypassJSON(cfg_->Get()->system_proxy.bypass);
  out["chainUpstream"] = chaining_;
  out["enabled"] = enabled_;
  if (upstream_) out["upstream"] = sysproxy::ToJSON(*upstream_);
  res.JSON(200, out);
}

void SysProxyHandler::Enable(const Request& req, Response& res) {
  bool chain = false;
  if (!BindJSON(req, res, "EnableRequest",
                [&](GoDecoder& d) { d.Field("chainUpstream", chain); }))
    return;

  std::lock_guard lock(mu_);
  // A second enable is refused with 409, which keeps saved_ from the first one.
  if (enabled_) {
    res.Error(409, "system proxy already enabled");
    return;
  }
  auto cfg = cfg_->Get();
  const int port = cfg->proxy_port;
  // Builds the record written to the state store: format version 1, the earlier settings, and
  // where our proxy listens.
  auto persisted = [&](const SavedState& s) {
    sysproxy::PersistedState p;
    p.Version = 1;
    p.State = s;
    p.ProxyHost = kHost;
    p.ProxyPort = port;
    return p;
  };

  // The state is on disk before the first change, so a crash at any point
  // after it can be undone.
  std::optional<SavedState> before;
  // Passed to the manager as a hook. If the save fails, the error is returned and before stays
  // empty.
  auto save_first = [&](const SavedState& s) -> vantrel::Status {
    if (state_) {
      if (auto st = state_->Save(persisted(s)); !st)
        return FailWrap("save system proxy state", st.error());
    }
    // before is set only after a successful save, so a value here means the manager may have
    // started changing settings.
    before = s;
    return Ok();
  };
  auto saved = manager_->Enable(kHost, port, config::Items(cfg->system_proxy.bypass), save_first);
  if (!saved) {
    const std::string& why = saved.error().message;
    if (!before) {  // nothing was changed
      res.Error(500, why);
      return;
    }
    // Some services may point at us already: put them back.
    auto undo = manager_->Disable(before);
    if (undo) {
      if (state_) state_->Clear();
      kLog.Warnf("enable failed, earlier settings restored err={}", why);
      res.Error(500, why);
      return;
    }
    kLog.Errorf("enable failed and restoring the earlier settings failed err={} restore={}", why,
                undo.error().message);
    // With the restore failed, the switch is treated as on, so a later disable or shutdown retries
    // with the saved earlier settings.
    enabled_ = true;
    chaining_ = false;
    saved_ = std::move(before);
    upstream_.reset();
    BecameEnabled();
    res.Error(500, why + "; restore: " + undo.error().message);
    return;
  }
  if (!before && state_) {
    // A manager that does not call the hook: record the state now.
    if (auto st = state_->Save(persisted(*saved)); !st)
      kLog.Warnf("failed to save system proxy state err={}", st.error().message);
  }

  std::optional<ProxyAddr> upstream;
  // The upstream is picked from the earlier settings the manager returned, so our own proxy is
  // skipped. When no other proxy is found, upstream stays empty.
  if (chain) upstream = FirstUpstream(saved->Interfaces, port);
  enabled_ = true;
  chaining_ = chain;
  saved_ = std::move(*saved);
  upstream_ = upstream;
  // With no upstream found the setter is not called, so the proxy keeps whatever upstream it had.
  if (set_upstream_ && upstream) set_upstream_(upstream);
  BecameEnabled();

  OrderedJson out = OrderedJson::object();
  out["chainUpstream"] = chain;
  out["enabled"] = true;
  out["upstream"] = upstream ? sysproxy::ToJSON(*upstream) : OrderedJson(nullptr);
  res.JSON(200, out);
}

void SysProxyHandler::Disable(const Request&, Response& res) {
  std::lock_guard lock(mu_);
  // Disabling when already off answers 200 with enabled false.
  if (enabled_) {
    if (auto st = manager_->Disable(saved_); !st) {
      // Everything stays, so the next call tries the whole restore again.
      res.Error(500, st.error().message);
      return;
    }
    enabled_ = false;
    chaining_ = false;
    saved_.reset();
    upstream_.reset();
    if (state_) state_->Clear();
    // The proxy goes back to direct connections.
    if (set_upstream_) set_upstream_(std::nullopt);
  }
  res.JSON(200, Json{{"enabled", false}});
}

void SysProxyHandler::GetBypass(const Request&, Response& res) {
  config::List<std::string> bypass;
  {
    // Under the lock, the read waits for a running UpdateBypass, enable or disable.
    std::lock_guard lock(mu_);
    bypass = cfg_->Get()->system_proxy.bypass;
  }
  OrderedJson out = OrderedJson::object();
  out["bypass"] = BypassJSON(bypass);
  res.JSON(200, out);
}

void SysProxyHandler::UpdateBypass(const Request& req, Response& res) {
  config::List<std::string> bypass;
  if (!BindJSON(req, res, "BypassRequest", [&](GoDecoder& d) { d.Field("bypass", bypass); }))
    return;
  // Validation runs before the lock, so a bad list answers 400 without waiting for a switch in
  // progress.
  if (auto st = ValidateBypass(config::Items(bypass)); !st) {
    res.Error(400, st.error().message);
    return;
  }
  std::lock_guard lock(mu_);
  // The machine's settings are not touched: the list applies from the next enable.
  auto st = cfg_->Update([&](config::Config& c) { c.system_proxy.bypass = bypass; });
  if (!st) {
    res.Error(500, st.error().message);
    return;
  }
  OrderedJson out = OrderedJson::object();
  out["bypass"] = BypassJSON(bypass);
  res.JSON(200, out);
}

void SysProxyHandler::RecoverFromCrash() {
  // There is nothing to do without a state store or a pending record.
  if (!state_ || !state_->HasPendingRecovery()) return;
  kLog.Info("detected pending system proxy recovery from previous crash");
  // With auto_restore off, the record is dropped and the machine's settings stay as the crash left
  // them.
  if (!cfg_->Get()->system_proxy.auto_restore) {
    kLog.Info("auto-restore disabled, clearing state");
    state_->Clear();
    return;
  }
  auto loaded = state_->Load();
  // A failed load and a missing record are handled alike: there is nothing to restore from, so the
  // file is dropped.
  if (!loaded || !loaded->has_value()) {
    kLog.Warnf("failed to load persisted state for recovery err={}",
               loaded ? std::string("no state") : loaded.error().message);
    state_->Clear();
    return;
  }
  SavedState saved = std::move((*loaded)->State);
  if (auto st = manager_->Disable(saved); !st) {
    // Keep the file and start switched on, so it is tried again.
    kLog.Warnf("system proxy restore after crash failed err={}", st.error().message);
    std::lock_guard lock(mu_);
    enabled_ = true;
    saved_ = std::move(saved);
    BecameEnabled();
    return;
  }
  state_->Clear();
  kLog.Info("system proxy restored after crash recovery");
}

void SysProxyHandler::Shutdown() {
  std::lock_guard lock(mu_);
  // When off, there is nothing to restore, and the file is left alone.
  if (!enabled_) return;
  if (auto st = manager_->Disable(saved_); !st) {
    // enabled_ and saved_ stay set, so a later Disable or Shutdown in this run can retry.
    kLog.Warnf("system proxy restore at shutdown failed err={}", st.error().message);
    return;
  }
  enabled_ = false;
  chaining_ = false;
  saved_.reset();
  upstream_.reset();
  if (state_) state_->Clear();
}

// When already enabled, fn runs at once under mu_. For example, after a failed crash restore, the
// guard still starts even though RecoverFromCrash ran first.
void SysProxyHandler::SetOnEnabled(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_enabled_ = std::move(fn);
  if (enabled_ && on_enabled_) on_enabled_();
}

bool SysProxyHandler::Enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

// Every caller holds mu_ and the callback runs under it, so the callback must not call the
// handler's locking methods, or the non-recursive mutex deadlocks.
void SysProxyHandler::BecameEnabled() {
  if (on_enabled_) on_enabled_();
}

}  // namespace vantrel::api
