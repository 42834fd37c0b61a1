// The macOS form against recorded networksetup output.

#include <gtest/gtest.h>

#include "process/process.h"
#include "support/fake_runner.h"
#include "sysproxy/sysproxy.h"

namespace vantrel::sysproxy {
namespace {

using testing::FakeReply;
using testing::FakeRunner;
using Argv = std::vector<std::string>;

// Recorded `networksetup -listallnetworkservices`.
constexpr char kServices[] =
    "An asterisk (*) denotes that a network service is disabled.\n"
    "Wi-Fi\n"
    "*Bluetooth PAN\n"
    "USB 10/100/1000 LAN\n";

// Only the text is fixed here. ParseProxyOutput takes the address's kind from its second argument.
constexpr char kWebProxyOn[] =
    "Enabled: Yes\nServer: proxy.corp\nPort: 3128\nAuthenticated Proxy Enabled: 0\n";
// This is the answer for every proxy kind the fake does not set: disabled, no server, port 0. It
// parses as absent.
constexpr char kProxyOff[] = "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n";
// networksetup prints this sentence when a service has no bypass domains. ParseBypassDomains must
// read it as an empty list, not as one domain.
constexpr char kNoBypass[] = "There aren't any bypass domains set on Wi-Fi.\n";

// Services are trimmed of spaces and "\r". The explanation line, names starting with "*" (disabled
// services) and blank lines are dropped.
TEST(ParseServices, SkipsTheExplanationDisabledServicesAndBlankLines) {
  EXPECT_EQ(ParseServices(kServices), (Argv{"Wi-Fi", "USB 10/100/1000 LAN"}));
  EXPECT_EQ(ParseServices("\r\n  Ethernet \r\n\r\n*Off\r\n"), (Argv{"Ethernet"}));
  EXPECT_EQ(ParseServices(""), Argv{});
}

// An address results only when the last "Enabled:" line is exactly "Yes", the server is non-empty
// and the port parses as a positive number.
TEST(ParseProxyOutput, PresentOnlyWhenOnWithServerAndPort) {
  struct Case {
    const char* name;
    const char* output;
    std::optional<ProxyAddr> want;
  } cases[] = {
      {"on", kWebProxyOn, ProxyAddr{"proxy.corp", 3128, "socks5"}},
      {"crlf", "Enabled: Yes\r\nServer: 10.0.0.1\r\nPort: 8080\r\n",
       ProxyAddr{"10.0.0.1", 8080, "socks5"}},
      {"configured but off", "Enabled: No\nServer: proxy.corp\nPort: 3128\n", std::nullopt},
      {"on with port 0", "Enabled: Yes\nServer: proxy.corp\nPort: 0\n", std::nullopt},
      {"port not a number", "Enabled: Yes\nServer: proxy.corp\nPort: abc\n", std::nullopt},
      {"no server", "Enabled: Yes\nServer:\nPort: 3128\n", std::nullopt},
      {"missing lines", "Enabled: Yes\n", std::nullopt},
      {"later Enabled wins", "Enabled: Yes\nServer: a\nPort: 1\nEnabled: No\n", std::nullopt},
      {"Enabled must be exactly Yes", "Enabled: yes\nServer: a\nPort: 1\n", std::nullopt},
      {"garbage", "\x01\x02 nothing here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseProxyOutput(c.output, "socks5"), c.want) << c.name;
}

// Bypass lines are trimmed of "\r" and blank lines are skipped. Entries are kept in order and not
// rewritten, so "169.254/16" stays short.
TEST(ParseBypassDomains, SentenceMeansNoneAndOrderIsKept) {
  EXPECT_EQ(ParseBypassDomains(kNoBypass), Argv{});
  EXPECT_EQ(ParseBypassDomains("*.local\r\n169.254/16\n\nlocalhost\n"),
            (Argv{"*.local", "169.254/16", "localhost"}));
}

// A fake networksetup with two services: Wi-Fi has a web proxy, the LAN none.
std::shared_ptr<FakeRunner> TwoServices() {
  // FakeRunner answers with the longest matching argv prefix. The entries ending in "Wi-Fi"
  // therefore win for that service, and the shorter ones answer for every other service.
  auto r = std::make_shared<FakeRunner>();
  r->On({"networksetup", "-listallnetworkservices"}, {kServices});
  r->On({"networksetup", "-getwebproxy"}, {kProxyOff});
  r->On({"networksetup", "-getwebproxy", "Wi-Fi"}, {kWebProxyOn});
  r->On({"networksetup", "-getsecurewebproxy"}, {kProxyOff});
  r->On({"networksetup", "-getsocksfirewallproxy"}, {kProxyOff});
  r->On({"networksetup", "-getproxybypassdomains"}, {kNoBypass});
  r->On({"networksetup", "-getproxybypassdomains", "Wi-Fi"}, {"*.corp\nlocalhost\n"});
  return r;
}

// These are the reads Detect issues. It lists the services, then reads four settings for each
// enabled service in listed order. The disabled Bluetooth PAN gets no reads.
const Argv kDetectLines = {
    "networksetup -listallnetworkservices",
    "networksetup -getwebproxy Wi-Fi",
    "networksetup -getsecurewebproxy Wi-Fi",
    "networksetup -getsocksfirewallproxy Wi-Fi",
    "networksetup -getproxybypassdomains Wi-Fi",
    "networksetup -getwebproxy USB 10/100/1000 LAN",
    "networksetup -getsecurewebproxy USB 10/100/1000 LAN",
    "networksetup -getsocksfirewallproxy USB 10/100/1000 LAN",
    "networksetup -getproxybypassdomains USB 10/100/1000 LAN",
};

// The first list is taken by value, so the caller's list is copied and not changed.
Argv Concat(Argv a, const Argv& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Enable runs every detection read first. It then sets, for each service, the web proxy, the
// secure web proxy and, if given, the bypass domains. Calls()[12] is the 13th call: 9 reads plus 3
// Wi-Fi sets, then the LAN's setwebproxy.
TEST(DarwinManager, EnableRunsDetectionThenTheSetCommandsWithOneArgvElementEach) {
  auto runner = TwoServices();
  auto m = NewDarwinManager(runner);
  auto saved = m->Enable("127.0.0.1", 8888, {"localhost", "*.local"});
  ASSERT_TRUE(saved) << saved.error().message;

  EXPECT_EQ(runner->Lines(),
            Concat(kDetectLines,
                   {"networksetup -setwebproxy Wi-Fi 127.0.0.1 8888",
                    "networksetup -setsecurewebproxy Wi-Fi 127.0.0.1 8888",
                    "networksetup -setproxybypassdomains Wi-Fi localhost *.local",
                    "networksetup -setwebproxy USB 10/100/1000 LAN 127.0.0.1 8888",
                    "networksetup -setsecurewebproxy USB 10/100/1000 LAN 127.0.0.1 8888",
                    "networksetup -setproxybypassdomains USB 10/100/1000 LAN localhost *.local"}));
  // The service name with spaces is one argument.
  EXPECT_EQ(runner->Calls()[12], (Argv{"networksetup", "-setwebproxy", "USB 10/100/1000 LAN",
                                       "127.0.0.1", "8888"}));
  // Each networksetup call carries a 30-second timeout; the first call stands for all.
  EXPECT_EQ(runner->Options()[0].timeout, std::chrono::seconds(30));

  // The saved state holds what detection found before any change. Wi-Fi's web proxy is recorded
  // with kind "http", and the LAN holds only its name.
  ASSERT_EQ(saved->Interfaces.size(), 2u);
  const InterfaceProxy& wifi = saved->Interfaces[0];
  EXPECT_EQ(wifi.HTTP, (ProxyAddr{"proxy.corp", 3128, "http"}));
  EXPECT_EQ(wifi.HTTPS, std::nullopt);
  EXPECT_EQ(wifi.Bypass, (Argv{"*.corp", "localhost"}));
  EXPECT_EQ(saved->Interfaces[1], (InterfaceProxy{.Interface = "USB 10/100/1000 LAN"}));
  // EnabledAt is stamped from Clock::now() during Enable. A one-minute window allows for test
  // slowness.
  EXPECT_LT(std::chrono::abs(Clock::now() - saved->EnabledAt), std::chrono::minutes(1));
}

// With an empty bypass list, setproxybypassdomains is skipped: 9 reads plus 2 services times 2
// sets makes 13 calls.
TEST(DarwinManager, EnableWithoutBypassRunsTwoSetCommandsPerService) {
  auto runner = TwoServices();
  ASSERT_TRUE(NewDarwinManager(runner)->Enable("127.0.0.1", 9000, {}));
  EXPECT_EQ(runner->CallCount(), kDetectLines.size() + 4);
}

// The error names the step and the service. The failing call is the last one made, so Wi-Fi's
// bypass and every LAN command are never run.
TEST(DarwinManager, EnableStopsAtTheFirstFailingSetCommand) {
  auto runner = TwoServices();
  runner->On({"networksetup", "-setsecurewebproxy", "Wi-Fi"}, {"** Error: denied", 14});
  auto saved = NewDarwinManager(runner)->Enable("127.0.0.1", 8888, {"localhost"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "set secure web proxy on Wi-Fi: exit status 14");
  EXPECT_EQ(runner->Lines().back(), "networksetup -setsecurewebproxy Wi-Fi 127.0.0.1 8888");
}

TEST(DarwinManager, EnableFailsOnAnyFailingReadBeforeChangingAnything) {
  // Lenient Detect would save Wi-Fi's proxy as absent, and disable would then
  // switch it off.
  auto runner = TwoServices();
  // This prefix is as long as the working Wi-Fi entry, and ties go to the entry added last, so
  // this failing reply takes over.
  runner->On({"networksetup", "-getwebproxy", "Wi-Fi"}, {"", 1});
  bool hook_called = false;
  auto saved = NewDarwinManager(runner)->Enable("127.0.0.1", 8888, {},
                                                [&](const SavedState&) {
                                                  hook_called = true;
                                                  return Ok();
                                                });
  ASSERT_FALSE(saved);
  // The read's own error is wrapped under "detect current proxy". The hook never runs, and no
  // "-set" command is issued.
  EXPECT_EQ(saved.error().message, "detect current proxy: getwebproxy Wi-Fi: exit status 1");
  EXPECT_FALSE(hook_called);
  for (const auto& line : runner->Lines()) EXPECT_EQ(line.find("-set"), std::string::npos) << line;

  // Detect itself stays lenient: the failed part is absent.
  auto detected = NewDarwinManager(runner)->Detect();
  // Detect by itself keeps going past a failed read of one kind: that kind is absent, and the
  // bypass domains are still read.
  ASSERT_TRUE(detected);
  EXPECT_EQ((*detected)[0].HTTP, std::nullopt);
  EXPECT_EQ((*detected)[0].Bypass, (Argv{"*.corp", "localhost"}));

  // Failing to list the services leaves nothing to read, so Detect returns an error.
  runner->On({"networksetup", "-listallnetworkservices"}, {"", 1});
  EXPECT_EQ(NewDarwinManager(runner)->Detect().error().message,
            "list network services: exit status 1");
}

// The hook runs after all 9 detection reads and before the first set. It receives the same
// SavedState that Enable returns.
TEST(DarwinManager, EnableHandsTheStateToTheHookBeforeTheFirstChange) {
  auto runner = TwoServices();
  std::size_t calls_at_hook = 0;
  SavedState seen;
  auto saved = NewDarwinManager(runner)->Enable("127.0.0.1", 8888, {}, [&](const SavedState& s) {
    calls_at_hook = runner->CallCount();
    seen = s;
    return Ok();
  });
  ASSERT_TRUE(saved);
  EXPECT_EQ(calls_at_hook, kDetectLines.size());
  EXPECT_EQ(seen, *saved);

  runner->ClearCalls();
  // When the hook fails, Enable returns its error unchanged and runs no set command. The call
  // count stays at the 9 reads.
  auto refused = NewDarwinManager(runner)->Enable(
      "127.0.0.1", 8888, {}, [](const SavedState&) -> Status { return Fail("disk full"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "disk full");
  EXPECT_EQ(runner->CallCount(), kDetectLines.size());
}

TEST(DarwinManager, OurOwnProxyLeftBehindIsSavedAsAbsent) {
  auto runner = TwoServices();
  runner->On({"networksetup", "-getwebproxy", "Wi-Fi"},
             {"Enabled: Yes\nServer: 127.0.0.1\nPort: 8888\n"});
  runner->On({"networksetup", "-getsecurewebproxy", "Wi-Fi"},
             {"Enabled: Yes\nServer: localhost\nPort: 8888\n"});
  runner->On({"networksetup", "-getsocksfirewallproxy", "Wi-Fi"},
             {"Enabled: Yes\nServer: 127.0.0.1\nPort: 1080\n"});  // another port: kept
  auto saved = NewDarwinManager(runner)->Enable("127.0.0.1", 8888, {});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Interfaces[0].HTTP, std::nullopt);
  EXPECT_EQ(saved->Interfaces[0].HTTPS, std::nullopt);
  EXPECT_EQ(saved->Interfaces[0].SOCKS, (ProxyAddr{"127.0.0.1", 1080, "socks5"}));
}

// For each saved interface, Disable handles the web, secure web and SOCKS kinds in that order. A
// present kind gets its address set, then its state turned on; an absent kind only has its state
// turned off. Bypass domains are written only when the saved list is non-empty.
TEST(DarwinManager, DisableRestoresEachKindInOrderAndSwitchesAbsentOnesOff) {
  auto runner = std::make_shared<FakeRunner>();
  SavedState saved;
  saved.Interfaces.push_back({.Interface = "Wi-Fi",
                              .HTTP = ProxyAddr{"proxy.corp", 3128, "http"},
                              .SOCKS = ProxyAddr{"socks.corp", 1080, "socks5"},
                              .Bypass = {"*.corp", "localhost"}});
  saved.Interfaces.push_back({.Interface = "USB LAN"});
  ASSERT_TRUE(NewDarwinManager(runner)->Disable(saved));
  EXPECT_EQ(runner->Lines(), (Argv{
                                 "networksetup -setwebproxy Wi-Fi proxy.corp 3128",
                                 "networksetup -setwebproxystate Wi-Fi on",
                                 "networksetup -setsecurewebproxystate Wi-Fi off",
                                 "networksetup -setsocksfirewallproxy Wi-Fi socks.corp 1080",
                                 "networksetup -setsocksfirewallproxystate Wi-Fi on",
                                 "networksetup -setproxybypassdomains Wi-Fi *.corp localhost",
                                 // No proxies: three "off" commands, bypass left alone.
                                 "networksetup -setwebproxystate USB LAN off",
                                 "networksetup -setsecurewebproxystate USB LAN off",
                                 "networksetup -setsocksfirewallproxystate USB LAN off",
                             }));

  runner->ClearCalls();
  // With no saved state, Disable succeeds without running anything.
  EXPECT_TRUE(NewDarwinManager(runner)->Disable(std::nullopt));
  EXPECT_EQ(runner->CallCount(), 0u);
}

// Disable keeps going after a failure and joins the restore errors with "; " under "partial
// restore:". The failing bypass command (status 3) does not appear in the message.
TEST(DarwinManager, DisableTriesEverythingAndReportsFailedRestoresAndSwitches) {
  auto runner = std::make_shared<FakeRunner>();
  runner->On({"networksetup", "-setwebproxy", "Wi-Fi"}, {"", 1});
  runner->On({"networksetup", "-setsecurewebproxystate", "LAN"}, {"", 2});
  runner->On({"networksetup", "-setproxybypassdomains"}, {"", 3});  // ignored
  SavedState saved;
  saved.Interfaces.push_back(
      {.Interface = "Wi-Fi", .HTTP = ProxyAddr{"p", 1, "http"}, .Bypass = {"x"}});
  saved.Interfaces.push_back({.Interface = "LAN"});
  auto st = NewDarwinManager(runner)->Disable(saved);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "partial restore: restore HTTP proxy on Wi-Fi: exit status 1; "
            "restore HTTPS proxy state on LAN: exit status 2");
  // Wi-Fi runs 5 commands (address, state on, two states off, bypass) and the LAN runs 3 states
  // off. The state command still runs after its address set has failed.
  EXPECT_EQ(runner->CallCount(), 8u);  // nothing skipped
}

}  // namespace
}  // namespace vantrel::sysproxy
