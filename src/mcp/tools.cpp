/*
 * Registers the MCP tools on a Registry, each as an input record, an output record and a handler
 * lambda that captures Deps by value. Handlers test each dependency pointer (Proxy, Store, Config,
 * CA, Trust, Events) before use, and either fall back to defaults or return an error. Tools that
 * change state broadcast an event afterwards so listeners see the new state. RegisterTools runs
 * the nine group registrars and NewMCPServer wraps the finished registry in a Server. truncateBody
 * shortens body text for capture detail without splitting a UTF-8 character.
 */
#include "mcp/tools.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>

#include "capture/store.h"
#include "cert/ca.h"
#include "config/config.h"
#include "export/codegen.h"
#include "mcp/groups.h"
#include "mcp/records.h"
#include "proxy/server.h"

namespace vantrel::mcp {

namespace {

// Descriptions as the tools have always shown them (the three U+FFFD in
// get_version's are part of the text).
constexpr char kDescGetVersion[] = "获取 Vantrel 版本号\uFFFD\uFFFD\uFFFD构建信息";
constexpr char kDescGetProxyStatus[] = "获取代理状态（是否运行中、是否暂停、代理端口、已捕获请求数）";
constexpr char kDescToggleRecording[] = "切换录制状态：如果正在录制则暂停，如果已暂停则恢复录制";
constexpr char kDescClearCaptures[] = "清空所有已捕获的抓包记录";
constexpr char kDescListCaptures[] =
    "列出已捕获的 HTTP 请求。支持按 host、method、status、path 过滤，以及全文搜索。"
    "返回摘要列表（不含 body），用 get_capture_detail 获取完整详情。";
constexpr char kDescGetCaptureDetail[] =
    "获取单条抓包记录的完整详情，包括请求/响应头、body、耗时等。body 默认截断 10KB，"
    "设 full_body=true 获取完整内容。";
constexpr char kDescGetCertStatus[] =
    "获取 Vantrel CA 根证书的安装状态，包括证书主体、过期时间、指纹和系统信任状态";
constexpr char kDescInstallCertificate[] =
    "将 Vantrel CA 根证书安装到系统信任链。在 macOS 上需要管理员密码确认。";
constexpr char kDescUninstallCertificate[] = "从系统信任链中移除 Vantrel CA 根证书";
constexpr char kDescExportAsCurl[] = "将抓包记录导出为可直接运行的 cURL 命令";
constexpr char kDescGenerateRequestCode[] =
    "从抓包记录生成多语言 HTTP 请求代码。支持 Go、Python、JavaScript、cURL、rest-client 格式。";

// Applied when list_captures gets a limit below 1, which includes an omitted limit left at zero.
constexpr int kDefaultListLimit = 50;

// ---- Group 1: proxy -----------------------------------------------------------

void ProxyStatusEvent(const Deps& deps) {
  // Does nothing unless both an event sink and a proxy exist.
  if (!deps.Events || !deps.Proxy) return;
  deps.Events->Broadcast("proxy.status", Json{{"running", deps.Proxy->IsRunning()},
                                              {"paused", deps.Proxy->IsPaused()},
                                              {"local_ip", deps.Events->LocalIP()}});
}

void RegisterProxyTools(Registry& reg, const Deps& deps) {
  // Needs no dependencies and always succeeds.
  reg.Add<Empty, GetVersionOutput>("get_version", kDescGetVersion, [](const Empty&) {
    return Result<GetVersionOutput>(GetVersionOutput{std::string(kServerName), ServerVersion});
  });

  reg.Add<Empty, GetProxyStatusOutput>(
      "get_proxy_status", kDescGetProxyStatus, [deps](const Empty&) {
        GetProxyStatusOutput out;
        // The port falls back in order: the proxy's bound port, then its configured port, then the
        // config's proxy_port. request_count stays 0 without a store.
        if (deps.Proxy) {
          out.running = deps.Proxy->IsRunning();
          out.paused = deps.Proxy->IsPaused();
          // The port actually served (differs from the configured one only for port 0).
          out.port = deps.Proxy->BoundPort() ? deps.Proxy->BoundPort() : deps.Proxy->Port();
        } else if (deps.Config) {
          out.port = deps.Config->Get()->proxy_port;
        }
        if (deps.Store) out.request_count = deps.Store->Count();
        return Result<GetProxyStatusOutput>(out);
      });

  reg.Add<Empty, StatusMessage>("toggle_recording", kDescToggleRecording, [deps](const Empty&) {
    // Without a proxy the call still succeeds; the reason goes in status instead of an error.
    if (!deps.Proxy) return Result<StatusMessage>(StatusMessage{"proxy not available"});
    StatusMessage out;
    if (deps.Proxy->IsPaused()) {
      deps.Proxy->Resume();
      out.status = "recording";
    } else {
      deps.Proxy->Pause();
      out.status = "paused";
    }
    // Sent after Pause or Resume so the event carries the new paused value.
    ProxyStatusEvent(deps);
    return Result<StatusMessage>(out);
  });

  reg.Add<Empty, StatusMessage>("clear_captures", kDescClearCaptures, [deps](const Empty&) {
    if (deps.Store) {
      // The event goes out only when Clear returns true. The answer is "cleared" in every case,
      // even with no store.
      if (deps.Store->Clear() && deps.Events) deps.Events->Broadcast("request.clear", nullptr);
    }
    return Result<StatusMessage>(StatusMessage{"cleared"});
  });
}

// ---- Group 2: captures --------------------------------------------------------

Result<capture::RecordPtr> FindCapture(const Deps& deps, const std::string& id) {
  // Without a store, every id is reported as not found rather than as a missing dependency.
  if (!deps.Store) return Fail("capture not found: record " + GoQuote(id) + " not found");
  auto rec = deps.Store->Get(id);
  if (!rec) return FailWrap("capture not found", rec.error());
  return *rec;
}

// Copies only summary fields, leaving out bodies and headers; the record's duration becomes
// duration_ms.
CaptureListItem ListItem(const capture::CaptureRecord& r) {
  return CaptureListItem{.id = r.id,
                         .method = r.method,
                         .url = r.url,
                         .host = r.host,
                         .path = r.path,
                         .status_code = r.status_code,
                         .duration_ms = r.duration,
                         .request_size = r.request_size,
                         .response_size = r.response_size,
                         .tls = r.tls};
}

void RegisterCaptureTools(Registry& reg, const Deps& deps) {
  reg.Add<ListCapturesInput, ListCapturesOutput>(
      "list_captures", kDescListCaptures,
      [deps](const ListCapturesInput& in) -> Result<ListCapturesOutput> {
        ListCapturesOutput out;
        // With no store the answer is an empty list with total 0, not an error.
        if (!deps.Store) return out;
        // For example, a limit of -5 or 0 becomes 50, while 200 passes through unchanged; offset
        // is passed through as given.
        capture::Filter f{.method = in.method,
                          .status = in.status,
                          .host = in.host,
                          .path = in.path,
                          .search = in.search,
                          .limit = in.limit < 1 ? kDefaultListLimit : in.limit,
                          .offset = in.offset};
        auto listed = deps.Store->List(f);
        if (!listed) return FailWrap("failed to list captures", listed.error());
        // items stays empty when records is null. total comes from the store, so it can exceed
        // items.size() when limit or offset cut the page.
        if (listed->records) {
          out.items.reserve(listed->records->size());
          for (const auto& rec : *listed->records) out.items.push_back(ListItem(*rec));
        }
        out.total = listed->total;
        return out;
      });

  reg.Add<GetCaptureDetailInput, CaptureDetailOutput>(
      "get_capture_detail", kDescGetCaptureDetail,
      [deps](const GetCaptureDetailInput& in) -> Result<CaptureDetailOutput> {
        auto rec = FindCapture(deps, in.id);
        if (!rec) return std::unexpected(rec.error());
        // A limit of 0 makes truncateBody return the whole body.
        const std::int64_t limit = in.full_body ? 0 : kDefaultBodyLimit;
        CaptureDetailOutput out;
        // Copies the CaptureRecord base part of the output. The raw body fields are cleared once
        // their text forms are made, so each body is carried only in the _text fields.
        static_cast<capture::CaptureRecord&>(out) = **rec;
        out.request_body_text = truncateBody(out.request_body, limit);
        out.response_body_text = truncateBody(out.response_body, limit);
        out.request_body.clear();
        out.response_body.clear();
        return out;
      });
}

// ---- Group 5: certificate -----------------------------------------------------

std::string CommonName(X509* cert) {
  // Uses the first common-name entry; returns empty when the subject has none or conversion fails.
  X509_NAME* name = X509_get_subject_name(cert);
  int idx = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
  if (idx < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  // ASN1_STRING_to_UTF8 allocates the buffer, which is freed with OPENSSL_free after copying.
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// The not-after date as YYYY-MM-DD (UTC).
std::string ExpiryDate(X509* cert) {
  std::tm tm{};
  // ASN1_TIME_to_tm returns 1 on success. tm_year counts from 1900 and tm_mon from 0, hence the
  // +1900 and +1.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return "";
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

std::string Fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A SHA-256 digest is 32 bytes, giving 64 uppercase hex digits with no separators; a byte 0x3A
  // becomes "3A". The result is empty if hashing fails.
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return "";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xF]);
  }
  return out;
}

Result<cert::CAPtr> CurrentCA(const Deps& deps) {
  // Both a CA provider and a loaded certificate are required.
  cert::CAPtr ca = deps.CA ? deps.CA->Get() : nullptr;
  if (!ca || !ca->certificate) return Fail("CA not initialized");
  return ca;
}

void CertStatusEvent(const Deps& deps, const cert::CA& ca) {
  if (!deps.Events) return;
  // trusted is false when there is no trust store.
  deps.Events->Broadcast("cert.status",
                         Json{{"subject", CommonName(ca.certificate.get())},
                              {"trusted", deps.Trust && deps.Trust->IsTrusted(ca)}});
}

// Install or Uninstall through the trust store, then the UI's cert.status event.
Result<CertActionOutput> TrustAction(const Deps& deps, bool install) {
  auto ca = CurrentCA(deps);
  if (!ca) return std::unexpected(ca.error());
  const char* prefix = install ? "install failed" : "uninstall failed";
  if (!deps.Trust) return Fail(std::string(prefix) + ": trust store not available");
  // **ca unwraps the Result and then the CAPtr to reach the CA.
  Status st = install ? deps.Trust->Install(**ca) : deps.Trust->Uninstall(**ca);
  if (!st) return FailWrap(prefix, st.error());
  // The event is broadcast only after the trust change succeeded.
  CertStatusEvent(deps, **ca);
  return CertActionOutput{install ? "CA certificate installed to system trust store"
                                  : "CA certificate removed from system trust store"};
}

void RegisterCertTools(Registry& reg, const Deps& deps) {
  reg.Add<Empty, GetCertStatusOutput>(
      "get_cert_status", kDescGetCertStatus, [deps](const Empty&) -> Result<GetCertStatusOutput> {
        auto ca = CurrentCA(deps);
        if (!ca) return std::unexpected(ca.error());
        // Borrowed pointer, valid while ca holds the CA for this call.
        X509* cert = (*ca)->certificate.get();
        return GetCertStatusOutput{.subject = CommonName(cert),
                                   .expires = ExpiryDate(cert),
                                   .fingerprint = Fingerprint(cert),
                                   .trusted = deps.Trust && deps.Trust->IsTrusted(**ca)};
      });
  // Both tools share TrustAction and differ only in the direction flag.
  reg.Add<Empty, CertActionOutput>("install_certificate", kDescInstallCertificate,
                                   [deps](const Empty&) { return TrustAction(deps, true); });
  reg.Add<Empty, CertActionOutput>("uninstall_certificate", kDescUninstallCertificate,
                                   [deps](const Empty&) { return TrustAction(deps, false); });
}

// ---- Group 6: export ----------------------------------------------------------

void RegisterExportTools(Registry& reg, const Deps& deps) {
  reg.Add<ExportAsCurlInput, ExportOutput>(
      "export_as_curl", kDescExportAsCurl,
      [deps](const ExportAsCurlInput& in) -> Result<ExportOutput> {
        auto rec = FindCapture(deps, in.id);
        if (!rec) return std::unexpected(rec.error());
        return ExportOutput{exporter::ToCurl(**rec)};
      });
  reg.Add<GenerateRequestCodeInput, ExportOutput>(
      "generate_request_code", kDescGenerateRequestCode,
      [deps](const GenerateRequestCodeInput& in) -> Result<ExportOutput> {
        auto rec = FindCapture(deps, in.id);
        if (!rec) return std::unexpected(rec.error());
        // The language is passed through as given; the exporter's error is returned unchanged when
        // it fails.
        auto code = exporter::ToCode(**rec, in.language);
        if (!code) return std::unexpected(code.error());
        return ExportOutput{std::move(*code)};
      });
}

}  // namespace

