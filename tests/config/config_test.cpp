/*
 * Checks the config package: Default derives its paths from HOME, Load("") decodes the file at the
 * default path over the defaults, Save writes indented JSON with a fixed key order and mode, and
 * SharedConfig hands out snapshots and saves on Update. SetUp points HOME at a fresh directory
 * before any test body runs, so Default, DefaultPath and Load("") all resolve inside it. TearDown
 * then restores HOME and deletes the directory. The expected error texts follow the wording of
 * Go's encoding/json.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/files.h"

namespace vantrel::config {
namespace {

namespace fs = std::filesystem;

// Each test gets its own HOME so the default location is private.
class ConfigTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of tmpl in place, so tmpl holds the created path afterwards. If
  // HOME was unset, old_home_ stays empty.
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);
  }
  // HOME is restored before the directory goes, so nothing run later resolves into the deleted
  // tree.
  void TearDown() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    fs::remove_all(home_);
  }
  std::string DataDir() const { return home_ + "/.vantrel"; }
  std::string ConfigPath() const { return DataDir() + "/config.json"; }
  // The data directory is made first because WriteFileAtomic fails when the parent directory is
  // missing.
  void WriteConfig(const std::string& text) {
    ASSERT_TRUE(MkdirAll(DataDir(), 0755));
    ASSERT_TRUE(WriteFileAtomic(ConfigPath(), text, 0644));
  }
  std::string home_, old_home_;
};

// Every path is built from the private HOME, so the expected values hold only after SetUp has run.
TEST_F(ConfigTest, DefaultsComeFromHome) {
  Config c = Default();
  EXPECT_EQ(c.data_dir, DataDir());
  EXPECT_EQ(c.log.dir, DataDir() + "/logs");
  EXPECT_EQ(c.DefaultPath(), ConfigPath());
  EXPECT_EQ(c.proxy_port, 8888);
  EXPECT_EQ(c.api_port, 18080);
  EXPECT_EQ(Items(c.system_proxy.bypass),
            (std::vector<std::string>{"localhost", "127.0.0.1", "*.local", "169.254/16"}));
}

// With no file present, Load returns the defaults and must not create the data directory as a side
// effect.
TEST_F(ConfigTest, MissingFileGivesDefaultsAndWritesNothing) {
  auto c = Load("");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(ToJSON(*c), ToJSON(Default()));
  EXPECT_FALSE(fs::exists(DataDir()));
}

// Files decoded over the defaults: what each one changes and what it keeps.
TEST_F(ConfigTest, LoadDecodesOverDefaults) {
  // Each case writes one file, loads it and runs its own check, because each case asserts
  // something different.
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"only proxy_port", R"({"proxy_port": 9999})",
       [](const Config& c) {
         // Comparing whole ToJSON output shows that only proxy_port changed and every other field
         // kept its default.
         Config want = Default();
         want.proxy_port = 9999;
         EXPECT_EQ(ToJSON(c), ToJSON(want));
       }},
      {"empty bypass stays empty", R"({"system_proxy": {"bypass": []}})",
       [](const Config& c) {
         // An explicit empty list stays present and empty, which differs from the null case
         // further down.
         ASSERT_TRUE(c.system_proxy.bypass.has_value());
         EXPECT_TRUE(c.system_proxy.bypass->empty());
         EXPECT_TRUE(c.system_proxy.auto_restore);
       }},
      {"list replaces default whole", R"({"system_proxy": {"bypass": ["a.test"]}})",
       [](const Config& c) {
         // A given list replaces the default list whole; the two are not merged.
         EXPECT_EQ(Items(c.system_proxy.bypass), std::vector<std::string>{"a.test"});
       }},
      {"keys without regard to case, unknown ignored",
       R"({"PROXY_PORT": 1, "Ssl": {"Include_Hosts": ["*.x"]}, "nope": {"a": 1}})",
       [](const Config& c) {
         // Key matching ignores case at nested levels too, and an unknown key holding an object is
         // skipped without error.
         EXPECT_EQ(c.proxy_port, 1);
         EXPECT_EQ(Items(c.ssl.include_hosts), std::vector<std::string>{"*.x"});
         EXPECT_TRUE(c.ssl.enabled);
       }},
      {"records in lists", R"({"dns": {"overrides": [{"hostname": "a", "ip": "1.2.3.4"}]},
          "access_control": {"ip_ranges": [{"from": "10.0.0.1", "to": "10.0.0.9"}]}})",
       [](const Config& c) {
         ASSERT_EQ(Items(c.dns.overrides).size(), 1u);
         EXPECT_EQ(c.dns.overrides->at(0).ip, "1.2.3.4");
         ASSERT_EQ(Items(c.access_control.ip_ranges).size(), 1u);
         EXPECT_EQ(c.access_control.ip_ranges->at(0).to, "10.0.0.9");
         EXPECT_EQ(c.access_control.mode, "allow-all");
       }},
      {"http2 off, absent key keeps the default elsewhere", R"({"ssl": {"http2": false}})",
       [](const Config& c) {
         EXPECT_FALSE(c.ssl.http2);
         EXPECT_TRUE(c.ssl.enabled);
       }},
      {"store budget", R"({"recording": {"max_store_bytes": 268435456}})",
       [](const Config& c) {
         // A file that sets one recording field leaves its sibling at the default.
         EXPECT_EQ(c.recording.max_store_bytes, 268435456);
         EXPECT_EQ(c.recording.max_request_body, 10485760);
       }},
      {"null lists become absent", R"({"ssl": {"include_hosts": null}, "dns": {"overrides": null}})",
       [](const Config& c) {
         // Null turns a list into an absent optional, while a list the file does not mention keeps
         // its present default.
         EXPECT_FALSE(c.ssl.include_hosts.has_value());
         EXPECT_FALSE(c.dns.overrides.has_value());
         EXPECT_TRUE(c.ssl.exclude_hosts.has_value());
       }},
      {"data_dir in the file does not move the file", R"({"data_dir": "/elsewhere"})",
       [](const Config& c) { EXPECT_EQ(c.data_dir, "/elsewhere"); }},
  };
  // All cases rewrite the same file in the same HOME, and SCOPED_TRACE names the case that failed.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WriteConfig(tc.file);
    auto c = Load("");
    ASSERT_TRUE(c) << c.error().message;
    tc.check(*c);
  }
}

// A wrong type, a non-integer number, the wrong top-level kind, an empty file ("EOF") and a
// truncated object ("unexpected EOF") must each fail, with the named substring in the error.
TEST_F(ConfigTest, LoadRejectsBadFiles) {
  struct Case {
    const char* file;
    const char* want;  // substring of the error
  };
  const Case cases[] = {
      {R"({"proxy_port": "8888"})",
       "cannot unmarshal string into Go struct field Config.proxy_port of type int"},
      {R"({"ssl": {"include_hosts": "x"}})", "Config.ssl.include_hosts"},
      {R"({"recording": {"max_request_body": 1.5}})", "max_request_body"},
      {R"({"ssl": 5})", "Config.ssl"},
      {R"({"dns": {"overrides": [1]}})", "overrides"},
      {R"([1, 2])", "cannot unmarshal array"},
      {"not json", "invalid character"},
      {"", "EOF"},
      {R"({"proxy_port": 1)", "unexpected EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.file);
    WriteConfig(tc.file);
    auto c = Load("");
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().message.find(tc.want), std::string::npos) << c.error().message;
    // Load never rewrites a file it rejects, so the bytes on disk stay exactly as written.
    EXPECT_EQ(ReadFile(ConfigPath()).value(), tc.file);  // never rewritten
  }
}

TEST_F(ConfigTest, UnreadableFileIsAnError) {
  // A directory at the config path must be reported as an error, not treated as a missing file
  // that falls back to the defaults.
  ASSERT_TRUE(MkdirAll(ConfigPath(), 0755));  // a directory where the file should be
  auto c = Load("");
  ASSERT_FALSE(c);
}

TEST_F(ConfigTest, SaveWritesTheDocumentedShape) {
  Config c = Default();
  c.data_dir = "/d/.vantrel";
  c.log.dir = "/d/.vantrel/logs";
  c.ssl.include_hosts = std::vector<std::string>{"*.a<b>&c"};
  const std::string path = home_ + "/deep/er/config.json";
  ::umask(022);
  // Save creates the missing parent directories itself.
  ASSERT_TRUE(c.Save(path));
  const std::string want = R"({
  "proxy_port": 8888,
  "api_port": 18080,
  "data_dir": "/d/.vantrel",
  "ssl": {
    "enabled": true,
    "include_hosts": [
      "*.a\u003cb\u003e\u0026c"
    ],
    "exclude_hosts": [],
    "http2": true
  },
  "recording": {
    "auto_start": true,
    "max_request_body": 10485760,
    "max_response_body": 52428800,
    "max_store_bytes": 1073741824
  },
  "access_control": {
    "mode": "allow-all",
    "ip_ranges": [],
    "rate_limit": {
      "enabled": false,
      "max_requests_per_minute": 0,
      "max_concurrent": 0
    }
  },
  "dns": {
    "spoofing_enabled": false,
    "overrides": [],
    "custom_enabled": false,
    "primary": "",
    "secondary": ""
  },
  "system_proxy": {
    "auto_restore": true,
    "bypass": [
      "localhost",
      "127.0.0.1",
      "*.local",
      "169.254/16"
    ]
  },
  "log": {
    "level": "debug",
    "format": "text",
    "dir": "/d/.vantrel/logs",
    "max_size_mb": 50,
    "console": true
  },
  "ui_preferences": {
    "theme": "",
    "palette": ""
  },
  "telemetry_enabled": true
})";
  EXPECT_EQ(ReadFile(path).value(), want);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((home_ + "/deep/er").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Only the file itself is left behind, no temporary.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_ + "/deep/er"), fs::directory_iterator{}), 1);
}

// A null list must survive a Save and Load round trip as null, while a list left at its default is
// still written as an array.
TEST_F(ConfigTest, NullListsRoundTripAsNull) {
  WriteConfig(R"({"ssl": {"exclude_hosts": null}, "system_proxy": {"bypass": null},
                  "access_control": {"ip_ranges": null}})");
  auto c = Load("");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Save(ConfigPath()));
  auto doc = ParseJSON(ReadFile(ConfigPath()).value()).value();
  EXPECT_TRUE(doc["ssl"]["exclude_hosts"].is_null());
  EXPECT_TRUE(doc["system_proxy"]["bypass"].is_null());
  EXPECT_TRUE(doc["access_control"]["ip_ranges"].is_null());
  EXPECT_TRUE(doc["ssl"]["include_hosts"].is_array());
  auto again = Load("");
  ASSERT_TRUE(again);
  EXPECT_EQ(ToJSON(*again), ToJSON(*c));
}

TEST_F(ConfigTest, SaveFailureIsReturned) {
  // The path runs through a regular file, so Save cannot create its parent directories and must
  // report failure.
  ASSERT_TRUE(WriteFileAtomic(home_ + "/file", "x", 0644));
  Config c = Default();
  EXPECT_FALSE(c.Save(home_ + "/file/sub/config.json"));
}

TEST_F(ConfigTest, SharedUpdatePublishesAndSaves) {
  SharedConfig shared(Default());
  auto before = shared.Get();
  // Update applies the change, publishes it and saves it under the default path, which Load("")
  // then reads back.
  ASSERT_TRUE(shared.Update([](Config& c) { c.proxy_port = 9001; }));
  EXPECT_EQ(before->proxy_port, 8888);  // a held snapshot never changes
  EXPECT_EQ(shared.Get()->proxy_port, 9001);
  EXPECT_EQ(Load("").value().proxy_port, 9001);

  bool refused = false;
  // When the function fails, refused is set and neither memory nor disk changes, even though the
  // lambda already changed its copy.
  auto st = shared.TryUpdate(
      [](Config& c) -> Status {
        c.proxy_port = 1;
        return Fail("no");
      },
      &refused);
  EXPECT_FALSE(st);
  EXPECT_TRUE(refused);
  EXPECT_EQ(shared.Get()->proxy_port, 9001);
  EXPECT_EQ(Load("").value().proxy_port, 9001);

  // A failed save keeps the change in memory and reports the error.
  shared.Mutate([&](Config& c) { c.data_dir = home_ + "/file"; });
  ASSERT_TRUE(WriteFileAtomic(home_ + "/file", "x", 0644));
  // Mutate moved data_dir under a regular file, so this save fails. The change is still published,
  // as the api_port check shows.
  EXPECT_FALSE(shared.Update([](Config& c) { c.api_port = 1; }));
  EXPECT_EQ(shared.Get()->api_port, 1);
}

// Readers must always see whole records: the two ports are changed together.
TEST_F(ConfigTest, ReadersNeverSeeHalfAnUpdate) {
  SharedConfig shared(Default());
  // Readers check two invariants that each writer step keeps: api_port is proxy_port plus 10000,
  // and include_hosts has proxy_port % 7 entries. A reader that sees a mix of two versions breaks
  // one of them.
  shared.Mutate([](Config& c) {
    c.proxy_port = 0;
    c.api_port = 10000;
  });
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto c = shared.Get();
        if (c->api_port != c->proxy_port + 10000 ||
            Items(c->ssl.include_hosts).size() != static_cast<size_t>(c->proxy_port % 7)) {
          torn.fetch_add(1);
        }
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      auto step = [](Config& c) {
        c.proxy_port += 1;
        c.ssl.include_hosts = std::vector<std::string>(static_cast<size_t>(c.proxy_port % 7), "h");
        c.api_port = c.proxy_port + 10000;
      };
      // Saving is slow (fsync); most changes are published only, every 25th saved.
      for (int i = 0; i < 200; ++i) {
        // For i = 24, 49, …, 199 the step also saves. Because i = 199 is such a step, each
        // writer's last change is saved.
        if (i % 25 == 24) ASSERT_TRUE(shared.Update(step));
        else shared.Mutate(step);
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // Two writers of 200 steps each, starting from 0, give 400 only if no increment was lost between
  // them.
  EXPECT_EQ(shared.Get()->proxy_port, 400);
  EXPECT_EQ(Load("").value().proxy_port, 400);  // the last save holds the last change
}

}  // namespace
}  // namespace vantrel::config
