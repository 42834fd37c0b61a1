#pragma once
// Debug builds only: which vendor-service environment the next start uses,
// kept in dev-env.json in the data directory.

#include <string>

#include "api/http.h"

namespace vantrel::api {

// GET /debug/info: {"debug": true}.
void DebugInfo(const Request&, Response&);

// POST /debug/env: checks the environment name and writes dev-env.json in
// data_dir; nothing running changes.
Handler NewDebugEnvHandler(std::string data_dir);

// The environment saved in data_dir's dev-env.json, or fallback when the file
// cannot be read or decoded or names no allowed environment.
std::string LoadDevEnv(const std::string& data_dir, const std::string& fallback);

}  // namespace vantrel::api
