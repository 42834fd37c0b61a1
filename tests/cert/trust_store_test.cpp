// The trust store forms against a FakeRunner: the exact commands, what the
// temporary files hold while a tool runs, that they are gone afterwards, and
// the error texts. The real tools on Linux are in trust_store_tools_test.cpp.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cert/test_util.h"
#include "cert/trust_store.h"
#include "core/files.h"
#include "support/fake_runner.h"

namespace vantrel::cert {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vantrel::testing::FakeReply;
using vantrel::testing::FakeRunner;
using testing::TempDir;

const CAPtr& TestCA() {
  static CAPtr ca = *GenerateCA();
  return ca;
}

// What a temporary file held while the tool ran, and where it was.
struct Seen {
  std::string path;
  std::string content;
};
FakeRunner::Handler Capture(Seen* seen, std::size_t arg_index, FakeReply reply) {
  return [=](const std::vector<std::string>& argv) {
    seen->path = argv.at(arg_index);
    auto text = ReadFile(seen->path);
    seen->content = text ? *text : "<unreadable>";
    return reply;
  };
}

// ---- macOS ------------------------------------------------------------------------

class MacTrustStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  TempDir tmp_;
  std::shared_ptr<TrustStore> store_ = NewMacTrustStore(runner_, {.temp_dir = tmp_.path()});
};

TEST_F(MacTrustStoreTest, InstallRunsSecurityWithTheDERFile) {
  struct Case {
    FakeReply reply;
    std::string want_error;  // "" for success
  };
  const Case cases[] = {
      {{"", 0}, ""},
      {{"SecTrustSettingsSetTrustSettings: The authorization was denied since no user "
        "interaction was possible. (1)\n",
        1},
       "install failed: exit status 1\noutput: SecTrustSettingsSetTrustSettings: The "
       "authorization was denied since no user interaction was possible. (1)\n"},
      {FakeReply::NotFound(),
       "install failed: exec: \"security\": executable file not found in $PATH\noutput: "},
      {FakeReply::Timeout(), "install failed: signal: killed\noutput: "},
  };
  for (const Case& c : cases) {
    runner_ = std::make_shared<FakeRunner>();
    store_ = NewMacTrustStore(runner_, {.temp_dir = tmp_.path()});
    Seen seen;
    runner_->On({"security"}, Capture(&seen, 7, c.reply));
    auto st = store_->Install(*TestCA());
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().message;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, c.want_error);
    }
    ASSERT_EQ(runner_->Calls().size(), 1u);
    EXPECT_THAT(runner_->Calls()[0],
                ElementsAre("security", "add-trusted-cert", "-d", "-r", "trustRoot", "-k",
                            "/Library/Keychains/System.keychain", seen.path));
    EXPECT_EQ(fs::path(seen.path).parent_path(), fs::path(tmp_.path()));
    EXPECT_THAT(fs::path(seen.path).filename().string(), StartsWith("vantrel-ca-"));
    EXPECT_EQ(fs::path(seen.path).extension(), ".crt");
    EXPECT_EQ(seen.content, TestCA()->CertificateDER());
    EXPECT_FALSE(fs::exists(seen.path)) << "temporary file left behind";
    EXPECT_TRUE(runner_->Options()[0].merge_stderr);
    EXPECT_EQ(runner_->Options()[0].timeout, kTrustChangeTimeout);
  }
}

TEST_F(MacTrustStoreTest, UninstallDeletesByCommonName) {
  runner_->Once({"security"}, {""});
  ASSERT_TRUE(store_->Uninstall(*TestCA()));
  runner_->On({"security"}, {"security: SecKeychainSearchCopyNext: The specified item could not "
                             "be found in the keychain.\n",
                             44});
  auto st = store_->Uninstall(*TestCA());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "uninstall failed: exit status 44\noutput: security: SecKeychainSearchCopyNext: The "
            "specified item could not be found in the keychain.\n");
  EXPECT_EQ(runner_->Lines()[0],
            "security delete-certificate -c Vantrel CA -t /Library/Keychains/System.keychain");
  EXPECT_TRUE(runner_->Options()[0].merge_stderr);
}

