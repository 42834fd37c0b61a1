/*
 * Checks ToHAR, which turns a list of capture records into HAR 1.2 JSON text, and
 * recordToHAREntry, which builds one entry when given a fallback start time. Most tests parse the
 * text back with ParseJSON and read single fields. One test pins the whole document byte for byte.
 * The cases cover an empty list, bodiless exchanges, the timing fallback, how the start time is
 * formatted, invalid UTF-8 and entry order.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "capture/record.h"
#include "core/json.h"
#include "export/har.h"

namespace vantrel::exporter {
namespace {

using namespace std::chrono;
using capture::CaptureRecord;
using capture::RecordPtr;
using capture::TimingInfo;

// 2026-01-02 03:04:05.120 at UTC+1.
TimePoint SampleTime() {
  // This is 02:04:05.120 UTC. The HAR text writes it as "02:04:05.12Z", with the trailing zero
  // dropped.
  return sys_days{year{2026} / 1 / 2} + hours{2} + minutes{4} + seconds{5} + milliseconds{120};
}

CaptureRecord PostRecord() {
  CaptureRecord r;
  r.id = "0123456789abcdef0123456789abcdef";
  r.timestamp = SampleTime();
  r.method = "POST";
  r.url = "https://api.example.com/v1/items?q=1&r=2";
  r.protocol = "HTTP/2.0";
  r.request_headers = {{"Content-Type", "application/json"}, {"Accept", "*/*"}};
  r.request_body = R"({"a":1})";
  r.status_code = 201;
  r.status_text = "Created";
  r.response_headers = {{"Content-Type", "text/html"}, {"X-Multi", "1"}, {"X-Multi", "2"}};
  r.response_body = "<b>&</b>";
  r.response_size = 8;
  // DNS, TCP and TLS times are set, but the golden timings keep only send, wait and receive.
  r.timing = {.dns_lookup = 7, .tcp_connect = 8, .tls_handshake = 9,
              .request_sent = 1, .waiting_ttfb = 30, .content_download = 4};
  r.duration = 35;
  return r;
}

// Helper that returns the parsed document so tests can index into it. Failures are reported with
// EXPECT so the helper can still return a value.
Json ParseHAR(const std::vector<RecordPtr>& records) {
  auto text = ToHAR(records);
  EXPECT_TRUE(text.has_value());
  auto doc = ParseJSON(*text);
  EXPECT_TRUE(doc.has_value()) << *text;
  return *doc;
}

TEST(HARTest, WholeDocumentTextForOneExchange) {
  auto text = ToHAR({std::make_shared<CaptureRecord>(PostRecord())});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({
  "log": {
    "version": "1.2",
    "creator": {
      "name": "Vantrel",
      "version": "1.0"
    },
    "entries": [
      {
        "startedDateTime": "2026-01-02T02:04:05.12Z",
        "time": 35,
        "request": {
          "method": "POST",
          "url": "https://api.example.com/v1/items?q=1\u0026r=2",
          "httpVersion": "HTTP/2.0",
          "headers": [
            {
              "name": "Content-Type",
              "value": "application/json"
            },
            {
              "name": "Accept",
              "value": "*/*"
            }
          ],
          "queryString": [],
          "postData": {
            "mimeType": "application/json",
            "text": "{\"a\":1}"
          },
          "headersSize": -1,
          "bodySize": 7
        },
        "response": {
          "status": 201,
          "statusText": "Created",
          "httpVersion": "HTTP/2.0",
          "headers": [
            {
              "name": "Content-Type",
              "value": "text/html"
            },
            {
              "name": "X-Multi",
              "value": "1"
            },
            {
              "name": "X-Multi",
              "value": "2"
            }
          ],
          "content": {
            "size": 8,
            "mimeType": "text/html",
            "text": "\u003cb\u003e\u0026\u003c/b\u003e"
          },
          "redirectURL": "",
          "headersSize": -1,
          "bodySize": 8
        },
        "timings": {
          "send": 1,
          "wait": 30,
          "receive": 4
        }
      }
    ]
  }
})");
}

TEST(HARTest, NoRecordsGiveEmptyEntryList) {
  // Even with no records the log has an entries key, holding an empty array.
  auto text = ToHAR({});
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("entries": [])"), std::string::npos) << *text;
}

TEST(HARTest, BodilessExchangeHasNoPostDataOrContentText) {
  CaptureRecord r;
  r.method = "GET";
  r.url = "http://example.com/";
  r.timestamp = SampleTime();
  r.status_code = 204;
  r.response_size = 0;
  // The lowercase name is not read as Content-Type, so content.mimeType ends up "" further down.
  r.request_headers = {{"content-type", "text/plain"}};  // not the exact name
  r.response_headers = {{"content-type", "text/plain"}};
  Json e = ParseHAR({std::make_shared<CaptureRecord>(r)})["log"]["entries"][0];
  EXPECT_FALSE(e["request"].contains("postData"));
  // With no request body there is no postData, and bodySize is 0 rather than -1.
  EXPECT_EQ(e["request"]["bodySize"], 0);
  EXPECT_FALSE(e["response"]["content"].contains("text"));
  EXPECT_EQ(e["response"]["content"]["size"], 0);
  EXPECT_EQ(e["response"]["content"]["mimeType"], "");
  // Empty protocol reads as HTTP/1.1 on both sides.
  EXPECT_EQ(e["request"]["httpVersion"], "HTTP/1.1");
  EXPECT_EQ(e["response"]["httpVersion"], "HTTP/1.1");
  EXPECT_EQ(e["request"]["headers"].size(), 1u);
}

