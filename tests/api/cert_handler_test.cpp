// The certificate endpoints called with Request objects: download forms,
// status, install and uninstall through a trust store, export through the
// macOS desktop form on a FakeRunner, and reset (files, memory, failures,
// races with readers).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "api/cert_handler.h"
#include "cert/ca.h"
#include "cert/dynamic.h"
#include "cert/test_util.h"
#include "cert/trust_store.h"
#include "core/files.h"
#include "logger/logger.h"
#include "process/desktop.h"
#include "support/fake_runner.h"

namespace vantrel::api {
namespace {

namespace fs = std::filesystem;
using cert::testing::RunCommand;
using cert::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vantrel::testing::FakeReply;
using vantrel::testing::FakeRunner;

// Captures everything the logger writes at debug level into one string for tests to search. The
// writer callback can run on the test's other threads, hence the mutex.
class LogLines {
 public:
  LogLines() {
    // Resetting before Init gives each test a fresh logger. The destructor unhooks the writer and
    // resets again, so later tests never write into a destroyed object.
    logger::ResetForTest();
    logger::Settings s;
    s.level = "debug";
    s.console = true;
    logger::Init(s);
    logger::SetStderrWriterForTest(
        [](std::string_view line, void* ctx) {
          // The context pointer carries this object into the callback, which captures nothing.
          auto* self = static_cast<LogLines*>(ctx);
          std::lock_guard lock(self->mu_);
          self->text_ += line;
        },
        this);
  }
  ~LogLines() {
    logger::SetStderrWriterForTest(nullptr, nullptr);
    logger::ResetForTest();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Answers as told and counts calls.
class FakeTrust : public cert::TrustStore {
 public:
  bool IsTrusted(const cert::CA&) override { return trusted; }
  vantrel::Status DoInstall(const cert::CA&) override {
    // A non-empty error string makes the call fail with exactly that text and leaves trusted
    // unchanged.
    if (!install_error.empty()) return Fail(install_error);
    trusted = true;
    return Ok();
  }
  vantrel::Status DoUninstall(const cert::CA&) override {
    if (!uninstall_error.empty()) return Fail(uninstall_error);
    trusted = false;
    return Ok();
  }
  std::atomic<bool> trusted{false};
  std::string install_error, uninstall_error;
};

// Builds a bare request whose target equals its path, with no query, headers or body; tests add
// those afterwards.
Request Req(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.target = r.path;
  return r;
}

Json Body(const Response& res) { return Json::parse(res.body); }

class CertHandlerTest : public ::testing::Test {
 protected:
  // Each test gets a fresh CA created in its own temporary directory and held in a SharedCA, which
  // reset swaps.
  void SetUp() override {
    auto ca = cert::LoadOrCreateCA(dir_.path(), logger::Logger("test"));
    ASSERT_TRUE(ca);
    shared_ = std::make_shared<cert::SharedCA>(*ca);
  }
  // Every handler made here shares the same CA, directory and fake trust store. A null desktop
  // gives the handler no save dialog to show.
  std::unique_ptr<CertHandler> Handler(std::shared_ptr<process::Desktop> desktop = nullptr,
                                       CertHandlerOptions options = {}) {
    return std::make_unique<CertHandler>(shared_, dir_.path(), nullptr, trust_, desktop,
                                         std::move(options));
  }
  // log_ is declared first, so it is constructed before the CA is made and destroyed after every
  // other member.
  LogLines log_;
  TempDir dir_;
  std::shared_ptr<cert::SharedCA> shared_;
  std::shared_ptr<FakeTrust> trust_ = std::make_shared<FakeTrust>();
};

// A non-empty format decides the form: exactly "der" gives DER and anything else gives PEM. An
// empty or absent format lets the agent decide: iPhone, iPad (in any case) and Android agents get
// DER, and all others get PEM.
TEST_F(CertHandlerTest, DownloadFormFromFormatAndUserAgent) {
  const std::string iphone =
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148";
  struct Case {
    std::string path;
    const char* format;  // nullptr: no format parameter
    std::string ua;
    bool der;
  };
  const Case cases[] = {
      {"/api/v1/cert/ca.cer", nullptr, "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0", false},
      {"/api/v1/cert/ca.cer", nullptr, iphone, true},
      {"/api/v1/cert/ca.pem", nullptr, iphone, true},  // the path does not choose
      {"/api/v1/cert/ca.pem", nullptr, "Mozilla/5.0 (IPAD; CPU OS 16_0)", true},
      {"/api/v1/cert/ca.pem", nullptr, "Mozilla/5.0 (Linux; Android 14; Pixel 8)", true},
      {"/api/v1/cert/ca.pem", nullptr, "", false},
      {"/api/v1/cert/ca.pem", "der", "", true},
      {"/api/v1/cert/ca.pem", "DER", iphone, false},  // case-sensitive, and it wins
      {"/api/v1/cert/ca.pem", "", iphone, true},      // empty: the agent decides
      {"/api/v1/cert/ca.pem", "pem", iphone, false},
      {"/api/v1/cert/ca.pem", "p12", "", false},
  };
  auto h = Handler();
  const cert::CAPtr ca = shared_->Get();
  for (const Case& c : cases) {
    Request req = Req("GET", c.path);
    // An absent format (nullptr) adds no parameter at all. An empty one is sent as format= and,
    // per the table, behaves like no format.
    if (c.format) req.query.emplace_back("format", c.format);
    if (!c.ua.empty()) req.headers.emplace_back("User-Agent", c.ua);
    // A body is set to show it has no influence on the answer.
    req.body = "ignored";
    Response res;
    h->DownloadCA(req, res);
    SCOPED_TRACE(c.path + "?format=" + (c.format ? c.format : "<none>") + " UA " + c.ua);
    EXPECT_EQ(res.EffectiveStatus(), 200);
    if (c.der) {
      EXPECT_EQ(res.GetHeader("Content-Type"), "application/x-x509-ca-cert");
      EXPECT_EQ(res.GetHeader("Content-Disposition"), "inline; filename=vantrel-ca.cer");
      EXPECT_EQ(res.body, ca->CertificateDER());
    } else {
      EXPECT_EQ(res.GetHeader("Content-Type"), "application/x-pem-file");
      EXPECT_EQ(res.GetHeader("Content-Disposition"), "attachment; filename=vantrel-ca.pem");
      EXPECT_EQ(res.body, ca->cert_pem);
    }
  }
}

// A hand-made ca.pem that also holds the key: only the certificate leaves.
TEST_F(CertHandlerTest, DownloadNeverHandsOutOtherTextOfCaPem) {
  // The generated key file is appended to the certificate and leading text is added in front, so
  // ca.pem holds more than one certificate block.
  const std::string key = *ReadFile(dir_ / "ca-key.pem");
  cert::testing::WriteText(dir_ / "ca.pem", "my root\n" + shared_->Get()->cert_pem + key);
  auto loaded = cert::LoadCA(dir_ / "ca.pem", dir_ / "ca-key.pem");
  ASSERT_TRUE(loaded);
  // Replacing the shared CA makes the handler serve the pair loaded from that file.
  shared_->Replace(*loaded);
  Response res;
  Handler()->DownloadCA(Req("GET", "/api/v1/cert/ca.pem"), res);
  // Only the certificate's own PEM block comes back, without the leading text or the appended key.
  EXPECT_EQ(res.body, (*loaded)->CertificateBlock());
  EXPECT_THAT(res.body, ::testing::Not(HasSubstr("PRIVATE KEY")));
}

// Status is compared with what the openssl command line reports, so this test needs openssl and a
// date that accepts -d on the path.
TEST_F(CertHandlerTest, StatusMatchesOpenSSL) {
  trust_->trusted = true;
  Response res;
  Handler()->Status(Req("GET", "/api/v1/cert/status"), res);
  ASSERT_EQ(res.EffectiveStatus(), 200);
  Json j = Body(res);
  EXPECT_EQ(j["subject"], "Vantrel CA");
  EXPECT_EQ(j["trusted"], true);
  auto fp = RunCommand("openssl x509 -in " + (dir_ / "ca.pem") + " -noout -fingerprint -sha256");
  // openssl prints a label, '=', and colon-separated hex. The text after '=', with the colons and
  // the newline removed, is the plain hex the handler must report.
  std::string want = fp.output.substr(fp.output.find('=') + 1);
  std::erase(want, ':');
  std::erase(want, '\n');
  EXPECT_EQ(j["fingerprint"], want);
  // notAfter=Aug  1 14:58:09 2036 GMT, as RFC 3339 in UTC.
  auto end = RunCommand("date -u -d \"$(openssl x509 -in " + (dir_ / "ca.pem") +
                        " -noout -enddate | cut -d= -f2)\" +%Y-%m-%dT%H:%M:%SZ");
  EXPECT_EQ(j["expires"].get<std::string>() + "\n", end.output);
  // The body starts with '{', so a key at offset 1 is the first key. Since expires sorts before
  // fingerprint, subject and trusted, this shows the keys are in alphabetical order.
  EXPECT_EQ(res.body.find("\"expires\""), 1u);  // keys in alphabetical order
}

// A success answers ok together with the new trusted value. Once error strings are set, both calls
// answer 500, pass the error text through unchanged and log it.
TEST_F(CertHandlerTest, InstallAndUninstallAnswerAndLog) {
  auto h = Handler();
  Response res;
  h->InstallCA(Req("POST", "/api/v1/cert/install"), res);
  EXPECT_EQ(res.EffectiveStatus(), 200);
  EXPECT_EQ(res.body, R"({"ok":true,"trusted":true})");
  // The response is cleared between calls so that status and body from the previous call cannot
  // pass a later check.
  res = {};
  h->UninstallCA(Req("POST", "/api/v1/cert/uninstall"), res);
  EXPECT_EQ(res.body, R"({"ok":true,"trusted":false})");
  EXPECT_THAT(log_.Text(), HasSubstr("CA installed into system trust store"));
  EXPECT_THAT(log_.Text(), HasSubstr("CA removed from system trust store"));

  trust_->install_error = "install failed: exit status 1\noutput: denied";
  trust_->uninstall_error = "uninstall failed: exit status 44\noutput: not found";
  res = {};
  h->InstallCA(Req("POST", "/api/v1/cert/install"), res);
  EXPECT_EQ(res.EffectiveStatus(), 500);
  EXPECT_EQ(Body(res)["error"], trust_->install_error);
  res = {};
  h->UninstallCA(Req("POST", "/api/v1/cert/uninstall"), res);
  EXPECT_EQ(res.EffectiveStatus(), 500);
  EXPECT_EQ(Body(res)["error"], trust_->uninstall_error);
  EXPECT_THAT(log_.Text(), HasSubstr("install ca failed err=install failed: exit status 1"));
  EXPECT_THAT(log_.Text(), HasSubstr("uninstall ca failed err=uninstall failed: exit status 44"));
}

// Each case scripts one osascript reply, then checks the answer, the exact command line, the
// detached reveal and the written file.
TEST_F(CertHandlerTest, ExportThroughTheMacSaveDialog) {
  const std::string script =
      "set downloadsPath to (path to downloads folder)\n"
      "set savePath to POSIX path of (choose file name with prompt \"Export CA Certificate\" "
      "default name \"vantrel-ca.cer\" default location downloadsPath)\n"
      "return savePath";
  struct Case {
    const char* name;
    FakeReply reply;
    int status;
    std::string body;  // "" : {"path": <chosen>}
    bool written;
  };
  const std::string chosen = dir_ / "exported.pem";  // a .pem name still gets DER
  const Case cases[] = {
      {"chosen", {chosen + "\n", 0}, 200, "", true},
      {"cancelled", {"", 1}, 200, R"({"cancelled":true})", false},
      {"osascript failed", {"", 2}, 500, R"({"error":"failed to show save dialog"})", false},
      {"osascript missing", FakeReply::NotFound(), 500,
       R"({"error":"failed to show save dialog"})", false},
      {"unwritable path", {dir_ / "no/such/dir/x.cer", 0}, 500,
       R"({"error":"failed to save certificate"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed first, so written reflects only the current case.
    fs::remove(chosen);
    auto runner = std::make_shared<FakeRunner>();
    // The reply is the dialog's standard output and exit status. Exit 1 counts as a cancel and
    // answers 200; exit 2 or a missing tool answers 500.
    runner->On({"osascript"}, c.reply);
    Response res;
    Handler(process::NewMacDesktop(runner))->ExportCA(Req("POST", "/api/v1/cert/export"), res);
    EXPECT_EQ(res.EffectiveStatus(), c.status);
    // Exactly one osascript call is expected per export, whatever the outcome.
    ASSERT_EQ(runner->Calls().size(), 1u);
    EXPECT_THAT(runner->Calls()[0], ElementsAre("osascript", "-e", script));
    EXPECT_FALSE(runner->Options()[0].merge_stderr);  // standard output only
    if (c.body.empty()) {
      EXPECT_EQ(res.body, Json({{"path", chosen}}).dump());
      // On success the saved file is revealed through a detached open -R. Cancelled or failed
      // exports start nothing.
      EXPECT_THAT(runner->Detached(), ElementsAre(ElementsAre("open", "-R", chosen)));
    } else {
      EXPECT_EQ(res.body, c.body);
      EXPECT_TRUE(runner->Detached().empty());
    }
    EXPECT_EQ(fs::exists(chosen), c.written);
    if (c.written) {
      EXPECT_EQ(*ReadFile(chosen), shared_->Get()->CertificateDER());
      // The exported certificate is 0644: owner read-write, group and others read-only.
      EXPECT_EQ(fs::status(chosen).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                    fs::perms::others_read);
    }
  }
  // A reveal that cannot start changes nothing.
  auto runner = std::make_shared<FakeRunner>();
  // This reply has no trailing newline, unlike the first case, and the log shows the same path was
  // still used.
  runner->On({"osascript"}, {chosen, 0});
  // start_fails makes the detached reveal fail to start, yet the export still answers 200.
  runner->start_fails = true;
  Response res;
  Handler(process::NewMacDesktop(runner))->ExportCA(Req("POST", "/api/v1/cert/export"), res);
  EXPECT_EQ(res.EffectiveStatus(), 200);
  EXPECT_THAT(log_.Text(), HasSubstr("cert exported path=" + chosen));
  // These two lines were logged by the earlier osascript-failed and unwritable-path cases, because
  // log_ collects the whole test's output.
  EXPECT_THAT(log_.Text(), HasSubstr("save dialog failed err=exit status 2"));
  EXPECT_THAT(log_.Text(), HasSubstr("failed to write cert file path="));
}

TEST_F(CertHandlerTest, ExportWithoutDesktopServices) {
  Response res;
  // Without a desktop no dialog can be shown, so export gives the same 500 as a failed dialog.
  Handler(nullptr)->ExportCA(Req("POST", "/api/v1/cert/export"), res);
  EXPECT_EQ(res.EffectiveStatus(), 500);
  EXPECT_EQ(res.body, R"({"error":"failed to show save dialog"})");
}

TEST_F(CertHandlerTest, ResetReplacesFilesAndMemory) {
  const cert::CAPtr old = shared_->Get();
  Response before;
  auto h = Handler();
  // A status call before the reset records the old fingerprint for comparison.
  h->Status(Req("GET", "/api/v1/cert/status"), before);
  Response res;
  h->ResetCA(Req("POST", "/api/v1/cert/reset"), res);
  ASSERT_EQ(res.body, R"({"ok":true})");
  const cert::CAPtr now = shared_->Get();
  // This is a pointer comparison: the shared CA object itself was swapped.
  EXPECT_NE(now, old);
  auto loaded = cert::LoadCA(dir_ / "ca.pem", dir_ / "ca-key.pem");
  ASSERT_TRUE(loaded);
  // X509_cmp returns 0 when the certificate read back from disk equals the one now in memory.
  EXPECT_EQ(X509_cmp((*loaded)->certificate.get(), now->certificate.get()), 0);
  // The rewritten key file keeps owner-only 0600 permissions.
  EXPECT_EQ(fs::status(dir_ / "ca-key.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  Response after;
  h->Status(Req("GET", "/api/v1/cert/status"), after);
  EXPECT_NE(Body(after)["fingerprint"], Body(before)["fingerprint"]);
  EXPECT_EQ(Body(after)["fingerprint"], CertFingerprint(*now));
  EXPECT_EQ(Body(after)["expires"], CertExpires(now->certificate.get()));
  EXPECT_THAT(log_.Text(), HasSubstr("CA certificate reset path=" + (dir_ / "ca.pem")));
}

// The save writes the key, then fails on the certificate, as a full disk
// would: the handler puts the pair in use back, on disk and in memory.
TEST_F(CertHandlerTest, FailedSaveLeavesTheOldPair) {
  const cert::CAPtr old = shared_->Get();
  const std::string old_cert = *ReadFile(dir_ / "ca.pem");
  const std::string old_key = *ReadFile(dir_ / "ca-key.pem");
  CertHandlerOptions o;
  // This save ignores ca and the certificate path. It overwrites key_path with another CA's key
  // before failing, so the test also checks that the handler restores the old key file.
  o.save = [this](const cert::CA& ca, const std::string&, const std::string& key_path) {
    auto other = cert::GenerateCA();
    // A key that is not old's. The certificate goes beside it, never to
    // /dev/null: the atomic write would rename a regular file over the device.
    (void)(*other)->Save(dir_ / "other-ca.pem", key_path);
    return vantrel::Status(Fail("write ca.pem: no space left on device"));
  };
  Response res;
  Handler(nullptr, o)->ResetCA(Req("POST", "/api/v1/cert/reset"), res);
  EXPECT_EQ(res.EffectiveStatus(), 500);
  EXPECT_EQ(res.body, R"({"error":"failed to save certificate"})");
  // The shared pointer must be the very same object as before the reset.
  EXPECT_EQ(shared_->Get(), old);
  EXPECT_EQ(*ReadFile(dir_ / "ca.pem"), old_cert);
  EXPECT_EQ(*ReadFile(dir_ / "ca-key.pem"), old_key);
  // The restored files still load as a matching pair.
  EXPECT_TRUE(cert::LoadCA(dir_ / "ca.pem", dir_ / "ca-key.pem"));
  EXPECT_THAT(log_.Text(),
              HasSubstr("failed to save new CA err=write ca.pem: no space left on device"));
}

// Readers racing resets see one generation at a time: every status
// fingerprint is one the handler saved, every download is a whole
// certificate of some generation, every leaf verifies under its own root.
TEST_F(CertHandlerTest, ReadersRacingResetsNeverSeeAMix) {
  // mu guards both generations, which save fills, and seen, which the status thread fills.
  std::mutex mu;
  // The set starts with the initial CA's fingerprint, because status may be read before the first
  // reset finishes.
  std::set<std::string> generations{CertFingerprint(*shared_->Get())};
  CertHandlerOptions o;
  o.save = [&](const cert::CA& ca, const std::string& c, const std::string& k) {
    {
      std::lock_guard lock(mu);
      generations.insert(CertFingerprint(ca));
    }
    // The fingerprint is added before the real save runs, so any CA the handler saved is already
    // in the set when save returns.
    return ca.Save(c, k);
  };
  auto h = Handler(nullptr, o);
  // The signer reads the same SharedCA, so leaves are signed while resets swap the root.
  auto signer = cert::NewDynamicSigner(shared_);
  std::atomic<bool> stop{false};
  std::vector<std::string> seen;
  std::atomic<int> bad{0};
  std::thread status([&] {
    while (!stop) {
      Response res;
      h->Status(Req("GET", "/api/v1/cert/status"), res);
      std::lock_guard lock(mu);
      seen.push_back(Body(res)["fingerprint"]);
    }
  });
  std::thread download([&] {
    while (!stop) {
      Response res;
      Request req = Req("GET", "/api/v1/cert/ca.cer");
      req.query.emplace_back("format", "der");
      h->DownloadCA(req, res);
      // d2i_X509 fails on an empty, truncated or mixed body, and that counts as bad.
      const auto* p = reinterpret_cast<const unsigned char*>(res.body.data());
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(res.body.size()));
      if (!x) ++bad;
      // X509_free accepts null, so a failed parse needs no separate branch.
      X509_free(x);
    }
  });
  std::thread sign([&] {
    for (int i = 0; !stop; ++i) {
      // Four host names are used in turn, so names repeat across resets.
      auto leaf = signer->SignHost("h" + std::to_string(i % 4) + ".example");
      // Each leaf must verify under the root returned with it, not whatever root is current by
      // then.
      if (!leaf || X509_verify((*leaf)->leaf.get(), X509_get0_pubkey((*leaf)->root.get())) != 1)
        ++bad;
    }
  });
  // Twenty resets run while the three readers loop.
  for (int i = 0; i < 20; ++i) {
    Response res;
    h->ResetCA(Req("POST", "/api/v1/cert/reset"), res);
    ASSERT_EQ(res.EffectiveStatus(), 200);
  }
  // Readers are stopped and joined only after the resets finish. After that, seen and bad are read
  // without the lock.
  stop = true;
  status.join();
  download.join();
  sign.join();
  EXPECT_EQ(bad, 0);
  // Every fingerprint that status returned must be the initial one or one that passed through
  // save.
  for (const auto& f : seen) EXPECT_TRUE(generations.count(f)) << f;
}

}  // namespace
}  // namespace vantrel::api
