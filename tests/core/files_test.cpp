#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "core/files.h"

namespace vantrel {
namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vantrel-files-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(std::string_view name) const { return JoinPath(path_, name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Whatever ReadFile is pointed at, it answers at once: special files are
// refused without a read (a FIFO without a writer would block the worker for
// good, /dev/zero would fill memory) and sizes are bounded.
TEST(ReadFile, RefusesWhatIsNotABoundedRegularFile) {
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "small", "0123456789abcdef", 0644));
  ASSERT_TRUE(WriteFileAtomic(dir / "big", std::string(17, 'x'), 0644));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((dir / "small").c_str(), (dir / "link").c_str()), 0);

  struct Case {
    std::string path;
    std::string want;  // content, or a fragment of the error
    bool ok;
  };
  const Case cases[] = {
      {dir / "small", "0123456789abcdef", true},  // exactly the bound
      {dir / "link", "0123456789abcdef", true},   // a link to a regular file is one
      {dir / "big", "larger than 16 bytes", false},
      {dir / "fifo", "not a regular file", false},
      {"/dev/zero", "not a regular file", false},
      {dir.path(), "not a regular file", false},
      {dir / "missing", "no such file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = std::async(std::launch::async, [&] { return ReadFile(c.path, 16); });
    if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Unblock a read stuck on the FIFO so the test can end.
      int fd = ::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      FAIL() << "ReadFile blocked";
    }
    auto got = read.get();
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      std::string msg = got.error().message;
      for (auto& ch : msg) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
    }
  }
  EXPECT_TRUE(IsNotExist(ReadFile(dir / "missing").error()));
}

TEST(WriteFileAtomic, ModeSurvivesTheUmaskAndTheOldFileIsReplacedWhole) {
  TempDir dir;
  mode_t old = ::umask(0077);
  auto st1 = WriteFileAtomic(dir / "config.json", "first", 0644);
  auto st2 = WriteFileAtomic(dir / "config.json", "second", 0644);
  ::umask(old);
  ASSERT_TRUE(st1);
  ASSERT_TRUE(st2);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(*ReadFile(dir / "config.json"), "second");
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
  // A directory that is not there fails before anything is written.
  EXPECT_FALSE(WriteFileAtomic(dir / "nodir/x.json", "x", 0644));
}

}  // namespace
}  // namespace vantrel
