/*
 * Serves the UI's static files to the API server, either from a built-in table of assets or from a
 * folder that is read on each request. AssetHandler and DirHandler answer only GET and HEAD on
 * paths they know, and otherwise leave the response untouched. UIFiles chooses between them by
 * VANTREL_UI_DIR. AssetMiddleware runs the inner handler into a captured response, inserts the
 * page script after "<head>", and gives the page a new ETag from an FNV-1a hash of the final body,
 * so conditional requests match the bytes that were actually sent.
 */
#include "app/ui.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "core/http_text.h"
#include "core/strings.h"

namespace vantrel::app {

namespace {

// Stands in for the built UI in builds without Node.
constexpr std::string_view kPlaceholderIndex = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Vantrel</title>
</head>
<body>
<h1>Vantrel</h1>
<p>The proxy is running. The control API is served from this address under <code>/api/v1</code>.</p>
<p>This build has no web UI: install Node 20.19 or newer, run scripts/setup.sh and build again.</p>
<p id="api"></p>
<script>
  var v = window.__VANTREL__ || {};
  document.getElementById("api").textContent = "API port " + v.apiPort + ", version " + v.version;
</script>
</body>
</html>
)";

// A single entry with an empty etag, so AssetHandler sends no ETag for the placeholder and never
// answers 304 for it; the middleware later adds a tag that covers the page script.
constexpr Asset kPlaceholder[] = {
    {"/index.html", "text/html; charset=utf-8", kPlaceholderIndex, ""},
};

// Used only for paths under /assets/, whose hashed names change whenever their content does.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kNoCache = "no-cache";

// Whether an If-None-Match value names the tag ("*", a list, weak forms).
bool ETagMatches(std::string_view header, std::string_view etag) {
  // An empty tag never matches, so a file without an ETag always gets a full 200.
  if (etag.empty() || header.empty()) return false;
  for (auto part : Split(header, ',')) {
    std::string_view p = TrimSpace(part);
    // The weak prefix is dropped before comparing, so W/"abc" matches "abc".
    if (p.starts_with("W/")) p.remove_prefix(2);
    if (p == "*" || p == etag) return true;
  }
  return false;
}

// Returns the hash as a quoted 16-digit lowercase hex string, for use as an ETag. The result
// depends only on the bytes, so the same page and script give the same tag on every request and
// after a restart.
std::string QuotedHash(std::string_view data) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char buf[24];
  std::snprintf(buf, sizeof buf, "\"%016llx\"", static_cast<unsigned long long>(h));
  return buf;
}

std::string_view ContentTypeFor(std::string_view path) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".ico", "image/x-icon"},               {".json", "application/json"},
      {".map", "application/json"},           {".woff2", "font/woff2"},
      {".woff", "font/woff"},                 {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& e : kTypes)
    if (path.ends_with(e.ext)) return e.type;
  // Any extension not in the table is served as generic binary.
  return "application/octet-stream";
}

bool IsGetOrHead(const api::Request& req) { return req.method == "GET" || req.method == "HEAD"; }

}  // namespace

std::span<const Asset> EmbeddedUI() {
  auto built = GeneratedUI();
  // GeneratedUI is empty when the build had no Node, and the placeholder page is served instead.
  return built.empty() ? std::span<const Asset>(kPlaceholder) : built;
}

api::Handler AssetHandler(std::span<const Asset> files) {
  // The span is copied into the handler, so the table it points at must outlive the handler;
  // kPlaceholder is a namespace-scope constant.
  return [files](const api::Request& req, api::Response& res) {
    // Other methods, and paths not in the table, return without writing anything, so the caller's
    // fallback (such as a 404) still applies.
    if (!IsGetOrHead(req)) return;
    std::string_view path = req.path == "/" ? std::string_view("/index.html") : req.path;
    for (const Asset& a : files) {
      if (a.path != path) continue;
      // Cache-Control is set before the ETag check, so a 304 carries it too.
      res.SetHeader("Cache-Control", std::string(path.starts_with("/assets/") ? kImmutable : kNoCache));
      if (!a.etag.empty()) {
        res.SetHeader("ETag", std::string(a.etag));
        if (ETagMatches(req.Header("If-None-Match"), a.etag)) {
          res.Status(304);
          return;
        }
      }
      res.Data(200, a.content_type, std::string(a.data));
      return;
    }
  };
}

