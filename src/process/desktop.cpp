/*
 * Implements the Desktop interface for macOS (osascript and open) and for Linux (zenity, gdbus to
 * the file manager, and xdg-open). Each external program is run through the injected
 * CommandRunner, either with Execute and a time-out or with StartDetached. WindowDesktop sends
 * save dialogs to the window's attached SaveDialogHost while one is attached, and otherwise to a
 * fallback Desktop; Reveal and OpenURL always go to the fallback. Free helpers build the
 * AppleScript, file URIs, the Download folder path and unique reserved file names.
 */
#include "process/desktop.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/files.h"
#include "logger/logger.h"

namespace vantrel::process {

namespace {

const logger::Logger kLog("desktop");

// The dialog waits for the user as long as they take (within reason).
constexpr std::chrono::milliseconds kDialogTimeout = std::chrono::minutes(5);
// The file manager answers ShowItems once its window is up; starting it through
// D-Bus activation takes a moment.
constexpr std::chrono::milliseconds kShowItemsTimeout = std::chrono::seconds(10);

// Only double quotes and backslashes are escaped, so a"b becomes "a\"b".
std::string AppleScriptString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The dialogs print the chosen path followed by a newline, and that newline would otherwise stay
// in the result.
std::string TrimSpace(std::string s) {
  auto ws = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && ws(s[i])) ++i;
  return s.substr(i);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one both come back as "".
  return v ? v : "";
}

class MacDesktop final : public Desktop {
 public:
  explicit MacDesktop(std::shared_ptr<CommandRunner> runner) : runner_(std::move(runner)) {}

  Result<std::string> SaveDialog(std::string_view prompt, std::string_view default_name) override {
    RunOptions options;
    options.timeout = kDialogTimeout;
    RunResult r = runner_->Execute({"osascript", "-e", SaveDialogScript(prompt, default_name)},
                                   options);
    if (r.ok()) return TrimSpace(std::move(r.output));
    if (r.status == 1) return std::string();  // "User canceled."
    // A time-out, a signal, or any exit status other than 1 is an error rather than a cancel.
    return Fail(std::move(r.error));
  }

  // A failure to start `open` is dropped, as Reveal reports nothing.
  void Reveal(const std::string& path) override { (void)runner_->StartDetached({"open", "-R", path}); }

  Status OpenURL(const std::string& url) override {
    if (!IsWebURL(url)) return Fail("not an http(s) URL: " + url);
    return runner_->StartDetached({"open", url});
  }

