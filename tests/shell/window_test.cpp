/*
 * Checks two shell helpers against tables of cases. Classify sorts a URI against the UI's origin
 * into kAllow (the UI itself, with any scheme case, about:blank, or a blob of that exact origin),
 * kExternal (any other http or https origin) or kRefuse (other schemes, malformed or empty input).
 * InitialSize picks the first window size from default Options and a monitor work area.
 */
#include <gtest/gtest.h>

#include "shell/window.h"

namespace vantrel::shell {
namespace {

// The look-alike and short-port cases show the origin must match exactly, not as a prefix:
// ":18080.evil.example" and ":1808" both fall outside the UI.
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
  // Streaming the URI names the failing row, since every row shares one EXPECT_EQ.
  for (const auto& c : cases) EXPECT_EQ(Classify(ui, c.uri), c.want) << c.uri;
}

// From these cases, default Options cap the size at 1440x900 and floor it at 960x600. A 1366x768
// area gives 1229.4x691.2 at 90 %, truncated to 1229x691. An 800x600 area gives 720x540, lifted to
// the 960x600 minimum. A 0x0 area, meaning no monitor is known, falls back to the cap.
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
