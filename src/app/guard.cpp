/*
 * Keeps a separate process that restores the system proxy once this program is gone. Start re-runs
 * the program's own executable with kGuardEnv set to 1 and the read end of a pipe as its standard
 * input, and keeps only the write end open. RunSysProxyGuard, running in that child, blocks
 * reading standard input until end of file. End of file arrives when the parent's write end
 * closes, at the latest when the parent exits. The guard then reloads the configuration and, if
 * the state file still records a pending recovery, runs the handler's crash recovery.
 */
#include "app/guard.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "api/sysproxy_handler.h"
#include "config/config.h"
#include "core/files.h"
#include "logger/logger.h"
#include "process/spawn_attr.h"
#include "sysproxy/sysproxy.h"

extern char** environ;

namespace vantrel::app {

namespace {

const logger::Logger kLog("main");

// Returns empty when the path cannot be found; readlink writes no terminating null, so the length
// it returns bounds the string.
std::string ExecutablePath() {
#ifdef __APPLE__
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) == 0) return buf;
  return "";
#else
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<std::size_t>(n));
#endif
}

}  // namespace

SysProxyGuard::~SysProxyGuard() {
  // Closing it here would let the guard run while we are still alive; the
  // descriptor goes when the process exits.
}

void SysProxyGuard::Start() {
  std::lock_guard lock(mu_);
  // Only the first call spawns; later calls return at once, even if that first attempt failed.
  if (started_) return;
  started_ = true;

  const std::string exe = ExecutablePath();
  if (exe.empty()) {
    kLog.Warn("system proxy guard not started", "err", "executable path unknown");
    return;
  }
  int fds[2];
  // O_CLOEXEC keeps both ends out of other children; the dup2 below still gives the guard its own
  // copy of the read end as standard input.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    kLog.Warn("system proxy guard not started", "err", std::strerror(errno));
    return;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  process::InitSpawnAttr(&attr, false);

  std::vector<std::string> env_text;
  // An existing entry is dropped only when its name is exactly kGuardEnv followed by '=', so one
  // entry set to 1 is passed on.
  for (char** e = environ; e && *e; ++e) {
    const bool ours = std::strncmp(*e, kGuardEnv, sizeof kGuardEnv - 1) == 0 &&
                      (*e)[sizeof kGuardEnv - 1] == '=';
    if (!ours) env_text.emplace_back(*e);
  }
  env_text.push_back(std::string(kGuardEnv) + "=1");
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};

  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's copy of the read end is closed, leaving the child as its only holder.
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    kLog.Warn("system proxy guard not started", "err", std::strerror(rc));
    return;
  }
  // Only its being open matters: the child reads end of file once it is closed.
  write_fd_ = fds[1];
  kLog.Info("system proxy guard started", "pid", static_cast<std::int64_t>(pid));
}

int RunSysProxyGuard() {
  // Ignoring these keeps the guard alive when a terminal or session end signals the whole group,
  // so it can still restore the settings.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);

  char buf[256];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    // End of file means the write end has closed; a read error other than EINTR is handled the
    // same way.
    if (n == 0) break;
    if (n < 0 && errno != EINTR) break;
  }

  // The program is gone. Settings as they are now (auto_restore may have changed).
  auto loaded = config::Load("");
  if (!loaded) return 1;
  config::Config cfg = std::move(*loaded);
  auto state = sysproxy::NewStateManager(JoinPath(cfg.data_dir, "sysproxy.json"));
  // Nothing is left to undo: the program stopped cleanly or recovery has already run.
  if (!state->HasPendingRecovery()) return 0;

  if (const char* lvl = std::getenv("LOG_LEVEL"); lvl && *lvl) cfg.log.level = lvl;
  logger::Init({.level = cfg.log.level,
                .format = cfg.log.format,
                .dir = cfg.log.dir,
                .max_size_mb = cfg.log.max_size_mb,
                .console = cfg.log.console});
  // There is no proxy server in this process, so the upstream setter is left empty.
  api::SysProxyHandler handler(sysproxy::NewManager(), {},
                               std::make_shared<config::SharedConfig>(cfg), state);
  handler.RecoverFromCrash();
  // Exits with 1 when recovery still leaves something pending.
  return state->HasPendingRecovery() ? 1 : 0;
}

}  // namespace vantrel::app
