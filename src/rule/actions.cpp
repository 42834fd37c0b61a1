/*
 * Builds the answers and header edits that rule actions produce. Mock, file and blocked answers
 * start from a status line with its standard reason, and every header write goes through one path
 * that canonicalises the name, skips names that are not HTTP tokens and turns line breaks in
 * values into spaces. MediaTypeForPath maps a file's extension through a fixed table.
 * ParseRemoteTarget splits an absolute URL into scheme, host, port, Host value and an escaped
 * request target, returning a message for each malformed part.
 */
#include "rule/actions.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "core/http_text.h"
#include "core/strings.h"

namespace vantrel::rule {

namespace {

struct MediaType {
  std::string_view ext;
  std::string_view type;
};

// Built in rather than read from /etc/mime.types, so a mapped file is served
// the same on every machine (and tests do not depend on the host's packages).
constexpr std::array kMediaTypes{
    MediaType{".avif", "image/avif"},
    MediaType{".bmp", "image/bmp"},
    MediaType{".css", "text/css; charset=utf-8"},
    MediaType{".csv", "text/csv; charset=utf-8"},
    MediaType{".gif", "image/gif"},
    MediaType{".gz", "application/gzip"},
    MediaType{".htm", "text/html; charset=utf-8"},
    MediaType{".html", "text/html; charset=utf-8"},
    MediaType{".ico", "image/vnd.microsoft.icon"},
    MediaType{".jpeg", "image/jpeg"},
    MediaType{".jpg", "image/jpeg"},
    MediaType{".js", "text/javascript; charset=utf-8"},
    MediaType{".json", "application/json"},
    MediaType{".map", "application/json"},
    MediaType{".md", "text/markdown; charset=utf-8"},
    MediaType{".mjs", "text/javascript; charset=utf-8"},
    MediaType{".mp3", "audio/mpeg"},
    MediaType{".mp4", "video/mp4"},
    MediaType{".otf", "font/otf"},
    MediaType{".pdf", "application/pdf"},
    MediaType{".png", "image/png"},
    MediaType{".svg", "image/svg+xml"},
    MediaType{".tar", "application/x-tar"},
    MediaType{".ttf", "font/ttf"},
    MediaType{".txt", "text/plain; charset=utf-8"},
    MediaType{".wasm", "application/wasm"},
    MediaType{".wav", "audio/wav"},
    MediaType{".webm", "video/webm"},
    MediaType{".webp", "image/webp"},
    MediaType{".woff", "font/woff"},
    MediaType{".woff2", "font/woff2"},
    MediaType{".xml", "text/xml; charset=utf-8"},
    MediaType{".yaml", "application/yaml"},
    MediaType{".yml", "application/yaml"},
    MediaType{".zip", "application/zip"},
};

// Fallback for a file with no extension or one missing from the table.
constexpr std::string_view kOctetStream = "application/octet-stream";

// A linear scan with an exact, case-sensitive match; MediaTypeForPath retries with the extension
// lowercased.
std::string_view LookupMediaType(std::string_view ext) {
  for (const auto& m : kMediaTypes)
    if (m.ext == ext) return m.type;
  return {};
}

// The token characters of HTTP field names; a space, ':' or any other byte makes a name invalid.
bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// An empty name fails too, so a rule whose header name is blank adds nothing.
bool ValidHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

// Line breaks would end the header line on the wire; they become spaces and
// the value is trimmed, as an HTTP/1.1 writer does.
std::string WireValue(std::string_view v) {
  // For example, "  a\r\nb " becomes "  a  b " and then "a  b"; a value holding only spaces and
  // breaks becomes empty.
  std::string out(v);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  auto b = std::find_if_not(out.begin(), out.end(), is_space);
  auto e = std::find_if_not(out.rbegin(), out.rend(), is_space).base();
  return b < e ? std::string(b, e) : std::string();
}

// Replaces the first field matching name in any case, keeping its position and taking name's
// spelling, then removes every later duplicate; with no match the field is appended at the end.
// Repeated fields therefore collapse to the one value given.
void SetHeader(HeaderList& headers, std::string name, std::string value) {
  auto first = std::find_if(headers.begin(), headers.end(),
                            [&](const auto& h) { return EqualFold(h.first, name); });
  if (first == headers.end()) {
    headers.emplace_back(std::move(name), std::move(value));
    return;
  }
  first->first = std::move(name);
  first->second = std::move(value);
  // The search for duplicates starts after the kept field, so it is never matched against itself.
  auto keep = first - headers.begin();
  headers.erase(std::remove_if(headers.begin() + keep + 1, headers.end(),
                               [&](const auto& h) { return EqualFold(h.first, first->first); }),
                headers.end());
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Each '%' must be followed by two hex digits: "%4", a trailing '%' and "%%25" all fail at their
// first '%'.
bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Characters a request target may carry as they are; everything else is escaped.
bool PathCharOK(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
    // '%' passes so that escapes already in the path, checked by ValidEscapes, are not escaped a
    // second time.
    case '@': case '/': case '%': case '[': case ']':
      return true;
    default:
      return false;
  }
}

// Host bytes outside this set are refused rather than escaped; ':' is absent because the port has
// already been split off.
bool HostCharOK(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Every other byte becomes %XX in uppercase hex: a space gives %20, the byte 0xE9 gives %E9.
void EscapePath(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (PathCharOK(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

}  // namespace

// Only the last path segment is searched, so a dot in a directory name is not taken as an
// extension; the extension keeps its dot, and "x.tar.gz" gives ".gz". The lowercase retry lets
// ".PNG" map like ".png".
std::string MediaTypeForPath(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return std::string(kOctetStream);
  std::string_view ext = last.substr(dot);
  std::string_view t = LookupMediaType(ext);
  if (t.empty()) t = LookupMediaType(ToLower(ext));
  return std::string(t.empty() ? kOctetStream : t);
}

// Fills status_code and the status text "<code> <reason>"; headers and body start empty.
static LocalAnswer Answer(int code) {
  LocalAnswer a;
  a.status_code = code;
  a.status = std::to_string(code);
  a.status.push_back(' ');
  a.status.append(StatusText(code));
  return a;
}

// Names are canonicalised before the token check, and invalid ones are skipped without an error.
// Since SetHeader replaces, two mock headers that differ only in case leave the later value.
LocalAnswer MockAnswer(const MockResponse& mock) {
  LocalAnswer a = Answer(mock.status_code);
  if (mock.headers) {
    for (const auto& [name, value] : *mock.headers) {
      std::string key = CanonicalHeaderKey(name);
      if (!ValidHeaderName(key)) continue;
      SetHeader(a.headers, std::move(key), WireValue(value));
    }
  }
  a.body = mock.body;
  return a;
}

// Only Content-Type is set, from path's extension.
LocalAnswer FileAnswer(std::string_view path, std::string contents) {
  LocalAnswer a = Answer(200);
  a.headers.emplace_back("Content-Type", MediaTypeForPath(path));
  a.body = std::move(contents);
  return a;
}

LocalAnswer BlockedAnswer() {
  LocalAnswer a = Answer(403);
  a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  a.body = std::string(kBlockedBody);
  return a;
}

// Unknown action types do nothing. Removal deletes every field matching the name in any case and
// needs no valid name. add_header and modify_header act alike: both replace existing fields
// through SetHeader rather than adding another.
void ApplyRewrite(HeaderList& headers, const RewriteAction& action) {
  bool set = action.type == "add_header" || action.type == "modify_header";
  bool remove = action.type == "remove_header";
  if (!set && !remove) return;
  std::string name = CanonicalHeaderKey(action.header);
  if (remove) {
    std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
    return;
  }
  if (!ValidHeaderName(name)) return;
  SetHeader(headers, std::move(name), WireValue(action.value));
}

void ApplyRewrites(HeaderList& headers, const std::vector<RewriteAction>& actions,
                   std::string_view where) {
  // Only actions whose where equals the given value apply, in list order, so a later action on the
  // same header wins.
  for (const auto& a : actions)
    if (a.where == where) ApplyRewrite(headers, a);
}

Result<RemoteTarget> ParseRemoteTarget(std::string_view url) {
  // Any control byte, tab included, rejects the URL before it is split.
  for (char ch : url) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return Fail("net/url: invalid control character in URL");
  }
  // The fragment is cut before parsing, so the target never carries it.
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);

  auto colon = url.find(':');
  // A leading ':' or no ':' at all means no scheme. The scheme must begin with a letter and hold
  // only letters, digits, '+', '-' and '.'.
  if (colon == std::string_view::npos || colon == 0) return Fail("missing protocol scheme");
  std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      !std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      }))
    return Fail("first path segment in URL cannot contain colon");
  std::string_view rest = url.substr(colon + 1);
  // Only URLs with an authority are accepted, so "mailto:x" fails here.
  if (!rest.starts_with("//")) return Fail("missing host in URL");
  rest.remove_prefix(2);

