// The desktop form: GVariant text, then GNOME and KDE against the fake runner
// and against the real gsettings and kwriteconfig5 in a temporary config home.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "process/process.h"
#include "support/fake_runner.h"
#include "sysproxy/sysproxy.h"

namespace vantrel::sysproxy {
namespace {

using testing::FakeReply;
using testing::FakeRunner;
using Argv = std::vector<std::string>;

TEST(GVariant, QuotesAndParsesStringsAndLists) {
  EXPECT_EQ(QuoteGVariant("it's a\\b"), "'it\\'s a\\\\b'");
  EXPECT_EQ(GVariantStringList({"localhost", "it's"}), "['localhost', 'it\\'s']");
  EXPECT_EQ(GVariantStringList({}), "[]");

  struct StringCase {
    const char* text;
    std::optional<std::string> want;
  } strings[] = {
      {"'manual'\n", "manual"},        {"\"it's\"", "it's"},     {"'a\\\\b\\'c'", "a\\b'c"},
      {"'caf\\u00e9'", "caf\xc3\xa9"}, {"''", ""},               {"manual", std::nullopt},
      {"'open", std::nullopt},         {"'a' 'b'", std::nullopt},
  };
  for (const auto& c : strings) EXPECT_EQ(ParseGVariantString(c.text), c.want) << c.text;

  // A list may carry the "@as" type prefix and a trailing comma. Missing commas, a lone string and
  // non-string elements make the whole parse fail.
  struct ListCase {
    const char* text;
    std::optional<Argv> want;
  } lists[] = {
      {"['localhost', '127.0.0.0/8', '::1']", Argv{"localhost", "127.0.0.0/8", "::1"}},
      {"['a', \"it's\", 'b\\\\c']", Argv{"a", "it's", "b\\c"}},
      {"@as []", Argv{}},
      {"[]", Argv{}},
      {"['a',]", Argv{"a"}},
      {"['a' 'b']", std::nullopt},
      {"'a'", std::nullopt},
      {"[1, 2]", std::nullopt},
  };
  for (const auto& c : lists) EXPECT_EQ(ParseGVariantStringList(c.text), c.want) << c.text;

  // What we write reads back the same.
  Argv odd = {"it's", "a\\b", "\"q\"", "tab\there"};
  // Writing then parsing returns the same strings, including quotes, backslashes and a tab.
  EXPECT_EQ(ParseGVariantStringList(GVariantStringList(odd)), odd);
}

TEST(DesktopBypassEntry, ShortNetworksAreWrittenInFull) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"169.254/16", "169.254.0.0/16"}, {"10/8", "10.0.0.0/8"},
               {"192.168.1.0/24", "192.168.1.0/24"}, {"*.local", "*.local"},
               {"localhost", "localhost"}, {"fe80::/10", "fe80::/10"},
               {"a.b/16", "a.b/16"}};
  for (const auto& c : cases) EXPECT_EQ(DesktopBypassEntry(c.in), c.want) << c.in;
}

// Recorded `gsettings list-recursively org.gnome.system.proxy` of a desktop
// with a manual web and SOCKS proxy.
constexpr char kGnomeManual[] =
    "org.gnome.system.proxy autoconfig-url ''\n"
    "org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8', '::1']\n"
    "org.gnome.system.proxy mode 'manual'\n"
    "org.gnome.system.proxy use-same-proxy true\n"
    "org.gnome.system.proxy.ftp host ''\n"
    "org.gnome.system.proxy.ftp port 0\n"
    "org.gnome.system.proxy.http authentication-password ''\n"
    "org.gnome.system.proxy.http enabled false\n"
    "org.gnome.system.proxy.http host 'proxy.corp'\n"
    "org.gnome.system.proxy.http port 3128\n"
    "org.gnome.system.proxy.https host ''\n"
    "org.gnome.system.proxy.https port 0\n"
    "org.gnome.system.proxy.socks host 'socks.corp'\n"
    "org.gnome.system.proxy.socks port 1080\n";

