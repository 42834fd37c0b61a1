#pragma once
// Desktop services while the window may be open: its own file chooser, run on
// the window's thread while the caller waits, in front of the system's forms;
// everything else, and everything once the window is gone, goes to those.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "process/desktop.h"

namespace vantrel::shell {

// The window's side: shows a save dialog on the window's thread and waits for
// the answer. Fails once the window is closing.
class SaveDialogHost {
 public:
  virtual ~SaveDialogHost() = default;
  virtual Result<std::string> SaveDialog(std::string_view prompt, std::string_view default_name) = 0;
};

class WindowDesktop final : public process::Desktop {
 public:
  // `fallback` may be null: then there is nothing to show without the window.
  explicit WindowDesktop(std::shared_ptr<process::Desktop> fallback)
      : fallback_(std::move(fallback)) {}

  Result<std::string> SaveDialog(std::string_view prompt, std::string_view default_name) override;
  void Reveal(const std::string& path) override;
  Status OpenURL(const std::string& url) override;

  // The window attaches its dialog while it is shown and detaches it before it
  // goes away.
  void Attach(std::shared_ptr<SaveDialogHost> host);
  void Detach();

 private:
  std::shared_ptr<process::Desktop> fallback_;
  std::mutex mu_;
  std::shared_ptr<SaveDialogHost> host_;
};

}  // namespace vantrel::shell
