// The macOS form on a temporary root with fake ps, defaults and sips.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "appicon/appicon.h"
#include "appicon/helpers.h"
#include "support/fake_runner.h"

namespace vantrel::appicon {
namespace {

using appicontest::TempDir;
using appicontest::WriteFile;
using testing::FakeReply;
using testing::FakeRunner;
namespace fs = std::filesystem;

// Paths passed in and returned are relative to the fake root, so "/Applications/foo.app" refers to
// root/Applications/foo.app.
TEST(MacForm, FindAppBundle) {
  TempDir root;
  for (std::string app : {"Applications/foo.app", "System/Applications/Calculator.app",
                          "Applications/Utilities/Terminal.app", "a.app/1/2/3/4/5/6/7/8/9"})
    fs::create_directories(root / app);
  FakeRunner runner;
  // There is no environment function here, because bundle lookup does not read TMPDIR.
  MacIcons mac{&runner, root.path(), nullptr};

  struct Case {
    std::string exe, bundle;
  } cases[] = {
      // Walking up needs no file on disk.
      {"/Applications/Foo.app/Contents/MacOS/Foo", "/Applications/Foo.app"},
      {"/Volumes/X/Tool.app/Contents/MacOS/helper", "/Volumes/X/Tool.app"},
      // Ten parents at most: 9 directories below the bundle still reach it, 10 do not.
      {"/a.app/1/2/3/4/5/6/7/8/9/exe", "/a.app"},
      {"/a.app/1/2/3/4/5/6/7/8/9/10/exe", ""},
      // Otherwise by the executable's name, in the three application folders.
      {"/usr/local/bin/foo", "/Applications/foo.app"},
      {"/usr/local/bin/Calculator", "/System/Applications/Calculator.app"},
      {"/usr/bin/Terminal", "/Applications/Utilities/Terminal.app"},
      {"/usr/local/bin/bar", ""},
      {"foo", "/Applications/foo.app"},  // relative: the walk stops at "."
      {"/Foo", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    // The walk accepts at most ten parents. For ".../9/exe" the parents are 9, 8 down to 1, and
    // then a.app as the tenth; one more level puts a.app at the eleventh and it is not found.
    EXPECT_EQ(mac.findAppBundle(c.exe), c.bundle);
  }
}

// The icon name comes from "defaults read" on the bundle's Info.plist. The reply is trimmed,
// ".icns" is added when missing, and the result counts only if that file exists in
// Contents/Resources.
TEST(MacForm, FindIconFile) {
  TempDir root;
  WriteFile(root / "Applications/Foo.app/Contents/Resources/AppIcon.icns", "icns");
  struct Case {
    const char* label;
    FakeReply defaults;
    std::string icon;
  } cases[] = {
      {"name without extension", FakeReply("AppIcon\n"),
       "/Applications/Foo.app/Contents/Resources/AppIcon.icns"},
      {"name with extension", FakeReply("  AppIcon.icns \n"),
       "/Applications/Foo.app/Contents/Resources/AppIcon.icns"},
      {"file missing", FakeReply("Other\n"), ""},
      {"defaults fails", FakeReply("does not exist", 1), ""},
      {"defaults missing", FakeReply::NotFound(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRunner runner;
    runner.On({"defaults"}, c.defaults);
    MacIcons mac{&runner, root.path(), nullptr};
    EXPECT_EQ(mac.findIconFile("/Applications/Foo.app"), c.icon);
    // defaults receives the real path under the root, while the returned icon path is
    // root-relative.
    EXPECT_EQ(runner.Lines().at(0),
              "defaults read " + root.path() + "/Applications/Foo.app/Contents/Info.plist CFBundleIconFile");
  }
}

TEST(MacForm, ExtractLocalIcon) {
  TempDir root, tmp;
  WriteFile(root / "Applications/Foo.app/Contents/Resources/AppIcon.icns", "icns");
  // The converted output that sips is expected to produce; the call must return exactly these
  // bytes.
  const std::string png = appicontest::SolidPNG(64, 1, 2, 3);
  struct Case {
    const char* label;
    FakeReply ps;
    std::function<FakeReply(const std::vector<std::string>&)> sips;
    bool found;
  } cases[] = {
      {"converted", FakeReply("/Applications/Foo.app/Contents/MacOS/Foo\n"),
       [&](const auto& argv) { WriteFile(argv.back(), png); return FakeReply(); }, true},
      {"sips fails after writing", FakeReply("/Applications/Foo.app/Contents/MacOS/Foo\n"),
       [&](const auto& argv) { WriteFile(argv.back(), "half"); return FakeReply("error", 1); }, false},
      {"sips writes nothing", FakeReply("/Applications/Foo.app/Contents/MacOS/Foo\n"),
       [](const auto&) { return FakeReply(); }, false},
      {"process gone", FakeReply("", 1), nullptr, false},
      {"no bundle", FakeReply("/usr/sbin/daemon\n"), nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRunner runner;
    // ps supplies the executable path of pid 321. A failing ps, or a path with no bundle, ends the
    // lookup before sips runs.
    runner.On({"ps"}, c.ps);
    runner.On({"defaults"}, FakeReply("AppIcon"));
    if (c.sips) runner.On({"sips"}, c.sips);
    MacIcons mac{&runner, root.path(), appicontest::FixedEnv({{"TMPDIR", tmp.path()}})};
    auto icon = mac.extractLocalIcon(321);
    EXPECT_EQ(icon.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(*icon, png);
    }
    EXPECT_EQ(runner.Lines().at(0), "ps -p 321 -o comm=");
    for (const auto& argv : runner.Calls()) {
      if (argv[0] != "sips") continue;
      // Every sips argument except the last is fixed: PNG at 64 by 64 from the bundle's icns,
      // written to --out.
      EXPECT_EQ((std::vector<std::string>(argv.begin(), argv.end() - 1)),
                (std::vector<std::string>{"sips", "-s", "format", "png", "-z", "64", "64",
                                          root / "Applications/Foo.app/Contents/Resources/AppIcon.icns",
                                          "--out"}));
      // The output file must sit directly in the TMPDIR that the environment function reports.
      EXPECT_EQ(fs::path(argv.back()).parent_path(), fs::path(tmp.path()));
    }
    // The temporary output is removed in every case, including when sips fails or writes a partial
    // file.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
  }
}

// Four conversions of the same bundle run at once, and each must read back only the file it asked
// sips to write.
TEST(MacForm, EachConversionHasItsOwnTemporaryFile) {
  TempDir root, tmp;
  WriteFile(root / "Applications/Foo.app/Contents/Resources/AppIcon.icns", "icns");
  FakeRunner runner;
  runner.On({"defaults"}, FakeReply("AppIcon"));
  std::mutex mu;
  std::set<std::string> outs;
  // The fake writes each output path into its own file and then waits 20 ms, so the runs overlap
  // and any shared name would mix up the results.
  runner.On({"sips"}, [&](const std::vector<std::string>& argv) {
    {
      std::lock_guard lock(mu);
      outs.insert(argv.back());
    }
    // The file was created before sips ran, so no one else can take the name.
    EXPECT_TRUE(fs::exists(argv.back()));
    WriteFile(argv.back(), argv.back());
    return FakeReply().After(std::chrono::milliseconds(20));
  });
  MacIcons mac{&runner, root.path(), appicontest::FixedEnv({{"TMPDIR", tmp.path()}})};
  std::vector<std::thread> threads;
  std::vector<std::string> got(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { got[i] = mac.extractAppBundleIcon("/Applications/Foo.app").value_or(""); });
  for (auto& t : threads) t.join();
  // Four distinct output names, and each thread's result is one of them, show that no two
  // conversions shared a file.
  EXPECT_EQ(outs.size(), 4u);
  for (const auto& g : got) EXPECT_TRUE(outs.contains(g)) << g;  // each read its own output
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace vantrel::appicon