// gsettings answers with the given listing and both kreadconfig versions are missing, so only a
// GNOME interface is found.
std::shared_ptr<FakeRunner> GnomeOnly(const char* listing) {
  auto r = std::make_shared<FakeRunner>();
  r->On({"gsettings", "list-recursively"}, {listing});
  r->On({"kreadconfig6"}, FakeReply::NotFound());
  r->On({"kreadconfig5"}, FakeReply::NotFound());
  return r;
}

// Once answers one "gsettings get", the read-back of the mode after Enable sets it. The saved HTTP
// address comes from the http host and port keys even though the listing has "http enabled false".
// The https entry, with an empty host and port 0, is saved as absent.
TEST(DesktopManager, GnomeEnableAndDisableArgv) {
  auto runner = GnomeOnly(kGnomeManual);
  runner->Once({"gsettings", "get"}, {"'manual'\n"});
  auto m = NewDesktopManager(runner);
  auto saved = m->Enable("127.0.0.1", 8888, {"localhost", "169.254/16"});
  ASSERT_TRUE(saved) << saved.error().message;
  ASSERT_EQ(saved->Interfaces.size(), 1u);
  EXPECT_EQ(saved->Interfaces[0],
            (InterfaceProxy{.Interface = "GNOME",
                            .HTTP = ProxyAddr{"proxy.corp", 3128, "http"},
                            .SOCKS = ProxyAddr{"socks.corp", 1080, "socks5"},
                            .Bypass = {"localhost", "127.0.0.0/8", "::1"},
                            .Mode = "manual"}));
  // Enable sets no SOCKS keys. It writes bypass entries through DesktopBypassEntry, so
  // "169.254/16" is stored in full, and it sets the mode last before reading it back.
  EXPECT_EQ(runner->Lines(),
            (Argv{"gsettings list-recursively org.gnome.system.proxy",
                  "kreadconfig6 --file kioslaverc --group Proxy Settings --key ProxyType",
                  "kreadconfig5 --file kioslaverc --group Proxy Settings --key ProxyType",
                  "gsettings set org.gnome.system.proxy.http host '127.0.0.1'",
                  "gsettings set org.gnome.system.proxy.http port 8888",
                  "gsettings set org.gnome.system.proxy.https host '127.0.0.1'",
                  "gsettings set org.gnome.system.proxy.https port 8888",
                  "gsettings set org.gnome.system.proxy ignore-hosts ['localhost', "
                  "'169.254.0.0/16']",
                  "gsettings set org.gnome.system.proxy mode 'manual'",
                  "gsettings get org.gnome.system.proxy mode"}));
  // Desktop commands carry a 10-second timeout.
  EXPECT_EQ(runner->Options()[0].timeout, std::chrono::seconds(10));

  runner->ClearCalls();
  // ClearCalls keeps the reply table, but the earlier Once is used up, so Disable's mode read-back
  // needs a new one.
  runner->Once({"gsettings", "get"}, {"'manual'\n"});
  ASSERT_TRUE(m->Disable(*saved));
  // Disable sets each present kind, resets the keys of an absent kind, and restores ignore-hosts
  // and mode. It then reads the mode back.
  EXPECT_EQ(runner->Lines(),
            (Argv{"gsettings set org.gnome.system.proxy.http host 'proxy.corp'",
                  "gsettings set org.gnome.system.proxy.http port 3128",
                  "gsettings reset org.gnome.system.proxy.https host",
                  "gsettings reset org.gnome.system.proxy.https port",
                  "gsettings set org.gnome.system.proxy.socks host 'socks.corp'",
                  "gsettings set org.gnome.system.proxy.socks port 1080",
                  "gsettings set org.gnome.system.proxy ignore-hosts ['localhost', "
                  "'127.0.0.0/8', '::1']",
                  "gsettings set org.gnome.system.proxy mode 'manual'",
                  "gsettings get org.gnome.system.proxy mode"}));
}

