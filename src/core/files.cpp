/*
 * Small POSIX file helpers: size-capped whole-file reads, crash-durable replacement by temporary
 * file, rename and directory fsync, recursive mkdir, and path splitting done on strings alone.
 * Errors read "<op> <path>: <strerror>", and IsNotExist matches that text, so the op words used
 * here matter. WriteFileAtomic uses DirName to find the directory to sync, and MkdirAll uses it to
 * walk upwards.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/id.h"

namespace vantrel {

namespace {
// IsNotExist counts a missing file only when this op word leads the message and the ENOENT text
// ends it, so ENOENT from stat or mkdir does not count.
constexpr std::string_view kNotExistPrefix = "open ";
Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return Error{std::string(op) + " " + path + ": " + std::strerror(err)};
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open", dir, errno));
  int rc = ::fsync(fd);
  // errno is saved before close, which may overwrite it.
  int e = errno;
  ::close(fd);
  // Some file systems cannot sync a directory at all; nothing more can be done there.
  if (rc != 0 && e != EINVAL && e != EROFS) return std::unexpected(ErrnoError("sync", dir, e));
  return {};
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the S_ISREG check below then
  // refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(ErrnoError("stat", path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("read " + path + ": not a regular file");
  }
  auto too_large = [&] {
    return Fail("read " + path + ": larger than " + std::to_string(max_bytes) + " bytes");
  };
  // The fstat size is only a first check; a reported size of 0, as /proc files give, falls through
  // to the read loop, which enforces the cap itself.
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return too_large();
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(ErrnoError("read", path, e));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return too_large();
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool IsNotExist(const Error& e) {
  return e.message.starts_with(kNotExistPrefix) &&
         e.message.ends_with(std::strerror(ENOENT));
}

int WriteFull(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes 0 bytes would loop forever, so it is reported as EIO.
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  // The temporary sits beside the target, e.g. config.json.tmp- plus 12 hex digits, so the rename
  // stays on one file system; O_EXCL refuses a name that already exists.
  std::string tmp = path + ".tmp-" + NewID().substr(0, 12);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(ErrnoError("open", tmp, errno));
  // The umask may have narrowed the mode; the files' permissions are part of their contract.
  if (::fchmod(fd, mode) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(ErrnoError("chmod", tmp, e));
  }
  if (int e = WriteFull(fd, data); e != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(ErrnoError("write", tmp, e));
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(ErrnoError("sync", tmp, e));
  }
  ::close(fd);
  // rename replaces the target in one step, so readers see either the old content or the new.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(ErrnoError("rename", path, e));
  }
  // The rename lives in the directory: until the directory is synced, a power
  // failure can bring the old file back (or, for a new file, none at all).
  return SyncDir(DirName(path));
}

Status MkdirAll(const std::string& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail("mkdir " + dir + ": not a directory");
  }
  std::string parent = DirName(dir);
  // Recursion stops at the root or ".", which are never created: "a/b/c" creates a, then a/b, then
  // a/b/c.
  if (!parent.empty() && parent != dir && parent != "." && parent != "/") {
    if (auto r = MkdirAll(parent, mode); !r) return r;
  }
  // EEXIST is accepted because another thread or process may create the directory between the stat
  // and the mkdir.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return std::unexpected(ErrnoError("mkdir", dir, errno));
  return {};
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Exactly one slash joins the parts, e.g. JoinPath("/a/", "/b") gives "/a/b"; an empty part
  // returns the other unchanged.
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

// Trailing slashes are dropped first: "/a/b/" gives "/a", "a" gives ".", "/a" gives "/".
std::string DirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  // "/a/b/" gives "b"; a path made only of slashes keeps one, so "/" gives "/".
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

}  // namespace vantrel