std::string truncateBody(std::string_view body, std::int64_t limit) {
  // An empty body gives empty text with no truncation note.
  if (body.empty()) return "";
  // A limit of zero or below, or a body that already fits, is returned unchanged with no note.
  if (limit <= 0 || static_cast<std::uint64_t>(limit) >= body.size()) return std::string(body);
  std::size_t cut = static_cast<std::size_t>(limit);
  // Back off to the start of a character that would not fit whole. Only a
  // real sequence counts: stray continuation bytes are cut where they fall.
  for (std::size_t back = 1; back <= 3 && back <= cut; ++back) {
    const auto b = static_cast<unsigned char>(body[cut - back]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead
    std::size_t need = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    char32_t r;
    // The back-off happens only when DecodeUTF8Rune confirms a full valid sequence of that length;
    // otherwise cut is kept.
    if (need > back && DecodeUTF8Rune(body, cut - back, r) == need) cut -= back;
    break;
  }
  std::string out(body.substr(0, cut));
  // The note gives the original size. For example, a 25000-byte body with limit 10240 keeps at
  // most 10240 bytes and the note says total 25000 bytes.
  out += "\n... [truncated, total " + std::to_string(body.size()) + " bytes]";
  return out;
}

// Handed out as const, so the registry cannot change once all groups are added.
std::shared_ptr<const Registry> RegisterTools(const Deps& deps) {
  auto reg = std::make_shared<Registry>();
  RegisterProxyTools(*reg, deps);    // 1
  RegisterCaptureTools(*reg, deps);  // 2
  RegisterRuleTools(*reg, deps);     // 3
  RegisterSSLTools(*reg, deps);      // 4
  RegisterCertTools(*reg, deps);     // 5
  RegisterExportTools(*reg, deps);   // 6
  RegisterConfigTools(*reg, deps);   // 7
  RegisterDesktopTools(*reg, deps);  // 8
  RegisterHelpTools(*reg, deps);     // 9
  return reg;
}

std::shared_ptr<Server> NewMCPServer(const Deps& deps) {
  return std::make_shared<Server>(RegisterTools(deps));
}

}  // namespace vantrel::mcp
