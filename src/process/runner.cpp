/*
 * Runs external programs with posix_spawnp, in two ways. InitSpawnAttr gives each child an empty
 * signal mask, default signal handling and a process group of its own. StartDetached sends the
 * child's standard streams to /dev/null and leaves a detached thread to reap it. Execute collects
 * the child's standard output (and standard error when merged) through a pipe until end of file or
 * the deadline. It then waits for the child under the same deadline, kills its process group on
 * time-out, and turns the wait status into an error string.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "process/process.h"
#include "process/spawn_attr.h"

extern char** environ;

namespace vantrel::process {

// The mask is emptied and every signal but SIGKILL and SIGSTOP is set back to its default, because
// those two cannot have their handling changed. A process group of 0 makes the child's group id
// equal to its own pid, which Execute's kill(-pid) relies on.
void InitSpawnAttr(posix_spawnattr_t* attr, bool own_group) {
  posix_spawnattr_init(attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    posix_spawnattr_setpgroup(attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(attr, flags);
}

namespace {

using Clock = std::chrono::steady_clock;

// The environment for the child: ours with `extra` set on top.
std::vector<std::string> ChildEnv(const std::vector<std::pair<std::string, std::string>>& extra) {
  // An inherited entry is dropped when its name matches any key in `extra`, and then every pair is
  // appended. For example, an environment of PATH=/bin with extra {PATH, /x} yields "PATH=/x"
  // once. An entry with no '=' is compared as a whole, and a key repeated in `extra` is appended
  // twice.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced = replaced || k == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// Exit status 0 yields an empty string, so an empty result means success.
std::string StatusError(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
  return "";
}

std::string SpawnError(const std::string& name, int rc) {
  return rc == ENOENT ? "exec: \"" + name + "\": executable file not found in $PATH"
                      : "exec: \"" + name + "\": " + std::strerror(rc);
}

class ExecRunner final : public CommandRunner {
 public:
  Status StartDetached(const std::vector<std::string>& argv) override {
    if (argv.empty()) return Fail("no command");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    InitSpawnAttr(&attr, true);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH for args[0] and returns an error number instead of setting errno.
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Fail(SpawnError(argv[0], rc));
    // Nobody waits for it but this thread, so it leaves no zombie behind.
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return Ok();
  }

  RunResult Execute(const std::vector<std::string>& argv, const RunOptions& options) override {
    RunResult result;
    if (argv.empty()) {
      result.error = "no command";
      return result;
    }
    int fds[2];
    // With O_CLOEXEC, the child receives the write end only through the dup2 actions. A leaked
    // copy would keep the read below from ever seeing end of file.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      result.error = std::string("pipe: ") + std::strerror(errno);
      return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (options.merge_stderr) {
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    // Its own process group lets a time-out kill what it started too.
    posix_spawnattr_t attr;
    InitSpawnAttr(&attr, true);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    std::vector<char*> envp;
    char** env = environ;
    if (!options.env.empty()) {
      env_text = ChildEnv(options.env);
      for (auto& e : env_text) envp.push_back(e.data());
      envp.push_back(nullptr);
      env = envp.data();
    }

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent's write end is closed so that read returns 0 once the child, and anything that
    // inherited its output, has closed it.
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      result.error = rc == ENOENT
                         ? "exec: \"" + argv[0] + "\": executable file not found in $PATH"
                         : "exec: \"" + argv[0] + "\": " + std::strerror(rc);
      return result;
    }

    const auto deadline = Clock::now() + options.timeout;
    auto left_ms = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
          .count();
    };
    char buf[16384];
    for (;;) {
      auto left = left_ms();
      // Leftover time is truncated to milliseconds. For example, 400 µs left becomes 0 and counts
      // as a time-out, instead of calling poll with a zero wait.
      if (left <= 0) {
        result.timed_out = true;
        break;
      }
      pollfd p{fds[0], POLLIN, 0};
      int n = poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        result.timed_out = true;
        break;
      }
      ssize_t r = read(fds[0], buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      // A read of 0 bytes is end of file; any other read error also stops collection with the
      // output gathered so far.
      if (r <= 0) break;
      result.output.append(buf, static_cast<std::size_t>(r));
    }
    close(fds[0]);

    // The output is closed; the program may still be running (it closed its
    // standard output early), so the wait honours the deadline too.
    int status = 0;
    bool reaped = false;
    // The child is polled with WNOHANG every 5 ms so that a program which closed its output but
    // keeps running still hits the deadline.
    while (!result.timed_out) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        reaped = true;
        break;
      }
      if (w < 0 && errno != EINTR) break;
      if (left_ms() <= 0) {
        result.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (result.timed_out) {
      // The negative pid signals the whole group, including the child's own descendants. The
      // second call signals the child directly.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
    }
    if (!reaped) {
      // This blocking wait reaps a killed child, or one that the polling loop left unreaped.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (result.timed_out) {
      result.error = "signal: killed";
      return result;
    }
    // A child ended by a signal has no exit code and gets -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.error = StatusError(status);
    return result;
  }
};

}  // namespace

std::shared_ptr<CommandRunner> NewExecRunner() { return std::make_shared<ExecRunner>(); }

}  // namespace vantrel::process
