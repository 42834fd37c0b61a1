// The macOS form: `security` against the System keychain. The tool asks for an
// administrator's authorisation itself; this program adds no elevation step.

#include "cert/trust_store.h"

namespace vantrel::cert {

namespace {

// Each operation runs `security` through the shared runner and touches only the System keychain;
// the tool brings up any administrator prompt itself.
class MacTrustStore final : public TrustStore {
 public:
  MacTrustStore(std::shared_ptr<process::CommandRunner> runner, MacTrustStoreOptions options)
      : runner_(std::move(runner)), options_(std::move(options)) {}

  // Writes the PEM block to a temp file and asks `security verify-cert` about it. A file that
  // cannot be made, or a run that does not report success, answers false; the file lasts until the
  // call returns.
  bool IsTrusted(const CA& ca) override {
    auto file = TempFile::Create(TempDir(), "vantrel-ca-*.pem", ca.CertificateBlock());
    if (!file) return false;
    process::RunOptions run;
    run.timeout = kTrustCheckTimeout;
    return runner_->Execute({"security", "verify-cert", "-c", file->path()}, run).ok();
  }

 protected:
  Status DoInstall(const CA& ca) override {
    Command cmd = installCommand();
    auto file = writeTempCert(ca, TempDir());
    if (!file) return FailWrap("failed to write temp cert", file.error());
    // Every argument equal to the placeholder gets the file's path. `file` must stay alive through
    // Run, because `security` reads the file and it is deleted when `file` goes.
    for (auto& arg : cmd.args)
      if (arg == kCertPathPlaceholder) arg = file->path();
    auto r = Run(cmd);
    if (!r.ok()) return Fail("install failed: " + r.error + "\noutput: " + r.output);
    return Ok();
  }

  Status DoUninstall(const CA& ca) override {
    // Selects the certificate by its common name alone, taken from the CA's certificate.
    auto r = Run(uninstallCommand(CommonName(ca.certificate.get())));
    if (!r.ok()) return Fail("uninstall failed: " + r.error + "\noutput: " + r.output);
    return Ok();
  }

 private:
  std::string TempDir() const {
    return options_.temp_dir.empty() ? SystemTempDir() : options_.temp_dir;
  }

  // The long change timeout applies because `security` may wait on an administrator prompt. Stderr
  // is merged so that the failure messages above carry the tool's own text.
  process::RunResult Run(const Command& cmd) {
    std::vector<std::string> argv{cmd.tool};
    argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
    process::RunOptions run;
    run.timeout = kTrustChangeTimeout;
    run.merge_stderr = true;
    return runner_->Execute(argv, run);
  }

  std::shared_ptr<process::CommandRunner> runner_;
  MacTrustStoreOptions options_;
};

}  // namespace

Command installCommand() {
  return {"security",
          {"add-trusted-cert", "-d", "-r", "trustRoot", "-k", kSystemKeychain, kCertPathPlaceholder}};
}

Command uninstallCommand(const std::string& common_name) {
  return {"security", {"delete-certificate", "-c", common_name, "-t", kSystemKeychain}};
}

std::shared_ptr<TrustStore> NewMacTrustStore(std::shared_ptr<process::CommandRunner> runner,
                                             MacTrustStoreOptions options) {
  return std::make_shared<MacTrustStore>(std::move(runner), std::move(options));
}

}  // namespace vantrel::cert
