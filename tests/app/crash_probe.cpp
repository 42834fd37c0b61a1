// Installs the crash handler as the program does and fails as told:
//   crash_probe main [debug]   throws on the main thread (a debug build when "debug")
//   crash_probe thread         throws on another thread
// The endpoint comes from VANTREL_CRASH_ENDPOINT.

#include <stdexcept>
#include <string>
#include <thread>

#include "app/crash.h"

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
  options.debug = argc > 2 && std::string(argv[2]) == "debug";
  options.version = "9.8.7";
  vantrel::app::InstallCrashHandler(std::move(options));
  if (mode == "thread") {
    std::thread([] { FailDeep(2); }).join();
  } else {
    FailDeep(3);
  }
  return 0;
}
