// The macOS form of the local icon: the process's executable from ps, the
// app bundle around it, the bundle's icon file from its Info.plist, and that
// file converted to a 64x64 PNG by sips. The tools run through the command
// runner, so this form is built and tested on every platform.

#include <sys/stat.h>
#include <unistd.h>

#include "appicon/appicon.h"
#include "core/files.h"
#include "core/strings.h"
#include "logger/logger.h"
#include "process/process.h"

namespace vantrel::appicon {
namespace {

const logger::Logger kLog("appicon");
constexpr std::chrono::seconds kToolTimeout{30};

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Go's filepath.Dir: the path without its last element, cleaned; "." for a
// relative name without directory.
std::string ParentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  std::string dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "/" : dir;
}

}  // namespace

std::optional<std::string> MacIcons::extractLocalIcon(int pid) const {
  auto out = runner->Run({"ps", "-p", std::to_string(pid), "-o", "comm="}, kToolTimeout);
  if (!out) return std::nullopt;
  std::string exe(TrimSpace(*out));
  if (exe.empty()) return std::nullopt;
  std::string bundle = findAppBundle(exe);
  if (bundle.empty()) return std::nullopt;
  return extractAppBundleIcon(bundle);
}

std::string MacIcons::findAppBundle(const std::string& exe) const {
  std::string dir = exe;
  for (int i = 0; i < 10; ++i) {
    dir = ParentDir(dir);
    if (EndsWith(dir, ".app")) return dir;
    if (dir == "/" || dir == ".") break;
  }
  std::string base = BaseName(exe);
  for (const char* apps : {"/Applications", "/System/Applications", "/Applications/Utilities"}) {
    std::string candidate = std::string(apps) + "/" + base + ".app";
    if (Exists(Rooted(candidate))) return candidate;
  }
  return "";
}

std::string MacIcons::findIconFile(const std::string& bundle) const {
  auto out = runner->Run(
      {"defaults", "read", Rooted(bundle + "/Contents/Info.plist"), "CFBundleIconFile"},
      kToolTimeout);
  if (!out) return "";
  std::string name(TrimSpace(*out));
  if (!EndsWith(name, ".icns")) name += ".icns";
  std::string path = bundle + "/Contents/Resources/" + name;
  return Exists(Rooted(path)) ? path : "";
}

std::optional<std::string> MacIcons::extractAppBundleIcon(const std::string& bundle) const {
  std::string icon = findIconFile(bundle);
  if (icon.empty()) return std::nullopt;
  std::string tmp = NewTempFile(getenv, ".png");
  if (tmp.empty()) return std::nullopt;
  auto out = runner->Run(
      {"sips", "-s", "format", "png", "-z", "64", "64", Rooted(icon), "--out", tmp},
      kToolTimeout);
  std::optional<std::string> result;
  if (!out) {
    kLog.Debugf("sips conversion failed path={} err={}", icon, out.error().message);
  } else if (auto data = ReadFile(tmp); data && !data->empty()) {
    result = std::move(*data);
  }
  ::unlink(tmp.c_str());
  return result;
}

}  // namespace vantrel::appicon
