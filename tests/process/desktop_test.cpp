// The Linux desktop services with fake zenity, gdbus and xdg-open on PATH,
// run through the real command runner; the window's dialog in front of them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "process/desktop.h"

namespace vantrel::process {
namespace {

namespace fs = std::filesystem;

// Reads a whole file into one string; a file that cannot be opened yields an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test runs in its own temporary tree, with a private bin directory as the whole PATH and a
// private HOME. The variables it changes are saved in SetUp and put back in TearDown.
class LinuxDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Naming the tree after the process id and the test keeps concurrent binaries and consecutive
    // tests apart; remove_all first clears anything left under that name.
    root_ = fs::temp_directory_path() /
            ("vantrel-desktop-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    bin_ = root_ / "bin";
    home_ = root_ / "home";
    fs::create_directories(bin_);
    fs::create_directories(home_ / ".config");
    for (const char* name : {"PATH", "HOME", "DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      // Saved as an optional, so a variable that was unset before the test is unset again
      // afterwards rather than restored as empty.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    // The fakes use shell built-ins only, so PATH can be the fakes alone.
    setenv("PATH", bin_.c_str(), 1);
    // HOME and XDG_CONFIG_HOME point into the tree, so the desktop reads the user-dirs.dirs the
    // tests write, and any Downloads folder it makes is removed with the tree.
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    // DISPLAY is set and WAYLAND_DISPLAY cleared so the dialog path is taken; the no-display test
    // unsets DISPLAY itself.
    setenv("DISPLAY", ":42", 1);
    unsetenv("WAYLAND_DISPLAY");
    // Built only after the environment is in place, on the real runner, so tools are found on the
    // fake PATH.
    desktop_ = NewLinuxDesktop(NewExecRunner());
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v) setenv(name.c_str(), v->c_str(), 1);
      else unsetenv(name.c_str());
    }
    fs::remove_all(root_);
  }

  // A fake tool that records its arguments, one a line and "END" last, in
  // <bin>/<name>.args, then runs `tail`.
  void Tool(const std::string& name, const std::string& tail) {
    auto p = bin_ / name;
    // $0 is the script's own path, so the record lands in <bin>/<name>.args. The temporary stream
    // is closed at the end of this statement, before chmod and before any run.
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" END > \"$0.args\"\n" << tail << "\n";
    chmod(p.c_str(), 0755);
  }
  std::string Args(const std::string& name) { return Slurp(bin_ / (name + ".args")); }
  bool Ran(const std::string& name) { return fs::exists(bin_ / (name + ".args")); }
  // Waits for a detached tool's record (complete once it ends with "END").
  std::string WaitArgs(const std::string& name) {
    // Reveal and OpenURL start tools without waiting, so the record is polled every 10 ms for up
    // to 10 s. A record without the final END may still be being written and is not returned.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string a = Ran(name) ? Args(name) : "";
      if (a.ends_with("END\n")) return a;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // This marker never equals a real record, so the caller's EXPECT_EQ fails and names the tool.
    return "<" + name + " never ran>";
  }

