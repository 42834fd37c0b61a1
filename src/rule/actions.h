#pragma once
// What a matched rule does to an exchange, as pure functions the proxy applies
// on the connection's task: the parts of locally made answers (mock, local
// file, block), header rewrites on a header list, and the map-remote target.
// Waits (mock and throttle delays) are the caller's: use a timer, never sleep
// on an I/O thread.

#include <string>
#include <string_view>
#include <vector>

#include "capture/record.h"
#include "core/error.h"
#include "rule/rules.h"

namespace vantrel::rule {

using HeaderList = capture::Headers;  // (name, value) per value, in order

// A response made by the proxy itself. Protocol HTTP/1.1; the declared length
// is body.size().
struct LocalAnswer {
  int status_code = 0;
  std::string status;  // status line text after the protocol: "%d %s" ("404 Not Found", "299 ")
  HeaderList headers;  // canonical names
  std::string body;
};

// Media type for a local file from its extension: the text from the last "."
// of the last path element; none when that element has no ".". Looked up in a
// built-in table of common types (exact, then lower-case), so answers do not
// depend on the machine's /etc/mime.types; "application/octet-stream" when
// unknown.
std::string MediaTypeForPath(std::string_view path);

// Header names that are not HTTP tokens are dropped and line breaks in values
// become spaces (then the value is trimmed), so rule text can never add header
// lines or split the message on the wire.

// Mock answer: the rule's status and reason phrase, each header of its table
// under the canonical name with its one value (nothing added, not even a
// content type), the body as given.
LocalAnswer MockAnswer(const MockResponse& mock);

// Local-file answer: 200 "200 OK", Content-Type from MediaTypeForPath, the file's bytes.
LocalAnswer FileAnswer(std::string_view path, std::string contents);

// Answer to a request refused by a blacklist rule: 403 "403 Forbidden", body
// "Blocked by Vantrel".
LocalAnswer BlockedAnswer();

inline constexpr std::string_view kBlockedBody = "Blocked by Vantrel";

// Applies one rewrite step to a header list: "add_header" and "modify_header"
// set the header (canonical name) to the single value, replacing every value
// it had, names compared without regard to case; "remove_header" deletes it;
// other types do nothing.
void ApplyRewrite(HeaderList& headers, const RewriteAction& action);

// Applies, in list order, the steps whose `where` equals `where` exactly
// ("request" or "response"); others are skipped.
void ApplyRewrites(HeaderList& headers, const std::vector<RewriteAction>& actions,
                   std::string_view where);

// The forwarded request's destination after a map-remote match.
struct RemoteTarget {
  std::string scheme;       // lower case
  std::string host;         // without port or brackets
  std::string port;         // "" when the URL has none (the scheme's default)
  std::string host_header;  // host with ":port" when given, as written in the URL
  std::string target;       // origin-form request target: escaped path ("/" when empty) and "?query"
};

// Parses a RedirectTo text. An error means "forward the request unchanged".
Result<RemoteTarget> ParseRemoteTarget(std::string_view url);

}  // namespace vantrel::rule
