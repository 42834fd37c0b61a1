#pragma once
// The tool groups, each registered by its own file, in tools/list order:
// 1 proxy, 2 captures (tools.cpp), 3 rules, 4 SSL (rule_tools.cpp),
// 5 certificate, 6 export (tools.cpp), 7 configuration (rule_tools.cpp),
// 8 desktop, 9 help (help_tools.cpp).

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mcp/registry.h"
#include "mcp/tools.h"

namespace vantrel::mcp {

void RegisterRuleTools(Registry& reg, const Deps& deps);     // 3
void RegisterSSLTools(Registry& reg, const Deps& deps);      // 4
void RegisterConfigTools(Registry& reg, const Deps& deps);   // 7
void RegisterDesktopTools(Registry& reg, const Deps& deps);  // 8
void RegisterHelpTools(Registry& reg, const Deps& deps);     // 9

// A map-remote rule's from and to parts taken from two URL texts (URI
// references: without a scheme the text is a path).
struct MapRemoteSplit {
  std::string from_scheme, from_host, from_path;
  std::string to_scheme, to_host, to_path;
  int to_port = 0;
};
Result<MapRemoteSplit> SplitMapRemote(std::string_view from_url, std::string_view to_url);

// The export line that points a shell at the proxy on port.
std::string TerminalProxyCommand(std::string_view shell, int port);

// The screens open_screen may show, in the order its error lists them.
const std::vector<std::string>& OpenScreenNames();

// The first Chrome or Chromium on PATH (path_env: a PATH value); "" when none.
std::string FindChrome(std::string_view path_env);

}  // namespace vantrel::mcp
