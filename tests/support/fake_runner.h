#pragma once
// A CommandRunner for tests: records every argv (and its options) and answers
// from a table of canned replies, so code that drives command-line tools runs
// without them.
//
//   auto runner = std::make_shared<vantrel::testing::FakeRunner>();
//   runner->On({"networksetup", "-listallnetworkservices"}, {"Wi-Fi\n"});
//   runner->On({"networksetup", "-setwebproxy"}, {"denied", 1});  // exit status 1
//   runner->Once({"gsettings", "get"}, {"'auto'\n"});  // answers one call
//
// A reply's key is an argv prefix; the longest matching prefix answers, and
// among equal ones the one added last. Unmatched commands succeed with empty
// output (or `fallback`). A reply may instead be computed by a function.

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "process/process.h"

namespace vantrel::testing {

struct FakeReply {
  FakeReply(std::string out = "", int exit_status = 0)
      : output(std::move(out)), status(exit_status) {}
  static FakeReply Timeout() {
    FakeReply r;
    r.timed_out = true;
    return r;
  }
  static FakeReply NotFound() {
    FakeReply r;
    r.not_found = true;
    return r;
  }
  FakeReply After(std::chrono::milliseconds d) const {
    FakeReply r = *this;
    r.delay = d;
    return r;
  }

  std::string output;
  int status = 0;          // non-zero fails with "exit status N", output kept
  bool timed_out = false;  // fails with "signal: killed"
  bool not_found = false;  // fails as a program missing from PATH
  std::chrono::milliseconds delay{0};
};

class FakeRunner : public process::CommandRunner {
 public:
  using Handler = std::function<FakeReply(const std::vector<std::string>& argv)>;

  void On(std::vector<std::string> prefix, FakeReply reply) {
    Add(std::move(prefix), [reply](const auto&) { return reply; }, -1);
  }
  void On(std::vector<std::string> prefix, Handler handler) {
    Add(std::move(prefix), std::move(handler), -1);
  }
  // Answers the next `times` matching calls, then steps aside.
  void Once(std::vector<std::string> prefix, FakeReply reply, int times = 1) {
    Add(std::move(prefix), [reply](const auto&) { return reply; }, times);
  }

  process::RunResult Execute(const std::vector<std::string>& argv,
                             const process::RunOptions& options) override {
    FakeReply reply = fallback;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(argv);
      options_.push_back(options);
      Entry* best = nullptr;
      for (auto& e : entries_) {
        if (e.uses == 0 || e.prefix.size() > argv.size()) continue;
        if (!std::equal(e.prefix.begin(), e.prefix.end(), argv.begin())) continue;
        if (!best || e.prefix.size() >= best->prefix.size()) best = &e;
      }
      if (best) {
        if (best->uses > 0) --best->uses;
        Handler h = best->handler;
        reply = h(argv);
      }
    }
    if (reply.delay.count() > 0) std::this_thread::sleep_for(std::min(reply.delay, options.timeout));
    process::RunResult r;
    r.output = reply.output;
    if (reply.not_found) {
      r.error = "exec: \"" + (argv.empty() ? "" : argv[0]) +
                "\": executable file not found in $PATH";
    } else if (reply.timed_out || reply.delay > options.timeout) {
      r.timed_out = true;
      r.error = "signal: killed";
    } else {
      r.status = reply.status;
      if (reply.status != 0) r.error = "exit status " + std::to_string(reply.status);
    }
    return r;
  }

  // Recorded apart from Execute's calls; succeeds unless `start_fails`.
  Status StartDetached(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mu_);
    detached_.push_back(argv);
    if (start_fails) return Fail("exec: \"" + argv[0] + "\": executable file not found in $PATH");
    return Ok();
  }
  std::vector<std::vector<std::string>> Detached() const {
    std::lock_guard lock(mu_);
    return detached_;
  }

  std::vector<std::vector<std::string>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<process::RunOptions> Options() const {
    std::lock_guard lock(mu_);
    return options_;
  }
  // Each call as one line, arguments joined by single spaces.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& argv : Calls()) {
      std::string line;
      for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
      out.push_back(std::move(line));
    }
    return out;
  }
  std::size_t CallCount() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
    options_.clear();
  }

  FakeReply fallback;
  bool start_fails = false;

 private:
  struct Entry {
    std::vector<std::string> prefix;
    Handler handler;
    int uses;  // -1: always
  };
  void Add(std::vector<std::string> prefix, Handler handler, int uses) {
    std::lock_guard lock(mu_);
    entries_.push_back({std::move(prefix), std::move(handler), uses});
  }

  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<process::RunOptions> options_;
  std::vector<std::vector<std::string>> detached_;
};

}  // namespace vantrel::testing
