/*
 * Carries the JSON-RPC core that both transports share. Classify sorts a parsed value into
 * request, notification, response or invalid; Server::Handle answers requests by method name, and
 * ErrorResponse and ResultResponse build the reply envelopes. The tools/list answer is built once
 * from the Registry at construction. CallTool looks up the named tool, checks its arguments, runs
 * it inside a try block and wraps its ToolResult as MCP content. HandleText chains parsing,
 * Classify and Handle for transports that carry one message per line of text.
 */
#include "mcp/jsonrpc.h"

#include <exception>

#include "buildinfo/buildinfo.h"
#include "logger/logger.h"

namespace vantrel::mcp {

// buildinfo::Version is constant-initialised, so it is set before this.
const char* const ServerVersion = buildinfo::Version;

namespace {

// Used only to log tool calls that throw, together with the tool name and the exception text.
const logger::Logger kLog("mcp");

// Only strings and numbers count as ids; null, booleans, objects and arrays do not.
bool ValidID(const Json& id) { return id.is_string() || id.is_number(); }

}  // namespace

// Exact string match against kProtocolVersions: "2025-06-18" is supported, while "2025-6-18" and
// "2025-06-18 " are not.
bool SupportedProtocolVersion(std::string_view version) {
  for (std::string_view v : kProtocolVersions)
    if (v == version) return true;
  return false;
}

// Every "notifications/..." method counts as known, since notifications get no answer anyway;
// "server/discover" is not known.
bool KnownMethod(std::string_view method) {
  return method == "initialize" || method == "ping" || method == "tools/list" ||
         method == "tools/call" || method.starts_with("notifications/");
}

// Examples: {"jsonrpc":"2.0","id":1,"method":"ping"} is a request; the same without id is a
// notification; {"jsonrpc":"2.0","id":3,"result":{}} is a response; an array (a batch), a
// non-object or an object missing "jsonrpc":"2.0" is invalid.
Message Classify(const Json& j) {
  Message m;
  if (!j.is_object()) return m;
  auto version = j.find("jsonrpc");
  // Even with a wrong or missing version, a usable id is copied, so the -32600 error can name the
  // message it rejects.
  if (version == j.end() || *version != "2.0") {
    if (auto id = j.find("id"); id != j.end() && ValidID(*id)) m.id = *id;
    return m;
  }
  auto id = j.find("id");
  auto method = j.find("method");
  if (method != j.end()) {
    if (!method->is_string()) return m;
    if (auto params = j.find("params"); params != j.end()) {
      // A string, number or boolean params makes the whole message invalid; an absent params
      // leaves m.params null.
      if (!params->is_object() && !params->is_array() && !params->is_null()) return m;
      m.params = *params;
    }
    if (id != j.end()) {
      // The early return leaves kind kInvalid and method unset, so the message is rejected as a
      // whole.
      if (!ValidID(*id)) return m;  // null ids are not allowed either
      m.id = *id;
      m.kind = MessageKind::kRequest;
    } else {
      m.kind = MessageKind::kNotification;
    }
    m.method = method->get<std::string>();
    return m;
  }
  // A message with neither method nor result/error, or with result but no id, stays kInvalid; the
  // id of a response is not checked with ValidID.
  if (id != j.end() && (j.contains("result") || j.contains("error"))) {
    m.id = *id;
    m.kind = MessageKind::kResponse;
  }
  return m;
}

OrderedJson ErrorResponse(const Json& id, int code, std::string_view message) {
  // Keys are written in the order jsonrpc, id, error; OrderedJson keeps that insertion order in
  // the output.
  OrderedJson r = OrderedJson::object();
  r["jsonrpc"] = "2.0";
  // The id is carried from Json to OrderedJson by a dump and parse round trip, which keeps its
  // value; a null id comes out as "id":null.
  r["id"] = OrderedJson::parse(id.dump());
  OrderedJson e = OrderedJson::object();
  e["code"] = code;
  e["message"] = message;
  r["error"] = std::move(e);
  return r;
}

OrderedJson ResultResponse(const Json& id, OrderedJson result) {
  OrderedJson r = OrderedJson::object();
  r["jsonrpc"] = "2.0";
  r["id"] = OrderedJson::parse(id.dump());
  r["result"] = std::move(result);
  return r;
}

// A linear search in registration order; if two tools share a name, the first one registered is
// returned.
const Tool* Registry::Find(std::string_view name) const {
  for (const Tool& t : tools_)
    if (t.name == name) return &t;
  return nullptr;
}

// Each entry carries name, description, inputSchema and outputSchema, in that key order, and
// entries follow registration order.
OrderedJson Registry::ListResult() const {
  OrderedJson list = OrderedJson::array();
  for (const Tool& t : tools_) {
    OrderedJson o = OrderedJson::object();
    o["name"] = t.name;
    o["description"] = t.description;
    o["inputSchema"] = t.input_schema;
    o["outputSchema"] = t.output_schema;
    list.push_back(std::move(o));
  }
  OrderedJson r = OrderedJson::object();
  r["tools"] = std::move(list);
  return r;
}

// tools_ is declared before tools_list_, so it is set before ListResult is called on it; every
// tools/list answer then reuses this one list.
Server::Server(std::shared_ptr<const Registry> tools)
    : tools_(std::move(tools)), tools_list_(tools_->ListResult()) {}

// Invalid messages get -32600 with whatever id Classify kept; notifications and responses get no
// answer at all.
std::optional<OrderedJson> Server::Handle(const Message& m) const {
  switch (m.kind) {
    case MessageKind::kNotification:
    case MessageKind::kResponse:
      return std::nullopt;
    case MessageKind::kInvalid:
      return ErrorResponse(m.id, kInvalidRequest, "invalid request");
    case MessageKind::kRequest:
      break;
  }
  if (m.method == "initialize") return Initialize(m);
  if (m.method == "ping") return ResultResponse(m.id, OrderedJson::object());
  if (m.method == "tools/list") return ResultResponse(m.id, tools_list_);
  if (m.method == "tools/call") return CallTool(m);
  return ErrorResponse(m.id, kMethodNotFound, "method not found: " + m.method);
}

OrderedJson Server::Initialize(const Message& m) const {
  // The newest revision is the default; a supported revision the client asks for is echoed back.
  // Asked "2025-03-26", the answer is "2025-03-26"; asked "2023-01-01" or a number, it is
  // "2025-11-25".
  std::string version(kProtocolVersions[0]);
  if (m.params.is_object()) {
    auto asked = m.params.find("protocolVersion");
    if (asked != m.params.end() && asked->is_string() &&
        SupportedProtocolVersion(asked->get<std::string>()))
      version = asked->get<std::string>();
  }
  OrderedJson result = OrderedJson::object();
  result["protocolVersion"] = version;
  // listChanged is false because the tool list is fixed at construction.
  result["capabilities"] = OrderedJson{{"tools", OrderedJson{{"listChanged", false}}}};
  OrderedJson info = OrderedJson::object();
  info["name"] = kServerName;
  info["version"] = ServerVersion;
  result["serverInfo"] = std::move(info);
  return ResultResponse(m.id, std::move(result));
}

OrderedJson Server::CallTool(const Message& m) const {
  // Absent params (null) fail here too, since a tool call needs at least a name.
  if (!m.params.is_object()) return ErrorResponse(m.id, kInvalidParams, "params must be an object");
  auto name = m.params.find("name");
  if (name == m.params.end() || !name->is_string())
    return ErrorResponse(m.id, kInvalidParams, "params: missing tool name");
  const std::string tool_name = name->get<std::string>();
  const Tool* tool = tools_->Find(tool_name);
  if (!tool) return ErrorResponse(m.id, kInvalidParams, "unknown tool " + GoQuote(tool_name));
  Json arguments = Json::object();
  // Absent or null arguments become an empty object, so tools always receive an object.
  if (auto a = m.params.find("arguments"); a != m.params.end() && !a->is_null()) {
    if (!a->is_object())
      return ErrorResponse(m.id, kInvalidParams,
                           "invalid arguments for tool " + GoQuote(tool_name) +
                               ": arguments must be an object");
    arguments = *a;
  }
  Result<ToolResult> r;
  try {
    // Exceptions never leave CallTool: they are logged and answered with -32603, so the transport
    // still sends a reply.
    r = tool->call(arguments);
  } catch (const std::exception& e) {
    kLog.Errorf("tool call failed tool={} error={}", tool_name, e.what());
    return ErrorResponse(m.id, kInternalError, std::string("internal error: ") + e.what());
  } catch (...) {
    kLog.Errorf("tool call failed tool={} error={}", tool_name, "unknown exception");
    return ErrorResponse(m.id, kInternalError, "internal error");
  }
  // A failed Result is reported as -32602, invalid arguments, with the tool's error message after
  // the tool name.
  if (!r)
    return ErrorResponse(m.id, kInvalidParams,
                         "invalid arguments for tool " + GoQuote(tool_name) + ": " +
                             r.error().message);
  OrderedJson content = OrderedJson::array();
  OrderedJson text = OrderedJson::object();
  text["type"] = "text";
  text["text"] = std::move(r->text);
  content.push_back(std::move(text));
  OrderedJson result = OrderedJson::object();
  result["content"] = std::move(content);
  // An isError result carries only the text content; a successful one also carries
  // structuredContent.
  if (r->is_error)
    result["isError"] = true;
  else
    result["structuredContent"] = std::move(r->structured);
  return ResultResponse(m.id, std::move(result));
}

std::optional<std::string> Server::HandleText(std::string_view text) const {
  auto parsed = ParseJSON(text);
  // A parse failure has no id to echo, so the error goes out with a null id.
  if (!parsed) return DumpJSON(ErrorResponse(nullptr, kParseError, "parse error: " + parsed.error().message));
  auto answer = Handle(Classify(*parsed));
  if (!answer) return std::nullopt;
  return DumpJSON(*answer);
}

}  // namespace vantrel::mcp
