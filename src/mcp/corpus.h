#pragma once
// The built-in help the assistant tools answer from: documents to search,
// setup answers by topic and workflow templates. Fixed data, compiled in.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/records.h"

namespace vantrel::mcp {

const std::vector<DocEntry>& builtinDocs();
const std::vector<Workflow>& builtinWorkflows();

struct SetupAnswer {
  std::string key;
  std::string content;
};
// The seven setup answers in topic order, naming the given proxy and API ports.
std::vector<SetupAnswer> setupAnswers(int proxy_port, int api_port);

// Entries whose lower-cased title or content contains the lower-cased query,
// in corpus order; nullopt (JSON null) when none does. An empty query matches all.
std::optional<std::vector<DocEntry>> SearchDocs(std::string_view query);

// The answer whose key equals the lower-cased topic; else topic "unknown" and
// "Available topics: " with every key.
AnswerSetupOutput AnswerSetup(std::string_view topic, int proxy_port, int api_port);

}  // namespace vantrel::mcp
