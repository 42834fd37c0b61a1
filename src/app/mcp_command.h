#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vantrel::app {

// The "mcp" command: the MCP server over standard input and output. argv holds
// the arguments after "mcp". Returns the exit status.
int RunMCP(int argc, char** argv);

// Options of the mcp command.
struct MCPFlags {
  std::string api_url = "http://127.0.0.1:18080";
  bool api_url_given = false;
};

// Parsed the way Go's flag package parses a flag set named "mcp" that exits
// on errors: -api-url / --api-url with "=value" or the next argument; parsing
// stops at the first non-option or after "--". When the command must end
// instead, `exit` holds the status (0 after -h/--help, 2 after an error) and
// `message` what goes to standard error (the error, then the usage).
struct MCPFlagsOutcome {
  MCPFlags flags;
  std::optional<int> exit;
  std::string message;
};
MCPFlagsOutcome ParseMCPFlags(const std::vector<std::string>& args);

}  // namespace vantrel::app
