/*
 * Save dialogs go to the window's attached host while one is attached, else to the fallback;
 * Reveal and OpenURL always use the fallback, and mu_ guards only the host pointer.
 */
#include "shell/desktop.h"

namespace vantrel::shell {

Result<std::string> WindowDesktop::SaveDialog(std::string_view prompt,
                                              std::string_view default_name) {
  std::shared_ptr<SaveDialogHost> host;
  {
    std::lock_guard lock(mu_);
    // The host is copied under the lock and called after it is released, so a waiting dialog never
    // blocks Attach or Detach, and a Detach meanwhile cannot destroy the host in use.
    host = host_;
  }
  if (host) return host->SaveDialog(prompt, default_name);
  if (fallback_) return fallback_->SaveDialog(prompt, default_name);
  return Fail("no save dialog on this system");
}

void WindowDesktop::Reveal(const std::string& path) {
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

}  // namespace vantrel::shell
