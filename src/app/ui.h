#pragma once
// The embedded web UI as the API server hands it to browsers and the window:
// the files themselves, and the page script that tells the UI where the API is.

#include <span>
#include <string>
#include <string_view>

#include "api/http.h"

namespace vantrel::app {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-1a2b3c.js"
  std::string_view content_type;
  std::string_view data;
  std::string_view etag;  // quoted; empty: none
};

// The files of the built UI (generated at build time; empty when the build had no Node).
std::span<const Asset> GeneratedUI();

// The files built into the program: the built UI, or a placeholder page.
std::span<const Asset> EmbeddedUI();

// Serves files from the table: "/" is "/index.html". Hashed files under
// /assets/ are cached for good, everything else revalidates (ETag, 304). An
// unknown path leaves the response untouched so the caller's 404 applies.
api::Handler AssetHandler(std::span<const Asset> files);

// Serves the files of a folder, read on every request (VANTREL_UI_DIR, for
// `vite build --watch`). Nothing outside the folder is served: no "..", and no
// symbolic link that leads out.
api::Handler DirHandler(std::string root);

// The UI's files: VANTREL_UI_DIR when set, else the embedded ones.
api::Handler UIFiles();

// "<script>window.__VANTREL__={apiPort:…,isDebug:…,currentEnv:"…",version:"…"};</script>"
std::string PageScript(int api_port, bool is_debug, std::string_view env, std::string_view version);

// Wraps an asset handler so that the page at "/" and "/index.html" carries the
// page script right after its first "<head>"; its ETag then covers the script
// too. Other paths go straight through.
api::Handler AssetMiddleware(api::Handler assets, std::string page_script);

}  // namespace vantrel::app
