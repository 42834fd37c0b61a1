/*
 * Pins down the JSON form of a CaptureRecord. Two golden strings fix the field order, escaping,
 * header grouping, timestamp format and which empty fields are left out. A seeded random test then
 * requires the hand-written EncodeJSON to match DumpJSON(ToJSON(r)) byte for byte. It also
 * requires AppendJSON without bodies to match encoding the record with both bodies cleared. A last
 * test covers HeaderValues and TimingFromJSON.
 */
#include "capture/record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>

namespace vantrel::capture {
namespace {

// Local offset +05:30 without needing tzdata.
class RecordJSON : public ::testing::Test {
 protected:
  void SetUp() override {
    // In POSIX TZ syntax the sign is reversed, so "-5:30" puts local time 5 h 30 min ahead of UTC.
    // tzset makes the new value take effect for local-time conversions.
    setenv("TZ", "IST-5:30", 1);
    tzset();
  }
};

TimePoint At(std::int64_t unix_ns) {
  // duration_cast truncates toward zero if Clock ticks are coarser than nanoseconds.
  return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(unix_ns)));
}

CaptureRecord Exchange() {
  CaptureRecord r;
  r.id = "0123456789abcdef0123456789abcdef";
  r.session_id = "feedfacefeedfacefeedfacefeedface";
  r.sequence = 7;
  r.timestamp = At(1785596289'123400000);  // 2026-08-01T14:58:09.1234Z
  r.method = "POST";
  r.url = "https://example.com/api?q=a&b=<c>";
  r.host = "example.com";
  r.path = "/api";
  r.protocol = "HTTP/1.1";
  r.request_headers = {{"User-Agent", "curl/8.0"},
                       {"Accept", "*/*"},
                       {"X-Multi", "1"},
                       {"Accept", "text/<html>"},
                       {"accept", "lower"}};
  r.request_size = 0;
  r.status_code = 201;
  r.status_text = "Created";
  r.response_headers = {{"Content-Type", "text/plain"}};
  // The body holds two invalid UTF-8 bytes, quotes, a newline and a control byte, ten bytes in
  // all, which is the response_size the golden expects.
  r.response_body = "ok\xff\xfe \"q\"\n\x01";
  r.response_size = static_cast<std::int64_t>(r.response_body.size());
  r.timing = {1, 2, 3, 4, 5, 6};
  r.duration = 21;
  r.remote_addr = "127.0.0.1:50000";
  r.tls = true;
  r.tags = {"t1"};
  r.process_name = "curl";
  r.process_id = 4242;
  return r;
}

TEST_F(RecordJSON, GoldenExchange) {
  const std::string want =
      R"({"id":"0123456789abcdef0123456789abcdef","session_id":"feedfacefeedfacefeedfacefeedface",)"
      R"("sequence":7,"timestamp":"2026-08-01T20:28:09.1234+05:30","method":"POST",)"
      R"("url":"https://example.com/api?q=a\u0026b=\u003cc\u003e","host":"example.com",)"
      R"("path":"/api","protocol":"HTTP/1.1",)"
      R"("request_headers":{"Accept":["*/*","text/\u003chtml\u003e"],"User-Agent":["curl/8.0"],)"
      R"("X-Multi":["1"],"accept":["lower"]},"request_size":0,"status_code":201,)"
      R"("status_text":"Created","response_headers":{"Content-Type":["text/plain"]},)"
      "\"response_body\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD \\\"q\\\"\\n\\u0001\","
      R"("response_size":10,"timing":{"dns_lookup":1,"tcp_connect":2,"tls_handshake":3,)"
      R"("request_sent":4,"waiting_ttfb":5,"content_download":6},"duration":21,)"
      R"("remote_addr":"127.0.0.1:50000","tls":true,"tags":["t1"],"process_name":"curl",)"
      R"("process_id":4242})";
  const CaptureRecord r = Exchange();
  EXPECT_EQ(EncodeJSON(r), want);
  EXPECT_EQ(DumpJSON(ToJSON(r)), want);
}

TEST_F(RecordJSON, GoldenTunnelOmitsEmptyFields) {
  CaptureRecord r;
  r.id = "ab";
  r.session_id = "cd";
  r.sequence = 1;
  r.timestamp = At(1785596289'000000000);
  r.method = "CONNECT";
  r.url = "https://example.com:8443";
  r.host = "example.com";
  r.protocol = "HTTP/1.1";
  r.status_code = 200;
  r.status_text = "Connection Established";
  r.tls = true;
  r.is_tunnel = true;
  // Unlike the first golden, the fraction is dropped when it is zero. The empty path, headers,
  // remote_addr and zero timings still appear, while bodies, tags and process fields are left out,
  // and is_tunnel appears because it is true.
  const std::string want =
      R"({"id":"ab","session_id":"cd","sequence":1,"timestamp":"2026-08-01T20:28:09+05:30",)"
      R"("method":"CONNECT","url":"https://example.com:8443","host":"example.com","path":"",)"
      R"("protocol":"HTTP/1.1","request_headers":{},"request_size":0,"status_code":200,)"
      R"("status_text":"Connection Established","response_headers":{},"response_size":0,)"
      R"("timing":{"dns_lookup":0,"tcp_connect":0,"tls_handshake":0,"request_sent":0,)"
      R"("waiting_ttfb":0,"content_download":0},"duration":0,"remote_addr":"","tls":true,)"
      R"("is_tunnel":true})";
  EXPECT_EQ(EncodeJSON(r), want);
  EXPECT_EQ(DumpJSON(ToJSON(r)), want);
}

// The hand-written encoder must stay byte-identical to the generic one for any
// input: control bytes, HTML characters, line separators, truncated and
// overlong sequences, surrogates.
TEST_F(RecordJSON, EncoderAgreesWithGenericDump) {
  const std::vector<std::string> atoms = {
      "a", "Z", " ", "/", "\"", "\\", "<", ">", "&", "\x7f", "\t", "\n", "\r", "\b", "\f",
      "\x01", "\x1f", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80", "\xC3", "\xFF", "\x80", "\xC0\xAF", "\xED\xA0\x80",
      "\xF4\x90\x80\x80", "\xEF\xBF\xBD"};
  // Fixed seeds make every case reproducible from its index.
  std::mt19937 rng(12345);
  std::mt19937 raw_rng(777);
  auto text = [&] {
    std::string s;
    for (int n = rng() % 12; n > 0; --n) s += atoms[rng() % atoms.size()];
    return s;
  };
  // Bodies long enough for the encoder's 16-byte scan, its long-run copies
  // and its buffer refills: atoms between plain runs of every length.
  auto long_text = [&] {
    std::string s;
    for (int n = rng() % 60; n > 0; --n) {
      s.append(rng() % 300, static_cast<char>('a' + rng() % 26));
      for (int k = rng() % 40; k > 0; --k) s += atoms[rng() % atoms.size()];
    }
    return s;
  };
  for (int i = 0; i < 2000; ++i) {
    CaptureRecord r;
    r.id = text();
    r.method = text();
    r.url = text();
    r.host = text();
    r.path = text();
    // Negative statuses and sizes around ±2^31 test number formatting outside the usual ranges.
    r.status_code = static_cast<int>(rng() % 600) - 10;
    r.request_size = static_cast<std::int64_t>(rng()) - (1LL << 31);
    // Seconds up to about 4.3e9 stay within int64 nanoseconds. The extra 3 ns per second gives
    // nonzero fractions; for example, 5 becomes 5.000000015 s.
    r.timestamp = At(static_cast<std::int64_t>(rng()) * 1'000'000'003LL);
    Headers request_headers, response_headers;
    for (int h = rng() % 5; h > 0; --h) request_headers.emplace_back(text(), text());
    for (int h = rng() % 5; h > 0; --h) response_headers.emplace_back(text(), text());
    r.request_headers = request_headers;
    r.response_headers = response_headers;
    // Fixed values: drawing them from rng would move every later case.
    if (i % 3 == 0) r.response_trailers = {{"Grpc-Status", std::to_string(i % 17)}, {"X-T", "<&>"}};
    r.request_body = text();
    r.response_body = rng() % 3 == 0 ? long_text() : text();
    // Raw bytes (an image, compressed data): escapes every other byte, with
    // plain stretches of every length between them. Its own generator, so the
    // cases above stay as they were.
    if (i % 20 == 0) {
      std::string bytes;
      for (int k = static_cast<int>(raw_rng() % 4000); k > 0; --k) {
        bytes += static_cast<char>(raw_rng());
        if (raw_rng() % 64 == 0) bytes.append(raw_rng() % 40, 'x');
      }
      r.request_body = std::move(bytes);
    }
    if (rng() % 2) r.matched_rules = {text(), text()};
    r.process_name = text();
    r.process_id = static_cast<int>(rng() % 3);
    r.is_tunnel = rng() % 2;
    r.tls = rng() % 2;
    // ASSERT stops at the first mismatch, so the reported case number points to it.
    ASSERT_EQ(EncodeJSON(r), DumpJSON(ToJSON(r))) << "case " << i;
    // A list's form is the record as if both bodies were empty.
    CaptureRecord lite = r;
    lite.request_body.clear();
    lite.response_body.clear();
    std::string no_bodies;
    // Passing false leaves out both bodies, and the output must read exactly like the record with
    // both bodies empty.
    AppendJSON(no_bodies, r, false);
    ASSERT_EQ(no_bodies, EncodeJSON(lite)) << "case " << i;
  }
}

TEST(RecordHelpers, HeaderValuesAndTiming) {
  Headers h = {{"A", "1"}, {"a", "2"}, {"A", "3"}};
  // Only the exact-case "A" matches, and its values come back in header order, skipping "a".
  auto v = HeaderValues(h, "A");
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], "1");
  EXPECT_EQ(v[1], "3");

  // Keys match regardless of case ("TCP_connect" fills tcp_connect), and a value that is not a
  // number leaves its field at 0.
  auto t = TimingFromJSON(Json::parse(R"({"dns_lookup":3,"TCP_connect":4,"waiting_ttfb":"x"})"));
  EXPECT_EQ(t.dns_lookup, 3);
  EXPECT_EQ(t.tcp_connect, 4);
  EXPECT_EQ(t.waiting_ttfb, 0);
}

}  // namespace
}  // namespace vantrel::capture