  fs::path root_, bin_, home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::shared_ptr<Desktop> desktop_;
};

TEST_F(LinuxDesktopTest, ZenityChoosesCancelsFailsOrIsMissing) {
  // The desktop must expand $HOME against the fake HOME, because the expected --filename below is
  // home_/Fetched/vantrel-ca.cer.
  std::ofstream(home_ / ".config" / "user-dirs.dirs")
      << "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  struct Case {
    const char* name;
    const char* tail;  // "" leaves zenity off PATH
    // Exit 1 counts as a cancel and yields an empty string, not an error. Exit 255 is an error
    // whose message carries the status but not zenity's stderr.
    Result<std::string> want;
  } cases[] = {
      {"chosen", "echo '/tmp/my ca.cer'; exit 0", std::string("/tmp/my ca.cer")},
      {"cancelled", "exit 1", std::string()},
      {"failed", "echo 'cannot open display' >&2; exit 255", Fail("zenity: exit status 255")},
      {"missing", "", Fail("zenity: exec: \"zenity\": executable file not found in $PATH")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both script and record are removed, so an empty tail leaves zenity off PATH and the previous
    // case's record cannot count.
    fs::remove(bin_ / "zenity");
    fs::remove(bin_ / "zenity.args");
    if (*c.tail) Tool("zenity", c.tail);
    auto got = desktop_->SaveDialog("Export CA Certificate", "vantrel-ca.cer");
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? *got : got.error().message);
    if (got) EXPECT_EQ(*got, *c.want);
    else EXPECT_EQ(got.error().message, c.want.error().message);
  }
  // The last run that started got the dialog's arguments, the Download folder first.
  Tool("zenity", "exit 1");
  (void)desktop_->SaveDialog("Export CA Certificate", "vantrel-ca.cer");
  // Each argument is one argv entry even when it holds spaces, with the default name joined onto
  // the Download folder.
  EXPECT_EQ(Args("zenity"), "--file-selection\n--save\n--confirm-overwrite\n"
                            "--title=Export CA Certificate\n--filename=" +
                                (home_ / "Fetched" / "vantrel-ca.cer").string() + "\nEND\n");
}

TEST_F(LinuxDesktopTest, WithoutADisplayANewNameInTheDownloadFolder) {
  unsetenv("DISPLAY");
  // This zenity would answer a path if called; Ran below shows it never started.
  Tool("zenity", "echo /should/not/run");
  // No user-dirs.dirs: ~/Downloads, created when missing; an existing file is never reused.
  const fs::path dl = home_ / "Downloads";
  auto first = desktop_->SaveDialog("Export CA Certificate", "vantrel-ca.cer");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, (dl / "vantrel-ca.cer").string());
  // The first call leaves vantrel-ca.cer on disk, so the second gets " (1)" before the extension.
  // The existence check shows the file is created, not just named.
  auto second = desktop_->SaveDialog("Export CA Certificate", "vantrel-ca.cer");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (dl / "vantrel-ca (1).cer").string());
  EXPECT_TRUE(fs::exists(*second));
  // Only the last path component of the default name is kept.
  auto odd = desktop_->SaveDialog("Export", "../../etc/passwd");
  ASSERT_TRUE(odd);
  EXPECT_EQ(*odd, (dl / "passwd").string());
  EXPECT_FALSE(Ran("zenity"));

  // A Download folder that cannot be made is an error, not a crash.
  std::ofstream(home_ / ".config" / "user-dirs.dirs")
      << "XDG_DOWNLOAD_DIR=\"" << (home_ / "file" / "sub").string() << "\"\n";
  // The configured folder lies under a regular file, so it cannot be created.
  std::ofstream(home_ / "file") << "x";
  EXPECT_FALSE(desktop_->SaveDialog("Export", "a.cer"));
}

TEST_F(LinuxDesktopTest, RevealAsksTheFileManagerThenFallsBackToTheFolder) {
  Tool("gdbus", "echo '()'; exit 0");
  Tool("xdg-open", "exit 0");
  desktop_->Reveal("/home/u/Down loads/it's.cer");
  // The path becomes a file URI with %20 for the space and %27 for the apostrophe, followed by an
  // empty startup id.
  EXPECT_EQ(WaitArgs("gdbus"),
            "call\n--session\n--dest\norg.freedesktop.FileManager1\n--object-path\n"
            "/org/freedesktop/FileManager1\n--method\norg.freedesktop.FileManager1.ShowItems\n"
            "['file:///home/u/Down%20loads/it%27s.cer']\n''\nEND\n");
  // Because the tools run detached, xdg-open's absence means something only after a pause; a
  // successful gdbus leaves no fallback.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(Ran("xdg-open"));

  // No file manager on the bus: the folder opens instead.
  Tool("gdbus", "echo 'Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown' >&2; exit 1");
  desktop_->Reveal("/home/u/Downloads/vantrel-ca.cer");
  // The fallback opens the file's parent folder.
  EXPECT_EQ(WaitArgs("xdg-open"), "/home/u/Downloads\nEND\n");

  // Neither tool present: nothing to see but a log line.
  fs::remove(bin_ / "gdbus");
  fs::remove(bin_ / "xdg-open");
  desktop_->Reveal("/home/u/Downloads/vantrel-ca.cer");
  // Reveal returns nothing, so this checks only that failed starts do not crash.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

TEST_F(LinuxDesktopTest, OpenURLOnlyHandsWebURLsToXdgOpen) {
  Tool("xdg-open", "exit 0");
  ASSERT_TRUE(desktop_->OpenURL("https://example.com/docs?a=1"));
  EXPECT_EQ(WaitArgs("xdg-open"), "https://example.com/docs?a=1\nEND\n");
  // Removed so that a run caused by any rejected URL would show.
  fs::remove(bin_ / "xdg-open.args");
  // Rejected: non-web schemes, URLs without a host, and an argument starting with a dash.
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "http://", "https:///x",
                          "--help", "ftp://example.com/"}) {
    auto st = desktop_->OpenURL(bad);
    EXPECT_FALSE(st) << bad;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(Ran("xdg-open"));
  fs::remove(bin_ / "xdg-open");
  // With xdg-open gone, OpenURL itself reports the failed start, even though successful starts are
  // not waited on.
  auto missing = desktop_->OpenURL("http://example.com/");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("executable file not found"), std::string::npos);
}

