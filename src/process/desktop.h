#pragma once
// What the program asks of the user's desktop: a save dialog, showing a file
// in the file manager, and opening a web page in the user's browser. macOS
// does it with osascript and `open`; Linux with zenity (or the Download
// folder), the file manager's D-Bus interface and xdg-open. The desktop window
// puts its own file chooser in front while it is open. Callers test for a null
// Desktop.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "process/process.h"

namespace vantrel::process {

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Asks where to save a file. Returns the chosen path, "" when the user
  // cancelled, or an error when no dialog could be shown. Blocks until the
  // user answers: call it off the I/O threads.
  virtual Result<std::string> SaveDialog(std::string_view prompt, std::string_view default_name) = 0;
  // Shows the file selected in the file manager. Does not wait; whether it
  // worked is only logged.
  virtual void Reveal(const std::string& path) = 0;
  // Opens an http or https URL in the user's browser without waiting for it.
  // Other schemes, and an opener that cannot start, are errors.
  virtual Status OpenURL(const std::string& url) = 0;
};

// True for "http://host..." and "https://host..." (any letter case) with a
// non-empty host; the only URLs handed to a browser.
bool IsWebURL(std::string_view url);

// The AppleScript of the macOS save dialog, offering the Downloads folder.
std::string SaveDialogScript(std::string_view prompt, std::string_view default_name);

// osascript for the dialog (exit status 1 is a cancel), a detached `open -R`,
// `open <url>`.
std::shared_ptr<Desktop> NewMacDesktop(std::shared_ptr<CommandRunner> runner);

// The user's Download folder: XDG_DOWNLOAD_DIR of user-dirs.dirs (under
// XDG_CONFIG_HOME, else ~/.config), else ~/Downloads.
std::string DownloadDir();

// A path for `name` in `dir` that no file has yet, reserved by creating the
// file empty (0644): "name.ext", then "name (1).ext", "name (2).ext", ...
Result<std::string> ReserveUniqueFile(const std::string& dir, std::string_view name);

// Linux without the window: `zenity --file-selection --save` when DISPLAY or
// WAYLAND_DISPLAY is set (exit status 1 is a cancel), otherwise a new unique
// name in the Download folder; reveal through the file manager's
// org.freedesktop.FileManager1.ShowItems (gdbus), else `xdg-open` of the
// folder; URLs with `xdg-open`.
std::shared_ptr<Desktop> NewLinuxDesktop(std::shared_ptr<CommandRunner> runner);

// The form of this operating system.
std::shared_ptr<Desktop> NewSystemDesktop(std::shared_ptr<CommandRunner> runner);

// The desktop window's side: shows a save dialog on the window's thread and
// waits for the answer. Fails once the window is closing.
class SaveDialogHost {
 public:
  virtual ~SaveDialogHost() = default;
  virtual Result<std::string> SaveDialog(std::string_view prompt, std::string_view default_name) = 0;
};

// The services while the window may be open: its file chooser, attached while
// it is shown, in front of the system's forms; everything else, and everything
// once the window is gone, goes to those.
class WindowDesktop final : public Desktop {
 public:
  // `fallback` may be null: then there is nothing to show without the window.
  explicit WindowDesktop(std::shared_ptr<Desktop> fallback) : fallback_(std::move(fallback)) {}

  Result<std::string> SaveDialog(std::string_view prompt, std::string_view default_name) override;
  void Reveal(const std::string& path) override;
  Status OpenURL(const std::string& url) override;

  // The window attaches its dialog while it is shown and detaches it before it
  // goes away.
  void Attach(std::shared_ptr<SaveDialogHost> host);
  void Detach();

 private:
  std::shared_ptr<Desktop> fallback_;
  std::mutex mu_;
  std::shared_ptr<SaveDialogHost> host_;
};

}  // namespace vantrel::process
