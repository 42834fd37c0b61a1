/*
 * Tests how StateManager saves a PersistedState to a JSON file, loads it back and clears it, and
 * how PersistedStateFromJSON reads enabledAt values. They check file and folder permissions, the
 * exact text written, time offsets, and the error message for each kind of damaged file. The
 * fixture gives each test its own temp directory and empties it before and after the test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sysproxy/sysproxy.h"

namespace vantrel::sysproxy {
namespace {

class StateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name holds the process id and the test name so that runs and tests never share
    // files, and remove_all clears anything left over from an earlier run.
    dir_ = std::filesystem::temp_directory_path() /
           ("vantrel-state-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Reads the whole file so that it can be compared byte for byte with the expected JSON.
  std::string Read(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir_;
};

// The sample has a bypass entry with an apostrophe and double quotes to test escaping, a second
// interface with only Mode set to test that empty fields are left out, and a nanosecond timestamp
// to test fractional seconds.
PersistedState Sample() {
  PersistedState s;
  s.Version = 1;
  s.ProxyHost = "127.0.0.1";
  s.ProxyPort = 8888;
  InterfaceProxy wifi;
  wifi.Interface = "Wi-Fi";
  wifi.HTTP = ProxyAddr{"proxy.corp", 3128, "http"};
  wifi.SOCKS = ProxyAddr{"socks.corp", 1080, "socks5"};
  wifi.Bypass = {"*.corp", "it's \"quoted\""};
  InterfaceProxy gnome;
  gnome.Interface = "GNOME";
  gnome.Mode = "auto";
  s.State.Interfaces = {wifi, gnome};
  s.State.EnabledAt = TimePoint(std::chrono::nanoseconds(1785596289123456789LL));
  return s;
}

TEST_F(StateFile, SavesInKeyOrderWithPrivatePermissionsAndLoadsBack) {
  // The "nested" folder does not exist yet, so Save must create it, and the test then expects that
  // folder to get mode 0755.
  auto path = dir_ / "nested" / "sysproxy.json";
  StateManager sm(path.string());
  // A missing file is not an error: Load succeeds and returns an empty optional.
  EXPECT_FALSE(sm.HasPendingRecovery());
  auto none = sm.Load();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(sm.Save(Sample()));
  EXPECT_TRUE(sm.HasPendingRecovery());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Setting TZ to UTC makes the written timestamp end in "Z" whatever the host's zone is.
  setenv("TZ", "UTC", 1);
  tzset();
  ASSERT_TRUE(sm.Save(Sample()));
  // Keys must appear in this fixed order, and fields that are unset, such as the GNOME entry's
  // addresses, must be left out.
  EXPECT_EQ(Read(path), R"({
  "version": 1,
  "savedState": {
    "interfaces": [
      {
        "name": "Wi-Fi",
        "http": {
          "host": "proxy.corp",
          "port": 3128,
          "protocol": "http"
        },
        "socks": {
          "host": "socks.corp",
          "port": 1080,
          "protocol": "socks5"
        },
        "bypass": [
          "*.corp",
          "it's \"quoted\""
        ]
      },
      {
        "name": "GNOME",
        "mode": "auto"
      }
    ],
    "enabledAt": "2026-08-01T14:58:09.123456789Z"
  },
  "proxyHost": "127.0.0.1",
  "proxyPort": 8888
})");

  auto loaded = sm.Load();
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->State, Sample().State);
  EXPECT_EQ((*loaded)->ProxyPort, 8888);

  sm.Clear();
  EXPECT_FALSE(sm.HasPendingRecovery());
  sm.Clear();  // a second delete is no error
}

TEST_F(StateFile, EnabledAtKeepsTheInstantAcrossOffsets) {
  // All three texts name the same instant. For example, 16:58:09.5 at +02:00 and 09:58:09.500 at
  // -05:00 both become 14:58:09.5Z, so each gives the same millisecond count.
  for (const char* text : {"2026-08-01T16:58:09.5+02:00", "2026-08-01T14:58:09.5Z",
                           "2026-08-01T09:58:09.500-05:00"}) {
    auto s = PersistedStateFromJSON(std::string(R"({"savedState":{"enabledAt":")") + text +
                                    "\"}}");
    ASSERT_TRUE(s) << text << ": " << s.error().message;
    EXPECT_EQ(s->State.EnabledAt.time_since_epoch(),
              std::chrono::milliseconds(1785596289500LL))
        << text;
  }
}

TEST_F(StateFile, DamagedFilesFailToLoad) {
  std::filesystem::create_directories(dir_);
  StateManager sm((dir_ / "sysproxy.json").string());
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {R"({"version": 1, "savedState": {"interf)", "unexpected EOF"},
      {"", "EOF"},
      {"[1]", "json: cannot unmarshal array into Go value of type sysproxy.PersistedState"},
      {R"({"savedState": {"interfaces": [{"http": {"port": "x"}}]}})",
       "json: cannot unmarshal string into Go struct field PersistedState.savedState.interfaces."
       "http.port of type int"},
      {R"({"savedState": {"enabledAt": "yesterday"}})",
       "parsing time \"yesterday\": not RFC 3339"},
  };
  for (const auto& c : cases) {
    // The temporary stream truncates the file and closes it at the end of the statement, so Load
    // sees the new content.
    std::ofstream(dir_ / "sysproxy.json") << c.content;
    auto loaded = sm.Load();
    ASSERT_FALSE(loaded) << c.content;
    EXPECT_EQ(loaded.error().message, c.want) << c.content;
  }
}

}  // namespace
}  // namespace vantrel::sysproxy
