#pragma once
// Putting the root CA into the system's trust store, taking it out, and
// telling whether the system trusts it. Every operation works on one CA
// snapshot and runs the platform's own tools through a CommandRunner:
//  - macOS: `security` against the System keychain (it brings up its own
//    administrator prompt);
//  - Linux: the system store (a PEM file under usr/local/share/ca-certificates
//    and update-ca-certificates, through pkexec when the directory is not ours
//    to write) and the NSS databases that Chromium and Firefox read (certutil).
//
// Install and Uninstall are serialised (the UI and an MCP tool may ask at the
// same time); IsTrusted runs freely. All three block on external tools: call
// them off the I/O threads.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cert/ca.h"
#include "core/error.h"
#include "process/process.h"

namespace vantrel::cert {

// An administrator prompt waits for the user.
inline constexpr std::chrono::milliseconds kTrustChangeTimeout = std::chrono::minutes(5);
inline constexpr std::chrono::milliseconds kTrustCheckTimeout = std::chrono::seconds(30);

class TrustStore {
 public:
  virtual ~TrustStore() = default;

  Status Install(const CA& ca) {
    std::lock_guard lock(change_mu_);
    return DoInstall(ca);
  }
  Status Uninstall(const CA& ca) {
    std::lock_guard lock(change_mu_);
    return DoUninstall(ca);
  }
  // Asked afresh on every call, never cached. A check that cannot be made
  // answers false.
  virtual bool IsTrusted(const CA& ca) = 0;

 protected:
  virtual Status DoInstall(const CA& ca) = 0;
  virtual Status DoUninstall(const CA& ca) = 0;

 private:
  std::mutex change_mu_;
};

// ---- temporary files -----------------------------------------------------------

// The system's temporary directory: $TMPDIR, else /tmp.
std::string SystemTempDir();

// A file created new and exclusive in `dir` from a pattern whose "*" becomes a
// random string ("vantrel-ca-*.crt"), holding `data`; deleted again when the
// object goes. A failed create or write leaves no file.
class TempFile {
 public:
  static Result<TempFile> Create(const std::string& dir, std::string_view pattern,
                                 std::string_view data);
  TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();
  const std::string& path() const { return path_; }

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The CA certificate in DER form in a new "vantrel-ca-*.crt" file of `dir`.
Result<TempFile> writeTempCert(const CA& ca, const std::string& dir);

// ---- macOS -----------------------------------------------------------------------

inline constexpr char kSystemKeychain[] = "/Library/Keychains/System.keychain";
inline constexpr char kCertPathPlaceholder[] = "__CERT_PATH__";

struct Command {
  std::string tool;
  std::vector<std::string> args;
};
// security add-trusted-cert -d -r trustRoot -k <System keychain> __CERT_PATH__
Command installCommand();
// security delete-certificate -c <common name> -t <System keychain>
Command uninstallCommand(const std::string& common_name);

struct MacTrustStoreOptions {
  std::string temp_dir;  // empty: SystemTempDir() at each call
};
std::shared_ptr<TrustStore> NewMacTrustStore(std::shared_ptr<process::CommandRunner> runner,
                                             MacTrustStoreOptions options = {});

// ---- Linux -----------------------------------------------------------------------

inline constexpr char kNSSNickname[] = "Vantrel CA";
// Under the trust root.
inline constexpr char kLinuxAnchorDir[] = "usr/local/share/ca-certificates";
inline constexpr char kLinuxAnchorFile[] = "vantrel-ca.crt";
inline constexpr char kLinuxBundle[] = "etc/ssl/certs/ca-certificates.crt";

struct LinuxTrustStoreOptions {
  // Prefix of every system path: "/" for the machine's own store. Another
  // root (tests, e2e instances) also goes to update-ca-certificates.
  std::string root = "/";
  // Whose browser databases: ~/.pki/nssdb, Firefox profiles, snaps.
  std::string home;
  std::string temp_dir;  // empty: SystemTempDir() at each call
  // Whether this process may change the system store directly; otherwise
  // it goes through pkexec. Empty: write access to the anchor directory and
  // the certificate directory under the root.
  std::function<bool()> system_store_writable;
};
std::shared_ptr<TrustStore> NewLinuxTrustStore(std::shared_ptr<process::CommandRunner> runner,
                                               LinuxTrustStoreOptions options);

// The NSS databases (directories given as certutil's "sql:" form takes them)
// that Install would write under `home`, each marked whether it exists yet.
struct NSSDatabase {
  std::string dir;
  bool exists = false;   // holds a cert9.db
  bool create = false;   // made when missing (the shared ~/.pki/nssdb ones)
};
std::vector<NSSDatabase> FindNSSDatabases(const std::string& home);

// Arguments that point update-ca-certificates at a root other than "/".
std::vector<std::string> UpdateCACertificatesArgs(const std::string& root);

// ---- by platform -----------------------------------------------------------------

// The form of this operating system: macOS's keychain, or Linux's stores with
// the root taken from VANTREL_TRUST_ROOT (default "/") and HOME's databases.
std::shared_ptr<TrustStore> NewTrustStore(std::shared_ptr<process::CommandRunner> runner);

}  // namespace vantrel::cert