api::Handler DirHandler(std::string root) {
  namespace fs = std::filesystem;
  return [root = std::move(root)](const api::Request& req, api::Response& res) {
    if (!IsGetOrHead(req)) return;
    // "/" maps to index.html; any other path loses its leading slash, so "/a/b.js" becomes
    // "a/b.js" relative to the root.
    std::string rel = req.path == "/" ? "index.html" : req.path.substr(1);
    // Names containing NUL or a backslash are refused, so '/' is the only separator the checks
    // below need to handle.
    if (rel.empty() || rel.find('\0') != std::string::npos || rel.find('\\') != std::string::npos)
      return;
    // A "." or ".." segment ends the request before the file system is touched.
    for (auto seg : Split(rel, '/'))
      if (seg == ".." || seg == ".") return;
    std::error_code ec;
    // The root is resolved again on every request, so the folder can be rebuilt or replaced while
    // the server runs.
    fs::path base = fs::canonical(root, ec);
    if (ec) return;
    // A missing file makes canonical fail, and the response is left for the caller's 404.
    fs::path file = fs::canonical(base / rel, ec);  // follows links: a link out ends outside base
    if (ec) return;
    // Containment is checked by whole path components: with base /srv/ui, the file /srv/ui2/x
    // fails, because "ui" and "ui2" are different components even though one is a string prefix of
    // the other.
    auto [b, f] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
    // Folders and other non-regular files are not served.
    if (b != base.end() || !fs::is_regular_file(file, ec)) return;
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    std::ostringstream body;
    body << in.rdbuf();
    res.SetHeader("Cache-Control", std::string(kNoCache));
    // The content type comes from the resolved file's name, so a link is typed by its target.
    res.Data(200, ContentTypeFor(file.filename().string()), body.str());
  };
}

api::Handler UIFiles() {
  // A variable that is set but empty counts as unset.
  if (const char* dir = std::getenv("VANTREL_UI_DIR"); dir && *dir) return DirHandler(dir);
  return AssetHandler(EmbeddedUI());
}

std::string PageScript(int api_port, bool is_debug, std::string_view env,
                       std::string_view version) {
  // PageScript(8080, false, "prod", "1.0") yields
  // <script>window.__VANTREL__={apiPort:8080,isDebug:false,currentEnv:"prod",version:"1.0"};</script>.
  // The two strings go through GoQuote; the port and the flag are written as bare literals.
  return "<script>window.__VANTREL__={apiPort:" + std::to_string(api_port) +
         ",isDebug:" + (is_debug ? "true" : "false") + ",currentEnv:" + GoQuote(env) +
         ",version:" + GoQuote(version) + "};</script>";
}

api::Handler AssetMiddleware(api::Handler assets, std::string page_script) {
  return [assets = std::move(assets), script = std::move(page_script)](const api::Request& req,
                                                                      api::Response& res) {
    // Only the two index paths are rewritten; /assets/ files and everything else keep their own
    // headers and ETags.
    if (req.path != "/" && req.path != "/index.html") {
      assets(req, res);
      return;
    }
    // The page is produced into a capture first, so it can be changed before
    // it goes out; the inner handler never answers 304 here, because the tag
    // it knows does not cover the script.
    api::Request inner = req;
    std::erase_if(inner.headers, [](const auto& h) { return EqualFold(h.first, "If-None-Match"); });
    api::Response captured;
    assets(inner, captured);
    std::string body = std::move(captured.body);
    // Only HTML bodies get the script; any other content type passes through unchanged.
    const bool html = captured.GetHeader("Content-Type").find("text/html") != std::string::npos;
    if (html) {
      constexpr std::string_view kHead = "<head>";
      if (auto at = body.find(kHead); at != std::string::npos) {
        // The script goes in only after the first "<head>". A page without one is sent unchanged,
        // but it still gets the hash ETag below.
        body.insert(at + kHead.size(), script);
      }
    }
    for (auto& [name, value] : captured.headers) {
      // The inner ETag describes the page without the script, so it is dropped for HTML.
      if (html && EqualFold(name, "ETag")) continue;
      res.AddHeader(CanonicalHeaderKey(name), std::move(value));
    }
    // A captured status of 0 means the inner handler set none, and it is sent as 200.
    const int status = captured.status == 0 ? 200 : captured.status;
    // Only a 200 HTML page gets the hash tag; any other status keeps no ETag.
    if (html && status == 200) {
      std::string etag = QuotedHash(body);
      res.SetHeader("ETag", etag);
      if (ETagMatches(req.Header("If-None-Match"), etag)) {
        // A 304 carries no body, so the length and type copied from the capture are removed.
        res.DelHeader("Content-Length");
        res.DelHeader("Content-Type");
        res.Status(304);
        return;
      }
    }
    // The length is set again from the rewritten body, because the insertion has made the inner
    // value stale.
    res.SetHeader("Content-Length", std::to_string(body.size()));
    res.status = status;
    res.body = std::move(body);
  };
}

}  // namespace vantrel::app
