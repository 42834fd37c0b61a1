// The Linux form. Two kinds of store trust a root here:
//  - the system store: PEM files under usr/local/share/ca-certificates, merged
//    into etc/ssl/certs/ca-certificates.crt by update-ca-certificates (curl,
//    OpenSSL, most tools);
//  - NSS databases, which Chromium and Firefox read instead: ~/.pki/nssdb,
//    every Firefox profile, the Chromium snap's own copy.
// Install and uninstall try every store and then report each one that failed.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cert/trust_store.h"
#include "core/files.h"

namespace vantrel::cert {

namespace {

namespace fs = std::filesystem;

constexpr int kMaxDeleteRounds = 10;

// Run as root through pkexec. Our paths are arguments ($1, $2, ...), never
// part of the script text.
//   install:   vantrel <temp file> <target> [update-ca-certificates args]
//   uninstall: vantrel <target> [update-ca-certificates args]
constexpr char kInstallScript[] =
    "set -e\n"
    "umask 022\n"
    "mkdir -p \"$(dirname \"$2\")\"\n"
    "cp \"$1\" \"$2.tmp\"\n"
    "chmod 0644 \"$2.tmp\"\n"
    "mv -f \"$2.tmp\" \"$2\"\n"
    "shift 2\n"
    "exec update-ca-certificates \"$@\"\n";
constexpr char kUninstallScript[] =
    "set -e\n"
    "rm -f \"$1\"\n"
    "shift\n"
    "exec update-ca-certificates --fresh \"$@\"\n";

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The program could not be started because it is not installed.
bool NotFound(const process::RunResult& r) {
  return r.status == -1 && !r.timed_out && r.error.starts_with("exec:");
}

std::string Trim(std::string s) {
  auto ws = [](unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!s.empty() && ws(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && ws(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// "<what>: <error>" and the tool's output on a line of its own.
std::string ToolFailure(std::string_view what, const process::RunResult& r) {
  std::string msg = std::string(what) + ": " + r.error;
  std::string out = Trim(r.output);
  if (!out.empty()) msg += "\noutput: " + out;
  return msg;
}

// The DER bytes of every PEM block in text.
std::vector<std::string> PEMBlocks(std::string_view text) {
  std::vector<std::string> out;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    out.emplace_back(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  BIO_free(bio);
  return out;
}

bool HoldsBlock(std::string_view text, const std::string& der) {
  auto blocks = PEMBlocks(text);
  return std::find(blocks.begin(), blocks.end(), der) != blocks.end();
}

// The SSL trust flags of every "Vantrel CA" line of `certutil -L` hold C
// (trusted to issue server certificates), and there is at least one.
bool ListingTrustsNickname(std::string_view listing) {
  bool any = false;
  std::size_t pos = 0;
  while (pos < listing.size()) {
    std::size_t end = listing.find('\n', pos);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view line = listing.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with(kNSSNickname)) continue;
    std::string_view rest = line.substr(std::string_view(kNSSNickname).size());
    // The nickname is followed by padding, then the flags "SSL,S/MIME,JAR".
    if (rest.empty() || (rest[0] != ' ' && rest[0] != '\t')) continue;
    std::size_t f = rest.find_first_not_of(" \t");
    if (f == std::string_view::npos) return false;
    std::string_view flags = rest.substr(f);
    std::string_view ssl = flags.substr(0, flags.find(','));
    if (ssl.find('C') == std::string_view::npos) return false;
    any = true;
  }
  return any;
}

class LinuxTrustStore final : public TrustStore {
 public:
  LinuxTrustStore(std::shared_ptr<process::CommandRunner> runner, LinuxTrustStoreOptions options)
      : runner_(std::move(runner)), options_(std::move(options)) {
    if (options_.root.empty()) options_.root = "/";
  }

  bool IsTrusted(const CA& ca) override {
    const std::string der = ca.CertificateDER();
    if (der.empty()) return false;
    auto bundle = ReadFile(Under(kLinuxBundle));
    if (!bundle || !HoldsBlock(*bundle, der)) return false;
    if (options_.home.empty()) return true;
    for (const auto& db : FindNSSDatabases(options_.home)) {
      if (!db.exists) continue;
      auto certs = Check({"certutil", "-L", "-d", "sql:" + db.dir, "-n", kNSSNickname, "-a"});
      if (!certs.ok() || !HoldsBlock(certs.output, der)) return false;
      auto listing = Check({"certutil", "-L", "-d", "sql:" + db.dir});
      if (!listing.ok() || !ListingTrustsNickname(listing.output)) return false;
    }
    return true;
  }

 protected:
  Status DoInstall(const CA& ca) override {
    const std::string pem = ca.CertificateBlock();
    if (pem.empty()) return FailWrap("failed to write temp cert", Error{"failed to decode PEM"});
    auto file = TempFile::Create(TempDir(), "vantrel-ca-*.crt", pem);
    if (!file) return FailWrap("failed to write temp cert", file.error());

    std::vector<std::string> failures;
    if (auto s = InstallSystem(pem, file->path()); !s)
      failures.push_back("system store: " + s.error().message);
    if (!options_.home.empty())
      for (const auto& db : FindNSSDatabases(options_.home))
        if (auto s = InstallNSS(db, file->path()); !s)
          failures.push_back(db.dir + ": " + s.error().message);
    return Report("install failed: ", failures);
  }

  Status DoUninstall(const CA&) override {
    std::vector<std::string> failures;
    bool removed = false;
    if (auto s = UninstallSystem(removed); !s)
      failures.push_back("system store: " + s.error().message);
    if (!options_.home.empty())
      for (const auto& db : FindNSSDatabases(options_.home)) {
        if (!db.exists) continue;
        if (auto s = UninstallNSS(db.dir, removed); !s)
          failures.push_back(db.dir + ": " + s.error().message);
      }
    if (failures.empty() && !removed)
      failures.push_back("the certificate is not installed in any trust store");
    return Report("uninstall failed: ", failures);
  }

 private:
  static Status Report(std::string prefix, const std::vector<std::string>& failures) {
    if (failures.empty()) return Ok();
    for (std::size_t i = 0; i < failures.size(); ++i) prefix += (i ? "\n" : "") + failures[i];
    return Fail(std::move(prefix));
  }

  std::string Under(std::string_view rel) const { return JoinPath(options_.root, rel); }
  std::string Target() const { return JoinPath(Under(kLinuxAnchorDir), kLinuxAnchorFile); }
  std::string TempDir() const {
    return options_.temp_dir.empty() ? SystemTempDir() : options_.temp_dir;
  }

  bool SystemStoreWritable() const {
    if (options_.system_store_writable) return options_.system_store_writable();
    // The anchor directory, or the nearest parent that exists (it is made).
    std::string dir = Under(kLinuxAnchorDir);
    while (!Exists(dir) && dir != "/" && !dir.empty()) dir = DirName(dir);
    return ::access(dir.c_str(), W_OK) == 0 &&
           ::access(Under("etc/ssl/certs").c_str(), W_OK) == 0;
  }

  process::RunResult Change(const std::vector<std::string>& argv) {
    process::RunOptions run;
    run.timeout = kTrustChangeTimeout;
    run.merge_stderr = true;
    return runner_->Execute(argv, run);
  }
  process::RunResult Check(const std::vector<std::string>& argv) {
    process::RunOptions run;
    run.timeout = kTrustCheckTimeout;
    run.merge_stderr = true;
    return runner_->Execute(argv, run);
  }

  static std::unexpected<Error> PkexecFailure(const process::RunResult& r) {
    if (NotFound(r)) return Fail("pkexec not found (package pkexec or policykit-1)");
    if (r.status == 126)
      return Fail(ToolFailure("pkexec: the authentication dialog was dismissed", r));
    if (r.status == 127) return Fail(ToolFailure("pkexec: not authorized", r));
    return Fail(ToolFailure("pkexec", r));
  }

  std::vector<std::string> Elevated(const char* script, std::vector<std::string> args) {
    std::vector<std::string> argv{"pkexec", "/bin/sh", "-c", script, "vantrel"};
    argv.insert(argv.end(), args.begin(), args.end());
    for (auto& a : UpdateCACertificatesArgs(options_.root)) argv.push_back(std::move(a));
    return argv;
  }

  Status InstallSystem(const std::string& pem, const std::string& temp_path) {
    if (!SystemStoreWritable()) {
      auto r = Change(Elevated(kInstallScript, {temp_path, Target()}));
      if (!r.ok()) return PkexecFailure(r);
      return Ok();
    }
    if (auto s = MkdirAll(Under(kLinuxAnchorDir), 0755); !s) return s;
    if (auto s = WriteFileAtomic(Target(), pem, 0644); !s) return s;
    std::vector<std::string> argv{"update-ca-certificates"};
    for (auto& a : UpdateCACertificatesArgs(options_.root)) argv.push_back(std::move(a));
    auto r = Change(argv);
    if (!r.ok()) return Fail(ToolFailure("update-ca-certificates", r));
    return Ok();
  }

  Status UninstallSystem(bool& removed) {
    if (!Exists(Target())) return Ok();
    if (!SystemStoreWritable()) {
      auto r = Change(Elevated(kUninstallScript, {Target()}));
      if (!r.ok()) return PkexecFailure(r);
      removed = true;
      return Ok();
    }
    if (::unlink(Target().c_str()) != 0)
      return Fail("remove " + Target() + ": " + std::strerror(errno));
    removed = true;
    std::vector<std::string> argv{"update-ca-certificates", "--fresh"};
    for (auto& a : UpdateCACertificatesArgs(options_.root)) argv.push_back(std::move(a));
    auto r = Change(argv);
    if (!r.ok()) return Fail(ToolFailure("update-ca-certificates --fresh", r));
    return Ok();
  }

  static std::unexpected<Error> CertutilFailure(std::string_view what,
                                                const process::RunResult& r) {
    if (NotFound(r)) return Fail("certutil not found (package libnss3-tools)");
    return Fail(ToolFailure(what, r));
  }

  // Deletes every certificate under our nickname: NSS keeps one nickname per
  // subject, so roots of earlier resets (same subject, other key) pile up
  // under it. Returns how many went; stops at the first refusal (none left).
  Result<int> DeleteNickname(const std::string& dir) {
    int deleted = 0;
    for (int round = 0; round < kMaxDeleteRounds; ++round) {
      auto r = Change({"certutil", "-D", "-d", "sql:" + dir, "-n", kNSSNickname});
      if (r.ok()) {
        ++deleted;
        continue;
      }
      if (NotFound(r) || r.timed_out) return CertutilFailure("certutil -D", r);
      // "could not find certificate named ..." once none is left; anything
      // else after a first success is the same situation seen differently.
      if (deleted == 0 && r.output.find("could not find") == std::string::npos &&
          r.output.find("Could not find") == std::string::npos)
        return CertutilFailure("certutil -D", r);
      break;
    }
    return deleted;
  }

  Status InstallNSS(const NSSDatabase& db, const std::string& temp_path) {
    if (!db.exists) {
      if (auto s = MkdirAll(db.dir, 0700); !s) return s;
      auto r = Change({"certutil", "-N", "-d", "sql:" + db.dir, "--empty-password"});
      if (!r.ok()) return CertutilFailure("certutil -N", r);
    } else if (auto d = DeleteNickname(db.dir); !d) {
      return std::unexpected(d.error());
    }
    auto r = Change({"certutil", "-A", "-d", "sql:" + db.dir, "-n", kNSSNickname, "-t", "C,,", "-i",
                     temp_path});
    if (!r.ok()) return CertutilFailure("certutil -A", r);
    return Ok();
  }

  Status UninstallNSS(const std::string& dir, bool& removed) {
    auto d = DeleteNickname(dir);
    if (!d) return std::unexpected(d.error());
    if (*d > 0) removed = true;
    return Ok();
  }

  std::shared_ptr<process::CommandRunner> runner_;
  LinuxTrustStoreOptions options_;
};

}  // namespace

std::vector<NSSDatabase> FindNSSDatabases(const std::string& home) {
  std::vector<NSSDatabase> out;
  auto has_db = [](const fs::path& dir) {
    std::error_code ec;
    return fs::is_regular_file(dir / "cert9.db", ec);
  };
  const fs::path h(home);
  // Chromium and other NSS programs of this user share ~/.pki/nssdb; Chromium
  // makes it on first start, and so do we.
  fs::path shared = h / ".pki/nssdb";
  out.push_back({shared.string(), has_db(shared), true});
  // Firefox keeps one database per profile; profiles with only the legacy
  // cert8.db are of a Firefox too old to matter and are left alone.
  for (const char* base : {".mozilla/firefox", "snap/firefox/common/.mozilla/firefox",
                           ".var/app/org.mozilla.firefox/.mozilla/firefox"}) {
    std::error_code ec;
    std::vector<fs::path> profiles;
    for (fs::directory_iterator it(h / base, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory(ec) && has_db(it->path())) profiles.push_back(it->path());
    std::sort(profiles.begin(), profiles.end());
    for (auto& p : profiles) out.push_back({p.string(), true, false});
  }
  // The Chromium snap has its own copy of ~/.pki, when it is installed.
  fs::path snap = h / "snap/chromium/current/.pki/nssdb";
  std::error_code ec;
  if (fs::is_directory(snap, ec)) out.push_back({snap.string(), has_db(snap), true});
  return out;
}

std::vector<std::string> UpdateCACertificatesArgs(const std::string& root) {
  if (root.empty() || root == "/") return {};
  return {"--certsconf",   JoinPath(root, "etc/ca-certificates.conf"),
          "--certsdir",    JoinPath(root, "usr/share/ca-certificates"),
          "--localcertsdir", JoinPath(root, kLinuxAnchorDir),
          "--etccertsdir", JoinPath(root, "etc/ssl/certs"),
          "--hooksdir",    JoinPath(root, "etc/ca-certificates/update.d")};
}

std::shared_ptr<TrustStore> NewLinuxTrustStore(std::shared_ptr<process::CommandRunner> runner,
                                               LinuxTrustStoreOptions options) {
  return std::make_shared<LinuxTrustStore>(std::move(runner), std::move(options));
}

}  // namespace vantrel::cert
