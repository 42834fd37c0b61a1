#pragma once
// The crash report: an exception that escapes the main thread's work (the
// start-up sequence, or a window callback, which hands it to std::terminate at
// its edge) is sent as a small JSON event to the crash endpoint, then the
// process aborts, so it still ends as a crash. Debug builds send nothing, and
// neither does a build without an endpoint. Other threads are not reported;
// they abort as before.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace vantrel::config {
class SharedConfig;
}

namespace vantrel::app {

// The most of the stack a report carries.
inline constexpr std::size_t kCrashStackLimit = 16384;

struct CrashOptions {
  // Where the report is POSTed (http or https); empty: nothing is sent.
  std::string endpoint;
  // Debug builds send nothing.
  bool debug = false;
  // The program's version, sent with the report.
  std::string version;
  // The whole send, connection included; the process aborts after it either way.
  std::chrono::milliseconds limit{2000};
  // Asked just before sending, on the crashing thread; unset sends. The place
  // for a consent rule (a telemetry setting), which must not rely on much of
  // the program still working.
  std::function<bool()> consent;
};

// The consent rule the program installs: a report carries the user's URLs
// and messages, so it goes out only when the usage switch (telemetry_enabled)
// of the live configuration is on, read when the report is about to be sent.
// Until PublishCrashConfig has run (the configuration is not loaded yet),
// nothing is sent.
void PublishCrashConfig(std::shared_ptr<config::SharedConfig> cfg);
bool TelemetryConsent();

// The endpoint built in (CMake VANTREL_CRASH_ENDPOINT, empty by default),
// replaced by the environment variable VANTREL_CRASH_ENDPOINT when that is set
// (set and empty turns reports off).
std::string CrashEndpoint();

// Installs the terminate handler. The calling thread is the one whose failures
// are reported. Call first thing, before the configuration is read.
void InstallCrashHandler(CrashOptions options);

// The report: {"event": {"name": "desktop_panic", "properties": {"arch",
// "message", "stack", "toolchain"}}, "platform", "version"}, keys sorted at
// every level.
std::string CrashReportJSON(const std::string& message, const std::string& stack,
                            const std::string& version);

// The calling thread's stack as text (glibc backtrace), at most
// kCrashStackLimit bytes.
std::string CaptureStack();

// POSTs body as application/json; returns once the server answered (status
// line read, body left unread) or after `limit`, whichever is first. True when
// it answered.
bool PostCrashReport(const std::string& endpoint, const std::string& body,
                     std::chrono::milliseconds limit);

}  // namespace vantrel::app
