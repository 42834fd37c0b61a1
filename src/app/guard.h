#pragma once
// The system proxy guard: a copy of this program that puts the machine's proxy
// settings back when we die without our shutdown (a crash, SIGKILL), instead
// of leaving every browser pointed at a dead port until the next start.
//
// It is started after the first switch of a run, holding the read end of a
// pipe whose write end only this process has. It ignores SIGINT, SIGTERM and
// SIGHUP (a terminal's Ctrl-C reaches the whole process group) and waits for
// end-of-file, which comes when we exit in any way. If sysproxy.json is still
// there, it does what start-up recovery does, then exits.

#include <sys/types.h>

#include <mutex>

namespace vantrel::app {

// Set in the guard's environment; the command line stays as it is.
inline constexpr char kGuardEnv[] = "VANTREL_SYSPROXY_GUARD";

class SysProxyGuard {
 public:
  SysProxyGuard() = default;
  ~SysProxyGuard();
  SysProxyGuard(const SysProxyGuard&) = delete;
  SysProxyGuard& operator=(const SysProxyGuard&) = delete;

  // Starts the guard once per run; later calls do nothing. Failures are logged.
  void Start();

 private:
  std::mutex mu_;
  bool started_ = false;
  int write_fd_ = -1;
};

// The guard's main, chosen by kGuardEnv. Returns the exit status.
int RunSysProxyGuard();

}  // namespace vantrel::app
