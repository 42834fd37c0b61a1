#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "logger/logger.h"
#include "process/process.h"

namespace vantrel::process {
namespace {

const logger::Logger kLog("process");

// Lines longer than this end the scan, as a bounded line reader would.
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::chrono::milliseconds kLsofTimeout{5000};

class LsofResolver final : public Resolver {
 public:
  explicit LsofResolver(std::shared_ptr<CommandRunner> runner) : runner_(std::move(runner)) {}

  // One lsof run lists every TCP socket of the machine, so a burst of new
  // client connections shares runs: an output younger than kReuseFor that
  // holds the socket answers at once, and concurrent misses wait for the one
  // run in flight instead of each starting their own.
  std::optional<Info> Resolve(const std::string& ip, int port) override {
    const std::string target = ip + ":" + std::to_string(port);
    std::unique_lock lock(mu_);
    const auto asked = std::chrono::steady_clock::now();
    if (last_ && asked - last_at_ < kReuseFor) {
      std::shared_ptr<const std::string> out = last_;
      lock.unlock();
      if (auto info = ParseLsof(*out, target)) return info;
      lock.lock();
    }
    // A run that started after we asked has seen our socket if it exists.
    while (running_) cv_.wait(lock);
    if (last_ && last_at_ >= asked) {
      std::shared_ptr<const std::string> out = last_;
      lock.unlock();
      return ParseLsof(*out, target);
    }
    running_ = true;
    const auto started = std::chrono::steady_clock::now();
    lock.unlock();
    auto out = runner_->Run({"lsof", "-i", "TCP", "-n", "-P", "-F", "pcn"}, kLsofTimeout);
    lock.lock();
    running_ = false;
    if (out) {
      last_ = std::make_shared<const std::string>(std::move(*out));
      last_at_ = started;
    }
    std::shared_ptr<const std::string> fresh = out ? last_ : nullptr;
    cv_.notify_all();
    lock.unlock();
    if (!fresh) {
      kLog.Debugf("lsof failed err={}", out.error().message);
      return std::nullopt;
    }
    return ParseLsof(*fresh, target);
  }

 private:
  static constexpr std::chrono::milliseconds kReuseFor{1000};

  std::shared_ptr<CommandRunner> runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  std::shared_ptr<const std::string> last_;
  std::chrono::steady_clock::time_point last_at_{};
};

}  // namespace

std::optional<Info> ParseLsof(std::string_view output, std::string_view target) {
  int pid = 0;
  std::string_view command;
  while (!output.empty()) {
    std::size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) return std::nullopt;
    if (line.size() < 2) continue;
    std::string_view value = line.substr(1);
    switch (line[0]) {
      case 'p': {
        int v = 0;
        auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        pid = (ec == std::errc() && ptr == value.data() + value.size()) ? v : 0;
        break;
      }
      case 'c':
        command = value;
        break;
      case 'n': {
        std::size_t arrow = value.find("->");
        std::string_view local = arrow == std::string_view::npos ? value : value.substr(0, arrow);
        if (local == target) return Info{pid, std::string(command), ""};
        break;
      }
      default:
        break;
    }
  }
  return std::nullopt;
}

std::shared_ptr<Resolver> NewLsof(std::shared_ptr<CommandRunner> runner) {
  if (!runner) runner = NewExecRunner();
  return std::make_shared<LsofResolver>(std::move(runner));
}

std::shared_ptr<Resolver> New(std::shared_ptr<CommandRunner> runner) {
#if defined(__linux__)
  return NewSockDiag(NewLsof(std::move(runner)));
#else
  return NewLsof(std::move(runner));
#endif
}

}  // namespace vantrel::process
