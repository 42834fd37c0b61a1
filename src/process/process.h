#pragma once
// Running external programs (CommandRunner), and which local process opened a
// client connection: the client's source address is looked up among the
// machine's TCP sockets (on Linux through the kernel's socket diagnostics and
// /proc, elsewhere with lsof), and answers are cached for a few seconds so a
// kept-alive connection costs one lookup.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vantrel::process {

struct Info {
  int pid = 0;
  std::string name;  // the command name (lsof's, or /proc/<pid>/comm)
  std::string path;  // not filled
  bool operator==(const Info&) const = default;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // May block (it can run an external command): call it off the I/O threads.
  virtual std::optional<Info> Resolve(const std::string& ip, int port) = 0;
  // The same, also given the proxy's end of the connection (the accepted
  // socket's local address), so that the socket can be found by its whole
  // 4-tuple. Resolvers that have no use for it answer as Resolve does.
  virtual std::optional<Info> ResolveConnection(const std::string& ip, int port,
                                                const std::string& local_ip, int local_port) {
    return Resolve(ip, port);
  }
};

// How a command is run.
struct RunOptions {
  // The child is killed (with its process group) when it runs longer.
  std::chrono::milliseconds timeout{30000};
  // Standard error goes into the output with standard output; otherwise it is
  // discarded.
  bool merge_stderr = false;
  // Set in the child's environment on top of ours ("NAME", "value").
  std::vector<std::pair<std::string, std::string>> env;
};

// What a run produced. The output and the exit status are kept when the run
// fails, so callers can show what the tool said.
struct RunResult {
  std::string output;
  // The exit status; -1 when the program did not start, was killed by a
  // signal or timed out.
  int status = -1;
  bool timed_out = false;
  // Empty on success; otherwise "exit status 1", "signal: killed" (also the
  // time-out), "exec: \"name\": <reason>".
  std::string error;
  bool ok() const { return error.empty(); }
};

// Runs an external program (argv[0] looked up on PATH, no shell), its
// standard input empty, with an empty signal mask and default signal actions
// whatever this process blocks or ignores. Replaceable so tests need no real
// program (tests/support/fake_runner.h).
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual RunResult Execute(const std::vector<std::string>& argv, const RunOptions& options) = 0;

  // Standard output on success; the run's error message otherwise.
  Result<std::string> Run(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout) {
    RunOptions options;
    options.timeout = timeout;
    RunResult r = Execute(argv, options);
    if (!r.ok()) return Fail(std::move(r.error));
    return std::move(r.output);
  }

  // Starts a program and returns without waiting for it (`open -R` showing a
  // file); its output goes nowhere and it is reaped when it ends. Fails only
  // when it cannot be started.
  virtual Status StartDetached(const std::vector<std::string>& argv) {
    return Fail("detached start not supported");
  }
};
std::shared_ptr<CommandRunner> NewExecRunner();

// Finds the socket whose local end is `target` ("ip:port") in the output of
// `lsof -F pcn` and returns the process that owns it.
std::optional<Info> ParseLsof(std::string_view output, std::string_view target);

// The lsof resolver (the macOS form). A null runner uses NewExecRunner().
std::shared_ptr<Resolver> NewLsof(std::shared_ptr<CommandRunner> runner = nullptr);

// Linux: the socket's inode from netlink sock_diag, its owner from
// /proc/<pid>/fd. A socket the kernel does not know, or whose owner cannot be
// seen, is none at once; `fallback` answers only when the kernel cannot be
// asked at all.
std::shared_ptr<Resolver> NewSockDiag(std::shared_ptr<Resolver> fallback);

// The platform's resolver: sock_diag with lsof (through `runner`) as its
// fallback on Linux, lsof elsewhere.
std::shared_ptr<Resolver> New(std::shared_ptr<CommandRunner> runner = nullptr);

// Caches answers, misses included, for a time-to-live. The inner resolver runs
// without the lock held, so simultaneous misses may each run a lookup.
class CachedResolver final : public Resolver {
 public:
  using Clock = std::chrono::steady_clock;
  CachedResolver(std::shared_ptr<Resolver> inner, Clock::duration ttl,
                 std::function<Clock::time_point()> now = {});

  std::optional<Info> Resolve(const std::string& ip, int port) override;
  // Cached under the client's address and port as Resolve is.
  std::optional<Info> ResolveConnection(const std::string& ip, int port,
                                        const std::string& local_ip, int local_port) override;

  // A fresh cached answer without ever calling the inner resolver: true and
  // *out set on a hit (*out may be nullopt for a cached miss), false otherwise.
  // Lets I/O threads skip the hop to a worker on the common path.
  bool Lookup(const std::string& ip, int port, std::optional<Info>* out);

  std::size_t Size() const;

 private:
  struct Entry {
    std::optional<Info> info;
    Clock::time_point expires;
  };
  static std::string Key(const std::string& ip, int port);
  template <class Ask>
  std::optional<Info> Cached(const std::string& ip, int port, Ask ask);

  std::shared_ptr<Resolver> inner_;
  Clock::duration ttl_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> table_;
};

std::shared_ptr<CachedResolver> NewCachedResolver(std::shared_ptr<Resolver> inner,
                                                  CachedResolver::Clock::duration ttl);

}  // namespace vantrel::process
