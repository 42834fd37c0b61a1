// The icon service's caches and key rule, the generated square, and the
// endpoint's answers. The macOS form runs on a FakeRunner, so nothing here
// depends on the machine's programs.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>

#include "api/appicon_handler.h"
#include "appicon/appicon.h"
#include "appicon/helpers.h"
#include "support/fake_runner.h"

namespace vantrel::appicon {
namespace {

using appicontest::DecodePNG;
using appicontest::ReadAll;
using appicontest::TempDir;
using appicontest::WriteFile;
using testing::FakeReply;
using testing::FakeRunner;
namespace fs = std::filesystem;

std::array<unsigned char, 3> Md5Colour(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  return {md[0], md[1], md[2]};
}

TEST(Avatar, EveryPixelIsTheNamesDigestColourAndOpaque) {
  struct Case {
    std::string name, digest_of;
  } cases[] = {{"Safari", "Safari"}, {"safari", "safari"}, {"", "?"}, {"Über App", "Über App"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = DecodePNG(generateAvatar(c.name));
    ASSERT_TRUE(img);
    ASSERT_EQ(img->width, 64);
    ASSERT_EQ(img->height, 64);
    auto want = Md5Colour(c.digest_of);
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) {
        auto px = img->At(x, y);
        ASSERT_EQ(px[0], want[0]);
        ASSERT_EQ(px[1], want[1]);
        ASSERT_EQ(px[2], want[2]);
        ASSERT_EQ(px[3], 255);
      }
  }
}

// A macOS-form service whose tools are fakes: ps names Foo.app's executable,
// defaults its icon file, and sips writes `icon` to the output file.
struct MacFixture {
  TempDir data, root, tmp;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::string icon = appicontest::SolidPNG(64, 10, 200, 30);

  MacFixture() {
    WriteFile(root / "Applications/Foo.app/Contents/Resources/AppIcon.icns", "icns....");
    runner->On({"ps"}, FakeReply("/Applications/Foo.app/Contents/MacOS/Foo\n"));
    runner->On({"defaults", "read"}, FakeReply("AppIcon\n"));
    runner->On({"sips"}, [this](const std::vector<std::string>& argv) {
      WriteFile(argv.back(), icon);
      return FakeReply();
    });
  }
  std::shared_ptr<Service> New() {
    Options o;
    o.runner = runner;
    o.platform = Platform::kMac;
    o.root = root.path();
    o.store_host = "";
    o.getenv = appicontest::FixedEnv({{"TMPDIR", tmp.path()}});
    return NewService(data.path(), o);
  }
  std::string CacheFile(const std::string& key) { return data / ("cache/icons/" + key + ".png"); }
};

TEST(Service, FoundIconIsKeptOnDiskAvatarOnlyInMemory) {
  MacFixture f;
  auto svc = f.New();
  EXPECT_TRUE(fs::is_directory(f.data / "cache/icons"));

  EXPECT_EQ(svc->GetIcon("Foo", 42), f.icon);
  EXPECT_EQ(ReadAll(f.CacheFile("foo")), f.icon);
  // Without a process ID the bundle is never looked for; the square stays in memory.
  f.runner->ClearCalls();
  std::string avatar = svc->GetIcon("Bar", 0);
  EXPECT_EQ(avatar, generateAvatar("Bar"));
  EXPECT_EQ(f.runner->CallCount(), 0u);
  EXPECT_FALSE(fs::exists(f.CacheFile("bar")));

  // A new service (the next start) reads the found icon back from disk
  // without running anything, and tries again for the one it only generated.
  f.runner->ClearCalls();
  auto next = f.New();
  EXPECT_EQ(next->GetIcon("FOO", 42), f.icon);
  EXPECT_EQ(f.runner->CallCount(), 0u);
  EXPECT_EQ(next->GetIcon("bar", 7), f.icon);
  EXPECT_EQ(f.runner->Lines().front(), "ps -p 7 -o comm=");
  EXPECT_EQ(ReadAll(f.CacheFile("bar")), f.icon);
  // Every conversion's temporary file is gone.
  EXPECT_TRUE(fs::is_empty(f.tmp.path()));
}

TEST(Service, KeyIsTheLowerCaseNameAndTheFirstRequestDecides) {
  MacFixture f;
  auto svc = f.New();
  std::string first = svc->GetIcon("Safari", 0);
  EXPECT_EQ(first, generateAvatar("Safari"));  // colour from the name as received
  EXPECT_EQ(svc->GetIcon("safari", 42), first);
  EXPECT_EQ(svc->GetIcon("SAFARI", 0), first);
  EXPECT_EQ(f.runner->CallCount(), 0u);
}

TEST(Service, DiskCacheAnswersBeforeAnySource) {
  MacFixture f;
  WriteFile(f.CacheFile("chrome"), "cached-bytes");
  WriteFile(f.CacheFile("empty"), "");
  auto svc = f.New();
  EXPECT_EQ(svc->GetIcon("Chrome", 42), "cached-bytes");
  EXPECT_EQ(f.runner->CallCount(), 0u);
  // An empty file is no icon.
  EXPECT_EQ(svc->GetIcon("Empty", 0), generateAvatar("Empty"));
}

TEST(Service, NamesThatAreNoPlainFileNameGetAnIconButNoCacheFile) {
  MacFixture f;
  // What "../evil" would read and write outside the cache directory.
  WriteFile(f.data / "cache/evil.png", "outside");
  auto svc = f.New();
  for (std::string name : {std::string("../evil"), std::string("a/b"), std::string("nul\0x", 5)}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(svc->GetIcon(name, 42), f.icon);
    EXPECT_EQ(svc->GetIcon(name, 0), f.icon);  // from memory
  }
  EXPECT_EQ(ReadAll(f.data / "cache/evil.png"), "outside");
  EXPECT_TRUE(fs::is_empty(f.data / "cache/icons"));
}

TEST(Handler, Answers) {
  MacFixture f;
  auto h = std::make_shared<api::AppIconHandler>(f.New());
  auto get = [&](std::vector<std::pair<std::string, std::string>> query) {
    api::Request req;
    req.method = "GET";
    req.query = std::move(query);
    api::Response res;
    h->GetIcon(req, res);
    return res;
  };

  for (auto q : {std::vector<std::pair<std::string, std::string>>{},
                 {{"name", ""}},
                 {{"pid", "42"}}}) {
    auto res = get(q);
    EXPECT_EQ(res.status, 400);
    EXPECT_TRUE(res.body.empty());
    EXPECT_TRUE(res.headers.empty());
  }

  auto res = get({{"name", "Foo"}, {"pid", "42"}});
  EXPECT_EQ(res.EffectiveStatus(), 200);
  EXPECT_EQ(res.GetHeader("Content-Type"), "image/png");
  EXPECT_EQ(res.GetHeader("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(res.body, f.icon);

  // A pid that is no positive decimal int means none: ps is never run.
  for (std::string pid : {"abc", "-5", "99999999999", "0x10", " 7", ""}) {
    SCOPED_TRACE(pid);
    f.runner->ClearCalls();
    auto r = get({{"name", "Other" + pid}, {"pid", pid}});
    EXPECT_EQ(r.EffectiveStatus(), 200);
    EXPECT_EQ(r.body, generateAvatar("Other" + pid));
    EXPECT_EQ(f.runner->CallCount(), 0u);
  }
  EXPECT_EQ(api::ParseIconPID("2147483647"), 2147483647);
}

}  // namespace
}  // namespace vantrel::appicon
