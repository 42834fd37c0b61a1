/*
 * Checks that ParseMCPFlags treats the mcp subcommand's arguments the way Go's flag package does.
 * It accepts one or two leading dashes and both "-name value" and "-name=value". Parsing stops at
 * "--" or at the first positional argument. Help requests exit with 0 and unknown or malformed
 * flags exit with 2, in both cases with the usage text. api_url_given records whether the URL was
 * supplied rather than defaulted.
 */
#include "app/mcp_command.h"

#include <gtest/gtest.h>

namespace vantrel::app {
namespace {

// The expected usage text, including the tab before the description and the quoted default.
constexpr char kUsage[] =
    "Usage of mcp:\n  -api-url string\n    \tURL of the running Vantrel API server (default "
    "\"http://127.0.0.1:18080\")\n";

TEST(MCPFlagsTest, ParsesAsGoFlagSetsDo) {
  struct Case {
    std::vector<std::string> args;
    std::string url;  // when parsing goes on
    int exit;         // -1: goes on
    std::string message;
  };
  const std::string usage = kUsage;
  // Arguments after the first non-flag are not parsed, so a later --bogus is ignored. An empty
  // "-api-url=" gives an empty URL, not the default. Errors name the flag with a single dash,
  // whatever the input used.
  const Case cases[] = {
      {{}, "http://127.0.0.1:18080", -1, ""},
      {{"--api-url", "http://a:1"}, "http://a:1", -1, ""},
      {{"-api-url", "http://a:2"}, "http://a:2", -1, ""},
      {{"--api-url=http://a:3"}, "http://a:3", -1, ""},
      {{"-api-url=http://a:4", "ignored", "--bogus"}, "http://a:4", -1, ""},
      {{"-api-url="}, "", -1, ""},
      {{"--", "--bogus"}, "http://127.0.0.1:18080", -1, ""},
      {{"positional", "--bogus"}, "http://127.0.0.1:18080", -1, ""},
      {{"-api-url", "--help"}, "--help", -1, ""},  // a value may start with a dash
      {{"-h"}, "", 0, usage},
      {{"--help"}, "", 0, usage},
      {{"-help=1"}, "", 0, usage},
      {{"--bogus"}, "", 2, "flag provided but not defined: -bogus\n" + usage},
      {{"--api-url"}, "", 2, "flag needs an argument: -api-url\n" + usage},
      {{"---api-url", "x"}, "", 2, "bad flag syntax: ---api-url\n" + usage},
      {{"-=x"}, "", 2, "bad flag syntax: -=x\n" + usage},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto out = ParseMCPFlags(c.args);
    if (c.exit < 0) {
      EXPECT_FALSE(out.exit.has_value()) << out.message;
      EXPECT_EQ(out.flags.api_url, c.url);
    } else {
      ASSERT_TRUE(out.exit.has_value());
      EXPECT_EQ(*out.exit, c.exit);
      EXPECT_EQ(out.message, c.message);
    }
  }
  // The flag counts as given only when it appears on the command line; the default value alone
  // does not set it.
  EXPECT_FALSE(ParseMCPFlags({}).flags.api_url_given);
  EXPECT_TRUE(ParseMCPFlags({"-api-url", "x"}).flags.api_url_given);
}

}  // namespace
}  // namespace vantrel::app
