/*
 * Implements the certificate endpoints over a SharedCA. Each handler takes one snapshot with
 * ca_->Get() and works on that object to the end, so a concurrent reset cannot change what a
 * running request sees. Install, uninstall and reset push the new state to WebSocket clients
 * through BroadcastCertStatus, which asks the trust store again. ResetCA holds reset_mu_ while it
 * generates the new CA, writes its files and only then swaps it in; it rewrites the old pair when
 * saving fails. RegisterCertRoutes builds one handler shared by all seven routes.
 */
#include "api/cert_handler.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "api/handlers.h"
#include "api/ws_hub.h"
#include "config/config.h"
#include "cert/trust_store.h"
#include "core/files.h"
#include "core/strings.h"
#include "logger/logger.h"
#include "process/desktop.h"

namespace vantrel::api {

namespace {

const logger::Logger kLog("cert_handler");

constexpr char kExportPrompt[] = "Export CA Certificate";
constexpr char kExportDefaultName[] = "vantrel-ca.cer";

// ASCII-only lowering, so the user-agent match does not depend on the locale.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Created or truncated, 0644, like any file the user saves.
vantrel::Status WriteUserFile(const std::string& path, std::string_view data) {
  // O_TRUNC replaces an existing file's contents, and O_CLOEXEC keeps the descriptor out of any
  // child process started later.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  // WriteFull returns the error code itself rather than leaving it in errno. The descriptor is
  // closed before the failure is returned.
  if (int err = WriteFull(fd, data); err != 0) {
    ::close(fd);
    return Fail("write " + path + ": " + std::strerror(err));
  }
  // A failing close is reported as a failed save too.
  if (::close(fd) != 0) return Fail("close " + path + ": " + std::strerror(errno));
  return Ok();
}

}  // namespace

std::string CertExpires(X509* cert) {
  std::tm tm{};
  // A notAfter that cannot be converted gives an empty field instead of an error.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return {};
  char buf[32];
  // The fixed format yields 20 characters, such as "2030-01-02T03:04:05Z", which fits the 32-byte
  // buffer.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string CertFingerprint(const cert::CA& ca) {
  std::string der = ca.CertificateDER();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  // Each digest byte becomes two digits, high nibble first: 0x3A gives "3A". A failed digest gives
  // an empty string.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

CertHandler::CertHandler(std::shared_ptr<cert::SharedCA> ca, std::string data_dir,
                         std::shared_ptr<WSHub> hub, std::shared_ptr<cert::TrustStore> trust,
                         std::shared_ptr<process::Desktop> desktop, CertHandlerOptions options)
    : ca_(std::move(ca)),
      data_dir_(std::move(data_dir)),
      hub_(std::move(hub)),
      trust_(std::move(trust)),
      desktop_(std::move(desktop)),
      options_(std::move(options)) {
  // Without an injected save, the CA's own Save writes the files.
  if (!options_.save)
    options_.save = [](const cert::CA& ca, const std::string& c, const std::string& k) {
      return ca.Save(c, k);
    };
}

// With no trust store the CA counts as not trusted.
bool CertHandler::IsTrusted(const cert::CA& ca) { return trust_ && trust_->IsTrusted(ca); }

void CertHandler::BroadcastCertStatus(const cert::CA& ca) {
  if (!hub_) return;
  hub_->Broadcast("cert.status", Json{{"subject", cert::CommonName(ca.certificate.get())},
                                      {"trusted", IsTrusted(ca)}});
}

void CertHandler::DownloadCA(const Request& req, Response& res) {
  cert::CAPtr ca = ca_->Get();
  std::string format = req.Query("format");
  // With no explicit format, an iPhone, iPad or Android user agent gets DER and everything else
  // gets PEM. Any explicit format other than "der" also gets PEM.
  if (format.empty()) {
    std::string ua = Lower(req.Header("User-Agent"));
    bool mobile = ua.find("iphone") != std::string::npos || ua.find("ipad") != std::string::npos ||
                  ua.find("android") != std::string::npos;
    format = mobile ? "der" : "pem";
  }
  if (format == "der") {
    std::string der = ca->CertificateDER();
    // An empty DER means the stored PEM could not be decoded.
    if (der.empty()) {
      kLog.Errorf("failed to decode PEM block for DER export");
      res.Error(500, "failed to decode PEM");
      return;
    }
    res.SetHeader("Content-Disposition", "inline; filename=vantrel-ca.cer");
    res.Data(200, "application/x-x509-ca-cert", std::move(der));
    return;
  }
  // The certificate alone, whatever else a hand-made ca.pem holds.
  res.SetHeader("Content-Disposition", "attachment; filename=vantrel-ca.pem");
  res.Data(200, "application/x-pem-file", ca->CertificateBlock());
}

void CertHandler::Status(const Request&, Response& res) {
  cert::CAPtr ca = ca_->Get();
  X509* x = ca->certificate.get();
  res.JSON(200, Json{{"subject", cert::CommonName(x)},
                     {"expires", CertExpires(x)},
                     {"fingerprint", CertFingerprint(*ca)},
                     {"trusted", IsTrusted(*ca)}});
}

void CertHandler::InstallCA(const Request&, Response& res) {
  cert::CAPtr ca = ca_->Get();
  // A missing trust store becomes an ordinary failure and is answered with 500.
  vantrel::Status st = trust_ ? trust_->Install(*ca) : Fail("install failed: no trust store");
  if (!st) {
    kLog.Errorf("install ca failed err={}", st.error().message);
    res.Error(500, st.error().message);
    return;
  }
  kLog.Infof("CA installed into system trust store");
  // The broadcast and the answer both ask the trust store again rather than assuming the install
  // took effect.
  BroadcastCertStatus(*ca);
  res.JSON(200, Json{{"ok", true}, {"trusted", IsTrusted(*ca)}});
}

void CertHandler::UninstallCA(const Request&, Response& res) {
  cert::CAPtr ca = ca_->Get();
  vantrel::Status st = trust_ ? trust_->Uninstall(*ca) : Fail("uninstall failed: no trust store");
  if (!st) {
    kLog.Errorf("uninstall ca failed err={}", st.error().message);
    res.Error(500, st.error().message);
    return;
  }
  kLog.Infof("CA removed from system trust store");
  BroadcastCertStatus(*ca);
  res.JSON(200, Json{{"ok", true}, {"trusted", IsTrusted(*ca)}});
}

void CertHandler::ExportCA(const Request&, Response& res) {
  // The dialog error is only logged; the client gets a fixed message.
  Result<std::string> chosen = desktop_ ? desktop_->SaveDialog(kExportPrompt, kExportDefaultName)
                                        : Fail("no desktop services to show it");
  if (!chosen) {
    kLog.Errorf("save dialog failed err={}", chosen.error().message);
    res.Error(500, "failed to show save dialog");
    return;
  }
  const std::string& path = *chosen;
  // An empty path means the user closed the dialog without choosing, which is answered with 200
  // and "cancelled".
  if (path.empty()) {
    res.JSON(200, Json{{"cancelled", true}});
    return;
  }
  // The snapshot is taken after the dialog closes, so a reset made while it was open is what gets
  // exported.
  cert::CAPtr ca = ca_->Get();
  std::string der = ca->CertificateDER();
  if (der.empty()) {
    kLog.Errorf("failed to decode PEM for DER export");
    res.Error(500, "failed to decode certificate");
    return;
  }
  // Always DER, whatever extension the user typed.
  if (auto st = WriteUserFile(path, der); !st) {
    kLog.Errorf("failed to write cert file path={} err={}", path, st.error().message);
    res.Error(500, "failed to save certificate");
    return;
  }
  // desktop_ is non-null here, since a null one already failed at the dialog. Reveal's outcome
  // does not affect the answer.
  desktop_->Reveal(path);
  kLog.Infof("cert exported path={}", path);
  res.JSON(200, Json{{"path", path}});
}

void CertHandler::ResetCA(const Request&, Response& res) {
  // The lock covers generation, saving and the swap, so two resets run one after the other.
  std::lock_guard lock(reset_mu_);
  auto fresh = cert::GenerateCA();
  if (!fresh) {
    kLog.Errorf("failed to generate new CA err={}", fresh.error().message);
    res.Error(500, "failed to generate certificate");
    return;
  }
  const std::string cert_path = JoinPath(data_dir_, cert::kCACertFile);
  const std::string key_path = JoinPath(data_dir_, cert::kCAKeyFile);
  // The files are written before the shared CA changes; on failure, memory still holds the old CA.
  if (auto st = options_.save(**fresh, cert_path, key_path); !st) {
    kLog.Errorf("failed to save new CA err={}", st.error().message);
    // The new key may already be on disk beside the old certificate: put the
    // pair that is still in use back, so the next start loads it.
    cert::CAPtr old = ca_->Get();
    // A failed restore is only logged, and the answer is the same 500.
    if (auto back = old->Save(cert_path, key_path); !back)
      kLog.Errorf("failed to restore previous CA err={}", back.error().message);
    res.Error(500, "failed to save certificate");
    return;
  }
  // The swap comes only after both files are saved, so the next start loads the CA that is now
  // served.
  ca_->Replace(*fresh);
  kLog.Infof("CA certificate reset path={}", cert_path);
  BroadcastCertStatus(**fresh);
  res.JSON(200, Json{{"ok", true}});
}

void RegisterCertRoutes(RouteGroup& v1, const Dependencies& deps) {
  // Without a CA or a config, none of the certificate routes exist.
  if (!deps.CA || !deps.Config) return;
  // data_dir is copied once here, so later config changes do not move where a reset writes.
  auto h = std::make_shared<CertHandler>(deps.CA, deps.Config->Get()->data_dir, deps.Hub,
                                         deps.TrustStore, deps.Desktop);
  v1.GET("/cert/ca.pem", Bind(h, &CertHandler::DownloadCA));
  // Both paths reach DownloadCA, where the format comes from the query or user agent, not the
  // path. A desktop browser asking for ca.cer without ?format=der gets PEM.
  v1.GET("/cert/ca.cer", Bind(h, &CertHandler::DownloadCA));
  v1.GET("/cert/status", Bind(h, &CertHandler::Status));
  v1.POST("/cert/export", Bind(h, &CertHandler::ExportCA));
  v1.POST("/cert/reset", Bind(h, &CertHandler::ResetCA));
  v1.POST("/cert/install", Bind(h, &CertHandler::InstallCA));
  v1.POST("/cert/uninstall", Bind(h, &CertHandler::UninstallCA));
}

}  // namespace vantrel::api
