#pragma once
// Application icons for the traffic list: the icon of a local program, found
// by its name (and, when attribution knew it, its process ID).
//
// Sources, first hit wins: the in-memory cache, the disk cache
// (cache/icons/<key>.png), the program on disk (its app bundle on macOS; its
// desktop entry and icon theme on Linux, see linux.h), the app-search
// service, and finally a square of a colour derived from the name.
//
// Icons that were found are kept in memory and on disk for good. A generated
// square is kept in memory only: a program first seen offline or without its
// process gets its real icon at the next start instead of the stand-in
// forever.
//
//   auto icons = appicon::NewService(data_dir);
//   std::string png = icons->GetIcon("Firefox", 4242);
//
// Everything here may block (external commands, files, the network): call it
// off the I/O threads.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantrel::process {
class CommandRunner;
}

namespace vantrel::appicon {

class LinuxIcons;

enum class Platform { kMac, kLinux };

#ifdef __APPLE__
inline constexpr Platform kThisPlatform = Platform::kMac;
#else
inline constexpr Platform kThisPlatform = Platform::kLinux;
#endif

// The app-search service's host as built (empty on Linux builds: the search
// is skipped there).
extern const char* const kAppStoreHost;

// The most bytes an icon from the network or a file outside the caches may
// have.
inline constexpr std::size_t kMaxIconBytes = 524288;

struct Options {
  // Runs ps, defaults, sips (macOS) and gsettings, gdk-pixbuf-thumbnailer
  // (Linux). Null: the real runner.
  std::shared_ptr<process::CommandRunner> runner;
  Platform platform = kThisPlatform;
  // Prefix of every path the macOS form checks or hands to a tool ("" is the
  // real root), so tests can build /Applications/Foo.app in a temporary
  // directory.
  std::string root;
  // Where the Linux form reads process details.
  std::string proc_dir = "/proc";
  // Environment lookups of the Linux form (XDG_DATA_HOME, XDG_DATA_DIRS,
  // HOME, PATH) and of temporary files (TMPDIR). Null: getenv.
  std::function<const char*(const char*)> getenv;
  // "host" or "host:port" of the app-search service; empty skips the search.
  std::string store_host = kAppStoreHost;
  // One more PEM bundle trusted by the search's TLS (tests).
  std::string ca_file;
  // Each request of the search, whole.
  std::chrono::milliseconds store_timeout{5000};
};

class Service {
 public:
  Service(std::string data_dir, Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The icon for a process name; pid <= 0 when unknown. Never empty in
  // practice (the generated square is the last resort).
  std::string GetIcon(const std::string& name, int pid);

  // Keeps bytes under key in memory and, when the key is a plain file name,
  // in cacheDir (write failures are ignored).
  void save(const std::string& key, std::string bytes);

  // The sources, for tests. extractLocalIcon takes the name too: the Linux
  // form checks the process against it and can match by name alone (pid <= 0).
  std::optional<std::string> extractLocalIcon(const std::string& name, int pid);
  std::optional<std::string> lookupAppStoreIcon(const std::string& name);

  const std::string& cacheDir() const { return cache_dir_; }
  const Options& options() const { return options_; }

 private:
  std::optional<std::string> Cached(const std::string& key);
  void Remember(const std::string& key, const std::string& bytes);

  std::string cache_dir_;
  Options options_;
  std::unique_ptr<LinuxIcons> linux_;
  std::mutex mu_;  // guards mem_cache_
  std::unordered_map<std::string, std::string> mem_cache_;
};

// Creates <data_dir>/cache/icons (0755), ignoring a failure.
std::shared_ptr<Service> NewService(const std::string& data_dir, Options options = {});

// The cache key of a name: the name in lower case.
std::string CacheKey(std::string_view name);
// Whether the key may name a file in the cache directory (no "/" or NUL).
bool IsPlainFileKey(std::string_view key);

// A 64x64 opaque PNG whose colour is the first three bytes of the MD5 digest
// of the name ("?" when empty).
std::string generateAvatar(std::string_view name);

// Whether the bytes start like an image file (PNG, JPEG, GIF, WebP, ICNS, ICO,
// BMP, TIFF).
bool LooksLikeImage(std::string_view bytes);
// Whether the bytes start with the PNG signature.
bool IsPNG(std::string_view bytes);
// Width and height from a PNG's header; nullopt when it is no PNG.
std::optional<std::pair<int, int>> PNGSize(std::string_view bytes);

// Query component escaping: unreserved characters kept, spaces as "+",
// everything else %XX.
std::string QueryEscape(std::string_view s);

// A new empty file, unique to the caller, in TMPDIR (or /tmp when that is
// empty), named with the given suffix; "" when none could be made.
std::string NewTempFile(const std::function<const char*(const char*)>& getenv,
                        std::string_view suffix);

// ---- The macOS form --------------------------------------------------------

struct MacIcons {
  process::CommandRunner* runner;
  std::string root;  // prefix of every path checked or handed to a tool
  std::function<const char*(const char*)> getenv;

  // `ps -p <pid> -o comm=` -> bundle -> its icon as a 64x64 PNG.
  std::optional<std::string> extractLocalIcon(int pid) const;
  // The enclosing *.app (at most 10 levels up), else /Applications,
  // /System/Applications or /Applications/Utilities/<last element>.app when
  // it exists; "" otherwise.
  std::string findAppBundle(const std::string& exe) const;
  // Contents/Resources/<CFBundleIconFile>[.icns] when it exists; "" otherwise.
  std::string findIconFile(const std::string& bundle) const;
  // findIconFile converted by sips through a temporary file that is always
  // deleted.
  std::optional<std::string> extractAppBundleIcon(const std::string& bundle) const;

  std::string Rooted(const std::string& path) const { return root + path; }
};

}  // namespace vantrel::appicon
