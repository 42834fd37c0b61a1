/*
 * Exposes the build's version, commit, build time, default environment and debug flag from the
 * VANTREL_* macros, and derives a summary line, a debug test and a checked environment name.
 */
#include "buildinfo/buildinfo.h"

namespace vantrel::buildinfo {

const char* const Version = VANTREL_VERSION;
const char* const Commit = VANTREL_COMMIT;
const char* const BuildTime = VANTREL_BUILD_TIME;
const char* const DefaultEnv = VANTREL_DEFAULT_ENV;
const char* const DebugMode = VANTREL_DEBUG_MODE;

std::string GetFullInfo() {
  return std::string(Version) + " (" + Commit + ", " + BuildTime + ")";
}

// Only the exact lowercase text "true" counts as debug; "1" or "TRUE" do not.
bool IsDebug() { return std::string(DebugMode) == "true"; }

std::string GetDefaultEnv() {
  std::string env = DefaultEnv;
  if (env == "testing" || env == "production" || env == "development") return env;
  return "production";
}

}  // namespace vantrel::buildinfo