 private:
  std::shared_ptr<CommandRunner> runner_;
};

// file:// URI of an absolute path, everything but unreserved characters and
// "/" percent-encoded (so it also sits safely inside a GVariant string).
std::string FileURI(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

class LinuxDesktop final : public Desktop {
 public:
  explicit LinuxDesktop(std::shared_ptr<CommandRunner> runner) : runner_(std::move(runner)) {}

  Result<std::string> SaveDialog(std::string_view prompt, std::string_view default_name) override {
    const std::string dir = DownloadDir();
    // With neither display variable set there is no screen for zenity.
    if (Env("DISPLAY").empty() && Env("WAYLAND_DISPLAY").empty()) {
      // Nobody to ask: a new file in the Download folder, never an old one overwritten.
      if (auto st = MkdirAll(dir, 0755); !st) return Fail("download folder: " + st.error().message);
      // The returned file already exists and is empty; the caller writes over it.
      return ReserveUniqueFile(dir, default_name);
    }
    RunOptions options;
    options.timeout = kDialogTimeout;
    RunResult r = runner_->Execute({"zenity", "--file-selection", "--save", "--confirm-overwrite",
                                    "--title=" + std::string(prompt),
                                    "--filename=" + JoinPath(dir, default_name)},
                                   options);
    if (r.ok()) return TrimSpace(std::move(r.output));
    if (r.status == 1) return std::string();  // Cancel, or the dialog was closed
    return Fail("zenity: " + r.error);
  }

  void Reveal(const std::string& path) override {
    // Asking the file manager can take seconds; the caller does not wait.
    std::thread([runner = runner_, path] {
      RunOptions options;
      options.timeout = kShowItemsTimeout;
      options.merge_stderr = true;
      RunResult r = runner->Execute(
          {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
           "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
           "['" + FileURI(path) + "']", "''"},
          options);
      // Any failure, including the ten-second time-out, falls back to opening the containing
      // folder.
      if (r.ok()) return;
      kLog.Debug("file manager did not show the file, opening its folder", "path", path, "err",
                 r.error);
      if (auto st = runner->StartDetached({"xdg-open", DirName(path)}); !st)
        kLog.Warn("failed to show the file", "path", path, "err", st.error().message);
    }).detach();
  }

  Status OpenURL(const std::string& url) override {
    if (!IsWebURL(url)) return Fail("not an http(s) URL: " + url);
    // Detached: xdg-open may run the browser in the foreground, and the
    // browser must outlive neither a time-out nor us.
    if (auto st = runner_->StartDetached({"xdg-open", url}); !st)
      return Fail("xdg-open: " + st.error().message);
    return Ok();
  }

 private:
  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace

bool IsWebURL(std::string_view url) {
  std::string lower;
  for (char c : url.substr(0, 8)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t host = 0;
  if (lower.starts_with("http://")) host = 7;
  else if (lower.starts_with("https://")) host = 8;
  else return false;
  return host < url.size() && url[host] != '/' && url[host] != '?' && url[host] != '#';
}

std::string SaveDialogScript(std::string_view prompt, std::string_view default_name) {
  return "set downloadsPath to (path to downloads folder)\n"
         "set savePath to POSIX path of (choose file name with prompt " +
         AppleScriptString(prompt) + " default name " + AppleScriptString(default_name) +
         " default location downloadsPath)\n"
         "return savePath";
}

std::string DownloadDir() {
  const std::string home = Env("HOME");
  std::string config = Env("XDG_CONFIG_HOME");
  if (config.empty()) config = JoinPath(home, ".config");
  std::ifstream in(JoinPath(config, "user-dirs.dirs"));
  std::string line;
  while (std::getline(in, line)) {
    // XDG_DOWNLOAD_DIR="$HOME/Downloads" (or an absolute path)
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
    // The size check stops the opening quote from also serving as the closing one.
    if (!line.starts_with(kKey) || line.size() < kKey.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
    // For example, "$HOME/Dl" becomes home + "/Dl".
    if (value.starts_with("$HOME")) value = home + value.substr(5);
    // A relative value is skipped and the scan goes on; the first absolute value wins.
    if (value.starts_with("/")) return value;
  }
  // Reached when the file is missing or none of its lines gives an absolute path.
  return JoinPath(home, "Downloads");
}

Result<std::string> ReserveUniqueFile(const std::string& dir, std::string_view name) {
  std::string base(BaseName(name));
  // BaseName drops any directory part of the name, and names that would not make a file become
  // "download".
  if (base.empty() || base == "." || base == "..") base = "download";
  const auto dot = base.rfind('.');
  // A leading dot (".bashrc") gives no extension. "a.tar.gz" splits into "a.tar" and ".gz", so the
  // next try is "a.tar (1).gz".
  const std::string stem = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : base.substr(dot);
  for (int i = 0; i < 1000; ++i) {
    const std::string path =
        JoinPath(dir, i == 0 ? base : stem + " (" + std::to_string(i) + ")" + ext);
    // O_EXCL makes creating the file and checking for it one step, so an existing file is never
    // opened or truncated, and two callers cannot get the same name.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // Any error other than the name being taken ends the search at once.
    if (errno != EEXIST) return Fail("create " + path + ": " + std::strerror(errno));
  }
  // Reached after the plain name and "(1)" through "(999)" are all taken.
  return Fail("no free name for " + base + " in " + dir);
}

std::shared_ptr<Desktop> NewMacDesktop(std::shared_ptr<CommandRunner> runner) {
  return std::make_shared<MacDesktop>(std::move(runner));
}

std::shared_ptr<Desktop> NewLinuxDesktop(std::shared_ptr<CommandRunner> runner) {
  return std::make_shared<LinuxDesktop>(std::move(runner));
}

std::shared_ptr<Desktop> NewSystemDesktop(std::shared_ptr<CommandRunner> runner) {
#ifdef __APPLE__
  return NewMacDesktop(std::move(runner));
#else
  return NewLinuxDesktop(std::move(runner));
#endif
}

Result<std::string> WindowDesktop::SaveDialog(std::string_view prompt,
                                              std::string_view default_name) {
  std::shared_ptr<SaveDialogHost> host;
  {
    std::lock_guard lock(mu_);
    // The host is copied under the lock and called outside it. A blocking dialog therefore does
    // not hold mu_, and the copy keeps the host alive even if Detach runs meanwhile.
    host = host_;
  }
  if (host) return host->SaveDialog(prompt, default_name);
  if (fallback_) return fallback_->SaveDialog(prompt, default_name);
  return Fail("no save dialog on this system");
}

void WindowDesktop::Reveal(const std::string& path) {
  // Without a fallback, Reveal quietly does nothing.
  if (fallback_) fallback_->Reveal(path);
}

Status WindowDesktop::OpenURL(const std::string& url) {
  if (!fallback_) return Fail("no browser to open " + url);
  return fallback_->OpenURL(url);
}

void WindowDesktop::Attach(std::shared_ptr<SaveDialogHost> host) {
  std::lock_guard lock(mu_);
  host_ = std::move(host);
}

void WindowDesktop::Detach() {
  std::lock_guard lock(mu_);
  host_.reset();
}

}  // namespace vantrel::process
