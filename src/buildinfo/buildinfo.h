#pragma once
#include <string>

namespace vantrel::buildinfo {

extern const char* const Version;
extern const char* const Commit;
extern const char* const BuildTime;
extern const char* const DefaultEnv;
extern const char* const DebugMode;

// "<Version> (<Commit>, <BuildTime>)"
std::string GetFullInfo();
bool IsDebug();
// DefaultEnv when it is "testing", "production" or "development", else "production".
std::string GetDefaultEnv();

}  // namespace vantrel::buildinfo
