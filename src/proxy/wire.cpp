/*
 * Pure string builders for the client side of the proxy. ChooseFraming picks how a body is
 * delimited, SerializeHead writes the head with hop-by-hop fields dropped and the proxy's own
 * framing fields added, and PlainError combines both into a complete text answer. ChunkHeader and
 * the chunk constants frame kChunked bodies, and AppendCapped bounds the copy of a body kept for
 * the record.
 */
#include "proxy/wire.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/http_text.h"
#include "core/strings.h"

namespace vantrel::proxy {

bool NoBodyStatus(int code) { return (code >= 100 && code < 200) || code == 204 || code == 304; }

Framing ChooseFraming(bool head_request, int status, std::optional<std::int64_t> length,
                      bool http10_client) {
  // The no-body cases win over a known length, so a HEAD answer stays kNoBody even with a
  // Content-Length. An unknown length is chunked unless the client speaks HTTP/1.0, which has no
  // chunked coding and so has the body ended by the connection closing.
  if (head_request || NoBodyStatus(status)) return Framing::kNoBody;
  if (length) return Framing::kLength;
  return http10_client ? Framing::kUntilClose : Framing::kChunked;
}

bool IsHopHeader(std::string_view name, bool upgrade) {
  // By length first: every field of every answer passes here.
  switch (name.size()) {
    case 2: return EqualFold(name, "Te");
    // On a 101 answer, Upgrade and Connection pass so the handshake reaches the client; Trailer,
    // Keep-Alive and the other hop fields are dropped either way.
    case 7: return (!upgrade && EqualFold(name, "Upgrade")) || EqualFold(name, "Trailer");
    case 10: return (!upgrade && EqualFold(name, "Connection")) || EqualFold(name, "Keep-Alive");
    case 16: return EqualFold(name, "Proxy-Connection");
    case 17: return EqualFold(name, "Transfer-Encoding");
    default: return false;
  }
}

bool HasToken(std::string_view list, std::string_view token) {
  for (auto& part : Split(list, ',')) {
    // Parts are trimmed before the case-insensitive compare, so "keep-alive, Upgrade" holds
    // "upgrade".
    if (EqualFold(TrimSpace(part), token)) return true;
  }
  return false;
}

std::string StatusLine(int code, std::string_view reason) {
  std::string s = std::to_string(code);
  s.push_back(' ');
  s.append(reason.empty() ? StatusText(code) : reason);
  return s;
}

std::string SerializeHead(std::string_view status_line, const capture::Headers& headers,
                          const HeadOptions& o) {
  std::string out;
  out.reserve(128 + headers.size() * 48);
  out.append("HTTP/1.1 ").append(status_line).append("\r\n");
  // Fields the upstream's Connection names were meant for its hop only. Read
  // in place: nearly every answer carries "Connection: keep-alive", which
  // names nothing else.
  std::vector<std::string_view> named;
  // On an upgrade the list stays empty, so fields that Connection names pass as well.
  if (!o.upgrade) {
    for (const auto& [k, v] : headers) {
      if (!EqualFold(k, "Connection")) continue;
      std::string_view rest = v;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        auto t = TrimSpace(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        // Tokens that are already hop fields are skipped, since the second loop drops them anyway;
        // "keep-alive, X-Trace" adds only X-Trace.
        if (!t.empty() && !IsHopHeader(t, false)) named.push_back(t);
      }
    }
  }
  auto is_named = [&](std::string_view k) {
    for (const auto n : named)
      if (EqualFold(n, k)) return true;
    return false;
  };
  for (const auto& [k, v] : headers) {
    if (IsHopHeader(k, o.upgrade) || (!named.empty() && is_named(k))) continue;
    // The upstream's Content-Length is dropped whenever the proxy frames the body itself; only
    // kNoBody keeps it.
    if (o.framing != Framing::kNoBody && EqualFold(k, "Content-Length")) continue;
    out.append(k).append(": ").append(v).append("\r\n");
  }
  switch (o.framing) {
    case Framing::kLength:
      out.append("Content-Length: ").append(std::to_string(o.length)).append("\r\n");
      break;
    case Framing::kChunked:
      out.append("Transfer-Encoding: chunked\r\n");
      break;
    default:
      break;
  }
  // kUntilClose needs the connection's end to mark the body's end, so it never keeps the
  // connection alive.
  const bool keep = o.keep_alive && o.framing != Framing::kUntilClose;
  // HTTP/1.0 clients keep the connection only when told so.
  if (!o.upgrade && !keep) out.append("Connection: close\r\n");
  if (!o.upgrade && keep && o.http10) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  return out;
}

std::string PlainError(int code, std::string_view body, bool close) {
  static const capture::Headers kText{{"Content-Type", "text/plain; charset=utf-8"}};
  std::string out = SerializeHead(
      StatusLine(code), kText,
      HeadOptions{.framing = Framing::kLength, .length = body.size(), .keep_alive = !close});
  out.append(body);
  return out;
}

std::string ChunkHeader(std::size_t n) {
  char buf[24];
  // Lowercase hex without a prefix; 16 characters hold any 64-bit size, so n = 4096 gives
  // "1000\r\n".
  auto [end, _] = std::to_chars(buf, buf + 16, n, 16);
  std::string s(buf, end);
  s.append("\r\n");
  return s;
}

void AppendCapped(std::string& kept, std::string_view data, std::size_t limit) {
  // Once kept has reached limit, further data is dropped without notice.
  if (kept.size() >= limit || data.empty()) return;
  const std::size_t take = std::min(data.size(), limit - kept.size());
  const std::size_t need = kept.size() + take;
  if (need > kept.capacity()) {
    // A fresh string: libstdc++'s reserve on a grown one doubles past the limit.
    std::string grown;
    // Capacity at least doubles for amortised appends but never passes limit: with limit 1000,
    // capacity 300 and need 350, the reserve is min(1000, max(350, 600)) = 600.
    grown.reserve(std::min(limit, std::max(need, kept.capacity() * 2)));
    grown.append(kept);
    kept.swap(grown);
  }
  kept.append(data.data(), take);
}

}  // namespace vantrel::proxy