  // The authority ends at the first '/' or '?', and after keeps that character.
  auto auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view after = auth_end == std::string_view::npos ? "" : rest.substr(auth_end);
  // Userinfo is cut at the last '@'; the Host value keeps the rest, port included.
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);

  RemoteTarget t;
  t.scheme = ToLower(scheme);
  t.host_header = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  // Bracketed IPv6: the host is the text inside the brackets and only ":port" may follow, so
  // "[::1]:8080" gives host "::1" and port "8080".
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return Fail("invalid port after host");
      port = tail.substr(1);
    }
    if (host.empty()) return Fail("missing host in URL");
  } else {
    // Unbracketed, the last ':' splits off the port, and "h:" leaves an empty port, which the
    // check below accepts.
    if (auto c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    if (host.empty()) return Fail("missing host in URL");
    for (char ch : host)
      if (!HostCharOK(static_cast<unsigned char>(ch)))
        return Fail("invalid character " + GoQuote(std::string_view(&ch, 1)) + " in host name");
  }
  // The port must be digits only, at most five of them and no more than 65535; the length test
  // comes before stoi, so a long digit run never reaches it. An empty port passes and is stored
  // empty.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      port.size() > 5 || (!port.empty() && std::stoi(std::string(port)) > 65535))
    return Fail("invalid port " + GoQuote(std::string(":") + std::string(port)) + " after host");
  t.host = std::string(host);
  t.port = std::string(port);

  std::string_view path = after;
  std::string_view query;
  if (auto q = after.find('?'); q != std::string_view::npos) {
    path = after.substr(0, q);
    query = after.substr(q + 1);
  }
  if (!ValidEscapes(path)) return Fail("invalid URL escape in path");
  // An empty path becomes "/", since a request line needs a target.
  if (path.empty()) t.target = "/";
  else EscapePath(t.target, path);
  if (!query.empty()) {
    t.target.push_back('?');
    // The query travels as written, except for bytes no request line may carry.
    for (char ch : query) {
      auto c = static_cast<unsigned char>(ch);
      // These bytes go through EscapePath one at a time; '%' and every other byte pass as written.
      if (c == ' ' || c >= 0x80 || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
          c == '`' || c == '{' || c == '|' || c == '}')
        EscapePath(t.target, std::string_view(&ch, 1));
      else
        t.target.push_back(ch);
    }
  }
  return t;
}

}  // namespace vantrel::rule
