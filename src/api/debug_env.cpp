/*
 * Stores and reads the environment name kept in dev-env.json. The POST handler decodes {"env":
 * ...}, accepts only production, testing or development, creates the data directory when needed
 * and writes the file. LoadDevEnv reads the file back and returns the fallback whenever it is
 * missing, unparsable, not an object, mistyped or names another environment.
 */
#include "api/debug_env.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/files.h"
#include "core/json.h"

namespace vantrel::api {

namespace {

constexpr std::array<std::string_view, 3> kAllowedEnvs = {"production", "testing", "development"};
constexpr char kDevEnvFile[] = "dev-env.json";

bool AllowedEnv(std::string_view env) {
  return std::find(kAllowedEnvs.begin(), kAllowedEnvs.end(), env) != kAllowedEnvs.end();
}

Status saveDevEnv(const std::string& data_dir, const std::string& env) {
  // The directory may not exist yet on a first run, so it is created before the write.
  if (auto st = MkdirAll(data_dir, 0755); !st) return st;
  return WriteFileAtomic(JoinPath(data_dir, kDevEnvFile), DumpJSON(Json{{"env", env}}), 0644);
}

}  // namespace

void DebugInfo(const Request&, Response& res) { res.JSON(200, Json{{"debug", true}}); }

Handler NewDebugEnvHandler(std::string data_dir) {
  return [data_dir = std::move(data_dir)](const Request& req, Response& res) {
    std::string env;
    // A JSON null body decodes without error and leaves env empty, which AllowedEnv then refuses
    // with "invalid env".
    if (!DecodeBody(req.body, "devEnvFile", [&](GoDecoder& d) { d.Field("env", env); })) {
      res.Error(400, "invalid body");
      return;
    }
    if (!AllowedEnv(env)) {
      res.Error(400, "invalid env");
      return;
    }
    if (auto st = saveDevEnv(data_dir, env); !st) {
      res.Error(500, st.error().message);
      return;
    }
    // The answer echoes the saved name; the running process keeps its current environment.
    res.JSON(200, Json{{"env", env}});
  };
}

std::string LoadDevEnv(const std::string& data_dir, const std::string& fallback) {
  auto text = ReadFile(JoinPath(data_dir, kDevEnvFile));
  if (!text) return fallback;
  auto doc = ParseJSON(*text);
  if (!doc || !doc->is_object()) return fallback;
  std::string env;
  GoDecoder d(*doc, "devEnvFile");
  d.Field("env", env);
  // A wrongly typed "env" fails the decoder and gives the fallback, just like an unknown name.
  if (!d.ok() || !AllowedEnv(env)) return fallback;
  return env;
}

}  // namespace vantrel::api
