/*
 * Writes the CA certificate to a temporary file and picks the platform trust store.
 * TempFile::Create turns a pattern into a unique file with mkostemps, writes the data and returns
 * an owner that unlinks the file when destroyed; writeTempCert feeds it the CA's DER encoding.
 * NewTrustStore returns the macOS store on Apple builds and otherwise the Linux store, whose root
 * and home directories can come from environment variables.
 */
#include "cert/trust_store.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files.h"

namespace vantrel::cert {

namespace {

// strerror as Go prints it: "no such file or directory".
std::string ErrnoText(int err) {
  // Lowercases the first letter only when the second is not also upper case, so "No such file"
  // becomes "no such file" while a message opening with two capitals is left as it is.
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || s[1] < 'A' || s[1] > 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

std::string SystemTempDir() {
  const char* t = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  return t && *t ? std::string(t) : std::string("/tmp");
}

Result<TempFile> TempFile::Create(const std::string& dir, std::string_view pattern,
                                  std::string_view data) {
  std::string_view prefix = pattern, suffix;
  // Only the last star is replaced by the random part, e.g. "vantrel-ca-*.crt" becomes
  // vantrel-ca-XXXXXX.crt; without a star the random part goes at the end.
  if (auto star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  std::string tmpl = JoinPath(dir, std::string(prefix) + "XXXXXX" + std::string(suffix));
  // The suffix length tells mkostemps which trailing characters to keep; O_CLOEXEC keeps the
  // descriptor out of child processes.
  int fd = mkostemps(tmpl.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return Fail("open " + JoinPath(dir, std::string(pattern)) + ": " + ErrnoText(errno));
  // The owner exists before the write, so each later failure path deletes the file when it goes
  // out of scope.
  TempFile file(tmpl);
  if (int err = WriteFull(fd, data); err != 0) {
    ::close(fd);
    return Fail("write " + tmpl + ": " + ErrnoText(err));  // ~TempFile deletes it
  }
  if (::close(fd) != 0) return Fail("close " + tmpl + ": " + ErrnoText(errno));
  return file;
}

TempFile::~TempFile() {
  // An empty path means there is nothing to delete.
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<TempFile> writeTempCert(const CA& ca, const std::string& dir) {
  std::string der = ca.CertificateDER();
  // An empty DER is CertificateDER's failure signal.
  if (der.empty()) return Fail("failed to decode PEM");
  return TempFile::Create(dir, "vantrel-ca-*.crt", der);
}

std::shared_ptr<TrustStore> NewTrustStore(std::shared_ptr<process::CommandRunner> runner) {
#ifdef __APPLE__
  return NewMacTrustStore(std::move(runner));
#else
  LinuxTrustStoreOptions options;
  if (const char* root = std::getenv("VANTREL_TRUST_ROOT"); root && *root) options.root = root;
  if (const char* home = std::getenv("HOME"); home && *home) options.home = home;
  return NewLinuxTrustStore(std::move(runner), std::move(options));
#endif
}

}  // namespace vantrel::cert
