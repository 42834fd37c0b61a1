/*
 * Finds the icon bytes for a program name in order: the in-memory cache, a PNG in the disk cache,
 * the platform's local extraction, the app-store search, and finally a generated avatar. Hits from
 * extraction or the store are saved both in memory and on disk. The avatar is kept only in memory,
 * so a later run tries the real sources again. On Linux the LinuxIcons helper is built once in the
 * constructor, and every local look-up goes through it.
 */
#include <cstdlib>

#include "appicon/appicon.h"
#include "appicon/linux.h"
#include "core/files.h"
#include "core/strings.h"
#include "process/process.h"

namespace vantrel::appicon {
// Lowercasing lets "Firefox" and "firefox" share one memory entry and one cache file.
std::string CacheKey(std::string_view name) { return ToLower(name); }

// Keys failing this stay memory-only, since a '/' would reach below the flat cache directory and a
// NUL would cut the path short.
bool IsPlainFileKey(std::string_view key) {
  return key.find('/') == std::string_view::npos && key.find('\0') == std::string_view::npos;
}

Service::Service(std::string data_dir, Options options)
    : cache_dir_(JoinPath(JoinPath(data_dir, "cache"), "icons")), options_(std::move(options)) {
  if (!options_.runner) options_.runner = process::NewExecRunner();
  if (!options_.getenv) options_.getenv = [](const char* k) { return std::getenv(k); };
  if (options_.platform == Platform::kLinux) {
    linux_ = std::make_unique<LinuxIcons>(options_.runner.get(), options_.proc_dir,
                                          options_.getenv);
  }
}

Service::~Service() = default;

std::shared_ptr<Service> NewService(const std::string& data_dir, Options options) {
  auto svc = std::make_shared<Service>(data_dir, std::move(options));
  (void)MkdirAll(svc->cacheDir(), 0755);
  return svc;
}

// Memory is checked under the lock; a disk hit is then copied into memory so the file is read
// once.
std::optional<std::string> Service::Cached(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    if (auto it = mem_cache_.find(key); it != mem_cache_.end()) return it->second;
  }
  if (!IsPlainFileKey(key)) return std::nullopt;
  auto data = ReadFile(JoinPath(cache_dir_, key + ".png"));
  // An empty file is a write that never finished, not an icon.
  if (!data || data->empty()) return std::nullopt;
  Remember(key, *data);
  return std::move(*data);
}

void Service::Remember(const std::string& key, const std::string& bytes) {
  std::lock_guard lock(mu_);
  mem_cache_[key] = bytes;
}

void Service::save(const std::string& key, std::string bytes) {
  Remember(key, bytes);
  if (!IsPlainFileKey(key)) return;
  (void)WriteFileAtomic(JoinPath(cache_dir_, key + ".png"), bytes, 0644);
}

std::string Service::GetIcon(const std::string& name, int pid) {
  const std::string key = CacheKey(name);
  if (auto hit = Cached(key)) return std::move(*hit);

  // Linux also matches a desktop entry by the name alone, so it runs without
  // a process ID too.
  if (pid > 0 || options_.platform == Platform::kLinux) {
    if (auto icon = extractLocalIcon(name, pid)) {
      save(key, *icon);
      return std::move(*icon);
    }
  }
  if (auto icon = lookupAppStoreIcon(name)) {
    save(key, *icon);
    return std::move(*icon);
  }
  std::string avatar = generateAvatar(name);
  Remember(key, avatar);
  return avatar;
}

std::optional<std::string> Service::extractLocalIcon(const std::string& name, int pid) {
  // linux_ is set only when the platform is kLinux, so this dereference relies on that same check
  // in the constructor.
  if (options_.platform == Platform::kLinux) return linux_->extractLocalIcon(name, pid);
  if (pid <= 0) return std::nullopt;
  MacIcons mac{options_.runner.get(), options_.root, options_.getenv};
  return mac.extractLocalIcon(pid);
}

}  // namespace vantrel::appicon
