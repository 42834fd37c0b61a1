// The Linux form on a fixture XDG tree, with real child processes and the
// real gdk-pixbuf-thumbnailer.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "appicon/appicon.h"
#include "appicon/helpers.h"
#include "appicon/linux.h"
#include "core/files.h"
#include "process/process.h"
#include "support/fake_runner.h"

extern char** environ;

namespace vantrel::appicon {
namespace {

using appicontest::DecodePNG;
using appicontest::ReadAll;
using appicontest::SolidPNG;
using appicontest::TempDir;
using appicontest::WriteFile;
using testing::FakeReply;
namespace fs = std::filesystem;

// A child process that lives until the test ends.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = 0;
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int pid() const { return pid_; }

  // posix_spawn returns while exec is still setting up the new image, when
  // comm and cmdline may still be the parent's or empty.
  bool Ready(const std::string& comm) const {
    auto dir = "/proc/" + std::to_string(pid_);
    for (int i = 0; i < 500; ++i) {
      auto c = ReadFile(dir + "/comm", 4096);
      auto cmd = ReadFile(dir + "/cmdline", 1 << 20);
      if (c && cmd && *c == comm + "\n" && !cmd->empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  pid_t pid_ = 0;
};

// gsettings names a theme the fixture lacks; everything else runs for real.
class Runner : public process::CommandRunner {
 public:
  process::RunResult Execute(const std::vector<std::string>& argv,
                             const process::RunOptions& options) override {
    if (argv[0] == "gsettings") return fake_.Execute(argv, options);
    if (argv[0] == "gdk-pixbuf-thumbnailer" && !thumbnailer) return missing_.Execute(argv, options);
    ++real_runs;
    return real_->Execute(argv, options);
  }
  bool thumbnailer = true;
  int real_runs = 0;

 private:
  std::shared_ptr<process::CommandRunner> real_ = process::NewExecRunner();
  struct Gsettings : testing::FakeRunner {
    Gsettings() { On({"gsettings"}, FakeReply("'NoSuchTheme'\n")); }
  } fake_;
  struct Missing : testing::FakeRunner {
    Missing() { fallback = FakeReply::NotFound(); }
  } missing_;
};

const char* kSVG =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="16" height="16" fill="#00ff00"/></svg>)";

// <fixture>/bin/foo (a copy of sleep), bin/tool.py, and desktop entries with
// hicolor icons at 48, 128 and scalable.
struct Fixture {
  TempDir dir, data;
  std::shared_ptr<Runner> runner = std::make_shared<Runner>();
  std::string tool_png = SolidPNG(64, 0, 0, 255);

  Fixture() {
    fs::create_directories(dir / "bin");
    fs::copy_file("/bin/sleep", dir / "bin/foo");
    WriteFile(dir / "bin/tool.py", "import time\ntime.sleep(60)\n", 0755);
    // Found by its program only: neither the ID nor a window class is "foo".
    Entry("org.example.FooApp.desktop",
          "[Desktop Entry]\nType=Application\nName=Foo\nExec=" + dir.path() + "/bin/foo %U\n"
          "Icon=foo\nbroken line without equals\n\n[Desktop Action new]\nExec=/bin/true\nIcon=wrong\n");
    Entry("org.example.Tool.desktop",
          "[Desktop Entry]\nName=Tool\nExec=env LANG=C python3 \"" + dir.path() +
              "/bin/tool.py\" --flag %F\nIcon=" + dir.path() + "/icons/tool.png\n");
    Entry("viewer.desktop",
          "[Desktop Entry]\nName=Viewer\nExec=viewer-bin\nStartupWMClass=ImageViewerWin\nIcon=viewer\n");
    Entry("broken.desktop", "[Desktop Entry]\nExec=\"unterminated\nIcon=" + dir.path() + "/icons/notimage.png\n");
    WriteFile(dir / "share/icons/hicolor/48x48/apps/foo.png", SolidPNG(48, 0, 0, 255));
    WriteFile(dir / "share/icons/hicolor/128x128/apps/foo.png", SolidPNG(128, 255, 0, 0));
    WriteFile(dir / "share/icons/hicolor/scalable/apps/foo.svg", kSVG);
    WriteFile(dir / "share/icons/hicolor/scalable/apps/viewer.svg", kSVG);
    WriteFile(dir / "icons/tool.png", tool_png);
    WriteFile(dir / "icons/notimage.png", "this is not an image\n");
    fs::create_directories(dir / "tmp");
  }
  void Entry(const std::string& id, const std::string& text, const std::string& where = "share") {
    WriteFile(dir / (where + "/applications/" + id), text);
  }
  Options Opts() {
    Options o;
    o.runner = runner;
    o.platform = Platform::kLinux;
    o.store_host = "";
    o.getenv = appicontest::FixedEnv({{"HOME", dir / "home"},
                                      {"XDG_DATA_HOME", dir / "home/.local/share"},
                                      {"XDG_DATA_DIRS", dir / "share"},
                                      {"PATH", dir / "bin" + ":/usr/bin:/bin"},
                                      {"TMPDIR", dir / "tmp"}});
    return o;
  }
  std::shared_ptr<Service> New() { return NewService(data.path(), Opts()); }
};

std::array<std::uint8_t, 4> Centre(const std::string& png, int want_size = 64) {
  auto img = DecodePNG(png);
  EXPECT_TRUE(img);
  if (!img) return {};
  EXPECT_EQ(img->width, want_size);
  EXPECT_EQ(img->height, want_size);
  return img->At(img->width / 2, img->height / 2);
}

TEST(LinuxForm, RunningProgramGetsItsThemeIconAsA64PixelPNG) {
  Fixture f;
  Child foo({f.dir / "bin/foo", "60"});
  ASSERT_TRUE(foo.Ready("foo"));
  auto svc = f.New();
  std::string icon = svc->GetIcon("foo", foo.pid());
  // The 128-pixel file (red) converted, not the 48 (blue) or the SVG (green).
  auto px = Centre(icon);
  EXPECT_GT(px[0], 200);
  EXPECT_LT(px[1], 50);
  EXPECT_EQ(f.runner->real_runs, 1);
  EXPECT_TRUE(fs::is_empty(f.dir / "tmp"));

  // The next start reads it back from disk; a generated square is not kept.
  EXPECT_EQ(ReadAll(f.data / "cache/icons/foo.png"), icon);
  EXPECT_EQ(svc->GetIcon("nothing-like-this", 0), generateAvatar("nothing-like-this"));
  auto next = NewService(f.data.path(), [&] {
    Options o = f.Opts();
    o.getenv = appicontest::FixedEnv({{"HOME", f.dir / "empty"}});
    return o;
  }());
  EXPECT_EQ(next->GetIcon("FOO", 0), icon);
  EXPECT_FALSE(fs::exists(f.data / "cache/icons/nothing-like-this.png"));
}

TEST(LinuxForm, PythonScriptMatchedByItsScript) {
  Fixture f;
  Child tool({"/usr/bin/python3", f.dir / "bin/tool.py"});
  ASSERT_TRUE(tool.Ready("python3"));
  auto svc = f.New();
  // An absolute Icon= that is a 64x64 PNG is served as read.
  EXPECT_EQ(svc->extractLocalIcon("python3", tool.pid()), f.tool_png);
  EXPECT_EQ(f.runner->real_runs, 0);
}

TEST(LinuxForm, ForeignPidIsIgnored) {
  Fixture f;
  Child foo({f.dir / "bin/foo", "60"});
  ASSERT_TRUE(foo.Ready("foo"));
  auto svc = f.New();
  // The pid is foo's, but attribution named another program (a reused pid):
  // foo's icon must not be filed under "bar".
  EXPECT_FALSE(svc->extractLocalIcon("bar", foo.pid()));
  EXPECT_FALSE(svc->extractLocalIcon("python3", foo.pid()));
  // A process that is gone counts as none as well.
  EXPECT_FALSE(svc->extractLocalIcon("foo", 99999999));
}

TEST(LinuxForm, MatchByNameAloneAndIconThatIsNoImage) {
  Fixture f;
  auto svc = f.New();
  struct Case {
    std::string name;
    bool found;
  } cases[] = {
      {"imageviewerwin", true},  // StartupWMClass, any case
      {"FOOAPP", true},          // the ID's last part
      {"Viewer", true},          // viewer.desktop
      {"foo", false},            // only the program says foo; no process given
      {"broken", false},         // its Icon= is a text file
      {"org.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(svc->extractLocalIcon(c.name, 0).has_value(), c.found);
  }
  // The scalable SVG alone (viewer) is rendered at 64.
  auto px = Centre(*svc->extractLocalIcon("Viewer", 0));
  EXPECT_GT(px[1], 200);
  EXPECT_TRUE(fs::is_empty(f.dir / "tmp"));
}

TEST(LinuxForm, FirstDirectoryWinsAndHiddenHides) {
  Fixture f;
  Child foo({f.dir / "bin/foo", "60"});
  ASSERT_TRUE(foo.Ready("foo"));
  auto svc = f.New();
  ASSERT_TRUE(svc->extractLocalIcon("foo", foo.pid()));
  EXPECT_EQ(f.runner->real_runs, 1);

  // The user's own copy of the ID hides the system's; the index notices the
  // new file by the directory's modification time.
  f.Entry("org.example.FooApp.desktop", "[Desktop Entry]\nHidden=true\n", "home/.local/share");
  EXPECT_FALSE(svc->extractLocalIcon("foo", foo.pid()));
}

TEST(LinuxForm, ConvertIcon) {
  TempDir dir;
  fs::create_directories(dir / "tmp");
  const std::string png64 = SolidPNG(64, 1, 2, 3), png128 = SolidPNG(128, 255, 0, 0);
  const std::string big = SolidPNG(128, 0, 0, 0) + std::string(600 * 1024, '\0');
  WriteFile(dir / "64.png", png64);
  WriteFile(dir / "128.png", png128);
  WriteFile(dir / "big.png", big);
  WriteFile(dir / "icon.svg", kSVG);
  WriteFile(dir / "text.png", "<html>no</html>");
  struct Case {
    std::string file;
    bool thumbnailer;
    std::optional<std::string> same;  // served as read
    bool converted;
  } cases[] = {
      {"64.png", true, png64, false},
      {"64.png", false, png64, false},
      {"128.png", true, std::nullopt, true},
      {"icon.svg", true, std::nullopt, true},
      {"text.png", true, std::nullopt, false},
      {"128.png", false, png128, false},  // no converter: a PNG as it is
      {"icon.svg", false, std::nullopt, false},
      {"text.png", false, std::nullopt, false},
      {"big.png", false, std::nullopt, false},  // over 512 KiB
      {"missing.png", true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + (c.thumbnailer ? " with" : " without") + " thumbnailer");
    Runner runner;
    runner.thumbnailer = c.thumbnailer;
    LinuxIcons icons(&runner, "/proc", appicontest::FixedEnv({{"TMPDIR", dir / "tmp"}}));
    auto out = icons.ConvertIcon(dir / c.file);
    if (c.same) {
      EXPECT_EQ(out, c.same);
    } else if (c.converted) {
      ASSERT_TRUE(out);
      auto img = DecodePNG(*out);
      ASSERT_TRUE(img);
      EXPECT_EQ(img->width, 64);
      EXPECT_EQ(img->height, 64);
    } else {
      EXPECT_FALSE(out);
    }
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  }
}

TEST(DesktopEntries, ExecWords) {
  struct Case {
    std::string exec;
    std::vector<std::string> words;
    std::string program;
  } cases[] = {
      {"/usr/bin/foo %U", {"/usr/bin/foo"}, "/usr/bin/foo"},
      {R"("/opt/My App/app" --file=%f %%x)", {"/opt/My App/app", "--file=", "%x"}, "/opt/My App/app"},
      {R"(sh -c "echo \"hi\" \$HOME")", {"sh", "-c", R"(echo "hi" $HOME)"}, "sh"},
      {"env GDK_BACKEND=x11 LANG=C /usr/bin/app", {"env", "GDK_BACKEND=x11", "LANG=C", "/usr/bin/app"},
       "/usr/bin/app"},
      {"env -u X app", {"env", "-u", "X", "app"}, "X"},
      {"\"unterminated", {"unterminated"}, "unterminated"},
      {"'single quoted' x", {"single quoted", "x"}, "single quoted"},
      {"  %U  ", {}, ""},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exec);
    auto words = SplitExec(c.exec);
    EXPECT_EQ(words, c.words);
    EXPECT_EQ(ProgramWord(words), c.program);
  }
}

TEST(DesktopEntries, Parse) {
  const std::string path = "/usr/bin:/bin";
  auto e = ParseDesktopEntry(
      "# comment\n[Desktop Entry]\r\nIcon[de]=falsch\r\nIcon = firefox\r\nExec=sleep %u\r\n"
      "StartupWMClass=Navigator\nno equals\n=\n[Other]\nIcon=other\n",
      "firefox.desktop", path);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->icon, "firefox");
  EXPECT_EQ(e->wm_class, "Navigator");
  EXPECT_EQ(e->program, fs::canonical("/usr/bin/sleep").string());
  EXPECT_EQ(e->program_base, "sleep");

  EXPECT_FALSE(ParseDesktopEntry("[Desktop Entry]\nHidden=true\nExec=x\n", "x.desktop", path));
  EXPECT_FALSE(ParseDesktopEntry("Exec=x\nIcon=y\n", "x.desktop", path));  // no group

  // TryExec wins; a program not on PATH keeps its base name; an interpreter
  // with code on its command line names no program.
  e = ParseDesktopEntry("[Desktop Entry]\nTryExec=sleep\nExec=wrapper\n", "a.desktop", path);
  EXPECT_EQ(e->program_base, "sleep");
  e = ParseDesktopEntry("[Desktop Entry]\nExec=no-such-prog-xyz\n", "a.desktop", path);
  EXPECT_EQ(e->program, "");
  EXPECT_EQ(e->program_base, "no-such-prog-xyz");
  e = ParseDesktopEntry("[Desktop Entry]\nExec=sh -c \"sleep 1\"\n", "a.desktop", path);
  EXPECT_EQ(e->program_base, "");
}

TEST(DesktopEntries, InterpreterScripts) {
  struct Case {
    std::vector<std::string> argv;
    std::string script;
  } cases[] = {
      {{"python3", "-u", "/opt/x.py", "arg"}, "/opt/x.py"},
      {{"/usr/bin/python3.11", "-W", "ignore", "x.py"}, "x.py"},
      {{"python3", "-m", "http.server"}, ""},
      {{"node", "--require", "ts-node", "app.js"}, "app.js"},
      {{"bash", "-c", "x"}, ""},
      {{"java", "-cp", "lib", "-jar", "app.jar"}, "app.jar"},
      {{"java", "Main"}, ""},
      {{"perl", "--", "-weird.pl"}, "-weird.pl"},
  };
  for (const auto& c : cases) EXPECT_EQ(InterpreterScript(c.argv), c.script) << c.argv[0];
  EXPECT_TRUE(IsInterpreter("python3.11"));
  EXPECT_TRUE(IsInterpreter("sh"));
  EXPECT_FALSE(IsInterpreter("shotwell"));
  EXPECT_FALSE(IsInterpreter("foo"));
}

// Directory times as they are long after an install.
void Backdate(const std::string& root) {
  auto old = fs::file_time_type::clock::now() - std::chrono::minutes(10);
  if (!fs::exists(root)) return;
  fs::last_write_time(root, old);
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_directory()) fs::last_write_time(e.path(), old);
}

TEST(DesktopEntries, IndexRereadsOnlyWhenADirectoryChanges) {
  TempDir dir;
  WriteFile(dir / "a/applications/one.desktop", "[Desktop Entry]\nIcon=one\n");
  WriteFile(dir / "b/applications/one.desktop", "[Desktop Entry]\nIcon=shadowed\n");
  WriteFile(dir / "b/applications/kde/two.desktop", "[Desktop Entry]\nIcon=two\n");
  Backdate(dir.path());
  DesktopIndex index({dir / "a/applications", dir / "missing", dir / "b/applications"}, "/usr/bin");
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& e : *index.Entries()) out.push_back(e.id + "=" + e.icon);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"one.desktop=one", "kde-two.desktop=two"}));
  EXPECT_EQ(ids().size(), 2u);
  EXPECT_EQ(index.Builds(), 1);

  // A new file in a subdirectory, right after the build (possibly within
  // the same clock tick), and a directory that appears.
  WriteFile(dir / "b/applications/kde/three.desktop", "[Desktop Entry]\nIcon=three\n");
  EXPECT_EQ(ids().size(), 3u);
  WriteFile(dir / "missing/four.desktop", "[Desktop Entry]\nIcon=four\n");
  EXPECT_EQ(ids().size(), 4u);
  fs::remove(dir / "b/applications/kde/two.desktop");
  EXPECT_EQ(ids().size(), 3u);

  // Settled: no more reading.
  Backdate(dir.path());
  ids();
  int builds = index.Builds();
  EXPECT_EQ(ids().size(), 3u);
  EXPECT_EQ(index.Builds(), builds);
}

