#pragma once
// The tool table: name, description, both schemas and the call of every tool,
// in the order tools/list shows them.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "mcp/schema.h"

namespace vantrel::mcp {

// What a tool call answers: the record (success) or the handler's message.
struct ToolResult {
  bool is_error = false;
  std::string text;           // compact JSON of `structured`, or the error message
  OrderedJson structured;     // the output record; null on error
};

struct Tool {
  std::string name;
  std::string description;
  OrderedJson input_schema;
  OrderedJson output_schema;
  // Decodes the arguments and runs the handler. An error value means the
  // arguments do not fit the input schema (invalid params); the handler's own
  // failures come back as a ToolResult with is_error set. Exceptions from the
  // handler pass through.
  std::function<Result<ToolResult>(const Json& arguments)> call;
};

class Registry {
 public:
  // Adds a tool whose handler takes the decoded input record and returns its
  // output record or an error:
  //   reg.Add<GetCaptureDetailInput, CaptureDetailOutput>("get_capture_detail", "...",
  //       [deps](const GetCaptureDetailInput& in) -> Result<CaptureDetailOutput> {...});
  template <Described In, Described Out>
  void Add(std::string name, std::string description,
           std::function<Result<Out>(const In&)> handler) {
    Tool t;
    t.name = std::move(name);
    t.description = std::move(description);
    t.input_schema = ObjectSchema<In>(Mode::kInput);
    t.output_schema = ObjectSchema<Out>(Mode::kOutput);
    t.call = [handler = std::move(handler)](const Json& arguments) -> Result<ToolResult> {
      auto in = DecodeRecord<In>(arguments.is_null() ? Json::object() : arguments);
      if (!in) return std::unexpected(in.error());
      Result<Out> out = handler(*in);
      ToolResult r;
      if (!out) {
        r.is_error = true;
        r.text = std::move(out.error().message);
        return r;
      }
      r.structured = EncodeRecord(*out);
      r.text = DumpJSON(r.structured);
      return r;
    };
    tools_.push_back(std::move(t));
  }

  const std::vector<Tool>& tools() const { return tools_; }
  const Tool* Find(std::string_view name) const;

  // The tools/list result: {"tools": [...]} with every tool in order.
  OrderedJson ListResult() const;

 private:
  std::vector<Tool> tools_;
};

}  // namespace vantrel::mcp
