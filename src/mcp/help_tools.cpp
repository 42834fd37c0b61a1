// Desktop and help tools (groups 8 and 9).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "config/config.h"
#include "core/files.h"
#include "core/strings.h"
#include "mcp/corpus.h"
#include "mcp/groups.h"
#include "mcp/records.h"
#include "process/process.h"

namespace vantrel::mcp {

namespace {

// These texts become each tool's description in tools/list, passed as the second argument of the
// Add calls below.
constexpr char kDescOpenScreen[] = "通过 Deep Link 导航桌面端到指定页面。";
constexpr char kDescRunGuidedSetup[] = "一键配置浏览器或模拟器的代理环境。";
constexpr char kDescSearchDocs[] = "搜索 Vantrel 内置帮助文档。";
constexpr char kDescAnswerSetupQuestion[] = "获取各平台/环境的代理配置详细步骤。";
constexpr char kDescListWorkflows[] = "列出可用的调试工作流模板。";

// FindChrome tries each name against every PATH directory before moving to the next name, so
// google-chrome-stable in a late directory wins over chromium in an early one.
constexpr const char* kChromeNames[] = {"google-chrome-stable", "google-chrome", "chromium",
                                        "chromium-browser"};

// The configuration is read on each call, so a tool call sees the proxy port as configured at that
// moment.
int ProxyPort(const Deps& deps) { return deps.Config->Get()->proxy_port; }

// The API port in use; the configured one until it is known (and in stdio).
int APIPort(const Deps& deps) {
  // deps.APIPort may be empty; an empty function or a result of 0 or less falls back to the
  // configured api_port. Example: a callback returning 0 gives the api_port from the config.
  if (deps.APIPort) {
    if (int p = deps.APIPort(); p > 0) return p;
  }
  return deps.Config->Get()->api_port;
}

// A browser instance of its own (own profile, so the proxy flag holds while
// the user's browser runs), not waited for.
Status LaunchChrome(const Deps& deps, int port) {
  if (!deps.Runner) return Fail("failed to launch Chrome: no command runner");
  // An unset PATH is searched as "", which holds no directory FindChrome searches, so the launch
  // fails with the not-found message.
  const char* path = std::getenv("PATH");
  const std::string chrome = FindChrome(path ? path : "");
  if (chrome.empty())
    return Fail("failed to launch Chrome: none of google-chrome-stable, google-chrome, chromium, "
                "chromium-browser found on PATH");
  // The profile sits at a fixed place under the data directory, so each launch uses the same
  // profile.
  const std::string profile = JoinPath(deps.Config->Get()->data_dir, "chrome-profile");
  // StartDetached does not wait for the browser; the flags point it at the proxy on loopback at
  // the given port, use the separate profile and skip the first-run screens.
  auto st = deps.Runner->StartDetached({chrome,
                                        "--proxy-server=http://127.0.0.1:" + std::to_string(port),
                                        "--user-data-dir=" + profile, "--no-first-run"});
  if (!st) return FailWrap("failed to launch Chrome", st.error());
  return Ok();
}

}  // namespace

// The same list serves as open_screen's allow-list and as the text of its error, so a screen added
// here is accepted and listed at once; the static is built on the first call.
const std::vector<std::string>& OpenScreenNames() {
  static const std::vector<std::string> kNames = {
      "traffic",  "help",           "settings",     "proxy",      "ssl",
      "system-proxy", "recording",  "rules",        "appearance", "privacy",
      "access-control", "dns-spoofing", "map-remote", "map-local", "rewrite",
      "breakpoints", "throttle"};
  return kNames;
}

// Example: PATH "/a::/b" with only /b/chromium present returns "/b/chromium"; the empty middle
// entry is skipped.
std::string FindChrome(std::string_view path_env) {
  const std::vector<std::string> dirs = Split(path_env, ':');
  for (const char* name : kChromeNames) {
    for (const std::string& dir : dirs) {
      // An empty entry is the current directory, which is not searched here.
      if (dir.empty()) continue;
      const std::string candidate = JoinPath(dir, name);
      struct stat st {};
      // stat follows symbolic links, so a link to a browser binary counts; S_ISREG rules out a
      // directory with a browser's name, and access checks execute permission.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
  }
  return "";
}

void RegisterDesktopTools(Registry& reg, const Deps& deps) {
  reg.Add<OpenScreenInput, MessageOutput>(
      "open_screen", kDescOpenScreen, [deps](const OpenScreenInput& in) -> Result<MessageOutput> {
        // The checks run in this order: hub present, screen name known, then a connected client,
        // so an unknown name fails even while no UI is connected.
        if (!deps.Events) return Fail("WebSocket hub not available");
        const auto& names = OpenScreenNames();
        if (std::find(names.begin(), names.end(), in.screen) == names.end())
          return Fail("unknown screen " + GoQuote(in.screen) + " (available: " + Join(names, ", ") +
                      ")");
        if (deps.Events->ClientCount() == 0) return Fail("no desktop UI connected");
        // The desktop UI receives a "navigate" event whose payload names the screen.
        deps.Events->Broadcast("navigate", Json{{"screen", in.screen}});
        return MessageOutput{"Navigated desktop to: " + in.screen};
      });

  reg.Add<RunGuidedSetupInput, GuidedSetupOutput>(
      "run_guided_setup", kDescRunGuidedSetup,
      [deps](const RunGuidedSetupInput& in) -> Result<GuidedSetupOutput> {
        const int port = ProxyPort(deps);
        const std::string p = std::to_string(port);
        // Targets are compared exactly, so "Chrome" falls through to the unsupported error; only
        // chrome starts a process, and the other targets only return instructions.
        if (in.target == "chrome") {
          // The launch error goes back unchanged as the tool's error.
          if (auto st = LaunchChrome(deps, port); !st) return std::unexpected(st.error());
          // The empty steps field is left out of this answer.
          return GuidedSetupOutput{"Launched Chrome with proxy configured", ""};
        }
        if (in.target == "safari")
          return GuidedSetupOutput{"Safari uses system proxy",
                                   "Enable system proxy via Vantrel desktop app"};
        if (in.target == "firefox")
          return GuidedSetupOutput{"Manual setup required",
                                   "Firefox Settings → Network Settings → Manual proxy: 127.0.0.1 "
                                   "port " + p};
        if (in.target == "ios-simulator")
          return GuidedSetupOutput{
              "Manual setup required",
              "iOS Simulator: Settings → Wi-Fi → HTTP Proxy → Manual → 127.0.0.1:" + p};
        if (in.target == "android-emulator")
          return GuidedSetupOutput{"Android emulator",
                                   "adb shell settings put global http_proxy 127.0.0.1:" + p};
        return Fail("unsupported target: " + in.target);
      });
}

void RegisterHelpTools(Registry& reg, const Deps& deps) {
  reg.Add<SearchDocsInput, SearchDocsOutput>("search_docs", kDescSearchDocs,
                                             [](const SearchDocsInput& in) {
                                               return Result<SearchDocsOutput>(
                                                   SearchDocsOutput{SearchDocs(in.query)});
                                             });
  reg.Add<AnswerSetupInput, AnswerSetupOutput>(
      "answer_setup_question", kDescAnswerSetupQuestion, [deps](const AnswerSetupInput& in) {
        // Both ports are passed so the setup text can name them; APIPort falls back to the
        // configured port until the real one is known.
        return Result<AnswerSetupOutput>(AnswerSetup(in.topic, ProxyPort(deps), APIPort(deps)));
      });
  // list_workflows takes no arguments and always returns the built-in workflow list.
  reg.Add<Empty, ListWorkflowsOutput>("list_workflows", kDescListWorkflows, [](const Empty&) {
    return Result<ListWorkflowsOutput>(ListWorkflowsOutput{builtinWorkflows()});
  });
}

}  // namespace vantrel::mcp