TEST_F(MacTrustStoreTest, TrustCheckVerifiesThePEMFile) {
  struct Case {
    FakeReply reply;
    bool trusted;
  };
  const Case cases[] = {{{"...certificate verification successful.\n", 0}, true},
                        {{"Cert Verify Result: CSSMERR_TP_NOT_TRUSTED\n", 1}, false},
                        {FakeReply::Timeout(), false},
                        {FakeReply::NotFound(), false}};
  for (const Case& c : cases) {
    runner_ = std::make_shared<FakeRunner>();
    store_ = NewMacTrustStore(runner_, {.temp_dir = tmp_.path()});
    Seen seen;
    runner_->On({"security"}, Capture(&seen, 3, c.reply));
    EXPECT_EQ(store_->IsTrusted(*TestCA()), c.trusted);
    EXPECT_THAT(runner_->Calls()[0], ElementsAre("security", "verify-cert", "-c", seen.path));
    EXPECT_EQ(fs::path(seen.path).extension(), ".pem");
    EXPECT_EQ(seen.content, TestCA()->cert_pem);
    EXPECT_FALSE(fs::exists(seen.path));
    EXPECT_EQ(runner_->Options()[0].timeout, kTrustCheckTimeout);
  }
}

TEST_F(MacTrustStoreTest, UnwritableTempDirFailsInstallAndReadsUntrusted) {
  auto store = NewMacTrustStore(runner_, {.temp_dir = tmp_ / "missing"});
  auto st = store->Install(*TestCA());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, StartsWith("failed to write temp cert: open "));
  EXPECT_FALSE(store->IsTrusted(*TestCA()));
  EXPECT_EQ(runner_->CallCount(), 0u);
}

TEST(TempFile, NamesAreUniqueAndExclusive) {
  TempDir dir;
  auto a = TempFile::Create(dir.path(), "vantrel-ca-*.pem", "a");
  auto b = TempFile::Create(dir.path(), "vantrel-ca-*.pem", "b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path(), b->path());
  struct stat st {};
  ASSERT_EQ(stat(a->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);  // only ours to read
  std::string path = a->path();
  { TempFile moved = std::move(*a); }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(b->path()));
}

// ---- Linux ------------------------------------------------------------------------

class LinuxTrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "etc/ssl/certs");
    fs::create_directories(home_.path());
  }
  std::shared_ptr<TrustStore> Store(bool writable = true) {
    LinuxTrustStoreOptions o;
    o.root = root_.path();
    o.home = home_.path();
    o.temp_dir = tmp_.path();
    o.system_store_writable = [writable] { return writable; };
    return NewLinuxTrustStore(runner_, o);
  }
  std::string Target() const { return root_ / "usr/local/share/ca-certificates/vantrel-ca.crt"; }
  std::vector<std::string> RootArgs() const { return UpdateCACertificatesArgs(root_.path()); }

  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  TempDir root_, home_, tmp_;
};

TEST(UpdateCACertificatesArgs, OnlyForAnotherRoot) {
  EXPECT_TRUE(UpdateCACertificatesArgs("/").empty());
  EXPECT_THAT(UpdateCACertificatesArgs("/r"),
              ElementsAre("--certsconf", "/r/etc/ca-certificates.conf", "--certsdir",
                          "/r/usr/share/ca-certificates", "--localcertsdir",
                          "/r/usr/local/share/ca-certificates", "--etccertsdir", "/r/etc/ssl/certs",
                          "--hooksdir", "/r/etc/ca-certificates/update.d"));
}