// The scheme is matched regardless of case, a host is required, and an http URL nested inside
// another scheme does not count.
TEST(IsWebURL, SchemesAndHosts) {
  EXPECT_TRUE(IsWebURL("http://a"));
  EXPECT_TRUE(IsWebURL("HTTPS://Example.com/x"));
  EXPECT_FALSE(IsWebURL("https://"));
  EXPECT_FALSE(IsWebURL("http:///path"));
  EXPECT_FALSE(IsWebURL("blob:http://127.0.0.1/x"));
  EXPECT_FALSE(IsWebURL("mailto:a@b"));
}

// Logs each call in order, and SaveDialog answers with the recorder's name so the result shows
// which side handled it.
struct Recorder final : Desktop, SaveDialogHost {
  std::string name;
  std::vector<std::string> calls;
  explicit Recorder(std::string n) : name(std::move(n)) {}
  Result<std::string> SaveDialog(std::string_view prompt, std::string_view def) override {
    calls.push_back("save " + std::string(def));
    return name + "/" + std::string(def);
  }
  void Reveal(const std::string& path) override { calls.push_back("reveal " + path); }
  Status OpenURL(const std::string& url) override {
    calls.push_back("open " + url);
    return Ok();
  }
};

TEST(WindowDesktop, TheWindowsDialogWhileAttachedTheSystemsOtherwise) {
  auto system = std::make_shared<Recorder>("system");
  auto window = std::make_shared<Recorder>("window");
  // Attach and Detach swap a window host in and out for SaveDialog only; the system desktop
  // handles everything else.
  WindowDesktop d(system);
  EXPECT_EQ(d.SaveDialog("Export", "a.cer").value(), "system/a.cer");
  d.Attach(window);
  EXPECT_EQ(d.SaveDialog("Export", "b.cer").value(), "window/b.cer");
  // Showing files and opening pages stay with the system's tools.
  d.Reveal("/tmp/b.cer");
  EXPECT_TRUE(d.OpenURL("https://example.com/"));
  d.Detach();
  EXPECT_EQ(d.SaveDialog("Export", "c.cer").value(), "system/c.cer");
  EXPECT_EQ(window->calls, (std::vector<std::string>{"save b.cer"}));
  EXPECT_EQ(system->calls, (std::vector<std::string>{"save a.cer", "reveal /tmp/b.cer",
                                                     "open https://example.com/", "save c.cer"}));

  // With no system desktop and nothing attached, SaveDialog and OpenURL return errors and Reveal
  // does nothing.
  WindowDesktop none(nullptr);
  EXPECT_FALSE(none.SaveDialog("Export", "a.cer"));
  EXPECT_FALSE(none.OpenURL("https://example.com/"));
  none.Reveal("/tmp/x");  // nothing to do, and no crash
}

}  // namespace
}  // namespace vantrel::process
