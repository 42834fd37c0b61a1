#pragma once
// The stdio transport: one JSON-RPC message per line each way.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel::mcp {

// Handles one message text and returns the answer text, if any.
using LineHandler = std::function<std::optional<std::string>(std::string_view)>;

inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// Reads lines from in_fd until its end and hands each non-empty one to
// handle, writing every answer and a line feed to out_fd. A line longer than
// max_line is skipped and answered with a -32700 error. Returns normally at
// the end of input; a read or write failure is returned ("read: ...",
// "write: ...").
Status ServeStdio(int in_fd, int out_fd, const LineHandler& handle,
                  std::size_t max_line = kMaxLineBytes);

}  // namespace vantrel::mcp
