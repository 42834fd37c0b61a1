#pragma once
// Files the user would miss are written to a temporary file in the same
// directory and renamed over the old one, so a crash never leaves half a file.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel {

// The most ReadFile reads unless told otherwise. Every caller holds the whole
// file in memory (settings, rules, map-local answers), so a file this large is
// a mistake or an attack, never data.
inline constexpr std::size_t kMaxReadFile = 64 * 1024 * 1024;

// Reads a whole regular file of at most max_bytes. A missing file fails with
// errno ENOENT; check with IsNotExist. Anything that is not a regular file (a
// FIFO, /dev/zero, a directory) is refused without reading: the open does not
// wait for a FIFO's writer.
Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes = kMaxReadFile);
bool IsNotExist(const Error& e);

// Writes data to path atomically with the given permissions: the temporary file
// is fsynced before the rename and the directory after it, so once this returns
// the new content survives a power failure. The parent directory must exist.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// Writes all of data to fd, retrying short writes and EINTR: 0, or the errno
// of the failure (EIO when the file takes nothing).
int WriteFull(int fd, std::string_view data);

// mkdir -p with the given mode for the directories it creates.
Status MkdirAll(const std::string& dir, unsigned mode);

std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

}  // namespace vantrel
