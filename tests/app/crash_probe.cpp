// Installs the crash handler as the program does and fails as told:
//   crash_probe main [debug] [telemetry=on|off|unloaded]
//                              throws on the main thread (a debug build when "debug")
//   crash_probe thread         throws on another thread
// The endpoint comes from VANTREL_CRASH_ENDPOINT. The program's consent rule
// is installed; the configuration has its usage switch on unless told
// otherwise ("unloaded": no configuration was published).

#include <stdexcept>
#include <string>
#include <thread>

#include "app/crash.h"
#include "config/config.h"

namespace {

[[gnu::noinline]] void FailDeep(int depth) {
  if (depth == 0) throw std::runtime_error("probe failure: deep in the start-up");
  FailDeep(depth - 1);
  asm volatile("");  // keeps the frames
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "main";
  vantrel::app::CrashOptions options;
  options.endpoint = vantrel::app::CrashEndpoint();
  std::string telemetry = "on";
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "debug") options.debug = true;
    if (a.starts_with("telemetry=")) telemetry = a.substr(10);
  }
  options.version = "9.8.7";
  options.consent = vantrel::app::TelemetryConsent;
  vantrel::app::InstallCrashHandler(std::move(options));
  if (telemetry != "unloaded") {
    auto cfg = vantrel::config::Default();
    cfg.telemetry_enabled = telemetry == "on";
    vantrel::app::PublishCrashConfig(std::make_shared<vantrel::config::SharedConfig>(cfg));
  }
  if (mode == "thread") {
    std::thread([] { FailDeep(2); }).join();
  } else {
    FailDeep(3);
  }
  return 0;
}
