#pragma once
// Input and output records of the proxy, capture, certificate and export tools.

#include <cstdint>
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
  static constexpr auto list = std::tuple{Required("name", &GetVersionOutput::name),
                                          Required("version", &GetVersionOutput::version)};
};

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
  static constexpr auto list = std::tuple{
      Optional("host", &ListCapturesInput::host),     Optional("method", &ListCapturesInput::method),
      Optional("status", &ListCapturesInput::status), Optional("path", &ListCapturesInput::path),
      Optional("search", &ListCapturesInput::search), Optional("limit", &ListCapturesInput::limit),
      Optional("offset", &ListCapturesInput::offset)};
};

struct CaptureListItem {
  std::string id;
  std::string method;
  std::string url;
  std::string host;
  std::string path;
  int status_code = 0;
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
  static constexpr auto list = std::tuple{Required("items", &ListCapturesOutput::items),
                                          Required("total", &ListCapturesOutput::total)};
};

struct GetCaptureDetailInput {
  std::string id;
  bool full_body = false;
};
template <>
struct Fields<GetCaptureDetailInput> {
  static constexpr auto list = std::tuple{Required("id", &GetCaptureDetailInput::id),
                                          Optional("full_body", &GetCaptureDetailInput::full_body)};
};

}  // namespace vantrel::mcp

// The capture record's phase timings, as a nested record of the detail answer.
template <>
struct vantrel::mcp::Fields<vantrel::capture::TimingInfo> {
  using T = vantrel::capture::TimingInfo;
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
  std::string request_body_text;
  std::string response_body_text;
};
template <>
struct Fields<CaptureDetailOutput> {
  using R = CaptureDetailOutput;
  using C = capture::CaptureRecord;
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
  static constexpr auto list = std::tuple{Required("id", &GenerateRequestCodeInput::id),
                                          Required("language", &GenerateRequestCodeInput::language)};
};

struct ExportOutput {
  std::string code;
};
template <>
struct Fields<ExportOutput> {
  static constexpr auto list = std::tuple{Required("code", &ExportOutput::code)};
};

}  // namespace vantrel::mcp
