#include "app/mcp_command.h"

#include <cstdio>

namespace vantrel::app {

int RunMCP(int argc, char** argv) {
  std::fputs("MCP server error: not available in this build\n", stderr);
  return 1;
}

}  // namespace vantrel::app
