/*
 * Checks how a local TCP endpoint is traced to the process that owns it, and the command runner
 * those lookups use. ParseLsof turns lsof field output into an Info for the socket whose local end
 * matches. CachedResolver keeps hits and misses for a time-to-live on an injected clock, and the
 * lsof resolver shares runs between overlapping lookups. The real runner is driven through a shell
 * script named lsof placed first on PATH, covering exit statuses, timeouts that kill the whole
 * process group, stderr merging, added environment, signal state and detached starts. On Linux the
 * kernel-backed resolver is checked against a real curl connection, with a FakeRunner fallback
 * that must stay unused.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "process/process.h"
#include "support/fake_runner.h"

// Declared for posix_spawnp below, which passes this process's environment on to curl.
extern char** environ;

namespace vantrel::process {
namespace {

// Recorded from `lsof -i TCP -n -P -F pcn`: a browser with a connection to the
// proxy, the proxy's listener and its accepted socket, and an IPv6 socket.
constexpr char kLsof[] =
    "p4242\n"
    "cSafari\n"
    "f12\n"
    "n127.0.0.1:50123->127.0.0.1:8888\n"
    "p777\n"
    "cvantrel\n"
    "f7\n"
    "n*:8888\n"
    "f9\n"
    "n127.0.0.1:8888->127.0.0.1:50123\n"
    "p99\n"
    "ccurl\n"
    "f5\n"
    "n[::1]:40000->[::1]:8888\n"
    "pnot-a-number\n"
    "cweird\n"
    "n10.0.0.2:1234\n";

TEST(ParseLsof, FindsTheProcessOwningTheLocalEnd) {
  struct Case {
    const char* target;
    std::optional<Info> want;
  } cases[] = {
      {"127.0.0.1:50123", Info{4242, "Safari", ""}},
      // The proxy's own socket has 127.0.0.1:8888 as its local end, not the client's.
      {"127.0.0.1:8888", Info{777, "vantrel", ""}},
      {"*:8888", Info{777, "vantrel", ""}},
      // IPv6 names carry brackets, so a plain IPv6 target never matches.
      {"::1:40000", std::nullopt},
      {"10.0.0.2:1234", Info{0, "weird", ""}},  // non-numeric pid reads as 0
      {"192.168.1.5:50123", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseLsof(kLsof, c.target), c.want) << c.target;
  }
}

// Carriage returns are stripped, and blank lines or lines with an unknown field letter are
// skipped. A 70 KiB name line ends parsing, so the matching line after it is never reached and the
// result is none.
TEST(ParseLsof, ToleratesShortLinesCRLFAndStopsAtOverlongLine) {
  EXPECT_EQ(ParseLsof("p1\r\nx\r\n\r\ncA\r\nn1.2.3.4:5->6.7.8.9:10\r\n", "1.2.3.4:5"),
            (Info{1, "A", ""}));
  std::string big = "p1\ncA\nn" + std::string(70 * 1024, 'x') + "\nn1.2.3.4:5\n";
  EXPECT_EQ(ParseLsof(big, "1.2.3.4:5"), std::nullopt);
}

class FakeResolver : public Resolver {
 public:
  std::optional<Info> Resolve(const std::string& ip, int port) override {
    ++calls;
    if (ip == "127.0.0.1") return Info{port, "app", ""};
    return std::nullopt;
  }
  std::atomic<int> calls{0};
};

TEST(CachedResolver, CachesHitsAndMissesForTheTTL) {
  auto inner = std::make_shared<FakeResolver>();
  CachedResolver::Clock::time_point now{};
  // The lambda reads the local now by reference, so advancing now moves the cache's time without
  // sleeping.
  CachedResolver cache(inner, std::chrono::seconds(5), [&] { return now; });

  std::optional<Info> got;
  // Lookup reports only what the cache already holds, so before any Resolve it finds nothing.
  EXPECT_FALSE(cache.Lookup("127.0.0.1", 1, &got));
  EXPECT_EQ(cache.Resolve("127.0.0.1", 1), (Info{1, "app", ""}));
  EXPECT_EQ(cache.Resolve("10.0.0.9", 2), std::nullopt);
  EXPECT_EQ(inner->calls, 2);

  now += std::chrono::milliseconds(4999);
  EXPECT_EQ(cache.Resolve("127.0.0.1", 1), (Info{1, "app", ""}));
  EXPECT_EQ(cache.Resolve("10.0.0.9", 2), std::nullopt);  // a miss is cached too
  // A cached miss gives true with an empty result, which is distinct from false for an absent
  // entry.
  ASSERT_TRUE(cache.Lookup("10.0.0.9", 2, &got));
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(inner->calls, 2);

  // Exactly 5000 ms after storing, entries count as expired, so the next Resolve reaches the inner
  // resolver for a third call.
  now += std::chrono::milliseconds(1);  // expiry is exclusive
  EXPECT_FALSE(cache.Lookup("127.0.0.1", 1, &got));
  cache.Resolve("127.0.0.1", 1);
  EXPECT_EQ(inner->calls, 3);
}

TEST(CachedResolver, SweepsExpiredEntriesOnlyPastAThousand) {
  auto inner = std::make_shared<FakeResolver>();
  CachedResolver::Clock::time_point now{};
  CachedResolver cache(inner, std::chrono::seconds(5), [&] { return now; });
  for (int p = 1; p <= 1000; ++p) cache.Resolve("10.0.0.1", p);
  EXPECT_EQ(cache.Size(), 1000u);
  now += std::chrono::seconds(6);
  // Six seconds on, all 1000 entries have expired. Inserting a 1001st makes the cache sweep,
  // leaving only the new entry.
  cache.Resolve("10.0.0.1", 5000);  // 1001 entries: the 1000 expired ones go
  EXPECT_EQ(cache.Size(), 1u);
}

// Builds RunOptions for Execute; the timeout defaults to 30 s.
RunOptions Opts(bool merge, std::vector<std::pair<std::string, std::string>> env = {},
               int timeout_ms = 30000) {
  RunOptions o;
  o.merge_stderr = merge;
  o.env = std::move(env);
  o.timeout = std::chrono::milliseconds(timeout_ms);
  return o;
}

// A fake lsof on PATH for the real command runner.
class FakeLsof : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vantrel-lsof-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The fake's directory goes in front of the old PATH instead of replacing it, so any real lsof
    // is shadowed while tools such as sleep stay reachable.
    setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  void Script(const std::string& body) {
    auto p = dir_ / "lsof";
    // The script is written and closed in one statement before chmod, so each call replaces the
    // previous script.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    chmod(p.c_str(), 0755);
  }
  std::filesystem::path dir_;
  std::string old_path_;
};

TEST_F(FakeLsof, ResolverRunsLsofWithFieldArguments) {
  // Echo the arguments back as the command name so the test sees them.
  Script("printf 'p4242\\nc%s\\nn127.0.0.1:50123->127.0.0.1:8888\\n' \"$*\"");
  auto r = NewLsof();
  EXPECT_EQ(r->Resolve("127.0.0.1", 50123), (Info{4242, "-i TCP -n -P -F pcn", ""}));
  // Port 50124 does not appear in the output, so there is no match.
  EXPECT_EQ(r->Resolve("127.0.0.1", 50124), std::nullopt);
}

TEST_F(FakeLsof, RunnerReportsFailuresAndTimeouts) {
  auto runner = NewExecRunner();
  // Output printed before a nonzero exit does not make Run succeed; the error gives only the exit
  // status.
  Script("echo p1; exit 1");
  auto failed = runner->Run({"lsof"}, std::chrono::seconds(5));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "exit status 1");
  EXPECT_EQ(NewLsof()->Resolve("127.0.0.1", 1), std::nullopt);

  // exec replaces the shell with sleep, so the 200 ms deadline kills sleep itself and the error
  // names the signal.
  Script("exec sleep 30");
  auto slow = runner->Run({"lsof"}, std::chrono::milliseconds(200));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "signal: killed");

  auto missing = runner->Run({"vantrel-no-such-command"}, std::chrono::seconds(1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "exec: \"vantrel-no-such-command\": executable file not found in $PATH");
}

TEST_F(FakeLsof, ExecuteKeepsOutputAndStatusOnFailureAndMergesStderrOnRequest) {
  auto runner = NewExecRunner();
  Script("echo out; echo err >&2; exit 3");
  // Execute returns output, exit status and error text together even on failure; stderr is dropped
  // unless merge_stderr is set.
  RunResult plain = runner->Execute({"lsof"}, {});
  EXPECT_EQ(plain.output, "out\n");
  EXPECT_EQ(plain.status, 3);
  EXPECT_EQ(plain.error, "exit status 3");
  EXPECT_FALSE(plain.timed_out);

  RunResult merged = runner->Execute({"lsof"}, Opts(true));
  EXPECT_EQ(merged.output, "out\nerr\n");
  EXPECT_EQ(merged.status, 3);

  Script("echo fine");
  RunResult ok = runner->Execute({"lsof"}, {});
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.status, 0);
}

TEST_F(FakeLsof, ExecuteAddsEnvironmentOverOurs) {
  auto runner = NewExecRunner();
  // The script prints both variables, showing that the added value is kept whole with its space
  // and that HOME is overridden to /h.
  Script("printf '%s|%s' \"$VANTREL_A\" \"$HOME\"");
  RunResult r = runner->Execute({"lsof"}, Opts(false, {{"VANTREL_A", "one two"}, {"HOME", "/h"}}));
  EXPECT_EQ(r.output, "one two|/h");
  // PATH (ours) is still there, or the script would not have been found.
}

TEST_F(FakeLsof, TimeOutKillsTheToolAndWhatItStarted) {
  auto runner = NewExecRunner();
  // Closes its output and keeps running: the wait honours the deadline too.
  Script("exec >/dev/null; sleep 30");
  RunResult closed = runner->Execute({"lsof"}, Opts(false, {}, 200));
  EXPECT_TRUE(closed.timed_out);
  EXPECT_EQ(closed.error, "signal: killed");

  // A grandchild holding the pipe dies with the tool's process group.
  auto pidfile = dir_ / "pid";
  // The background sleep inherits the output pipe and writes its pid to a file, and the shell then
  // waits. Only killing the whole group ends both.
  Script("echo started; sleep 30 & echo $! > " + pidfile.string() + "; wait");
  RunResult held = runner->Execute({"lsof"}, Opts(false, {}, 300));
  EXPECT_TRUE(held.timed_out);
  EXPECT_EQ(held.output, "started\n");
  int pid = 0;
  std::ifstream(pidfile) >> pid;
  ASSERT_GT(pid, 0);
  // Polls 200 times at 10 ms, about 2 s, for the sleep to disappear; kill with signal 0 fails once
  // no such process exists.
  for (int i = 0; i < 200 && kill(pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(kill(pid, 0), 0) << "sleep survived its tool";
}

TEST(ExecRunner, ChildStartsWithEmptySignalMaskAndDefaultActions) {
  // Block and ignore signals on this thread as the signal thread and the
  // proxy do; the tool must see none of it.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto old_pipe = signal(SIGPIPE, SIG_IGN);
  // /proc/self inside grep is grep's own status, so the output shows the signal state the child
  // started with. The SigBlk line comes before SigIgn, as in the file.
  RunResult r = NewExecRunner()->Execute({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, {});
  signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.ok()) << r.error;
  // glibc's spawn leaves its own two internal real-time signals (32, 33)
  // ignored; the standard signals must be clear.
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(r.output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << r.output;
  EXPECT_EQ(blocked, 0u);
  // The masks are hex, with bit n-1 standing for signal n; 0x7fffffff keeps the bits for signals 1
  // to 31 and leaves out 32 and 33.
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << r.output;
}

// StartDetached returns while the program still runs: the child here waits
// for a file that the test creates only after the call came back.
TEST(ExecRunner, StartDetachedDoesNotWait) {
  auto dir = std::filesystem::temp_directory_path() /
             ("vantrel-detached-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string go = (dir / "go").string(), done = (dir / "done").string();
  auto runner = NewExecRunner();
  // With sh -c, the first argument after the script becomes $0, so the child waits for go and then
  // touches done. go is created only after StartDetached returns, so a call that waited would
  // never come back.
  ASSERT_TRUE(runner->StartDetached(
      {"sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.02; done; touch \"$1\"", go, done}));
  std::ofstream(go).put('x');
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(done) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::exists(done));
  std::filesystem::remove_all(dir);

  // A program that cannot be found is reported by the call itself, with the same message as Run
  // gives.
  auto missing = runner->StartDetached({"vantrel-no-such-tool"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "exec: \"vantrel-no-such-tool\": executable file not found in $PATH");
}

TEST(FakeRunner, AnswersByLongestPrefixAndRecordsCalls) {
  testing::FakeRunner runner;
  // Replies are chosen by the longest matching argument prefix.
  runner.On({"tool"}, {"generic"});
  runner.On({"tool", "get"}, {"specific"});
  runner.Once({"tool", "get"}, {"first", 2});
  // The Once reply is used first and its status 2 becomes the error text; the second call gets the
  // standing reply for the same prefix.
  EXPECT_EQ(runner.Execute({"tool", "get", "x"}, {}).error, "exit status 2");
  EXPECT_EQ(runner.Execute({"tool", "get", "x"}, {}).output, "specific");
  EXPECT_EQ(runner.Execute({"tool", "set"}, {}).output, "generic");
  // A command with no reply set succeeds.
  EXPECT_TRUE(runner.Execute({"other"}, {}).ok());
  runner.On({"slow"}, testing::FakeReply().After(std::chrono::seconds(5)));
  // A reply delayed past the 1 ms timeout is reported as timed out.
  EXPECT_TRUE(runner.Execute({"slow"}, Opts(false, {}, 1)).timed_out);
  // Every call is recorded as its arguments joined by spaces, including failed and timed-out ones.
  EXPECT_EQ(runner.Lines(), (std::vector<std::string>{"tool get x", "tool get x", "tool set",
                                                      "other", "slow"}));
}

}  // namespace
}  // namespace vantrel::process

namespace vantrel::process {
namespace {

TEST(LsofResolver, ABurstOfLookupsSharesRuns) {
  // Answers slowly enough that concurrent lookups overlap.
  auto runner = std::make_shared<testing::FakeRunner>();
  // The 50 ms delay makes the eight lookups overlap. At most two runs shows that lookups join a
  // run already in flight instead of each starting lsof.
  runner->On({"lsof"}, testing::FakeReply(kLsof).After(std::chrono::milliseconds(50)));
  auto r = NewLsof(runner);
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (r->Resolve("127.0.0.1", 50123) == Info{4242, "Safari", ""}) ++found;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(found, 8);
  EXPECT_LE(runner->CallCount(), 2u);
  // A recent output that lacks the socket does not answer a miss: lsof runs again.
  const auto before = runner->CallCount();
  // Port 1 is absent from the recent output, and a miss is not answered from that output, so lsof
  // runs once more.
  EXPECT_EQ(r->Resolve("127.0.0.1", 1), std::nullopt);
  EXPECT_EQ(runner->CallCount(), before + 1);
}

}  // namespace
}  // namespace vantrel::process

#if defined(__linux__)
namespace vantrel::process {
namespace {

// A listener on a loopback address and a real curl connected to it.
struct CurlConnection {
  int listener = -1, conn = -1;
  // Set by posix_spawnp; when positive, the destructor kills and reaps it.
  pid_t curl = -1;
  std::string client_ip, local_ip;
  int client_port = 0, local_port = 0;

  // Fills port from the address; any family other than AF_INET is read as IPv6.
  static std::string Text(const sockaddr_storage& ss, int& port) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
      port = ntohs(a->sin_port);
    } else {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      port = ntohs(a->sin6_port);
    }
    return buf;
  }

  // False when the address family is not available here.
  bool Open(int family) {
    // The zeroed address has port 0, so the kernel picks a free loopback port, which getsockname
    // reads back.
    listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    // A failed socket call is only noticed here; on any failure the destructor closes whatever was
    // opened.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::listen(listener, 4) != 0)
      return false;
    len = sizeof ss;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &len);
    int port = 0;
    const std::string host = Text(ss, port);
    const std::string url = family == AF_INET6 ? "http://[" + host + "]:" + std::to_string(port) + "/"
                                               : "http://" + host + ":" + std::to_string(port) + "/";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // -m 20 bounds curl's run, and --noproxy "*" stops a proxy set in the environment from taking
    // the connection; curl's output goes to /dev/null.
    std::vector<std::string> args = {"curl", "-s", "-m", "20", "--noproxy", "*", url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&curl, "curl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    pollfd p{listener, POLLIN, 0};
    // Waits up to 20 s for curl to connect before accepting.
    if (::poll(&p, 1, 20000) != 1) return false;
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    conn = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (conn < 0) return false;
    // The peer is curl's end, and the accepted socket's own name is the listener's end of the same
    // connection.
    client_ip = Text(peer, client_port);
    sockaddr_storage local{};
    socklen_t llen = sizeof local;
    ::getsockname(conn, reinterpret_cast<sockaddr*>(&local), &llen);
    local_ip = Text(local, local_port);
    return true;
  }

  ~CurlConnection() {
    // curl is still waiting for a reply, so it is terminated and reaped before the sockets close.
    if (curl > 0) {
      ::kill(curl, SIGTERM);
      ::waitpid(curl, nullptr, 0);
    }
    if (conn >= 0) ::close(conn);
    if (listener >= 0) ::close(listener);
  }
};

// The kernel answers, not lsof: the fallback runner never runs.
TEST(SockDiagResolver, FindsTheCurlProcessOfARealConnection) {
  auto runner = std::make_shared<testing::FakeRunner>();
  // The FakeRunner has no replies and serves only as the lsof fallback; a call count of zero at
  // the end shows the kernel answered every lookup.
  auto r = New(runner);
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    CurlConnection c;
    if (!c.Open(family)) {
      // IPv4 loopback must work; only IPv6 may be missing.
      ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback connection from curl";
      continue;  // no IPv6 loopback on this machine
    }
    const Info want{static_cast<int>(c.curl), "curl", ""};
    EXPECT_EQ(r->Resolve(c.client_ip, c.client_port), want);
    // Naming both ends of the connection finds the same process.
    EXPECT_EQ(r->ResolveConnection(c.client_ip, c.client_port, c.local_ip, c.local_port), want);
    // A dual-stack listener names an IPv4 client in its IPv6-mapped form.
    if (family == AF_INET) {
      // The same IPv4 connection, written with ::ffff: prefixes as a dual-stack listener sees it,
      // also resolves to curl.
      EXPECT_EQ(r->ResolveConnection("::ffff:" + c.client_ip, c.client_port,
                                     "::ffff:" + c.local_ip, c.local_port),
                want);
    }
    // The proxy's own end of the connection belongs to this process.
    EXPECT_EQ(r->Resolve(c.local_ip, c.local_port)->pid, static_cast<int>(::getpid()));
  }
  EXPECT_EQ(runner->CallCount(), 0u);
}

TEST(SockDiagResolver, UnknownOwnersAreNoneWithoutLsof) {
  auto runner = std::make_shared<testing::FakeRunner>();
  auto r = New(runner);
  // A port nothing holds: bound, read, closed.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel picks the port on bind; the socket is closed before any lookup.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), len), 0);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const int free_port = ntohs(a.sin_port);
  ::close(s);

  // Each case must give none from both calls: a closed port, an address not on this machine, text
  // that is no address, and ports 0 and 70000, which lie outside 1 to 65535.
  struct Case {
    const char* ip;
    int port;
  } cases[] = {
      {"127.0.0.1", free_port},
      {"192.0.2.7", 50123},  // a client on another machine
      {"not-an-address", 1},
      {"127.0.0.1", 0},
      {"127.0.0.1", 70000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r->Resolve(c.ip, c.port), std::nullopt) << c.ip << ":" << c.port;
    EXPECT_EQ(r->ResolveConnection(c.ip, c.port, "127.0.0.1", 8888), std::nullopt)
        << c.ip << ":" << c.port;
  }
  // None of these lookups falls back to lsof.
  EXPECT_EQ(runner->CallCount(), 0u);
}

}  // namespace
}  // namespace vantrel::process
#endif
