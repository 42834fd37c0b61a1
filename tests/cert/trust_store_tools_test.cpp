// The Linux trust store with the real tools: update-ca-certificates on a
// temporary root and certutil in a temporary HOME. Nothing here touches the
// machine's own stores.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <filesystem>

#include "cert/test_util.h"
#include "cert/trust_store.h"
#include "core/files.h"

namespace vantrel::cert {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using testing::RunCommand;
using testing::TempDir;

// The DER of every PEM block (certutil writes CRLF line ends).
std::vector<std::string> DERBlocks(const std::string& text) {
  std::vector<std::string> out;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  while (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
    out.emplace_back(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  return out;
}

class TrustStoreToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"certutil", "update-ca-certificates"})
      if (RunCommand(std::string("command -v ") + tool).status != 0)
        GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs it)";
    for (const char* d : {"etc/ssl/certs", "usr/share/ca-certificates",
                          "usr/local/share/ca-certificates", "etc/ca-certificates/update.d"})
      fs::create_directories(root_ / d);
    // One distribution root besides ours, as on any real system: without
    // any, update-ca-certificates leaves the old bundle in place.
    auto other = GenerateCA();
    ASSERT_TRUE(other);
    testing::WriteText(root_ / "usr/share/ca-certificates/other.crt", (*other)->cert_pem);
    testing::WriteText(root_ / "etc/ca-certificates.conf", "other.crt\n");
    // A Firefox profile with a database, and one with only the legacy format.
    fs::create_directories(profile_);
    ASSERT_EQ(RunCommand("certutil -N -d sql:" + profile_ + " --empty-password").status, 0);
    fs::create_directories(home_ / ".mozilla/firefox/old.default");
    testing::WriteText(home_ / ".mozilla/firefox/old.default/cert8.db", "legacy");

    LinuxTrustStoreOptions o;
    o.root = root_.path();
    o.home = home_.path();
    store_ = NewLinuxTrustStore(process::NewExecRunner(), o);
  }

  // The certificates under our nickname, DER.
  std::vector<std::string> Nicknamed(const std::string& db) {
    return DERBlocks(RunCommand("certutil -L -d sql:" + db + " -n 'Vantrel CA' -a").output);
  }
  static std::vector<std::string> Only(const CAPtr& ca) { return {ca->CertificateDER()}; }
  std::string Listing(const std::string& db) {
    return RunCommand("certutil -L -d sql:" + db).output;
  }
  std::string Bundle() {
    auto b = ReadFile(root_ / "etc/ssl/certs/ca-certificates.crt");
    return b ? *b : "";
  }

  TempDir root_, home_;
  std::string profile_ = home_ / ".mozilla/firefox/abc.default-release";
  std::string nssdb_ = home_ / ".pki/nssdb";
  std::shared_ptr<TrustStore> store_;
};

TEST_F(TrustStoreToolsTest, InstallResetInstallUninstall) {
  auto first = GenerateCA();
  ASSERT_TRUE(first);
  EXPECT_FALSE(store_->IsTrusted(**first));

  auto st = store_->Install(**first);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_THAT(Bundle(), HasSubstr((*first)->CertificateBlock()));
  for (const auto& db : {nssdb_, profile_}) {
    EXPECT_EQ(Nicknamed(db), Only(*first)) << db;
    EXPECT_THAT(Listing(db), MatchesRegex("(.|\n)*Vantrel CA +C,, *\n(.|\n)*")) << db;
  }
  EXPECT_FALSE(fs::exists(home_ / ".mozilla/firefox/old.default/cert9.db"));
  EXPECT_TRUE(store_->IsTrusted(**first));

  // After a reset the next install replaces the old root everywhere.
  auto second = GenerateCA();
  ASSERT_TRUE(second);
  EXPECT_FALSE(store_->IsTrusted(**second));
  st = store_->Install(**second);
  ASSERT_TRUE(st) << st.error().message;
  for (const auto& db : {nssdb_, profile_}) EXPECT_EQ(Nicknamed(db), Only(*second)) << db;
  EXPECT_THAT(Bundle(), HasSubstr((*second)->CertificateBlock()));
  EXPECT_THAT(Bundle(), Not(HasSubstr((*first)->CertificateBlock())));
  EXPECT_TRUE(store_->IsTrusted(**second));
  EXPECT_FALSE(store_->IsTrusted(**first));

  st = store_->Uninstall(**second);
  ASSERT_TRUE(st) << st.error().message;
  for (const auto& db : {nssdb_, profile_})
    EXPECT_THAT(Listing(db), Not(HasSubstr("Vantrel CA"))) << db;
  EXPECT_THAT(Bundle(), Not(HasSubstr((*second)->CertificateBlock())));
  EXPECT_FALSE(store_->IsTrusted(**second));

  st = store_->Uninstall(**second);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "uninstall failed: the certificate is not installed in any trust store");
}

// A damaged profile database makes certutil fail: the other stores are still
// done, and the failure names the database and carries certutil's output.
TEST_F(TrustStoreToolsTest, ABrokenDatabaseIsReportedWithItsOutput) {
  testing::WriteText(profile_ + "/cert9.db", "not a database");
  auto ca = GenerateCA();
  ASSERT_TRUE(ca);
  auto st = store_->Install(**ca);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, StartsWith("install failed: " + profile_ + ": certutil -"));
  EXPECT_THAT(st.error().message, HasSubstr("\noutput: certutil"));
  EXPECT_THAT(Bundle(), HasSubstr((*ca)->CertificateBlock()));
  EXPECT_EQ(Nicknamed(nssdb_), Only(*ca));
  EXPECT_FALSE(store_->IsTrusted(**ca));
}

}  // namespace
}  // namespace vantrel::cert
