#pragma once

namespace vantrel::app {

// The "mcp" command: the MCP server over standard input and output. argv holds
// the arguments after "mcp". Returns the exit status.
int RunMCP(int argc, char** argv);

}  // namespace vantrel::app