TEST(DesktopManager, ModeThatDoesNotStickFailsEnableAndCountsInDisable) {
  // Without a session bus gsettings falls back to memory and exits 0.
  auto runner = GnomeOnly(kGnomeManual);
  // On rather than Once makes every read-back return 'none', so neither Enable nor Disable sees
  // the mode stick.
  runner->On({"gsettings", "get"}, {"'none'\n"});
  auto m = NewDesktopManager(runner);
  auto saved = m->Enable("127.0.0.1", 8888, {});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message,
            "set proxy mode on GNOME: setting not stored (no desktop session?)");

  // This prefix matches only the SOCKS writes. Disable reports that failure and the mode failure
  // together, in that order.
  runner->On({"gsettings", "set", "org.gnome.system.proxy.socks"}, {"", 1});
  SavedState state;
  state.Interfaces.push_back({.Interface = "GNOME",
                              .SOCKS = ProxyAddr{"s", 1, "socks5"},
                              .Mode = "manual"});
  auto st = m->Disable(state);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "partial restore: restore SOCKS proxy on GNOME: exit status 1; "
            "restore proxy mode on GNOME: setting not stored (no desktop session?)");
}

// With gsettings and kreadconfig6 missing, kreadconfig5 does the reads. Both "host port" and
// "host:port" forms parse. An empty socksProxy is absent, NoProxyFor is split on commas and
// trimmed, and ProxyType is kept raw as Mode.
TEST(DesktopManager, KdeReadsBothProxyFormsAndWritesItsOwn) {
  auto runner = std::make_shared<FakeRunner>();
  runner->On({"gsettings"}, FakeReply::NotFound());
  runner->On({"kreadconfig6"}, FakeReply::NotFound());
  const Argv read = {"kreadconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key"};
  auto key = [&](const char* k) {
    Argv a = read;
    a.push_back(k);
    return a;
  };
  runner->On(key("ProxyType"), {"1\n"});
  runner->On(key("httpProxy"), {"http://proxy.corp 3128\n"});
  runner->On(key("httpsProxy"), {"http://secure.corp:3129\n"});
  runner->On(key("socksProxy"), {"\n"});
  runner->On(key("NoProxyFor"), {"localhost, .corp\n"});
  auto m = NewDesktopManager(runner);

  auto detected = m->Detect();
  ASSERT_TRUE(detected) << detected.error().message;
  EXPECT_EQ(*detected, (std::vector<InterfaceProxy>{
                           {.Interface = "KDE",
                            .HTTP = ProxyAddr{"proxy.corp", 3128, "http"},
                            .HTTPS = ProxyAddr{"secure.corp", 3129, "http"},
                            .Bypass = {"localhost", ".corp"},
                            .Mode = "1"}}));

  runner->ClearCalls();
  auto saved = m->Enable("127.0.0.1", 8888, {"localhost", "169.254/16"});
  ASSERT_TRUE(saved) << saved.error().message;
  Argv lines = runner->Lines();
  // Seven reads come before the changes: the gsettings probe, the kreadconfig6 probe, then
  // kreadconfig5 for ProxyType, httpProxy, httpsProxy, socksProxy and NoProxyFor.
  Argv changes(lines.begin() + 7, lines.end());  // after gsettings, kreadconfig6 and 5 reads
  const std::string w = "kwriteconfig5 --file kioslaverc --group Proxy Settings --key ";
  EXPECT_EQ(changes, (Argv{w + "httpProxy http://127.0.0.1 8888",
                           w + "httpsProxy http://127.0.0.1 8888",
                           w + "NoProxyFor localhost,169.254.0.0/16", w + "ProxyType 1",
                           "kreadconfig5 --file kioslaverc --group Proxy Settings --key ProxyType",
                           "dbus-send --type=signal /KIO/Scheduler "
                           "org.kde.KIO.Scheduler.reparseSlaveConfiguration string:''"}));

  runner->ClearCalls();
  // The restored https value is written in the space form, though it was read in the colon form.
  // The absent SOCKS key is deleted.
  ASSERT_TRUE(m->Disable(*saved));
  EXPECT_EQ(runner->Lines(),
            (Argv{w + "httpProxy http://proxy.corp 3128", w + "httpsProxy http://secure.corp 3129",
                  w + "socksProxy --delete", w + "NoProxyFor localhost,.corp", w + "ProxyType 1",
                  "kreadconfig5 --file kioslaverc --group Proxy Settings --key ProxyType",
                  "dbus-send --type=signal /KIO/Scheduler "
                  "org.kde.KIO.Scheduler.reparseSlaveConfiguration string:''"}));
}

