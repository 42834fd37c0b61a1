/*
 * Caches a Resolver's answers, misses included, under the key "ip:port", each with an expiry time
 * taken from an injectable clock. Resolve and ResolveConnection both go through Cached. Cached
 * checks the table under the lock, asks the inner resolver with the lock released, then stores the
 * answer. Lookup only reads the table and never asks the inner resolver. Expired entries stay in
 * the table until it grows past kSweepAbove entries.
 */
#include "process/process.h"

namespace vantrel::process {

namespace {
constexpr std::size_t kSweepAbove = 1000;
}

CachedResolver::CachedResolver(std::shared_ptr<Resolver> inner, Clock::duration ttl,
                               std::function<Clock::time_point()> now)
    : inner_(std::move(inner)), ttl_(ttl), now_(std::move(now)) {
  // An empty clock function falls back to steady_clock, so only tests need to pass one.
  if (!now_) now_ = [] { return Clock::now(); };
}

std::string CachedResolver::Key(const std::string& ip, int port) {
  std::string key;
  key.reserve(ip.size() + 7);
  key.append(ip).push_back(':');
  key.append(std::to_string(port));
  return key;
}

bool CachedResolver::Lookup(const std::string& ip, int port, std::optional<Info>* out) {
  std::string key = Key(ip, port);
  auto now = now_();
  std::lock_guard lock(mu_);
  auto it = table_.find(key);
  // An entry whose expiry equals now already counts as stale, the same test Cached uses.
  if (it == table_.end() || !(now < it->second.expires)) return false;
  *out = it->second.info;
  return true;
}

std::optional<Info> CachedResolver::Resolve(const std::string& ip, int port) {
  return Cached(ip, port, [&] { return inner_->Resolve(ip, port); });
}

std::optional<Info> CachedResolver::ResolveConnection(const std::string& ip, int port,
                                                      const std::string& local_ip,
                                                      int local_port) {
  return Cached(ip, port,
                [&] { return inner_->ResolveConnection(ip, port, local_ip, local_port); });
}

template <class Ask>
std::optional<Info> CachedResolver::Cached(const std::string& ip, int port, Ask ask) {
  std::string key = Key(ip, port);
  auto now = now_();
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(key);
    if (it != table_.end() && now < it->second.expires) return it->second.info;
  }
  // With a null inner resolver, a miss is cached for the full time-to-live.
  std::optional<Info> info = inner_ ? ask() : std::nullopt;
  std::lock_guard lock(mu_);
  // Overwrites any stale or concurrently stored entry; when misses race, the last writer's answer
  // stays.
  table_[key] = Entry{info, now + ttl_};
  if (table_.size() > kSweepAbove) {
    // Only entries that expired strictly before now are dropped. If more than 1000 entries are all
    // still fresh, the table stays large and every later store scans it again.
    std::erase_if(table_, [now](const auto& kv) { return kv.second.expires < now; });
  }
  return info;
}

std::size_t CachedResolver::Size() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

std::shared_ptr<CachedResolver> NewCachedResolver(std::shared_ptr<Resolver> inner,
                                                  CachedResolver::Clock::duration ttl) {
  return std::make_shared<CachedResolver>(std::move(inner), ttl);
}

}  // namespace vantrel::process
