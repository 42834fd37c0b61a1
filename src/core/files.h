#pragma once
// Files the user would miss are written to a temporary file in the same
// directory and renamed over the old one, so a crash never leaves half a file.

#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel {

// Reads a whole file. A missing file fails with errno ENOENT; check with IsNotExist.
Result<std::string> ReadFile(const std::string& path);
bool IsNotExist(const Error& e);

// Writes data to path atomically with the given permissions (the temporary file
// is fsynced before the rename). The parent directory must exist.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// mkdir -p with the given mode for the directories it creates.
Status MkdirAll(const std::string& dir, unsigned mode);

std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

}  // namespace vantrel
