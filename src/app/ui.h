#pragma once
// The embedded web UI as the API server hands it to browsers and the window:
// the files themselves, and the page script that tells the UI where the API is.

#include <span>
#include <string>
#include <string_view>

#include "api/http.h"

namespace vantrel::app {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/app.js"
  std::string_view content_type;
  std::string_view data;
};

// The files built into the program.
std::span<const Asset> EmbeddedUI();

// Serves files from the table: "/" is "/index.html"; an unknown path leaves the
// response untouched so the caller's 404 applies.
api::Handler AssetHandler(std::span<const Asset> files);

// "<script>window.__VANTREL__={apiPort:…,isDebug:…,currentEnv:"…",version:"…"};</script>"
std::string PageScript(int api_port, bool is_debug, std::string_view env, std::string_view version);

// Wraps an asset handler so that the page at "/" and "/index.html" carries the
// page script right after its first "<head>". Other paths go straight through.
api::Handler AssetMiddleware(api::Handler assets, std::string page_script);

}  // namespace vantrel::app
