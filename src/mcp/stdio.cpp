/*
 * Reads newline-delimited messages from in_fd in 64 KiB chunks, passes each non-blank line to the
 * handler and writes each answer with a line feed to out_fd. A line split across reads waits in
 * buf until its line feed arrives. A line that grows past max_line is dropped and answered once
 * with a parse error. The skipping flag then swallows the rest of that line up to its line feed.
 */
#include "mcp/stdio.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "core/json.h"
#include "core/strings.h"
#include "mcp/jsonrpc.h"

namespace vantrel::mcp {

namespace {

// write may take fewer bytes than asked, so the view is advanced by n and the call repeated until
// nothing is left. EINTR retries; any other error returns with the strerror text.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("write: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace

Status ServeStdio(int in_fd, int out_fd, const LineHandler& handle, std::size_t max_line) {
  std::string buf;
  bool skipping = false;  // inside a line that was too long
  char chunk[64 * 1024];

  // One trailing CR is stripped so CRLF input works. Whitespace-only lines never reach the
  // handler, and a handler returning nullopt writes nothing.
  auto answer = [&](std::string_view line) -> Status {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (TrimSpace(line).empty()) return Ok();
    auto out = handle(line);
    if (!out) return Ok();
    out->push_back('\n');
    return WriteAll(out_fd, *out);
  };
  // The id is null because a dropped line's own id is never parsed.
  auto too_long = [&]() -> Status {
    return WriteAll(out_fd, DumpJSON(ErrorResponse(nullptr, kParseError,
                                                   "parse error: message too long")) +
                                "\n");
  };

  for (;;) {
    ssize_t n = ::read(in_fd, chunk, sizeof(chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("read: ") + std::strerror(errno));
    }
    if (n == 0) break;
    std::string_view data(chunk, static_cast<std::size_t>(n));
    while (!data.empty()) {
      auto nl = data.find('\n');
      // Everything up to the next line feed still belongs to the dropped line; a chunk without one
      // is discarded whole.
      if (skipping) {
        if (nl == std::string_view::npos) break;
        skipping = false;
        data.remove_prefix(nl + 1);
        continue;
      }
      if (nl == std::string_view::npos) {
        buf.append(data);
        // Reported once here; skipping then eats the remainder so the same line gets no second
        // error.
        if (buf.size() > max_line) {
          buf.clear();
          skipping = true;
          if (auto st = too_long(); !st) return st;
        }
        break;
      }
      // buf.size() + nl is the whole line's length. For example, with max_line 10, 8 buffered
      // bytes and nl 3, the length is 11 > 10, so the line is dropped. Skipping is not needed
      // because its end is already in this chunk.
      if (buf.size() + nl > max_line) {
        buf.clear();
        if (auto st = too_long(); !st) return st;
      } else if (buf.empty()) {
        if (auto st = answer(data.substr(0, nl)); !st) return st;
      } else {
        buf.append(data.substr(0, nl));
        // buf is moved out and then cleared, because a moved-from string's contents are
        // unspecified and the next line must start empty.
        std::string line = std::move(buf);
        buf.clear();
        if (auto st = answer(line); !st) return st;
      }
      data.remove_prefix(nl + 1);
    }
  }
  // A last line without its line feed still counts.
  if (!skipping && !buf.empty()) return answer(buf);
  return Ok();
}

}  // namespace vantrel::mcp