TEST(FindNSSDatabases, SharedDatabaseProfilesAndSnaps) {
  TempDir home;
  auto touch = [&](const std::string& rel) {
    fs::create_directories(fs::path(home / rel).parent_path());
    testing::WriteText(home / rel, "");
  };
  touch(".mozilla/firefox/b.default-release/cert9.db");
  touch(".mozilla/firefox/a.old/cert8.db");  // legacy only: skipped
  touch(".mozilla/firefox/profiles.ini");
  touch("snap/firefox/common/.mozilla/firefox/s.default/cert9.db");
  touch(".var/app/org.mozilla.firefox/.mozilla/firefox/f.default/cert9.db");
  auto dbs = FindNSSDatabases(home.path());
  std::vector<std::string> got;
  for (const auto& d : dbs)
    got.push_back(d.dir.substr(home.path().size() + 1) + (d.exists ? " exists" : "") +
                  (d.create ? " create" : ""));
  EXPECT_THAT(got, ElementsAre(".pki/nssdb create", ".mozilla/firefox/b.default-release exists",
                               "snap/firefox/common/.mozilla/firefox/s.default exists",
                               ".var/app/org.mozilla.firefox/.mozilla/firefox/f.default exists"));
  fs::create_directories(home / "snap/chromium/current/.pki/nssdb");
  touch(".pki/nssdb/cert9.db");
  dbs = FindNSSDatabases(home.path());
  ASSERT_EQ(dbs.size(), 5u);
  EXPECT_TRUE(dbs[0].exists);
  EXPECT_EQ(dbs[4].dir, home / "snap/chromium/current/.pki/nssdb");
  EXPECT_FALSE(dbs[4].exists);
}

