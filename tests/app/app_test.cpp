/*
 * Tests the pieces that serve the browser UI and pick a listening port. PageScript builds the
 * script tag that tells the page its API port and mode. AssetMiddleware wraps an inner handler,
 * which here is AssetHandler over embedded files or DirHandler over a folder. It only alters the
 * HTML page: it injects that script after the first head tag, recomputes Content-Length, and
 * replaces the ETag. ListenFirstFree is tested against real IPv4 sockets held by PortBlocker, on a
 * run of ports that BlockedRange finds free.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/listen.h"
#include "app/ui.h"

namespace vantrel::app {
namespace {

// The result is a complete script element that assigns window.__VANTREL__; strings are quoted,
// while the port and the debug flag are written bare.
TEST(PageScript, FormatsPortFlagsAndQuotedTexts) {
  EXPECT_EQ(PageScript(18085, false, "production", "1.0.1"),
            "<script>window.__VANTREL__={apiPort:18085,isDebug:false,currentEnv:\"production\","
            "version:\"1.0.1\"};</script>");
  // The quote and the backslash in the environment name are escaped, and the newline in the
  // version becomes the two characters backslash and n, so the JavaScript string literal stays
  // well formed.
  EXPECT_EQ(PageScript(1, true, "a\"b\\c", "v\n"),
            "<script>window.__VANTREL__={apiPort:1,isDebug:true,currentEnv:\"a\\\"b\\\\c\","
            "version:\"v\\n\"};</script>");
}

// The wrapped handler answers whatever the case sets up; the middleware must
// change only what it promises to.
TEST(AssetMiddleware, InjectsOnlyIntoTheHTMLPage) {
  const std::string script = "<script>S</script>";
  struct Case {
    const char* name;
    const char* path;
    int status;  // 0: the handler sets none
    api::HeaderList headers;
    std::string body;
    int want_status;
    std::string want_body;
    api::HeaderList want_headers;
  };
  // Content-Length is the byte length of the body after injection. The first case gives
  // 6+6+18+16+7+6 = 59, since only the first head tag receives the script. The root case gives
  // 6+18 = 24, and the stale 999 is dropped. An uppercase HEAD tag gets no injection, but its 13
  // bytes are still counted.
  const std::vector<Case> cases = {
      {"index with charset", "/index.html", 200,
       {{"Content-Type", "text/html; charset=utf-8"}}, "<html><head><title>x</title></head><head>",
       200, "<html><head><script>S</script><title>x</title></head><head>",
       {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Length", "59"}}},
      {"root, status unset, names canonicalised", "/", 0,
       {{"content-type", "text/html"}, {"x-multi", "1"}, {"x-multi", "2"},
        {"content-length", "999"}},
       "<head>", 200, "<head><script>S</script>",
       {{"Content-Type", "text/html"}, {"X-Multi", "1"}, {"X-Multi", "2"},
        {"Content-Length", "24"}}},
      {"capital head tag unchanged, length recomputed", "/index.html", 200,
       {{"Content-Type", "text/html"}}, "<HEAD></HEAD>", 200, "<HEAD></HEAD>",
       {{"Content-Type", "text/html"}, {"Content-Length", "13"}}},
      {"not html", "/", 404, {{"Content-Type", "text/plain"}}, "<head>", 404, "<head>",
       {{"Content-Type", "text/plain"}, {"Content-Length", "6"}}},
      {"other paths untouched", "/assets/app.js", 200,
       {{"content-type", "text/html"}}, "<head>", 200, "<head>",
       {{"content-type", "text/html"}}},
      {"prefix of index is another path", "/index.html/x", 200,
       {{"Content-Type", "text/html"}}, "<head>", 200, "<head>",
       {{"Content-Type", "text/html"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each handler reads its own case by reference, which is valid only for the duration of the
    // call inside this loop iteration.
    api::Handler inner = [&c](const api::Request&, api::Response& res) {
      for (const auto& h : c.headers) res.AddHeader(h.first, h.second);
      res.body = c.body;
      // A zero status leaves the response status unset, and the case then expects EffectiveStatus
      // to report 200.
      if (c.status) {
        res.status = 500;  // the last status set wins
        res.status = c.status;
      }
    };
    api::Request req;
    req.method = "GET";
    req.path = c.path;
    api::Response res;
    AssetMiddleware(inner, script)(req, res);
    EXPECT_EQ(res.EffectiveStatus(), c.want_status);
    EXPECT_EQ(res.body, c.want_body);
    // The page's tag is its own (checked below); the rest is as listed.
    api::HeaderList headers = res.headers;
    // The middleware sets its own ETag on the page, so the tag is removed before the lists are
    // compared; its value is checked in CachesAssetsAndRevalidatesThePage.
    std::erase_if(headers, [](const auto& h) { return h.first == "ETag"; });
    EXPECT_EQ(headers, c.want_headers);
  }
}

// Sends a GET for path through h and returns the response. An If-None-Match header is added only
// when a non-empty value is given.
api::Response Get(const api::Handler& h, std::string path, std::string if_none_match = "") {
  api::Request req;
  req.method = "GET";
  req.path = std::move(path);
  if (!if_none_match.empty()) req.headers.push_back({"If-None-Match", if_none_match});
  api::Response res;
  h(req, res);
  return res;
}

// Hashed assets are cached for good; the page revalidates, and its tag covers
// the injected script, so a restart on another API port never reuses a page
// that points at the old one.
TEST(AssetHandler, CachesAssetsAndRevalidatesThePage) {
  // The favicon has an empty tag, so it can never match If-None-Match, not even the "*" wildcard.
  const Asset files[] = {
      {"/index.html", "text/html; charset=utf-8", "<head></head>", "\"page\""},
      {"/assets/app-1a2b.js", "text/javascript; charset=utf-8", "x()", "\"js1\""},
      {"/favicon.svg", "image/svg+xml", "<svg/>", ""},
  };
  // The cases accept a match anywhere in a comma-separated If-None-Match list, and they treat a
  // weak W/ tag as equal to the strong one.
  api::Handler plain = AssetHandler(files);
  struct Case {
    const char* path;
    const char* inm;
    int status;
    const char* cache;
    const char* body;
  } cases[] = {
      {"/assets/app-1a2b.js", "", 200, "public, max-age=31536000, immutable", "x()"},
      {"/assets/app-1a2b.js", "\"js1\"", 304, "public, max-age=31536000, immutable", ""},
      {"/assets/app-1a2b.js", "\"other\", W/\"js1\"", 304, "public, max-age=31536000, immutable", ""},
      {"/assets/app-1a2b.js", "\"other\"", 200, "public, max-age=31536000, immutable", "x()"},
      {"/favicon.svg", "*", 200, "no-cache", "<svg/>"},  // no tag: never 304
      {"/index.html", "\"page\"", 304, "no-cache", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.inm);
    api::Response res = Get(plain, c.path, c.inm);
    EXPECT_EQ(res.EffectiveStatus(), c.status);
    EXPECT_EQ(res.GetHeader("Cache-Control"), c.cache);
    EXPECT_EQ(res.body, c.body);
  }

  // Two wrappers over the same inner handler stand for two runs on different API ports; only the
  // injected script differs between them.
  api::Handler port1 = AssetMiddleware(plain, "<script>1</script>");
  api::Handler port2 = AssetMiddleware(plain, "<script>2</script>");
  api::Response first = Get(port1, "/");
  EXPECT_EQ(first.body, "<head><script>1</script></head>");
  std::string tag = first.GetHeader("ETag");
  ASSERT_FALSE(tag.empty());
  // The page's tag must depend on the injected script, so it cannot equal the inner handler's
  // "page".
  EXPECT_NE(tag, "\"page\"");
  EXPECT_EQ(first.GetHeader("Cache-Control"), "no-cache");
  api::Response again = Get(port1, "/index.html", tag);
  EXPECT_EQ(again.EffectiveStatus(), 304);
  EXPECT_TRUE(again.body.empty());
  // The inner handler's own tag no longer earns a 304.
  EXPECT_EQ(Get(port1, "/", "\"page\"").EffectiveStatus(), 200);
  // A tag earned under port1 does not match the page built for port2, so the full body is sent
  // again.
  api::Response other = Get(port2, "/", tag);
  EXPECT_EQ(other.EffectiveStatus(), 200);
  EXPECT_EQ(other.body, "<head><script>2</script></head>");
}

// VANTREL_UI_DIR serves a folder read per request and nothing outside it.
TEST(DirHandler, ServesTheFolderOnly) {
  namespace fs = std::filesystem;
  // The directory name includes the process id, and anything left by an earlier run is removed
  // first.
  fs::path base = fs::temp_directory_path() / ("vantrel-ui-dir-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "ui" / "assets");
  auto write = [](const fs::path& p, std::string_view text) { std::ofstream(p) << text; };
  write(base / "ui" / "index.html", "<head></head>");
  write(base / "ui" / "assets" / "a.js", "js");
  write(base / "secret.txt", "secret");
  // link.txt points outside the served folder, while inside.js points to a file within it; the
  // cases expect the first to be refused and the second to be served.
  fs::create_symlink(base / "secret.txt", base / "ui" / "link.txt");
  fs::create_symlink(base / "ui" / "assets" / "a.js", base / "ui" / "inside.js");

  api::Handler h = DirHandler((base / "ui").string());
  struct Case {
    const char* path;
    int status;  // 0: left for the router's 404
    const char* body;
    const char* type;
  } cases[] = {
      {"/", 200, "<head></head>", "text/html; charset=utf-8"},
      {"/assets/a.js", 200, "js", "text/javascript; charset=utf-8"},
      {"/inside.js", 200, "js", "text/javascript; charset=utf-8"},
      {"/../secret.txt", 0, "", ""},
      {"/assets/../../secret.txt", 0, "", ""},
      {"/link.txt", 0, "", ""},
      {"/assets", 0, "", ""},
      {"/missing.js", 0, "", ""},
      {"/assets\\..\\..\\secret.txt", 0, "", ""},
  };
  // Traversal with "..", with backslashes, or through a symlink that leaves the folder gets the
  // same result as a missing file or a directory: nothing is written, so the router's 404 applies.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    api::Response res = Get(h, c.path);
    // The raw status is compared, not EffectiveStatus, because 0 is how an untouched response
    // shows up.
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.GetHeader("Content-Type"), c.type);
  }
  // Read per request: a rebuilt file shows at once.
  write(base / "ui" / "assets" / "a.js", "js2");
  // The file was rewritten just above, and the new bytes come back with no restart, because
  // nothing is cached between requests.
  EXPECT_EQ(Get(h, "/assets/a.js").body, "js2");
  fs::remove_all(base);
}

TEST(AssetHandler, ServesEmbeddedIndexAtRoot) {
  // Both "/" and "/index.html" must reach the embedded page through the middleware, with the
  // script injected after its head tag.
  api::Handler h = AssetMiddleware(AssetHandler(EmbeddedUI()), "<script>S</script>");
  for (const char* path : {"/", "/index.html"}) {
    api::Request req;
    req.method = "GET";
    req.path = path;
    api::Response res;
    h(req, res);
    EXPECT_EQ(res.EffectiveStatus(), 200) << path;
    EXPECT_NE(res.body.find("<head><script>S</script>"), std::string::npos) << path;
  }
  api::Request req;
  req.method = "GET";
  req.path = "/missing.js";
  api::Response res;
  h(req, res);
  EXPECT_EQ(res.status, 0);  // left for the router's 404
  EXPECT_TRUE(res.body.empty());
}

// Holds listening IPv4 sockets on all interfaces, as another program would.
class PortBlocker {
 public:
  // Binds a TCP socket to every interface on port and listens with a backlog of 1. On success the
  // descriptor is kept until destruction; on a failed bind or listen it is closed and false is
  // returned.
  bool Block(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      return false;
    }
    fds_.push_back(fd);
    return true;
  }
  ~PortBlocker() {
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
};

// A run of ten free ports whose first `taken` are held by us.
int BlockedRange(PortBlocker& blocker, int taken) {
  // Picks random bases in 20000 to 60000, for at most 200 tries. A base is used only if all ten
  // ports bind, and the probe sockets close when the block ends, before the first taken ports are
  // held for real.
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    int base = std::uniform_int_distribution<int>(20000, 60000)(rng);
    {
      // Every port of the run must be free; the probes are released at once.
      PortBlocker probe;
      bool free = true;
      // The loop stops at the first port that fails, which marks the whole run as not free.
      for (int p = base; p < base + 10 && free; ++p) free = probe.Block(p);
      if (!free) continue;
    }
    bool ok = true;
    // Another program may take a port between the probe and this bind; in that case ok becomes
    // false and a new base is tried. The ports already held by blocker in that failed try stay
    // open until it is destroyed.
    for (int p = base; p < base + taken && ok; ++p) ok = blocker.Block(p);
    if (ok) return base;
  }
  // No usable run was found; the tests treat this as a failed assertion.
  return -1;
}

TEST(ListenFirstFree, SkipsTakenPortsUpToTen) {
  {
    PortBlocker blocker;
    int base = BlockedRange(blocker, 5);
    ASSERT_GT(base, 0);
    // Ports base through base+4 are held, so the first free one is base+5.
    auto bound = ListenFirstFree(base, 10);
    ASSERT_TRUE(bound) << bound.error().message;
    EXPECT_EQ(bound->port, base + 5);
    ::close(bound->fd);
  }
  {
    PortBlocker blocker;
    int base = BlockedRange(blocker, 10);
    ASSERT_GT(base, 0);
    auto bound = ListenFirstFree(base, 10);
    // All ten ports in the window are held, so the call fails, and the error message must say the
    // port is already in use.
    ASSERT_FALSE(bound);
    EXPECT_NE(bound.error().message.find("already in use"), std::string::npos)
        << bound.error().message;
  }
  // Out-of-range ports from config.json fail cleanly, even near the top of int.
  for (int first : {-20, 70000, 2147483647 - 3}) {
    // -20 and 70000 fall outside the TCP port range. For 2147483644 the last port of the window,
    // 2147483653, does not fit in an int.
    EXPECT_FALSE(ListenFirstFree(first, 10)) << first;
  }
}

}  // namespace
}  // namespace vantrel::app
