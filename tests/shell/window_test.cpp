#include <gtest/gtest.h>

#include "shell/desktop.h"
#include "shell/window.h"

namespace vantrel::shell {
namespace {

TEST(Classify, OnlyTheUIsOriginStaysInTheWindow) {
  const std::string ui = "http://127.0.0.1:18080/";
  struct Case {
    const char* uri;
    Navigation want;
  } cases[] = {
      {"http://127.0.0.1:18080/", Navigation::kAllow},
      {"http://127.0.0.1:18080/#/rules?x=1", Navigation::kAllow},
      {"HTTP://127.0.0.1:18080/api", Navigation::kAllow},
      {"about:blank", Navigation::kAllow},
      {"blob:http://127.0.0.1:18080/0b7c6f2e-1d0a-4c55-9a43-5d2c1e8f0a11", Navigation::kAllow},
      {"blob:http://127.0.0.1:18081/0b7c6f2e", Navigation::kRefuse},
      {"blob:https://example.com/0b7c6f2e", Navigation::kRefuse},
      {"blob:null/0b7c6f2e", Navigation::kRefuse},
      // Same host, another port or a look-alike host: not the UI.
      {"http://127.0.0.1:18081/", Navigation::kExternal},
      {"http://127.0.0.1:18080.evil.example/", Navigation::kExternal},
      {"http://127.0.0.1:1808/", Navigation::kExternal},
      {"https://127.0.0.1:18080/", Navigation::kExternal},
      {"https://example.com/docs", Navigation::kExternal},
      {"HTTPS://Example.com", Navigation::kExternal},
      {"file:///etc/passwd", Navigation::kRefuse},
      {"javascript:alert(1)", Navigation::kRefuse},
      {"data:text/html,hi", Navigation::kRefuse},
      {"mailto:a@b.c", Navigation::kRefuse},
      {"http://", Navigation::kRefuse},
      {"", Navigation::kRefuse},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(ui, c.uri), c.want) << c.uri;
}

TEST(InitialSize, CappedAtNinetyPercentOfTheWorkAreaNeverBelowTheMinimum) {
  Options o;
  struct Case {
    int wa_w, wa_h;
    Size want;
  } cases[] = {
      {2560, 1440, {1440, 900}},  // room to spare
      {1366, 768, {1229, 691}},   // laptop: 90 %
      {1920, 1000, {1440, 900}},  // exactly 90 % of the height
      {800, 600, {960, 600}},     // smaller than the minimum
      {0, 0, {1440, 900}},        // no monitor known
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InitialSize(o, c.wa_w, c.wa_h), c.want) << c.wa_w << "x" << c.wa_h;
  }
}

}  // namespace
}  // namespace vantrel::shell

namespace vantrel::shell {
namespace {

struct Recorder final : process::Desktop, SaveDialogHost {
  std::string name;
  std::vector<std::string> calls;
  explicit Recorder(std::string n) : name(std::move(n)) {}
  Result<std::string> SaveDialog(std::string_view prompt, std::string_view def) override {
    calls.push_back("save " + std::string(def));
    return name + "/" + std::string(def);
  }
  void Reveal(const std::string& path) override { calls.push_back("reveal " + path); }
  Status OpenURL(const std::string& url) override {
    calls.push_back("open " + url);
    return Ok();
  }
};

TEST(WindowDesktop, TheWindowsDialogWhileAttachedTheSystemsOtherwise) {
  auto system = std::make_shared<Recorder>("system");
  auto window = std::make_shared<Recorder>("window");
  WindowDesktop d(system);
  EXPECT_EQ(d.SaveDialog("Export", "a.cer").value(), "system/a.cer");
  d.Attach(window);
  EXPECT_EQ(d.SaveDialog("Export", "b.cer").value(), "window/b.cer");
  // Showing files and opening pages stay with the system's tools.
  d.Reveal("/tmp/b.cer");
  EXPECT_TRUE(d.OpenURL("https://example.com/"));
  d.Detach();
  EXPECT_EQ(d.SaveDialog("Export", "c.cer").value(), "system/c.cer");
  EXPECT_EQ(window->calls, (std::vector<std::string>{"save b.cer"}));
  EXPECT_EQ(system->calls, (std::vector<std::string>{"save a.cer", "reveal /tmp/b.cer",
                                                     "open https://example.com/", "save c.cer"}));

  WindowDesktop none(nullptr);
  EXPECT_FALSE(none.SaveDialog("Export", "a.cer"));
  EXPECT_FALSE(none.OpenURL("https://example.com/"));
  none.Reveal("/tmp/x");  // nothing to do, and no crash
}

}  // namespace
}  // namespace vantrel::shell