TEST(DesktopManager, NoDesktopAndFailingReads) {
  auto runner = std::make_shared<FakeRunner>();
  // The fallback makes every unmatched command fail as not found, so no desktop is detected and
  // Enable reports why.
  runner->fallback = FakeReply::NotFound();
  auto m = NewDesktopManager(runner);
  EXPECT_EQ(m->ListInterfaces().error().message, "no desktop proxy settings found (GNOME or KDE)");
  EXPECT_EQ(m->Enable("127.0.0.1", 8888, {}).error().message,
            "detect current proxy: no desktop proxy settings found (GNOME or KDE)");

  // A KDE read that fails: Detect shows the rest, Enable refuses.
  auto kde = std::make_shared<FakeRunner>();
  kde->On({"gsettings"}, FakeReply::NotFound());
  kde->On({"kreadconfig6"}, FakeReply::NotFound());
  // Every kreadconfig5 key answers "1" except httpProxy, which times out. Detect tolerates the
  // timeout, while Enable refuses with the read's error.
  kde->On({"kreadconfig5"}, {"1\n"});
  kde->On({"kreadconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key",
           "httpProxy"},
          FakeReply::Timeout());
  auto km = NewDesktopManager(kde);
  ASSERT_TRUE(km->Detect());
  EXPECT_EQ(km->Enable("127.0.0.1", 8888, {}).error().message,
            "detect current proxy: read KDE httpProxy: signal: killed");
}

// ---- the real tools -------------------------------------------------------------