TEST(IconFinderTest, ThemeThenHicolorThenPixmapsBySize) {
  TempDir dir;
  auto put = [&](const std::string& rel) { WriteFile(dir / rel, "x"); };
  put("icons/Mine/32x32/apps/a.png");
  put("icons/Mine/256x256/apps/a.png");
  put("icons/Mine/96x96/apps/a.png");
  put("icons/hicolor/64x64/apps/a.png");  // the theme has a, so hicolor is not asked
  put("icons/hicolor/16x16/apps/b.png");
  put("icons/hicolor/24x24/apps/b.png");
  put("icons/hicolor/scalable/apps/c.svg");
  put("icons/hicolor/32x32/apps/c.png");
  put("home-icons/hicolor/64x64/apps/d.png");
  put("pixmaps/e.xpm");
  // A theme with an index: its directories and sizes count, not the names.
  put("icons/Indexed/big/a2.png");
  put("icons/Indexed/exact/a2.png");
  WriteFile(dir / "icons/Indexed/index.theme",
            "[Icon Theme]\nName=Indexed\nDirectories=big,exact\n\n[big]\nSize=128\n\n[exact]\nSize=32\nScale=2\n");

  struct Case {
    std::string theme, icon, file;
  } cases[] = {
      {"Mine", "a", "icons/Mine/96x96/apps/a.png"},  // the nearest larger
      {"Mine", "b", "icons/hicolor/24x24/apps/b.png"},
      {"Mine", "c", "icons/hicolor/scalable/apps/c.svg"},
      {"Mine", "c.png", "icons/hicolor/scalable/apps/c.svg"},
      {"", "d", "home-icons/hicolor/64x64/apps/d.png"},
      {"Mine", "e", "pixmaps/e.xpm"},
      {"Indexed", "a2", "icons/Indexed/exact/a2.png"},  // 32 at scale 2
      {"Mine", dir / "pixmaps/e.xpm", "pixmaps/e.xpm"},
      {"Mine", dir / "pixmaps/none.png", ""},
      {"Mine", "../icons/x", ""},
      {"Mine", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theme + " " + c.icon);
    IconFinder finder({dir / "icons", dir / "home-icons"}, dir / "pixmaps",
                      [t = c.theme] { return t; });
    EXPECT_EQ(finder.Find(c.icon), c.file.empty() ? "" : dir / c.file);
  }
}

}  // namespace
}  // namespace vantrel::appicon
