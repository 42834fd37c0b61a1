#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/guard.h"
#include "app/mcp_command.h"
#include "app/startup.h"
#include "buildinfo/buildinfo.h"

int main(int argc, char** argv) {
  if (const char* g = std::getenv(vantrel::app::kGuardEnv); g && *g)
    return vantrel::app::RunSysProxyGuard();
  // Only the first argument selects a command; the rest is ignored except by "mcp".
  if (argc > 1) {
    std::string_view cmd = argv[1];
    if (cmd == "-v" || cmd == "--version" || cmd == "version") {
      std::printf("%s\n", vantrel::buildinfo::GetFullInfo().c_str());
      return 0;
    }
    if (cmd == "mcp") return vantrel::app::RunMCP(argc - 2, argv + 2);
  }
  return vantrel::app::RunDesktop();
}
