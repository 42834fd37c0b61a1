#pragma once
// The loaders read paths; the fuzzers hand them an in-memory file instead of
// writing to the disk on every input.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vantrel::fuzz {

class MemFile {
 public:
  MemFile() : fd_(::memfd_create("vantrel-fuzz", MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
  }
  ~MemFile() { ::close(fd_); }
  // Replaces the content; returns a path that opens it.
  std::string Set(std::string_view data) {
    if (::ftruncate(fd_, 0) != 0) std::abort();
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::pwrite(fd_, data.data() + off, data.size() - off, static_cast<off_t>(off));
      if (n <= 0) std::abort();
      off += static_cast<std::size_t>(n);
    }
    return "/proc/self/fd/" + std::to_string(fd_);
  }

 private:
  int fd_;
};

}  // namespace vantrel::fuzz
