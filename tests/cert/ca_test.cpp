#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "cert/ca.h"
#include "cert/test_util.h"
#include "core/files.h"

namespace vantrel::cert {
namespace {

using testing::RunCommand;
using testing::TempDir;
using testing::WriteText;

unsigned Mode(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(CA, GeneratedRootHasTheProfile) {
  auto ca = GenerateCA();
  ASSERT_TRUE(ca) << ca.error().message;
  TempDir dir;
  ASSERT_TRUE((*ca)->Save(dir / "ca.pem", dir / "ca-key.pem"));
  EXPECT_EQ(Mode(dir / "ca.pem"), 0644u);
  EXPECT_EQ(Mode(dir / "ca-key.pem"), 0600u);
  auto key_text = ReadFile(dir / "ca-key.pem");
  ASSERT_TRUE(key_text);
  EXPECT_TRUE(key_text->starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << *key_text;

  auto text = RunCommand("openssl x509 -in " + (dir / "ca.pem") + " -noout -text");
  ASSERT_EQ(text.status, 0) << text.output;
  for (const char* want : {"Version: 3 (0x2)", "Issuer: O = Vantrel, CN = Vantrel CA",
                           "Subject: O = Vantrel, CN = Vantrel CA", "ASN1 OID: prime256v1",
                           "Signature Algorithm: ecdsa-with-SHA256",
                           "X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign\n",
                           "X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0\n"})
    EXPECT_NE(text.output.find(want), std::string::npos) << want << "\n" << text.output;
  // The SEC 1 key file parses as an EC key on P-256 and belongs to the root.
  auto key = RunCommand("openssl ec -in " + (dir / "ca-key.pem") + " -check -noout");
  EXPECT_EQ(key.status, 0) << key.output;
  EXPECT_EQ(X509_check_private_key((*ca)->certificate.get(), (*ca)->private_key.get()), 1);

  const X509* x = (*ca)->certificate.get();
  EXPECT_EQ(testing::ValiditySeconds(x), 3650L * 86400 + 3600);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  EXPECT_FALSE(BN_is_negative(serial));
  BN_free(serial);
  EXPECT_EQ(X509_get_pathlen(const_cast<X509*>(x)), 0);
}

TEST(CA, SerialsDiffer) {
  auto a = GenerateCA(), b = GenerateCA();
  ASSERT_TRUE(a && b);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber((*a)->certificate.get()),
                             X509_get0_serialNumber((*b)->certificate.get())),
            0);
}

class LoadCATest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = GenerateCA();
    ASSERT_TRUE(ca);
    ca_ = *ca;
    ASSERT_TRUE(ca_->Save(cert_path_, key_path_));
  }
  TempDir dir_;
  std::string cert_path_ = dir_ / "ca.pem";
  std::string key_path_ = dir_ / "ca-key.pem";
  CAPtr ca_;
};

TEST_F(LoadCATest, RoundTrip) {
  auto loaded = LoadCA(cert_path_, key_path_);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(X509_cmp((*loaded)->certificate.get(), ca_->certificate.get()), 0);
  EXPECT_EQ(EVP_PKEY_eq((*loaded)->private_key.get(), ca_->private_key.get()), 1);
  EXPECT_EQ((*loaded)->cert_pem, ca_->cert_pem);
}

TEST_F(LoadCATest, TextBeforeTheFirstBlockIsSkippedAndKept) {
  const std::string text = "Vantrel root\nissued for testing\n" + ca_->cert_pem +
                           "-----BEGIN CERTIFICATE-----\nZ2FyYmFnZQ==\n-----END CERTIFICATE-----\n";
  WriteText(cert_path_, text);
  auto key = ReadFile(key_path_);
  WriteText(key_path_, "# key\n" + *key);
  auto loaded = LoadCA(cert_path_, key_path_);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(X509_cmp((*loaded)->certificate.get(), ca_->certificate.get()), 0);
  EXPECT_EQ((*loaded)->cert_pem, text);  // the file as read
}

TEST_F(LoadCATest, Failures) {
  struct Case {
    const char* name;
    const char* cert;  // nullptr: leave the file alone
    const char* key;
    bool remove_cert;
  };
  const Case cases[] = {
      {"no PEM block in ca.pem", "just text\n", nullptr, false},
      {"damaged certificate", "-----BEGIN CERTIFICATE-----\nZ2FyYmFnZQ==\n-----END CERTIFICATE-----\n",
       nullptr, false},
      {"truncated base64", "-----BEGIN CERTIFICATE-----\nMIIB\n", nullptr, false},
      {"no PEM block in key", nullptr, "", false},
      {"key is not EC", nullptr,
       "-----BEGIN EC PRIVATE KEY-----\nZ2FyYmFnZQ==\n-----END EC PRIVATE KEY-----\n", false},
      {"missing ca.pem", nullptr, nullptr, true},
  };
  // Both files sound, but the key is another root's: the state a crash
  // between the two renames of a reset would leave.
  {
    auto other = GenerateCA();
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->Save(dir_ / "other.pem", key_path_));
    auto loaded = LoadCA(cert_path_, key_path_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "CA key does not match certificate");
  }
  for (const Case& c : cases) {
    SetUp();
    if (c.cert) WriteText(cert_path_, c.cert);
    if (c.key) WriteText(key_path_, c.key);
    if (c.remove_cert) std::remove(cert_path_.c_str());
    auto loaded = LoadCA(cert_path_, key_path_);
    EXPECT_FALSE(loaded) << c.name;
  }
}

struct Captured {
  std::string lines;
};

class LoadOrCreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::ResetForTest();
    logger::SetStderrWriterForTest(
        [](std::string_view line, void* ctx) { static_cast<Captured*>(ctx)->lines += line; },
        &log_);
    logger::Init({.level = "info", .format = "text", .dir = "", .max_size_mb = 50, .console = true});
  }
  void TearDown() override {
    logger::SetStderrWriterForTest(nullptr, nullptr);
    logger::ResetForTest();
  }
  Captured log_;
  logger::Logger app_{"app"};
  TempDir dir_;
};

TEST_F(LoadOrCreateTest, CreatesThenLoadsThenReplacesDamaged) {
  auto first = LoadOrCreateCA(dir_.path(), app_);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_NE(log_.lines.find("no existing CA found, generating new one"), std::string::npos);
  EXPECT_NE(log_.lines.find("generated new CA certificate"), std::string::npos);
  EXPECT_EQ(Mode(dir_ / "ca-key.pem"), 0600u);

  log_.lines.clear();
  auto second = LoadOrCreateCA(dir_.path(), app_);
  ASSERT_TRUE(second);
  EXPECT_NE(log_.lines.find("loaded existing CA certificate"), std::string::npos) << log_.lines;
  EXPECT_EQ(X509_cmp((*second)->certificate.get(), (*first)->certificate.get()), 0);

  // A damaged ca.pem is replaced by a new CA, which later loads.
  WriteText(dir_ / "ca.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  log_.lines.clear();
  auto third = LoadOrCreateCA(dir_.path(), app_);
  ASSERT_TRUE(third);
  EXPECT_NE(log_.lines.find("generated new CA certificate"), std::string::npos);
  EXPECT_NE(X509_cmp((*third)->certificate.get(), (*first)->certificate.get()), 0);
  auto reloaded = LoadCA(dir_ / "ca.pem", dir_ / "ca-key.pem");
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(X509_cmp((*reloaded)->certificate.get(), (*third)->certificate.get()), 0);
}

TEST_F(LoadOrCreateTest, MismatchedPairIsReplaced) {
  auto first = LoadOrCreateCA(dir_.path(), app_);
  auto other = GenerateCA();
  ASSERT_TRUE(first && other);
  ASSERT_TRUE((*other)->Save(dir_ / "other.pem", dir_ / "ca-key.pem"));
  log_.lines.clear();
  auto ca = LoadOrCreateCA(dir_.path(), app_);
  ASSERT_TRUE(ca);
  EXPECT_NE(log_.lines.find("CA key does not match certificate"), std::string::npos) << log_.lines;
  EXPECT_NE(log_.lines.find("generated new CA certificate"), std::string::npos);
  EXPECT_TRUE(LoadCA(dir_ / "ca.pem", dir_ / "ca-key.pem"));
}

// The key is written first, so a key that cannot be written leaves the old
// pair untouched.
TEST(CASave, KeyFailureLeavesTheCertificateAlone) {
  TempDir dir;
  auto old_ca = GenerateCA(), new_ca = GenerateCA();
  ASSERT_TRUE(old_ca && new_ca);
  ASSERT_TRUE((*old_ca)->Save(dir / "ca.pem", dir / "old-key.pem"));
  // A non-empty directory cannot be renamed over.
  ASSERT_TRUE(MkdirAll(dir / "ca-key.pem/x", 0755));
  ASSERT_FALSE((*new_ca)->Save(dir / "ca.pem", dir / "ca-key.pem"));
  EXPECT_EQ(*ReadFile(dir / "ca.pem"), (*old_ca)->cert_pem);
}

TEST(CA, CertificateBlockLeavesOtherTextBehind) {
  TempDir dir;
  auto ca = GenerateCA();
  ASSERT_TRUE(ca);
  ASSERT_TRUE((*ca)->Save(dir / "ca.pem", dir / "ca-key.pem"));
  EXPECT_EQ((*ca)->CertificateBlock(), (*ca)->cert_pem);  // our own files: same bytes
  // A hand-made ca.pem holding the key as well.
  WriteText(dir / "both.pem", "notes\n" + (*ca)->cert_pem + *ReadFile(dir / "ca-key.pem"));
  auto loaded = LoadCA(dir / "both.pem", dir / "ca-key.pem");
  ASSERT_TRUE(loaded);
  EXPECT_NE((*loaded)->cert_pem.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ((*loaded)->CertificateBlock(), (*ca)->cert_pem);
  EXPECT_EQ((*loaded)->CertificateDER(), CertificateDER((*ca)->certificate.get()));
}

TEST_F(LoadOrCreateTest, SaveFailureIsReported) {
  // The data directory is a file: nothing can be written below it.
  WriteText(dir_ / "blocker", "x");
  auto ca = LoadOrCreateCA(dir_ / "blocker", app_);
  ASSERT_FALSE(ca);
  EXPECT_TRUE(ca.error().message.starts_with("failed to save CA: ")) << ca.error().message;
  EXPECT_NE(log_.lines.find("failed to save CA"), std::string::npos);
}

TEST(SharedCA, ReplaceSwapsTheWholeGeneration) {
  auto a = GenerateCA(), b = GenerateCA();
  ASSERT_TRUE(a && b);
  SharedCA shared(*a);
  CAPtr held = shared.Get();
  shared.Replace(*b);
  EXPECT_EQ(shared.Get(), *b);
  // A reader that took the old generation keeps a complete, matching pair.
  EXPECT_EQ(X509_check_private_key(held->certificate.get(), held->private_key.get()), 1);
}

}  // namespace
}  // namespace vantrel::cert