TEST_F(LinuxTrustStoreTest, InstallWithAWritableRoot) {
  const std::string profile = home_ / ".mozilla/firefox/p.default";
  fs::create_directories(profile);
  testing::WriteText(profile + "/cert9.db", "");
  Seen seen;
  runner_->On({"certutil", "-A"}, Capture(&seen, 9, {""}));
  // The profile held two roots of earlier resets under our nickname.
  runner_->On({"certutil", "-D"},
              {"certutil: could not find certificate named \"Vantrel CA\": "
               "SEC_ERROR_INVALID_ARGS: security library: invalid arguments.\n",
               255});
  runner_->Once({"certutil", "-D"}, {""}, 2);
  ASSERT_TRUE(Store()->Install(*TestCA()));

  const std::string nssdb = home_ / ".pki/nssdb";
  std::vector<std::string> want{"update-ca-certificates"};
  for (auto& a : RootArgs()) want.push_back(a);
  std::string update;
  for (auto& w : want) update += (update.empty() ? "" : " ") + w;
  EXPECT_THAT(runner_->Lines(),
              ElementsAre(update, "certutil -N -d sql:" + nssdb + " --empty-password",
                          "certutil -A -d sql:" + nssdb + " -n Vantrel CA -t C,, -i " + seen.path,
                          "certutil -D -d sql:" + profile + " -n Vantrel CA",
                          "certutil -D -d sql:" + profile + " -n Vantrel CA",
                          "certutil -D -d sql:" + profile + " -n Vantrel CA",
                          "certutil -A -d sql:" + profile + " -n Vantrel CA -t C,, -i " + seen.path));
  EXPECT_EQ(*ReadFile(Target()), TestCA()->CertificateBlock());
  struct stat st {};
  ASSERT_EQ(stat(Target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(fs::path(Target()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(seen.content, TestCA()->CertificateBlock());
  EXPECT_FALSE(fs::exists(seen.path));
  for (const auto& o : runner_->Options()) {
    EXPECT_TRUE(o.merge_stderr);
    EXPECT_EQ(o.timeout, kTrustChangeTimeout);
  }
}

TEST_F(LinuxTrustStoreTest, PkexecWhenTheSystemStoreIsNotOurs) {
  Seen seen;
  runner_->On({"pkexec"}, Capture(&seen, 5, {""}));
  ASSERT_TRUE(Store(false)->Install(*TestCA()));
  auto calls = runner_->Calls();
  ASSERT_GE(calls.size(), 1u);
  const auto& argv = calls[0];
  ASSERT_GE(argv.size(), 7u);
  EXPECT_THAT(std::vector<std::string>(argv.begin(), argv.begin() + 3),
              ElementsAre("pkexec", "/bin/sh", "-c"));
  const std::string script = argv[3];
  EXPECT_EQ(argv[4], "vantrel");
  EXPECT_EQ(argv[5], seen.path);
  EXPECT_EQ(argv[6], Target());
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 7, argv.end()), RootArgs());
  // Paths travel as arguments only.
  EXPECT_THAT(script, Not(HasSubstr(root_.path())));
  EXPECT_THAT(script, Not(HasSubstr(tmp_.path())));
  EXPECT_EQ(seen.content, TestCA()->CertificateBlock());
  EXPECT_FALSE(fs::exists(Target()));  // pkexec was faked: nothing written by us

  // The script does what it says when run as it would be, with sh.
  runner_ = std::make_shared<FakeRunner>();
  auto sh = process::NewExecRunner();
  runner_->On({"pkexec"}, [&](const std::vector<std::string>& a) {
    std::vector<std::string> args(a.begin() + 1, a.begin() + 7);  // no tool run after
    args[2] = script.substr(0, script.find("shift 2"));
    auto r = sh->Execute(args, {});
    return FakeReply(r.output, r.status);
  });
  ASSERT_TRUE(Store(false)->Install(*TestCA()));
  EXPECT_EQ(*ReadFile(Target()), TestCA()->CertificateBlock());
  struct stat st {};
  ASSERT_EQ(stat(Target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(LinuxTrustStoreTest, EveryStoreIsTriedAndEachFailureReported) {
  runner_->On({"pkexec"}, {"Error executing command as another user: Request dismissed\n", 126});
  runner_->On({"certutil"}, FakeReply::NotFound());
  auto st = Store(false)->Install(*TestCA());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "install failed: system store: pkexec: the authentication dialog was dismissed: exit "
            "status 126\noutput: Error executing command as another user: Request dismissed\n" +
                home_ / ".pki/nssdb" + ": certutil not found (package libnss3-tools)");

  runner_ = std::make_shared<FakeRunner>();
  runner_->On({"pkexec"}, FakeReply::NotFound());
  runner_->On({"certutil", "-A"}, {"certutil: could not add certificate\n", 255});
  st = Store(false)->Install(*TestCA());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, StartsWith("install failed: system store: pkexec not found"));
  EXPECT_THAT(st.error().message, HasSubstr("certutil -A: exit status 255\noutput: certutil: could "
                                            "not add certificate"));
}

TEST_F(LinuxTrustStoreTest, UninstallRemovesWhatIsThereAndFailsWhenNothingIs) {
  ASSERT_TRUE(Store()->Install(*TestCA()));
  fs::create_directories(home_ / ".pki/nssdb");
  testing::WriteText(home_ / ".pki/nssdb/cert9.db", "");
  runner_ = std::make_shared<FakeRunner>();
  const std::string not_found =
      "certutil: could not find certificate named \"Vantrel CA\": SEC_ERROR_INVALID_ARGS\n";
  runner_->On({"certutil", "-D"}, {not_found, 255});
  runner_->Once({"certutil", "-D"}, {""});
  ASSERT_TRUE(Store()->Uninstall(*TestCA()));
  EXPECT_FALSE(fs::exists(Target()));
  std::string update = "update-ca-certificates --fresh";
  for (auto& a : RootArgs()) update += " " + a;
  const std::string del = "certutil -D -d sql:" + (home_ / ".pki/nssdb") + " -n Vantrel CA";
  EXPECT_THAT(runner_->Lines(), ElementsAre(update, del, del));

  auto st = Store()->Uninstall(*TestCA());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "uninstall failed: the certificate is not installed in any trust store");

  // Through pkexec, a refusal is reported.
  ASSERT_TRUE(Store()->Install(*TestCA()));
  runner_->On({"pkexec"}, {"Error executing command as another user: Not authorized\n", 127});
  st = Store(false)->Uninstall(*TestCA());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message,
              StartsWith("uninstall failed: system store: pkexec: not authorized: exit status 127"));
  for (const auto& argv : runner_->Calls()) {
    if (argv[0] != "pkexec") continue;
    EXPECT_THAT(std::vector<std::string>(argv.begin() + 4, argv.begin() + 6),
                ElementsAre("vantrel", Target()));
  }
}

TEST_F(LinuxTrustStoreTest, TrustedWhenTheBundleAndEveryDatabaseHoldIt) {
  const std::string bundle = root_ / "etc/ssl/certs/ca-certificates.crt";
  const std::string nssdb = home_ / ".pki/nssdb";
  auto other = GenerateCA();
  ASSERT_TRUE(other);
  const std::string listing_ok =
      "\nCertificate Nickname                                         Trust Attributes\n"
      "                                                             SSL,S/MIME,JAR/XPI\n\n"
      "Vantrel CA                                                   C,,  \n";
  struct Case {
    const char* name;
    std::string bundle;  // "" : no file
    bool db;
    std::string db_certs;
    std::string listing;
    bool trusted;
  };
  const std::string ours = TestCA()->CertificateBlock();
  const std::string theirs = (*other)->CertificateBlock();
  const Case cases[] = {
      {"no bundle", "", false, "", "", false},
      {"bundle holds another root", theirs, false, "", "", false},
      {"bundle holds ours among others, no database", theirs + ours, false, "", "", true},
      {"database holds ours, trusted", ours, true, ours, listing_ok, true},
      {"database holds only the old root", ours, true, theirs, listing_ok, false},
      {"database lists it without C", ours, true, ours,
       "Vantrel CA                                                   c,,  \n", false},
      {"one of two entries lacks C", ours, true, theirs + ours,
       listing_ok + "Vantrel CA                                                   ,,  \n", false},
      {"garbage from certutil", ours, true, "\x01\x02garbage", "garbage", false},
  };
  for (const Case& c : cases) {
    fs::remove(bundle);
    fs::remove_all(nssdb);
    if (!c.bundle.empty()) testing::WriteText(bundle, c.bundle);
    if (c.db) {
      fs::create_directories(nssdb);
      testing::WriteText(nssdb + "/cert9.db", "");
    }
    runner_ = std::make_shared<FakeRunner>();
    runner_->On({"certutil", "-L", "-d", "sql:" + nssdb, "-n"}, {c.db_certs});
    runner_->On({"certutil", "-L", "-d", "sql:" + nssdb}, {c.listing});
    EXPECT_EQ(Store()->IsTrusted(*TestCA()), c.trusted) << c.name;
    for (const auto& o : runner_->Options()) EXPECT_EQ(o.timeout, kTrustCheckTimeout);
  }
  // certutil missing while a database exists: cannot tell, so not trusted.
  runner_ = std::make_shared<FakeRunner>();
  runner_->On({"certutil"}, FakeReply::NotFound());
  EXPECT_FALSE(Store()->IsTrusted(*TestCA()));
}

TEST_F(LinuxTrustStoreTest, UnwritableTempDirFailsInstallBeforeAnyTool) {
  LinuxTrustStoreOptions o;
  o.root = root_.path();
  o.home = home_.path();
  o.temp_dir = tmp_ / "missing";
  auto st = NewLinuxTrustStore(runner_, o)->Install(*TestCA());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, StartsWith("failed to write temp cert: "));
  EXPECT_EQ(runner_->CallCount(), 0u);
}

}  // namespace
}  // namespace vantrel::cert
