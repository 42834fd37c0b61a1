/*
 * Runs the mcp command: parses its flags, builds an MCP server over in-memory components and its
 * own copy of the configuration, and serves JSON-RPC lines on standard input and output. When a
 * Relay to the running program's API connects, StdioHandler sends only tools/list and tools/call
 * requests there and answers everything else with the local server; without a relay every line is
 * answered locally.
 */
#include "app/mcp_command.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "capture/store.h"
#include "config/config.h"
#include "core/strings.h"
#include "logger/logger.h"
#include "mcp/jsonrpc.h"
#include "mcp/relay.h"
#include "mcp/stdio.h"
#include "mcp/tools.h"
#include "process/process.h"
#include "rule/rules.h"

namespace vantrel::app {

namespace {

const logger::Logger kLog("mcp");

// Appears only in the usage text; the URL used without the flag comes from the configured
// api_port.
constexpr char kDefaultAPIURL[] = "http://127.0.0.1:18080";

std::string Usage() {
  return std::string("Usage of mcp:\n  -api-url string\n    \tURL of the running Vantrel API server "
                     "(default ") +
         GoQuote(kDefaultAPIURL) + ")\n";
}

// Tool calls go to the running program when the relay is up; everything else
// (initialize, ping, notifications, malformed input) is answered here, so the
// handshake reads the same either way.
class StdioHandler {
 public:
  StdioHandler(std::shared_ptr<mcp::Server> local, std::unique_ptr<mcp::Relay> relay)
      : local_(std::move(local)), relay_(std::move(relay)) {}

  std::optional<std::string> operator()(std::string_view line) {
    if (relay_) {
      // Lines that do not parse fall through to the local server.
      auto parsed = ParseJSON(line);
      if (parsed) {
        mcp::Message m = mcp::Classify(*parsed);
        if (m.kind == mcp::MessageKind::kRequest &&
            (m.method == "tools/list" || m.method == "tools/call")) {
          auto answer = relay_->Forward(line);
          if (answer) return *answer;
          kLog.Errorf("relay failed endpoint={} error={}", relay_->endpoint(),
                      answer.error().message);
          // A failed forward becomes a JSON-RPC internal error carrying the request's id rather
          // than a local answer, so the client sees that the relay failed.
          return DumpJSON(mcp::ErrorResponse(
              m.id, mcp::kInternalError,
              "relay to " + relay_->endpoint() + ": " + answer.error().message));
        }
      }
    }
    return local_->HandleText(line);
  }

 private:
  std::shared_ptr<mcp::Server> local_;
  std::unique_ptr<mcp::Relay> relay_;
};

}  // namespace

MCPFlagsOutcome ParseMCPFlags(const std::vector<std::string>& args) {
  MCPFlagsOutcome out;
  auto fail = [&](std::string message) {
    out.exit = 2;
    out.message = message + "\n" + Usage();
    return out;
  };
  for (std::size_t i = 0; i < args.size();) {
    const std::string& s = args[i];
    // A bare '-' or any argument not starting with '-' ends the options; the arguments after it
    // are left unparsed.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string name = s.substr(minuses);
    // Examples: ---x gives name -x and -=x gives name =x, both rejected here.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name != "api-url") {
      if (name == "h" || name == "help") {
        out.exit = 0;
        out.message = Usage();
        return out;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // Without '=', the next argument is taken as the value even if it starts with '-'; a repeated
    // flag overwrites, so the last one wins.
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    out.flags.api_url = value;
    out.flags.api_url_given = true;
  }
  return out;
}

int RunMCP(int argc, char** argv) {
  auto parsed = ParseMCPFlags(std::vector<std::string>(argv, argv + argc));
  // Set both for help (status 0) and for errors (status 2); either way the message goes to
  // standard error.
  if (parsed.exit) {
    std::fputs(parsed.message.c_str(), stderr);
    return *parsed.exit;
  }
  // A host that closes our standard output must not kill us mid-write.
  ::signal(SIGPIPE, SIG_IGN);

  auto loaded = config::Load("");
  // A configuration that fails to load falls back to defaults rather than ending the command.
  config::Config cfg = loaded ? std::move(*loaded) : config::Default();
  // Without -api-url the port comes from the configuration, not from the default held in MCPFlags.
  const std::string api_url = parsed.flags.api_url_given
                                  ? parsed.flags.api_url
                                  : "http://127.0.0.1:" + std::to_string(cfg.api_port);

  mcp::Deps deps;
  deps.Config = std::make_shared<config::SharedConfig>(std::move(cfg));
  deps.Store = capture::NewMemoryStore();
  deps.RuleEngine = rule::NewEngine();
  // Settings tools write config.json, which the desktop application may have
  // saved since this process started: they read it again first.
  deps.ReloadConfigFrom = config::Default().DefaultPath();
  deps.Runner = process::NewExecRunner();

  std::unique_ptr<mcp::Relay> relay;
  // A failed connection leaves relay null, and the handler then answers every line locally.
  if (auto r = mcp::Relay::Connect(api_url)) {
    relay = std::move(*r);
    kLog.Info("relaying tool calls to the running program", "endpoint", relay->endpoint());
  }
  StdioHandler handler(mcp::NewMCPServer(deps), std::move(relay));
  auto st = mcp::ServeStdio(STDIN_FILENO, STDOUT_FILENO,
                            [&handler](std::string_view line) { return handler(line); });
  if (!st) {
    std::fprintf(stderr, "MCP server error: %s\n", st.error().message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace vantrel::app
