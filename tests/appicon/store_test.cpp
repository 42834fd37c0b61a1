// The app-search look-up against a local TLS server standing in for the
// service and its artwork host.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "appicon/appicon.h"
#include "appicon/helpers.h"
#include "net/test_upstream.h"
#include "support/fake_runner.h"

namespace vantrel::appicon {
namespace {

using appicontest::TempDir;
using nettest::RawResponse;
using nettest::Reply;
namespace fs = std::filesystem;

// One local TLS server plays both the search service and the artwork host, logging each request
// target so tests can count and inspect what the service sent.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = nettest::MakePKI({"localhost"}, {"127.0.0.1"});
    upstream_ = std::make_unique<nettest::Upstream>(
        [this](const nettest::UpRequest& req, int, int) {
          std::lock_guard lock(mu_);
          targets_.push_back(std::string(req.target()));
          std::string t(req.target());
          Reply r;
          r.parts = {t.starts_with("/search") ? search_ : t == "/art" ? artwork_ : RawResponse(404, "")};
          return r;
        },
        pki_.ServerContext());
  }
  // Stops the server before its certificate files are removed.
  void TearDown() override {
    upstream_.reset();
    pki_.Remove();
  }

  // Each call builds a fresh service over the same data_ directory, so a later service sees the
  // earlier one's disk cache as a next start would. ca_file lets the client accept the test
  // certificate, and the 3-second timeout bounds a case that hangs.
  std::shared_ptr<Service> New() {
    Options o;
    o.runner = std::make_shared<testing::FakeRunner>();
    o.platform = Platform::kMac;
    o.store_host = "127.0.0.1:" + std::to_string(upstream_->port());
    o.ca_file = pki_.ca_file;
    o.store_timeout = std::chrono::seconds(3);
    return NewService(data_.path(), o);
  }
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(upstream_->port()); }
  // One result whose artworkUrl512 is the given URL; the tests rely on it being read as JSON
  // despite the JavaScript content type.
  std::string SearchAnswer(const std::string& artwork_url) {
    return RawResponse(200, R"({"resultCount":1,"results":[{"trackName":"X","artworkUrl512":")" +
                                artwork_url + R"("}]})",
                       {{"Content-Type", "text/javascript; charset=utf-8"}});
  }
  // Returns a copy taken under the lock, since server threads append concurrently.
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

  TempDir data_;
  nettest::TestPKI pki_;
  std::unique_ptr<nettest::Upstream> upstream_;
  std::mutex mu_;
  std::vector<std::string> targets_;
  std::string search_, artwork_;
};

TEST_F(StoreTest, ArtworkOfTheFirstResultIsTheIconAndIsKept) {
  const std::string png = appicontest::SolidPNG(512, 9, 9, 9);
  search_ = SearchAnswer(Base() + "/art");
  artwork_ = RawResponse(200, png, {{"Content-Type", "image/png"}});
  auto svc = New();
  EXPECT_EQ(svc->GetIcon("Google Chrome/Beta & Co", 0), png);
  // Space becomes +, / becomes %2F and & becomes %26; exactly one software result is asked for,
  // then the artwork URL it named.
  EXPECT_EQ(Targets(), (std::vector<std::string>{
                           "/search?term=Google+Chrome%2FBeta+%26+Co&entity=software&limit=1",
                           "/art"}));
  EXPECT_TRUE(fs::is_empty(data_ / "cache/icons"));  // a name with "/" has no cache file
  // The name is sent as received; the key is lower case.
  EXPECT_EQ(svc->GetIcon("Slack", 0), png);
  // Index 2 because the first name's search and artwork requests came first.
  EXPECT_EQ(Targets().at(2), "/search?term=Slack&entity=software&limit=1");
  EXPECT_EQ(appicontest::ReadAll(data_ / "cache/icons/slack.png"), png);
}

TEST_F(StoreTest, UnknownOrEmptyNamesSendNothing) {
  search_ = SearchAnswer(Base() + "/art");
  artwork_ = RawResponse(200, appicontest::SolidPNG(8, 1, 1, 1));
  auto svc = New();
  EXPECT_FALSE(svc->lookupAppStoreIcon("Unknown"));
  EXPECT_FALSE(svc->lookupAppStoreIcon(""));
  EXPECT_EQ(svc->GetIcon("Unknown", 0), generateAvatar("Unknown"));
  // Not even a connection is opened, let alone a request.
  EXPECT_EQ(upstream_->connections(), 0);
}

