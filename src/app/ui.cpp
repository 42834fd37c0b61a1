#include "app/ui.h"

#include <utility>

#include "core/http_text.h"
#include "core/strings.h"

namespace vantrel::app {

namespace {

// Stands in for the built UI until the front end is embedded.
constexpr std::string_view kPlaceholderIndex = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Vantrel</title>
</head>
<body>
<h1>Vantrel</h1>
<p>The proxy is running. The control API is served from this address under <code>/api/v1</code>.</p>
<p id="api"></p>
<script>
  var v = window.__VANTREL__ || {};
  document.getElementById("api").textContent = "API port " + v.apiPort + ", version " + v.version;
</script>
</body>
</html>
)";

constexpr Asset kFiles[] = {
    {"/index.html", "text/html; charset=utf-8", kPlaceholderIndex},
};

}  // namespace

std::span<const Asset> EmbeddedUI() { return kFiles; }

api::Handler AssetHandler(std::span<const Asset> files) {
  return [files](const api::Request& req, api::Response& res) {
    std::string_view path = req.path == "/" ? std::string_view("/index.html") : req.path;
    for (const Asset& a : files) {
      if (a.path != path) continue;
      res.Data(200, a.content_type, std::string(a.data));
      return;
    }
  };
}

std::string PageScript(int api_port, bool is_debug, std::string_view env,
                       std::string_view version) {
  return "<script>window.__VANTREL__={apiPort:" + std::to_string(api_port) +
         ",isDebug:" + (is_debug ? "true" : "false") + ",currentEnv:" + GoQuote(env) +
         ",version:" + GoQuote(version) + "};</script>";
}

api::Handler AssetMiddleware(api::Handler assets, std::string page_script) {
  return [assets = std::move(assets), script = std::move(page_script)](const api::Request& req,
                                                                      api::Response& res) {
    if (req.path != "/" && req.path != "/index.html") {
      assets(req, res);
      return;
    }
    // The page is produced into a capture first, so it can be changed before it goes out.
    api::Response captured;
    assets(req, captured);
    std::string body = std::move(captured.body);
    if (captured.GetHeader("Content-Type").find("text/html") != std::string::npos) {
      constexpr std::string_view kHead = "<head>";
      if (auto at = body.find(kHead); at != std::string::npos) {
        body.insert(at + kHead.size(), script);
      }
    }
    for (auto& [name, value] : captured.headers) {
      res.AddHeader(CanonicalHeaderKey(name), std::move(value));
    }
    res.SetHeader("Content-Length", std::to_string(body.size()));
    res.status = captured.status == 0 ? 200 : captured.status;
    res.body = std::move(body);
  };
}

}  // namespace vantrel::app
