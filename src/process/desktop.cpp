#include "process/desktop.h"

#include <chrono>

namespace vantrel::process {

namespace {

// The dialog waits for the user as long as they take (within reason).
constexpr std::chrono::milliseconds kDialogTimeout = std::chrono::minutes(5);

std::string AppleScriptString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string TrimSpace(std::string s) {
  auto ws = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && ws(s[i])) ++i;
  return s.substr(i);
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
    return Fail(std::move(r.error));
  }

  void Reveal(const std::string& path) override { (void)runner_->StartDetached({"open", "-R", path}); }

 private:
  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace

std::string SaveDialogScript(std::string_view prompt, std::string_view default_name) {
  return "set downloadsPath to (path to downloads folder)\n"
         "set savePath to POSIX path of (choose file name with prompt " +
         AppleScriptString(prompt) + " default name " + AppleScriptString(default_name) +
         " default location downloadsPath)\n"
         "return savePath";
}

std::shared_ptr<Desktop> NewMacDesktop(std::shared_ptr<CommandRunner> runner) {
  return std::make_shared<MacDesktop>(std::move(runner));
}

std::shared_ptr<Desktop> NewSystemDesktop(std::shared_ptr<CommandRunner> runner) {
#ifdef __APPLE__
  return NewMacDesktop(std::move(runner));
#else
  (void)runner;
  return nullptr;
#endif
}

}  // namespace vantrel::process