TEST_F(StoreTest, AnswersThatGiveNoIcon) {
  const std::string png = appicontest::SolidPNG(64, 1, 2, 3);
  std::string big = png + std::string(600 * 1024, '\0');
  // exact is padded to exactly kMaxIconBytes, so the limit itself is accepted and one byte more is
  // refused.
  std::string exact = png + std::string(kMaxIconBytes - png.size(), '\0');
  struct Case {
    const char* label;
    std::string search, artwork;
    bool found;
    int requests;  // how many reach the server
  } cases[] = {
      {"artwork at the limit", SearchAnswer(Base() + "/art"), RawResponse(200, exact), true, 2},
      {"artwork 404 with an image", SearchAnswer(Base() + "/art"), RawResponse(404, png), false, 2},
      {"artwork 600 KB", SearchAnswer(Base() + "/art"), RawResponse(200, big), false, 2},
      {"artwork one byte over", SearchAnswer(Base() + "/art"), RawResponse(200, exact + "x"), false, 2},
      {"artwork is a page", SearchAnswer(Base() + "/art"),
       RawResponse(200, "<html>rate limited</html>", {{"Content-Type", "image/png"}}), false, 2},
      {"artwork over http", SearchAnswer("http://127.0.0.1:1/art"), "", false, 1},
      {"artwork redirected to http", SearchAnswer(Base() + "/art"),
       RawResponse(302, "", {{"Location", "http://127.0.0.1:1/x.png"}}), false, 2},
      {"search 500", RawResponse(500, R"({"results":[{"artworkUrl512":"x"}]})"), "", false, 1},
      {"no results", RawResponse(200, R"({"resultCount":0,"results":[]})"), "", false, 1},
      {"artwork url not a string", RawResponse(200, R"({"results":[{"artworkUrl512":5}]})"), "",
       false, 1},
      {"not json", RawResponse(200, "<html>"), "", false, 1},
  };
  // Cases whose search answer names an http artwork URL, or carries no usable URL, reach the
  // server once: only the search is sent. The redirect case reaches it twice, but the http target
  // it points to is not followed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      std::lock_guard lock(mu_);
      targets_.clear();
    }
    search_ = c.search;
    artwork_ = c.artwork;
    // A new service per case, so no case is answered from an earlier case's memory cache.
    auto icon = New()->lookupAppStoreIcon("Tool");
    EXPECT_EQ(icon.has_value(), c.found);
    if (c.found) {
      // Only the at-the-limit case finds an icon, so its size is the limit.
      EXPECT_EQ(icon->size(), kMaxIconBytes);
    }
    EXPECT_EQ(Targets().size(), static_cast<std::size_t>(c.requests));
  }
}

TEST_F(StoreTest, ARefusedArtworkLeavesOnlyTheSquareInMemory) {
  search_ = SearchAnswer(Base() + "/art");
  artwork_ = RawResponse(404, "");
  auto svc = New();
  EXPECT_EQ(svc->GetIcon("Tool", 0), generateAvatar("Tool"));
  EXPECT_TRUE(fs::is_empty(data_ / "cache/icons"));
  // Once the service answers, the next start finds the real icon.
  artwork_ = RawResponse(200, appicontest::SolidPNG(16, 0, 0, 0));
  // The new service has no memory or disk entry for Tool, so it searches again and now gets the
  // artwork.
  EXPECT_EQ(New()->GetIcon("Tool", 0), appicontest::SolidPNG(16, 0, 0, 0));
}

// An empty store_host turns the look-up off, so no server is needed.
TEST(Store, NoHostNoSearch) {
  TempDir data;
  Options o;
  o.runner = std::make_shared<testing::FakeRunner>();
  o.platform = Platform::kMac;
  o.store_host = "";
  EXPECT_FALSE(NewService(data.path(), o)->lookupAppStoreIcon("Firefox"));
}

}  // namespace
}  // namespace vantrel::appicon