// When send, wait and receive are all zero, the whole duration is reported as wait. Example: an
// empty timing with 35 gives 0, 35, 0. A request_sent of 2 turns the fallback off and gives 2, 0,
// 0. A dns_lookup of 5 is not carried, so the fallback still applies.
TEST(HARTest, TimingFallbackShowsWholeDurationAsWaiting) {
  struct Case {
    TimingInfo timing;
    std::int64_t duration;
    std::int64_t send, wait, receive;
  };
  const Case cases[] = {
      {{}, 35, 0, 35, 0},
      {{}, 0, 0, 0, 0},
      {{.request_sent = 2}, 35, 2, 0, 0},
      {{.dns_lookup = 5}, 35, 0, 35, 0},  // phases that HAR does not carry do not count
  };
  for (const auto& c : cases) {
    CaptureRecord r;
    r.timestamp = SampleTime();
    r.timing = c.timing;
    r.duration = c.duration;
    Json e = ParseHAR({std::make_shared<CaptureRecord>(r)})["log"]["entries"][0];
    EXPECT_EQ(e["time"], c.duration);
    EXPECT_EQ(e["timings"]["send"], c.send);
    EXPECT_EQ(e["timings"]["wait"], c.wait);
    EXPECT_EQ(e["timings"]["receive"], c.receive);
    EXPECT_EQ(e["timings"].size(), 3u);
  }
}

// The fraction keeps only its significant digits. A whole second gets none, 1 ns gets nine digits,
// and 120 ms becomes ".12".
TEST(HARTest, StartTimeIsUTCWithTrimmedFractionOrNowForZeroTime) {
  const struct {
    TimePoint t;
    std::string want;
  } cases[] = {
      {sys_days{year{2026} / 1 / 2}, "2026-01-02T00:00:00Z"},
      {sys_days{year{2026} / 1 / 2} + nanoseconds{1}, "2026-01-02T00:00:00.000000001Z"},
      {SampleTime(), "2026-01-02T02:04:05.12Z"},
  };
  for (const auto& c : cases) {
    CaptureRecord r;
    r.timestamp = c.t;
    auto e = recordToHAREntry(r, Clock::now());
    EXPECT_EQ(e["startedDateTime"], c.want);
  }
  CaptureRecord zero;
  // A default timestamp makes the entry use the second argument as its start time.
  auto e = recordToHAREntry(zero, SampleTime());
  EXPECT_EQ(e["startedDateTime"], "2026-01-02T02:04:05.12Z");
}

// Each invalid byte becomes U+FFFD. In "\xc3\x28" the lead byte lacks a valid continuation, so it
// is replaced and '(' is kept.
TEST(HARTest, InvalidUTF8BecomesReplacementCharacter) {
  CaptureRecord r;
  r.timestamp = SampleTime();
  r.request_headers = {{"X-Bin", "a\xff" "b"}};
  r.request_body = "\xc3\x28";
  r.response_body = "ok\x80";
  auto text = ToHAR({std::make_shared<CaptureRecord>(r)});
  ASSERT_TRUE(text.has_value());
  auto doc = ParseJSON(*text);  // the whole document is valid UTF-8
  ASSERT_TRUE(doc.has_value()) << *text;
  Json e = (*doc)["log"]["entries"][0];
  EXPECT_EQ(e["request"]["headers"][0]["value"], "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(e["request"]["postData"]["text"], "\xEF\xBF\xBD(");
  EXPECT_EQ(e["response"]["content"]["text"], "ok\xEF\xBF\xBD");
  // bodySize counts the 2 recorded bytes, not the 4 bytes of the replaced text.
  EXPECT_EQ(e["request"]["bodySize"], 2);  // the stored bytes, not the replacement
}

// Entries come out in the order of the input vector, not sorted by method or time.
TEST(HARTest, EntriesKeepRecordOrder) {
  std::vector<RecordPtr> records;
  for (const char* m : {"GET", "PUT", "DELETE"}) {
    auto r = std::make_shared<CaptureRecord>();
    r->method = m;
    r->timestamp = SampleTime();
    records.push_back(r);
  }
  Json entries = ParseHAR(records)["log"]["entries"];
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["request"]["method"], "GET");
  EXPECT_EQ(entries[1]["request"]["method"], "PUT");
  EXPECT_EQ(entries[2]["request"]["method"], "DELETE");
}

}  // namespace
}  // namespace vantrel::exporter
