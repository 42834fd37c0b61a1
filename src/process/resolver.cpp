#include <charconv>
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

  std::optional<Info> Resolve(const std::string& ip, int port) override {
    auto out = runner_->Run({"lsof", "-i", "TCP", "-n", "-P", "-F", "pcn"}, kLsofTimeout);
    if (!out) {
      kLog.Debugf("lsof failed err={}", out.error().message);
      return std::nullopt;
    }
    return ParseLsof(*out, ip + ":" + std::to_string(port));
  }

 private:
  std::shared_ptr<CommandRunner> runner_;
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

std::shared_ptr<Resolver> New(std::shared_ptr<CommandRunner> runner) {
  if (!runner) runner = NewExecRunner();
  return std::make_shared<LsofResolver>(std::move(runner));
}

}  // namespace vantrel::process
