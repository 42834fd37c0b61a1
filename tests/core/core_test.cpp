/*
 * Checks small core helpers against Go-style output: string quoting, JSON encoding and parse
 * errors, a case-insensitive field decoder, HTTP header keys and status text, RFC 3339 and
 * duration formatting, random IDs and host:port handling. The tests are independent and share no
 * state.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "core/http_text.h"
#include "core/id.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/timefmt.h"

namespace vantrel {
namespace {

TEST(GoQuote, MatchesGoFormatting) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"\xff", R"("\xff")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoQuote(c.in), c.want) << c.in;
}

TEST(Json, EncodesLikeGo) {
  OrderedJson j = {{"b", "<a href='x'>&</a>"}, {"a", std::string("ok\xff", 3)}};
  EXPECT_EQ(DumpJSON(j), R"({"b":"\u003ca href='x'\u003e\u0026\u003c/a\u003e","a":"ok�"})");
}

TEST(Json, ParseErrors) {
  // Empty and whitespace-only input both report exactly "EOF".
  EXPECT_EQ(ParseJSON("").error().message, "EOF");
  EXPECT_EQ(ParseJSON("  \n").error().message, "EOF");
  EXPECT_FALSE(ParseJSON("{\"a\":").has_value());
  EXPECT_FALSE(ParseJSON("nope").has_value());
  EXPECT_TRUE(ParseJSON("{\"a\":1}").has_value());
}

TEST(GoDecoder, CaseInsensitiveKeysTypesAndNulls) {
  auto j = ParseJSON(R"({"PROXY_PORT": 9000, "Name": null, "list": null, "n": 1.5})").value();
  int port = 1;
  std::string name = "keep";
  std::optional<std::vector<std::string>> list = std::vector<std::string>{"x"};
  GoDecoder d(j, "Config");
  // Field calls chain and match keys regardless of case. A null leaves a plain field unchanged
  // (name stays "keep") but makes an optional absent.
  d.Field("proxy_port", port).Field("name", name).Field("list", list);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(port, 9000);
  EXPECT_EQ(name, "keep");
  EXPECT_FALSE(list.has_value());
  std::int64_t n = 0;
  d.Field("n", n);
  // Once a field fails to decode, ok() turns false and error() carries the Go-style message naming
  // the struct, the field and the target type.
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message,
            "json: cannot unmarshal number 1.5 into Go struct field Config.n of type int64");
  auto bad = ParseJSON(R"({"proxy_port":"80"})").value();
  GoDecoder s(bad, "Config");
  s.Field("proxy_port", port);
  EXPECT_EQ(s.error().message,
            "json: cannot unmarshal string into Go struct field Config.proxy_port of type int");
}

TEST(HttpText, CanonicalKeysAndStatus) {
  // The first letter and each letter after a hyphen are upper-cased and the rest lower-cased. A
  // key with a space is returned unchanged.
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-MOCK"), "X-Mock");
  EXPECT_EQ(CanonicalHeaderKey("bad header"), "bad header");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(299), "");
}

TEST(TimeFormat, RFC3339AndDurations) {
  using namespace std::chrono;
  TimePoint t{seconds(1785596289) + milliseconds(120)};
  // Trailing zeros of the fraction are dropped (.120 becomes .12), and a whole second has no
  // fraction at all.
  EXPECT_EQ(FormatRFC3339NanoUTC(t), "2026-08-01T14:58:09.12Z");
  EXPECT_EQ(FormatRFC3339NanoUTC(TimePoint{seconds(1785596289)}), "2026-08-01T14:58:09Z");
  // 1500µs gives 1.5ms and 90s gives 1m30s. Zero prints as "0s", and the microsecond unit is
  // written as a two-byte UTF-8 sign.
  EXPECT_EQ(FormatGoDuration(microseconds(1500)), "1.5ms");
  EXPECT_EQ(FormatGoDuration(seconds(90)), "1m30s");
  EXPECT_EQ(FormatGoDuration(nanoseconds(0)), "0s");
  EXPECT_EQ(FormatGoDuration(nanoseconds(2500)), "2.5\xC2\xB5s");
}

TEST(Ids, ShapeAndUniqueness) {
  std::string a = NewID(), b = NewID();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string u = NewUUIDv4();
  ASSERT_EQ(u.size(), 36u);
  // Index 14 is the version digit; index 19 must be one of 8, 9, a or b.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
}

// Per-thread streams: threads never hand out the same id, and a forked child
// keys its own stream rather than repeating the parent's next ids.
TEST(Ids, DistinctAcrossThreadsAndFork) {
  std::vector<std::vector<std::string>> per(4);
  std::vector<std::thread> threads;
  for (auto& v : per)
    threads.emplace_back([&v] {
      for (int i = 0; i < 5000; ++i) v.push_back(NewID());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& v : per) all.insert(v.begin(), v.end());
  // 4 threads times 5000 IDs is 20000, so any repeat across threads shrinks the set.
  EXPECT_EQ(all.size(), 20000u);

  (void)NewID();  // this thread's stream exists before the fork
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = NewID();
    // The child uses _exit so that no exit handlers run in the forked process. Its status is 0
    // only if all 32 bytes were written.
    ssize_t w = ::write(fds[1], id.data(), id.size());
    ::_exit(w == 32 ? 0 : 1);
  }
  ::close(fds[1]);
  char buf[32];
  ASSERT_EQ(::read(fds[0], buf, sizeof buf), 32);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The parent's next ID must differ from the child's first. If the child kept using the stream
  // state copied by fork, the two would be the same.
  EXPECT_NE(std::string(buf, 32), NewID());
}

TEST(HostPort, SplitAndStrip) {
  EXPECT_EQ(StripPort("example.com:443"), "example.com");
  EXPECT_EQ(StripPort("example.com"), "example.com");
  // Brackets come off a bracketed IPv6 host, and a bare IPv6 address with no brackets is not split
  // at its colons.
  EXPECT_EQ(StripPort("[::1]:8080"), "::1");
  EXPECT_EQ(StripPort("::1"), "::1");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
}

}  // namespace
}  // namespace vantrel
