#pragma once
// What the program asks of the user's desktop: a save dialog, and showing a
// file in the file manager. macOS does it with osascript and `open -R`; the
// desktop window supplies the Linux form. Callers test for a null Desktop.

#include <memory>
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
  // user answers.
  virtual Result<std::string> SaveDialog(std::string_view prompt, std::string_view default_name) = 0;
  // Shows the file selected in the file manager. Does not wait; whether it
  // worked is not reported.
  virtual void Reveal(const std::string& path) = 0;
};

// The AppleScript of the macOS save dialog, offering the Downloads folder.
std::string SaveDialogScript(std::string_view prompt, std::string_view default_name);

// osascript for the dialog (exit status 1 is a cancel), a detached `open -R`.
std::shared_ptr<Desktop> NewMacDesktop(std::shared_ptr<CommandRunner> runner);

// The form of this operating system, or null where the desktop window has to
// provide it.
std::shared_ptr<Desktop> NewSystemDesktop(std::shared_ptr<CommandRunner> runner);

}  // namespace vantrel::process
