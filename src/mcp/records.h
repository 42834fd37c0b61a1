/*
 * Declares the records that tool arguments are read into and tool answers are written from,
 * grouped by tool family. Each record is paired with a Fields specialisation whose list tuple
 * binds each JSON key to a member pointer through Required or Optional, in the order the keys are
 * listed. The records hold no logic: the registry's Add<In, Out> calls, as in help_tools.cpp, pair
 * one input record with one output record per tool. A record nested in another, such as
 * CaptureListItem inside ListCapturesOutput or TimingInfo inside CaptureDetailOutput, has a Fields
 * specialisation of its own.
 */
#pragma once
// Input and output records of every tool, by tool group.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "capture/record.h"
#include "mcp/schema.h"

namespace vantrel::mcp {

// ---- Proxy tools --------------------------------------------------------------

struct GetVersionOutput {
  std::string name;
  std::string version;
};
template <>
struct Fields<GetVersionOutput> {
  // Both keys are Required, so the answer always carries both, even when a value is empty.
  static constexpr auto list = std::tuple{Required("name", &GetVersionOutput::name),
                                          Required("version", &GetVersionOutput::version)};
};

// Defaults make a default-built record read as not running, not paused, port 0 and no requests.
struct GetProxyStatusOutput {
  bool running = false;
  bool paused = false;
  int port = 0;
  int request_count = 0;
};
template <>
struct Fields<GetProxyStatusOutput> {
  static constexpr auto list =
      std::tuple{Required("running", &GetProxyStatusOutput::running),
                 Required("paused", &GetProxyStatusOutput::paused),
                 Required("port", &GetProxyStatusOutput::port),
                 Required("request_count", &GetProxyStatusOutput::request_count)};
};

// A one-key answer for tools that only report a status word.
struct StatusMessage {
  std::string status;
};
template <>
struct Fields<StatusMessage> {
  static constexpr auto list = std::tuple{Required("status", &StatusMessage::status)};
};

// ---- Capture tools ------------------------------------------------------------

struct ListCapturesInput {
  std::string host;
  std::string method;
  int status = 0;
  std::string path;
  std::string search;
  int limit = 0;
  int offset = 0;
};
template <>
struct Fields<ListCapturesInput> {
  // Every key is Optional, so a call may set any subset of them; unset members keep their
  // defaults, "" for the texts and 0 for status, limit and offset.
  static constexpr auto list = std::tuple{
      Optional("host", &ListCapturesInput::host),     Optional("method", &ListCapturesInput::method),
      Optional("status", &ListCapturesInput::status), Optional("path", &ListCapturesInput::path),
      Optional("search", &ListCapturesInput::search), Optional("limit", &ListCapturesInput::limit),
      Optional("offset", &ListCapturesInput::offset)};
};

// One row of a listing: a summary of a capture, without the headers, bodies and timings that the
// detail record carries.
struct CaptureListItem {
  std::string id;
  std::string method;
  std::string url;
  std::string host;
  std::string path;
  int status_code = 0;
  // The duration and sizes are 64-bit; an int would overflow past 2,147,483,647, which is about 2
  // GB as a byte count.
  std::int64_t duration_ms = 0;
  std::int64_t request_size = 0;
  std::int64_t response_size = 0;
  bool tls = false;
};
template <>
struct Fields<CaptureListItem> {
  static constexpr auto list = std::tuple{
      Required("id", &CaptureListItem::id),
      Required("method", &CaptureListItem::method),
      Required("url", &CaptureListItem::url),
      Required("host", &CaptureListItem::host),
      Required("path", &CaptureListItem::path),
      Required("status_code", &CaptureListItem::status_code),
      Required("duration_ms", &CaptureListItem::duration_ms),
      Required("request_size", &CaptureListItem::request_size),
      Required("response_size", &CaptureListItem::response_size),
      Required("tls", &CaptureListItem::tls)};
};

struct ListCapturesOutput {
  std::vector<CaptureListItem> items;
  int total = 0;
};
template <>
struct Fields<ListCapturesOutput> {
  // total is a separate field from items, so it need not equal the number of rows returned.
  static constexpr auto list = std::tuple{Required("items", &ListCapturesOutput::items),
                                          Required("total", &ListCapturesOutput::total)};
};

struct GetCaptureDetailInput {
  std::string id;
  bool full_body = false;
};
template <>
struct Fields<GetCaptureDetailInput> {
  // id must be given; full_body is Optional with a default of false.
  static constexpr auto list = std::tuple{Required("id", &GetCaptureDetailInput::id),
                                          Optional("full_body", &GetCaptureDetailInput::full_body)};
};

}  // namespace vantrel::mcp

