/*
 * Tests the export endpoint's POST handler against a capture store, covering format selection,
 * download headers, id selection and error answers. Post sends a JSON body straight to
 * ExportHandler::Export, with no router or middleware involved. StoreWith seeds an in-memory store
 * with numbered GET records, so the exported URLs show which records were chosen and in what
 * order. The last test swaps in FailingStore to tell the store's listing path apart from its
 * per-id lookup path.
 */
#include <gtest/gtest.h>

#include "api/export_handler.h"
#include "capture/store.h"
#include "core/strings.h"
#include "export/codegen.h"

namespace vantrel::api {
namespace {

using capture::CaptureRecord;

// Only method and body are set on the request, because Export reads nothing else in these tests.
Response Post(ExportHandler& h, std::string body) {
  Request req;
  req.method = "POST";
  req.body = std::move(body);
  Response res;
  h.Export(req, res);
  return res;
}

std::shared_ptr<capture::MemoryStore> StoreWith(int n) {
  auto store = capture::NewMemoryStore();
  for (int i = 1; i <= n; ++i) {
    auto r = std::make_shared<CaptureRecord>();
    r->id = "id" + std::to_string(i);
    r->sequence = i;
    r->method = "GET";
    r->url = "http://example.com/" + std::to_string(i);
    (void)store->Add(r);
  }
  return store;
}

// Format names match without regard to case ("HAR", "Json"). The json format uses its own file
// name, while har keeps the .har extension.
TEST(ExportHandlerTest, FormatsFileNamesAndContentTypes) {
  ExportHandler h(StoreWith(3));
  const struct {
    std::string format, filename, content_type;
  } cases[] = {
      {"har", "export.har", "application/json"},
      {"HAR", "export.har", "application/json"},
      {"curl", "export.sh", "text/plain"},
      {"Json", "vantrel-export.json", "application/json"},
  };
  for (const auto& c : cases) {
    Response res = Post(h, R"({"format":")" + c.format + R"("})");
    EXPECT_EQ(res.status, 200) << c.format << " " << res.body;
    EXPECT_EQ(res.GetHeader("Content-Disposition"), "attachment; filename=" + c.filename);
    EXPECT_EQ(res.GetHeader("Content-Type"), c.content_type);
  }
  // With no ids, all three records appear in store order, one curl line each, joined by newlines
  // with no trailing newline.
  Response curl = Post(h, R"({"format":"curl"})");
  EXPECT_EQ(curl.body,
            "curl \"http://example.com/1\"\ncurl \"http://example.com/2\"\ncurl \"http://example.com/3\"");
}

// The ids list is followed exactly as given: four ids yield three entries, because "nope" is
// skipped and the second "id3" produces a second copy.
TEST(ExportHandlerTest, IdsKeepOrderSkipMissingAndRepeatDuplicates) {
  ExportHandler h(StoreWith(3));
  Response har = Post(h, R"({"format":"har","ids":["id3","nope","id1","id3"]})");
  ASSERT_EQ(har.status, 200);
  Json entries = (*ParseJSON(har.body))["log"]["entries"];
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["request"]["url"], "http://example.com/3");
  EXPECT_EQ(entries[1]["request"]["url"], "http://example.com/1");
  EXPECT_EQ(entries[2]["request"]["url"], "http://example.com/3");

  // None found is still a success, with an empty file of the format.
  EXPECT_EQ(Post(h, R"({"format":"json","ids":["nope"]})").body, "null");
  EXPECT_EQ(Post(h, R"({"format":"curl","ids":["nope"]})").body, "");
  // Even with nothing found, har still returns a full log object whose entries list is empty
  // rather than null.
  Json empty = *ParseJSON(Post(h, R"({"format":"har","ids":["nope"]})").body);
  EXPECT_EQ(empty["log"]["entries"], Json::array());
}

// An empty ids list counts as no ids: the handler lists the store itself and caps the export at
// 10000 records. Of the 10001 seeded records, the output starts at URL 1 and ends at URL 10000.
TEST(ExportHandlerTest, WithoutIdsTakesFirstTenThousand) {
  ExportHandler h(StoreWith(10001));
  Response res = Post(h, R"({"format":"curl","ids":[]})");
  ASSERT_EQ(res.status, 200);
  // There is no trailing newline, so splitting on newlines gives exactly one element per exported
  // record.
  auto lines = Split(res.body, '\n');
  ASSERT_EQ(lines.size(), 10000u);
  EXPECT_EQ(lines.front(), "curl \"http://example.com/1\"");
  EXPECT_EQ(lines.back(), "curl \"http://example.com/10000\"");
}

// Each bad body is answered with 400 and an exact JSON error text, compared byte for byte. A
// missing format is treated the same as an unknown one, and an ids value that is a string instead
// of a list fails decoding.
TEST(ExportHandlerTest, BadRequests) {
  ExportHandler h(StoreWith(1));
  const struct {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"format":"xml"})", 400, R"({"error":"unsupported format, use 'har', 'curl', or 'json'"})"},
      {R"({})", 400, R"({"error":"unsupported format, use 'har', 'curl', or 'json'"})"},
      {"", 400, R"({"error":"EOF"})"},
      {R"({"format":"har","ids":"id1"})", 400,
       R"({"error":"json: cannot unmarshal string into Go struct field ExportRequest.ids of type []string"})"},
  };
  for (const auto& c : cases) {
    Response res = Post(h, c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.answer) << c.body;
    EXPECT_EQ(res.GetHeader("Content-Disposition"), "");
  }
}

// Get always fails with "not found" and List always fails with "store unavailable", so the answer
// shows which of the two calls the handler made.
class FailingStore final : public capture::Store {
 public:
  Status Add(capture::RecordPtr) override { return Ok(); }
  Status Replace(capture::RecordPtr) override { return Ok(); }
  Result<capture::RecordPtr> Get(const std::string&) const override { return Fail("not found"); }
  Result<capture::ListResult> List(const capture::Filter&) const override {
    return Fail("store unavailable");
  }
  Status Clear() override { return Ok(); }
  int Count() const override { return 0; }
};

// Without ids, the List failure comes back as a 500 carrying the store's own message as the error
// text.
TEST(ExportHandlerTest, ListingErrorAnswers500) {
  ExportHandler h(std::make_shared<FailingStore>());
  Response res = Post(h, R"({"format":"har"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"error":"store unavailable"})");
  // With ids the store is only asked for each record; missing ones are skipped.
  EXPECT_EQ(Post(h, R"({"format":"json","ids":["a"]})").body, "null");
}

}  // namespace
}  // namespace vantrel::api
