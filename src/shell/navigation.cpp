#include <algorithm>
#include <cctype>
#include <string>

#include "shell/window.h"

namespace vantrel::shell {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// "scheme://host[:port]" of a URL, lower-cased; empty when it has no authority.
std::string Origin(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return "";
  auto rest = url.find_first_of("/?#", scheme_end + 3);
  return Lower(url.substr(0, rest));
}

}  // namespace

Navigation Classify(const std::string& ui_url, const std::string& uri) {
  if (uri == "about:blank") return Navigation::kAllow;
  const std::string origin = Origin(uri);
  if (!origin.empty() && origin == Origin(ui_url)) return Navigation::kAllow;
  const std::string lower = Lower(uri);
  // The UI saves what it built in the page (an export) through a blob: URL of
  // its own origin.
  if (lower.starts_with("blob:")) {
    const std::string inner = Origin(uri.substr(5));
    return !inner.empty() && inner == Origin(ui_url) ? Navigation::kAllow : Navigation::kRefuse;
  }
  if ((lower.starts_with("http://") || lower.starts_with("https://")) && origin.size() > origin.find("://") + 3)
    return Navigation::kExternal;
  return Navigation::kRefuse;
}

Size InitialSize(const Options& o, int workarea_width, int workarea_height) {
  Size s{o.width, o.height};
  if (workarea_width > 0) s.width = std::min(s.width, workarea_width * 9 / 10);
  if (workarea_height > 0) s.height = std::min(s.height, workarea_height * 9 / 10);
  s.width = std::max(s.width, o.min_width);
  s.height = std::max(s.height, o.min_height);
  return s;
}

}  // namespace vantrel::shell