// The capture record's phase timings, as a nested record of the detail answer.
template <>
struct vantrel::mcp::Fields<vantrel::capture::TimingInfo> {
  using T = vantrel::capture::TimingInfo;
  // Declared before CaptureDetailOutput's list, which binds the timing member, so the nested
  // record's keys are known where that list is used.
  static constexpr auto list = std::tuple{
      Required("dns_lookup", &T::dns_lookup),       Required("tcp_connect", &T::tcp_connect),
      Required("tls_handshake", &T::tls_handshake), Required("request_sent", &T::request_sent),
      Required("waiting_ttfb", &T::waiting_ttfb),   Required("content_download", &T::content_download)};
};

namespace vantrel::mcp {

// Every key of the capture record in its order, except the raw bodies, then
// the bodies as (possibly shortened) texts. Keys the record leaves out when
// empty are left out here too.
struct CaptureDetailOutput : capture::CaptureRecord {
  // Members of the derived record only; the last two entries of its list, both Optional, bind
  // them.
  std::string request_body_text;
  std::string response_body_text;
};
template <>
struct Fields<CaptureDetailOutput> {
  using R = CaptureDetailOutput;
  using C = capture::CaptureRecord;
  // Entries that point into the base CaptureRecord name R explicitly, because &C::id and the like
  // have the base as their class type; the two body texts point into R itself and need no template
  // argument.
  static constexpr auto list = std::tuple{
      Required<R>("id", &C::id),
      Required<R>("session_id", &C::session_id),
      Required<R>("sequence", &C::sequence),
      Required<R>("timestamp", &C::timestamp),
      Required<R>("method", &C::method),
      Required<R>("url", &C::url),
      Required<R>("host", &C::host),
      Required<R>("path", &C::path),
      Required<R>("protocol", &C::protocol),
      Required<R>("request_headers", &C::request_headers),
      Required<R>("request_size", &C::request_size),
      Required<R>("status_code", &C::status_code),
      Required<R>("status_text", &C::status_text),
      Required<R>("response_headers", &C::response_headers),
      Required<R>("response_size", &C::response_size),
      Required<R>("timing", &C::timing),
      Required<R>("duration", &C::duration),
      Required<R>("remote_addr", &C::remote_addr),
      Required<R>("tls", &C::tls),
      Optional<R>("matched_rules", &C::matched_rules),
      Optional<R>("tags", &C::tags),
      Optional<R>("process_name", &C::process_name),
      Optional<R>("process_id", &C::process_id),
      Optional<R>("is_tunnel", &C::is_tunnel),
      Optional("request_body_text", &R::request_body_text),
      Optional("response_body_text", &R::response_body_text)};
};

// ---- Certificate tools --------------------------------------------------------

struct GetCertStatusOutput {
  std::string subject;
  std::string expires;
  std::string fingerprint;
  // Defaults to false, so a record that is never filled in reports the certificate as untrusted.
  bool trusted = false;
};
template <>
struct Fields<GetCertStatusOutput> {
  static constexpr auto list =
      std::tuple{Required("subject", &GetCertStatusOutput::subject),
                 Required("expires", &GetCertStatusOutput::expires),
                 Required("fingerprint", &GetCertStatusOutput::fingerprint),
                 Required("trusted", &GetCertStatusOutput::trusted)};
};

// Same shape as MessageOutput, {"message": ...}, but a separate type for the certificate tools.
struct CertActionOutput {
  std::string message;
};
template <>
struct Fields<CertActionOutput> {
  static constexpr auto list = std::tuple{Required("message", &CertActionOutput::message)};
};

// ---- Export tools -------------------------------------------------------------

struct ExportAsCurlInput {
  std::string id;
};
template <>
struct Fields<ExportAsCurlInput> {
  static constexpr auto list = std::tuple{Required("id", &ExportAsCurlInput::id)};
};

struct GenerateRequestCodeInput {
  std::string id;
  std::string language;
};
template <>
struct Fields<GenerateRequestCodeInput> {
  // Both keys are Required: a caller must name the language, since no default is given here.
  static constexpr auto list = std::tuple{Required("id", &GenerateRequestCodeInput::id),
                                          Required("language", &GenerateRequestCodeInput::language)};
};

struct ExportOutput {
  std::string code;
};
template <>
struct Fields<ExportOutput> {
  // The export tools answer with the generated text under the key "code".
  static constexpr auto list = std::tuple{Required("code", &ExportOutput::code)};
};

// ---- Rule tools ---------------------------------------------------------------

using TextTable = std::map<std::string, std::string>;
using TextList = std::vector<std::string>;

// url_pattern, status_code and body are Required, while method, headers and delay_ms are Optional,
// so an empty mock body must still be passed as "".
struct CreateMockRuleInput {
  std::string url_pattern;
  std::string method;
  int status_code = 0;
  std::optional<TextTable> headers;  // left out: the rule has none (null)
  std::string body;
  // A 64-bit delay, like the capture durations.
  std::int64_t delay_ms = 0;
};
template <>
struct Fields<CreateMockRuleInput> {
  using R = CreateMockRuleInput;
  static constexpr auto list = std::tuple{
      Required("url_pattern", &R::url_pattern), Optional("method", &R::method),
      Required("status_code", &R::status_code), Optional("headers", &R::headers),
      Required("body", &R::body),               Optional("delay_ms", &R::delay_ms)};
};

// These two texts are what SplitMapRemote in groups.h splits into scheme, host, path and target
// port.
struct CreateMapRemoteRuleInput {
  std::string from_url;
  std::string to_url;
  // Optional, default false.
  bool preserve_host = false;
};
template <>
struct Fields<CreateMapRemoteRuleInput> {
  using R = CreateMapRemoteRuleInput;
  static constexpr auto list =
      std::tuple{Required("from_url", &R::from_url), Required("to_url", &R::to_url),
                 Optional("preserve_host", &R::preserve_host)};
};

struct CreateMapLocalRuleInput {
  std::string url_pattern;
  std::string local_path;
};
template <>
struct Fields<CreateMapLocalRuleInput> {
  using R = CreateMapLocalRuleInput;
  static constexpr auto list =
      std::tuple{Required("url_pattern", &R::url_pattern), Required("local_path", &R::local_path)};
};

// value is the only Optional key; action, target and key must always be given.
struct CreateRewriteRuleInput {
  std::string url_pattern;
  std::string action;
  std::string target;
  std::string key;
  std::string value;
};
template <>
struct Fields<CreateRewriteRuleInput> {
  using R = CreateRewriteRuleInput;
  static constexpr auto list =
      std::tuple{Required("url_pattern", &R::url_pattern), Required("action", &R::action),
                 Required("target", &R::target), Required("key", &R::key),
                 Optional("value", &R::value)};
};

// methods is optional, so an absent list (null) stays distinct from an empty one.
struct CreateBreakpointRuleInput {
  std::string url_pattern;
  std::optional<TextList> methods;  // left out: null in the rule
  bool pause_on_request = false;
  bool pause_on_response = false;
};
template <>
struct Fields<CreateBreakpointRuleInput> {
  using R = CreateBreakpointRuleInput;
  static constexpr auto list =
      std::tuple{Required("url_pattern", &R::url_pattern), Optional("methods", &R::methods),
                 Optional("pause_on_request", &R::pause_on_request),
                 Optional("pause_on_response", &R::pause_on_response)};
};

struct CreateBlacklistRuleInput {
  std::string url_pattern;
  // A plain vector, unlike the breakpoint rule's, so it has no null state: when left out it stays
  // an empty list.
  TextList methods;
};
template <>
struct Fields<CreateBlacklistRuleInput> {
  using R = CreateBlacklistRuleInput;
  static constexpr auto list =
      std::tuple{Required("url_pattern", &R::url_pattern), Optional("methods", &R::methods)};
};

// Both keys are Required: a deletion names the rule's kind as well as its id.
struct DeleteRuleInput {
  std::string type;
  std::string id;
};
template <>
struct Fields<DeleteRuleInput> {
  static constexpr auto list =
      std::tuple{Required("type", &DeleteRuleInput::type), Required("id", &DeleteRuleInput::id)};
};

struct ListRulesInput {
  // Optional; left out, it stays "".
  std::string type;
};
template <>
struct Fields<ListRulesInput> {
  static constexpr auto list = std::tuple{Optional("type", &ListRulesInput::type)};
};

// The common answer of the rule-creating tools: the new rule's id, its kind and a message.
struct RuleCreatedOutput {
  std::string id;
  std::string type;
  std::string message;
};
template <>
struct Fields<RuleCreatedOutput> {
  using R = RuleCreatedOutput;
  static constexpr auto list = std::tuple{Required("id", &R::id), Required("type", &R::type),
                                          Required("message", &R::message)};
};

// Message-only answers (delete_rule, open_screen).
struct MessageOutput {
  std::string message;
};
template <>
struct Fields<MessageOutput> {
  static constexpr auto list = std::tuple{Required("message", &MessageOutput::message)};
};

// Each kind asked for holds its rules in their rules.json form; kinds not
// asked for are left out.
struct ListRulesOutput {
  // OrderedJson keeps object keys in insertion order, so each kind's rules keep the key order of
  // their rules.json form.
  OrderedJson mock;
  OrderedJson map_remote;
  OrderedJson map_local;
  OrderedJson breakpoint;
  OrderedJson rewrite;
  OrderedJson throttle;
  OrderedJson blacklist;
};
template <>
struct Fields<ListRulesOutput> {
  using R = ListRulesOutput;
  static constexpr auto list = std::tuple{
      Optional("mock", &R::mock),         Optional("map_remote", &R::map_remote),
      Optional("map_local", &R::map_local), Optional("breakpoint", &R::breakpoint),
      Optional("rewrite", &R::rewrite),   Optional("throttle", &R::throttle),
      Optional("blacklist", &R::blacklist)};
};

// ---- SSL tools ----------------------------------------------------------------

struct GetSSLHostsOutput {
  // Required around std::optional: the key is always present, and null stays apart from an empty
  // list.
  std::optional<TextList> include_hosts;  // null stays null
  std::optional<TextList> exclude_hosts;
};
template <>
struct Fields<GetSSLHostsOutput> {
  using R = GetSSLHostsOutput;
  static constexpr auto list = std::tuple{Required("include_hosts", &R::include_hosts),
                                          Required("exclude_hosts", &R::exclude_hosts)};
};

struct SSLHostInput {
  std::string host;
};
template <>
struct Fields<SSLHostInput> {
  static constexpr auto list = std::tuple{Required("host", &SSLHostInput::host)};
};

// The answer after a host is added or removed: the pattern used, and the resulting include list as
// a plain list that is never null.
struct SSLHostOutput {
  std::string pattern;
  TextList include_hosts;
};
template <>
struct Fields<SSLHostOutput> {
  using R = SSLHostOutput;
  static constexpr auto list =
      std::tuple{Required("pattern", &R::pattern), Required("include_hosts", &R::include_hosts)};
};

// ---- Configuration tools ------------------------------------------------------

struct ToggleNoCachingInput {
  // Optional, default false.
  bool enabled = false;
};
template <>
struct Fields<ToggleNoCachingInput> {
  static constexpr auto list = std::tuple{Optional("enabled", &ToggleNoCachingInput::enabled)};
};

// The answer reports the resulting state together with a message.
struct ToggleNoCachingOutput {
  bool enabled = false;
  std::string message;
};
template <>
struct Fields<ToggleNoCachingOutput> {
  static constexpr auto list = std::tuple{Required("enabled", &ToggleNoCachingOutput::enabled),
                                          Required("message", &ToggleNoCachingOutput::message)};
};

struct CreateDNSSpoofingInput {
  std::string hostname;
  std::string target_ip;
  // Optional, default 0; hostname and target_ip are Required.
  int target_port = 0;
};
template <>
struct Fields<CreateDNSSpoofingInput> {
  using R = CreateDNSSpoofingInput;
  static constexpr auto list =
      std::tuple{Required("hostname", &R::hostname), Required("target_ip", &R::target_ip),
                 Optional("target_port", &R::target_port)};
};

struct DNSSpoofingOutput {
  std::string id;
  std::string message;
};
template <>
struct Fields<DNSSpoofingOutput> {
  static constexpr auto list = std::tuple{Required("id", &DNSSpoofingOutput::id),
                                          Required("message", &DNSSpoofingOutput::message)};
};

struct GetTerminalProxyCommandInput {
  // Optional, default ""; TerminalProxyCommand in groups.h builds the export line from a shell
  // name and a port.
  std::string shell;
};
template <>
struct Fields<GetTerminalProxyCommandInput> {
  static constexpr auto list = std::tuple{Optional("shell", &GetTerminalProxyCommandInput::shell)};
};

// The answer carries the command together with a shell field.
struct TerminalProxyCommandOutput {
  std::string command;
  std::string shell;
};
template <>
struct Fields<TerminalProxyCommandOutput> {
  static constexpr auto list = std::tuple{Required("command", &TerminalProxyCommandOutput::command),
                                          Required("shell", &TerminalProxyCommandOutput::shell)};
};

// ---- Desktop tools ------------------------------------------------------------

struct OpenScreenInput {
  // Must be one of OpenScreenNames(); any other value fails open_screen with the list of valid
  // screens.
  std::string screen;
};
template <>
struct Fields<OpenScreenInput> {
  static constexpr auto list = std::tuple{Required("screen", &OpenScreenInput::screen)};
};

struct RunGuidedSetupInput {
  // run_guided_setup compares this exactly against chrome, safari, firefox, ios-simulator and
  // android-emulator; anything else fails as an unsupported target.
  std::string target;
};
template <>
struct Fields<RunGuidedSetupInput> {
  static constexpr auto list = std::tuple{Required("target", &RunGuidedSetupInput::target)};
};

// The chrome answer sets no steps, so it carries only its message.
struct GuidedSetupOutput {
  std::string message;
  std::string steps;  // left out when empty
};
template <>
struct Fields<GuidedSetupOutput> {
  static constexpr auto list = std::tuple{Required("message", &GuidedSetupOutput::message),
                                          Optional("steps", &GuidedSetupOutput::steps)};
};

// ---- Help tools ---------------------------------------------------------------

struct SearchDocsInput {
  // search_docs hands the query to SearchDocs and returns whatever that finds.
  std::string query;
};
template <>
struct Fields<SearchDocsInput> {
  static constexpr auto list = std::tuple{Required("query", &SearchDocsInput::query)};
};

struct DocEntry {
  std::string title;
  std::string content;
  // The defaulted comparison checks title, then content, so two entries are equal only when both
  // match.
  bool operator==(const DocEntry&) const = default;
};
template <>
struct Fields<DocEntry> {
  static constexpr auto list =
      std::tuple{Required("title", &DocEntry::title), Required("content", &DocEntry::content)};
};

// Required around std::optional: the "results" key is always present, as null or as a list.
struct SearchDocsOutput {
  std::optional<std::vector<DocEntry>> results;  // null when nothing matches
};
template <>
struct Fields<SearchDocsOutput> {
  static constexpr auto list = std::tuple{Required("results", &SearchDocsOutput::results)};
};

struct AnswerSetupInput {
  // answer_setup_question passes this topic to AnswerSetup together with the proxy and API ports.
  std::string topic;
};
template <>
struct Fields<AnswerSetupInput> {
  static constexpr auto list = std::tuple{Required("topic", &AnswerSetupInput::topic)};
};

// The answer names the topic together with its content.
struct AnswerSetupOutput {
  std::string topic;
  std::string content;
};
template <>
struct Fields<AnswerSetupOutput> {
  static constexpr auto list = std::tuple{Required("topic", &AnswerSetupOutput::topic),
                                          Required("content", &AnswerSetupOutput::content)};
};

// A workflow's steps are one text, not a list of steps.
struct Workflow {
  std::string name;
  std::string description;
  std::string steps;
};
template <>
struct Fields<Workflow> {
  static constexpr auto list =
      std::tuple{Required("name", &Workflow::name), Required("description", &Workflow::description),
                 Required("steps", &Workflow::steps)};
};

struct ListWorkflowsOutput {
  // list_workflows fills this from builtinWorkflows(); it takes no input.
  std::vector<Workflow> workflows;
};
template <>
struct Fields<ListWorkflowsOutput> {
  static constexpr auto list = std::tuple{Required("workflows", &ListWorkflowsOutput::workflows)};
};

}  // namespace vantrel::mcp