class RealDesktopTools : public ::testing::Test {
 protected:
  // A test is skipped when any of the three tools is missing from the shell's PATH.
  void SetUp() override {
    for (const char* tool : {"gsettings", "kwriteconfig5", "kreadconfig5"}) {
      if (std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) != 0)
        GTEST_SKIP() << tool << " not installed (scripts/setup.sh installs it)";
    }
    // The process id and test name keep concurrent runs apart. Any leftover directory is removed
    // before it is created.
    dir_ = std::filesystem::temp_directory_path() /
           ("vantrel-desktop-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Both tools store their settings under XDG_CONFIG_HOME, and the keyfile backend makes
    // gsettings write a file there. The session bus address is unset for the test.
    Save("XDG_CONFIG_HOME", dir_.c_str());
    Save("GSETTINGS_BACKEND", "keyfile");
    Save("DBUS_SESSION_BUS_ADDRESS", nullptr);
  }
  void TearDown() override {
    // Each saved variable is put back: set again if it had a value, unset if it had none.
    for (auto& [name, value] : saved_env_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // The prior value, or nullopt if the variable was unset, is recorded before it is changed. A
  // null value unsets the variable.
  void Save(const std::string& name, const char* value) {
    const char* old = std::getenv(name.c_str());
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) setenv(name.c_str(), value, 1);
    else unsetenv(name.c_str());
  }
  // Runs with default RunOptions. A failure marks the test as failed but does not stop it, and the
  // output is returned either way.
  std::string Run(Argv argv) {
    auto r = runner_->Execute(argv, {});
    EXPECT_TRUE(r.ok()) << r.error;
    return r.output;
  }
  std::string Gnome() { return Run({"gsettings", "list-recursively", "org.gnome.system.proxy"}); }
  std::string Get(const char* schema, const char* key) {
    return Run({"gsettings", "get", schema, key});
  }
  // Reads kioslaverc from the temporary config home. If the file is missing, the result is empty.
  std::string Kde() {
    std::ifstream f(dir_ / "kioslaverc");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::shared_ptr<process::CommandRunner> runner_ = process::NewExecRunner();
  std::filesystem::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// Both desktops start in automatic (PAC) mode. The whole gsettings listing and the kioslaverc text
// are compared before and after, so any key left changed fails the test.
TEST_F(RealDesktopTools, EnableThenDisableRestoresEveryKey) {
  // An automatic (PAC) set-up on both desktops, a bypass entry with a quote.
  Run({"gsettings", "set", "org.gnome.system.proxy", "mode", "'auto'"});
  Run({"gsettings", "set", "org.gnome.system.proxy", "autoconfig-url",
       "'http://wpad.corp/proxy.pac'"});
  Run({"gsettings", "set", "org.gnome.system.proxy", "ignore-hosts",
       "['localhost', \"it's.corp\"]"});
  Run({"kwriteconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key", "ProxyType",
       "2"});
  Run({"kwriteconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key",
       "Proxy Config Script", "http://wpad.corp/proxy.pac"});
  Run({"kwriteconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key",
       "NoProxyFor", "localhost,it's.corp"});
  const std::string gnome_before = Gnome(), kde_before = Kde();

  auto m = NewDesktopManager(runner_);
  auto saved = m->Enable("127.0.0.1", 8888, {"localhost", "169.254/16"});
  ASSERT_TRUE(saved) << saved.error().message;
  ASSERT_EQ(saved->Interfaces.size(), 2u);
  // No addresses were set, so only the bypass entries, with the quote parsed, and the raw modes
  // "auto" and "2" are saved.
  EXPECT_EQ(saved->Interfaces[0], (InterfaceProxy{.Interface = "GNOME",
                                                  .Bypass = {"localhost", "it's.corp"},
                                                  .Mode = "auto"}));
  EXPECT_EQ(saved->Interfaces[1], (InterfaceProxy{.Interface = "KDE",
                                                  .Bypass = {"localhost", "it's.corp"},
                                                  .Mode = "2"}));

  // Enable switches GNOME to manual, points http and https at the listener and stores the bypass
  // in full form.
  EXPECT_EQ(Get("org.gnome.system.proxy", "mode"), "'manual'\n");
  EXPECT_EQ(Get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'\n");
  EXPECT_EQ(Get("org.gnome.system.proxy.https", "port"), "8888\n");
  EXPECT_EQ(Get("org.gnome.system.proxy", "ignore-hosts"), "['localhost', '169.254.0.0/16']\n");
  EXPECT_NE(Kde().find("httpProxy=http://127.0.0.1 8888"), std::string::npos) << Kde();
  EXPECT_NE(Kde().find("ProxyType=1"), std::string::npos) << Kde();
  // What a later run would read.
  auto now = m->Detect();
  // Detect reports the proxy that Enable just set.
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)[0].HTTP, (ProxyAddr{"127.0.0.1", 8888, "http"}));
  EXPECT_EQ((*now)[1].HTTPS, (ProxyAddr{"127.0.0.1", 8888, "http"}));

  // Disable must bring both stores back exactly, down to the text of the files.
  ASSERT_TRUE(m->Disable(*saved));
  EXPECT_EQ(Gnome(), gnome_before);
  EXPECT_EQ(Kde(), kde_before);
}

TEST_F(RealDesktopTools, WithoutStorageEnableFailsAndChangesNothing) {
  // The memory backend accepts writes but does not keep them, so the mode read-back fails. No KDE
  // file and no gsettings keyfile directory may appear.
  Save("GSETTINGS_BACKEND", "memory");
  auto m = NewDesktopManager(runner_);
  auto saved = m->Enable("127.0.0.1", 8888, {"localhost"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message,
            "set proxy mode on GNOME: setting not stored (no desktop session?)");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "kioslaverc"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "glib-2.0"));
}

}  // namespace
}  // namespace vantrel::sysproxy
