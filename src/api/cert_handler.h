#pragma once
// The certificate endpoints: download of the root CA for other devices, its
// status, install into and removal from the system's trust store, export to a
// file the user picks, and reset to a newly generated CA.
//
// Every call works on one snapshot of the shared CA, so a reset running at the
// same time is seen entirely or not at all.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/http.h"
#include "api/router.h"
#include "cert/ca.h"
#include "core/error.h"

namespace vantrel::cert {
class TrustStore;
}
namespace vantrel::process {
class Desktop;
}

namespace vantrel::api {

class WSHub;

struct CertHandlerOptions {
  // Writes a CA to its files; CA::Save when empty. Tests make it fail.
  std::function<Status(const cert::CA&, const std::string& cert_path, const std::string& key_path)>
      save;
};

class CertHandler {
 public:
  // trust, desktop and hub may be null: the CA then counts as not trusted and
  // install fails; export fails for want of a dialog; no events are sent.
  CertHandler(std::shared_ptr<cert::SharedCA> ca, std::string data_dir,
              std::shared_ptr<WSHub> hub, std::shared_ptr<cert::TrustStore> trust,
              std::shared_ptr<process::Desktop> desktop, CertHandlerOptions options = {});

  void DownloadCA(const Request&, Response&);
  void Status(const Request&, Response&);
  void InstallCA(const Request&, Response&);
  void UninstallCA(const Request&, Response&);
  void ExportCA(const Request&, Response&);
  void ResetCA(const Request&, Response&);

 private:
  bool IsTrusted(const cert::CA& ca);
  void BroadcastCertStatus(const cert::CA& ca);

  std::shared_ptr<cert::SharedCA> ca_;
  std::string data_dir_;
  std::shared_ptr<WSHub> hub_;
  std::shared_ptr<cert::TrustStore> trust_;
  std::shared_ptr<process::Desktop> desktop_;
  CertHandlerOptions options_;
  // One reset at a time, so the files on disk and the CA in memory are
  // always the same generation.
  std::mutex reset_mu_;
};

// The status document's fields.
std::string CertExpires(X509* cert);      // RFC 3339, UTC
std::string CertFingerprint(const cert::CA& ca);  // SHA-256 of the DER, 64 upper-case hex digits

// GET /cert/ca.pem, GET /cert/ca.cer, GET /cert/status, POST /cert/export,
// POST /cert/reset, POST /cert/install, POST /cert/uninstall.
void RegisterCertRoutes(RouteGroup& v1, const Dependencies& deps);

}  // namespace vantrel::api
