/*
 * Checks the generators that turn one captured request record into Go, Python requests, JavaScript
 * fetch, REST-client and curl text, plus the ToCode name dispatch and the ToJSON export of a
 * record list. Most checks compare whole golden strings. Others pull a single line out with Line,
 * so that one rule is tested at a time: header order and repeated names, when a body is emitted as
 * JSON, quoting in each language, Go literal choice and curl shell quoting. The golden output
 * sorts header names. Go, REST-client and curl keep every value of a repeated header, while Python
 * and JavaScript keep only the first.
 */
#include <gtest/gtest.h>

#include "capture/record.h"
#include "core/json.h"
#include "export/codegen.h"

namespace vantrel::exporter {
namespace {

using capture::CaptureRecord;
using capture::RecordPtr;

// The headers are out of order and repeat X-B. The response body is set only so the goldens can
// show it never reaches the generated code.
CaptureRecord Post() {
  CaptureRecord r;
  r.method = "POST";
  r.url = "https://api.example.com/items?x=1";
  r.request_headers = {
      {"X-B", "2"}, {"Content-Type", "application/json"}, {"X-B", "3"}, {"Accept", "*/*"}};
  r.request_body = R"({"k":true})";
  r.response_body = "not read";
  return r;
}

// Protocol, headers and body stay empty, which gives the shortest form each generator can emit.
CaptureRecord Get() {
  CaptureRecord r;
  r.method = "GET";
  r.url = "http://example.com/";
  return r;
}

// An empty content_type leaves the header list empty rather than adding a Content-Type with an
// empty value.
CaptureRecord WithBody(std::string content_type, std::string body) {
  CaptureRecord r;
  r.method = "POST";
  r.url = "http://example.com/";
  if (!content_type.empty()) r.request_headers = {{"Content-Type", std::move(content_type)}};
  r.request_body = std::move(body);
  return r;
}

// Returns the whole line holding the first match of needle, without its newline, or "" when there
// is none. Example: in "a\nxbody: 1\nc", "body:" is found at 3, the newline before it is at 1 so
// start is 2, and the result is "xbody: 1". When no newline follows, find yields npos and substr
// takes the rest of the text.
std::string Line(const std::string& text, std::string_view needle) {
  auto at = text.find(needle);
  if (at == std::string::npos) return "";
  auto start = text.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, text.find('\n', at) - start);
}

TEST(CodegenTest, GoldenPost) {
  const CaptureRecord r = Post();
  EXPECT_EQ(ToGo(r), R"(package main

import (
	"fmt"
	"io"
	"net/http"
	"strings"
)

func main() {
	body := strings.NewReader(`{"k":true}`)
	req, err := http.NewRequest("POST", "https://api.example.com/items?x=1", body)
	if err != nil {
		panic(err)
	}

	req.Header.Set("Accept", "*/*")
	req.Header.Set("Content-Type", "application/json")
	req.Header.Set("X-B", "2")
	req.Header.Add("X-B", "3")

	resp, err := http.DefaultClient.Do(req)
	if err != nil {
		panic(err)
	}
	defer resp.Body.Close()

	data, _ := io.ReadAll(resp.Body)
	fmt.Printf("Status: %d\n%s\n", resp.StatusCode, string(data))
}
)");
  // Python gets json= with true rewritten as True, and only the first X-B value.
  EXPECT_EQ(ToPython(r), R"(import requests

response = requests.post(
    "https://api.example.com/items?x=1",
    headers={
        "Accept": "*/*",
        "Content-Type": "application/json",
        "X-B": "2",
    },
    json={"k":True},
)

print(f"Status: {response.status_code}")
print(response.text)
)");
  // JavaScript wraps the recorded JSON text unchanged in JSON.stringify.
  EXPECT_EQ(ToJavaScript(r), R"(const response = await fetch("https://api.example.com/items?x=1", {
  method: "POST",
  headers: {
    "Accept": "*/*",
    "Content-Type": "application/json",
    "X-B": "2",
  },
  body: JSON.stringify({"k":true}),
});

const data = await response.json();
console.log(response.status, data);
)");
  EXPECT_EQ(ToRestClient(r), R"(POST https://api.example.com/items?x=1 HTTP/1.1
Accept: */*
Content-Type: application/json
X-B: 2
X-B: 3

{"k":true}
)");
  EXPECT_EQ(ToCurl(r),
            R"(curl -X POST -H "Accept: */*" -H "Content-Type: application/json" -H "X-B: 2" )"
            R"(-H "X-B: 3" --data '{"k":true}' "https://api.example.com/items?x=1")");
}

TEST(CodegenTest, GoldenBareGet) {
  const CaptureRecord r = Get();
  // A GET with no headers and no body gets no -X flag at all.
  EXPECT_EQ(ToCurl(r), R"(curl "http://example.com/")");
  EXPECT_EQ(ToRestClient(r), "GET http://example.com/ HTTP/1.1\n");
  CaptureRecord h2 = r;
  h2.protocol = "HTTP/2.0";
  // Only the protocol differs from r, and HTTP/2.0 adds --http2.
  EXPECT_EQ(ToCurl(h2), R"(curl --http2 "http://example.com/")");
  EXPECT_EQ(ToPython(r),
            "import requests\n\nresponse = requests.get(\n    \"http://example.com/\",\n)\n\n"
            "print(f\"Status: {response.status_code}\")\nprint(response.text)\n");
  EXPECT_EQ(ToJavaScript(r),
            "const response = await fetch(\"http://example.com/\", {\n  method: \"GET\",\n});\n\n"
            "const data = await response.json();\nconsole.log(response.status, data);\n");
  // With no body, Go imports no strings package and passes nil to NewRequest.
  const std::string go = ToGo(r);
  EXPECT_EQ(go.find("strings"), std::string::npos);
  EXPECT_NE(go.find("\treq, err := http.NewRequest(\"GET\", \"http://example.com/\", nil)\n"),
            std::string::npos);
}

TEST(CodegenTest, HeaderNamesSortByByteAndRecordIsNotChanged) {
  CaptureRecord r = Get();
  r.request_headers = {{"b-h", "1"}, {"A-h", "2"}, {"a-h", "3"}};
  // Sorting is by byte, so "A-h" (0x41) comes before "a-h" (0x61). Names that differ only in case
  // stay apart.
  EXPECT_EQ(sortedHeaderNames(r.request_headers), (std::vector<std::string>{"A-h", "a-h", "b-h"}));
  EXPECT_EQ(ToRestClient(r), "GET http://example.com/ HTTP/1.1\nA-h: 2\na-h: 3\nb-h: 1\n");
  EXPECT_EQ(ToCurl(r), R"(curl -H "A-h: 2" -H "a-h: 3" -H "b-h: 1" "http://example.com/")");
}

TEST(CodegenTest, JSONBodyRule) {
  struct Case {
    std::string content_type, body, python, javascript;
  };
  const Case cases[] = {
      {"application/json; charset=utf-8", R"({"k":true})", R"(json={"k":True},)",
       R"(body: JSON.stringify({"k":true}),)"},
      {"text/plain", R"({"k":true})", R"(data="{\"k\":true}",)", R"(body: "{\"k\":true}",)"},
      {"application/json", "{k:1}", R"(data="{k:1}",)", R"(body: "{k:1}",)"},
      {"APPLICATION/JSON", "[1]", R"(data="[1]",)", R"(body: "[1]",)"},  // "json" is case-sensitive
      {"", "[1]", R"(data="[1]",)", R"(body: "[1]",)"},
      // JSON literals and escapes that are not Python's own.
      {"application/json", R"({"a":null,"b":[false,true],"s":"x\/y \ud83d\ude00 \u00e9 true"})",
       R"(json={"a":None,"b":[False,True],"s":"x/y \U0001f600 \u00e9 true"},)",
       R"(body: JSON.stringify({"a":null,"b":[false,true],"s":"x\/y \ud83d\ude00 \u00e9 true"}),)"},
  };
  for (const auto& c : cases) {
    CaptureRecord r = WithBody(c.content_type, c.body);
    // Takes the json= line when there is one and falls back to the data= line.
    EXPECT_EQ(Line(ToPython(r), "    json=").empty() ? Line(ToPython(r), "    data=")
                                                     : Line(ToPython(r), "    json="),
              "    " + c.python)
        << c.content_type << " " << c.body;
    EXPECT_EQ(Line(ToJavaScript(r), "  body: "), "  " + c.javascript)
        << c.content_type << " " << c.body;
  }
  // Only the exact header name counts.
  CaptureRecord lower = WithBody("", R"({"k":1})");
  // A lowercase header name does not trigger the JSON rule, even with a JSON value.
  lower.request_headers = {{"content-type", "application/json"}};
  EXPECT_NE(ToPython(lower).find(R"(data="{\"k\":1}",)"), std::string::npos);
}

TEST(CodegenTest, QuotedFormPerLanguage) {
  // BEL, a non-printable code point above U+FFFF, printable non-ASCII and an invalid byte.
  CaptureRecord r = WithBody("text/plain", "a\"\\\a\t\xf3\xa0\x80\x81 \xc3\xa9 \xff");
  EXPECT_EQ(Line(ToJavaScript(r), "  body: "),
            R"(  body: "a\"\\\x07\t\u{000e0001} é \xff",)");
  // Python sends a str body as Latin-1 and refuses it beyond, so non-ASCII goes as bytes.
  EXPECT_EQ(Line(ToPython(r), "    data="), R"(    data=b"a\"\\\a\t\xf3\xa0\x80\x81 \xc3\xa9 \xff",)");
  // Go uses \a and an 8-digit \U escape, and keeps é raw.
  EXPECT_EQ(Line(ToGo(r), "strings.NewReader"),
            R"(	body := strings.NewReader("a\"\\\a\t\U000e0001 é \xff"))");

  // An ASCII-only body stays a plain str literal even when it holds control bytes.
  CaptureRecord ascii = WithBody("text/plain", "tab\there \x01");
  EXPECT_EQ(Line(ToPython(ascii), "    data="), R"(    data="tab\there \x01",)");

  // Header values go byte by byte in Python and JavaScript, so the client sends
  // the recorded UTF-8 bytes; Go keeps the quoted form.
  CaptureRecord h = Get();
  h.request_headers = {{"X-U", "caf\xc3\xa9 \"\a\""}};
  EXPECT_EQ(Line(ToPython(h), "X-U"), R"(        "X-U": "caf\xc3\xa9 \"\a\"",)");
  EXPECT_EQ(Line(ToJavaScript(h), "X-U"), R"(    "X-U": "caf\xc3\xa9 \"\x07\"",)");
  EXPECT_EQ(Line(ToGo(h), "X-U"), R"(	req.Header.Set("X-U", "café \"\a\""))");
}

// Go gets a backquoted raw literal for the first case. The other cases, holding a backtick, a \r,
// an invalid byte or a NUL, get an escaped double-quoted literal.
TEST(CodegenTest, GoBodyLiteral) {
  const struct {
    std::string body, want;
  } cases[] = {
      {"line1\nline2 \"q\"", "`line1\nline2 \"q\"`"},
      {"has `tick`", R"("has `tick`")"},
      {"crlf\r\n", R"("crlf\r\n")"},   // a raw literal would drop the \r
      {"bad \xff", R"("bad \xff")"},   // Go source must be valid UTF-8
      {std::string("nul\0", 4), R"("nul\x00")"},
  };
  for (const auto& c : cases) {
    CaptureRecord r = WithBody("text/plain", c.body);
    EXPECT_NE(ToGo(r).find("\tbody := strings.NewReader(" + c.want + ")\n"), std::string::npos)
        << ToGo(r);
  }
}

TEST(CodegenTest, CurlQuoting) {
  CaptureRecord r = WithBody("", "it's");
  r.method = "PATCH";
  r.request_headers = {{"X-D", R"($HOME "q" `id` \)"}};
  EXPECT_EQ(ToCurl(r), R"(curl -X PATCH -H "X-D: \$HOME \"q\" \`id\` \\" --data 'it'\''s' "http://example.com/")");

  // GET and an empty method are both left out. Any other method, even lowercase "get", gets -X. A
  // method of letters, digits, '-', '_' and '.' stays bare, and anything else is single-quoted.
  const struct {
    std::string method, want;
  } methods[] = {
      {"GET", "curl \"u\""},
      {"", "curl \"u\""},
      {"get", "curl -X get \"u\""},
      {"M-SEARCH_1.0", "curl -X M-SEARCH_1.0 \"u\""},
      {"DO IT'", R"(curl -X 'DO IT'\''' "u")"},
      {"$(id)", R"(curl -X '$(id)' "u")"},
  };
  for (const auto& m : methods) {
    CaptureRecord c;
    c.method = m.method;
    c.url = "u";
    EXPECT_EQ(ToCurl(c), m.want);
  }
  // A leading "@" must not make curl read a local file.
  EXPECT_EQ(ToCurl(WithBody("", "@/etc/passwd")),
            R"(curl -X POST --data-raw '@/etc/passwd' "http://example.com/")");
}

// Names match regardless of case, "JS" is accepted for JavaScript, and the expected text comes
// from calling each generator directly.
TEST(CodegenTest, ToCodeDispatch) {
  const CaptureRecord r = Post();
  const struct {
    std::string lang, want;
  } cases[] = {
      {"go", ToGo(r)},          {"Python", ToPython(r)},    {"JS", ToJavaScript(r)},
      {"javascript", ToJavaScript(r)}, {"CURL", ToCurl(r)}, {"rest-client", ToRestClient(r)},
  };
  for (const auto& c : cases) {
    auto got = ToCode(r, c.lang);
    ASSERT_TRUE(got.has_value()) << c.lang;
    EXPECT_EQ(*got, c.want) << c.lang;
  }
  // Both the empty name and "rest_client" are rejected with the same message form, which lists the
  // accepted names.
  for (std::string lang : {"Ruby", "", "rest_client"}) {
    auto got = ToCode(r, lang);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message,
              "unsupported language: " + lang + " (supported: go, python, javascript, curl, rest-client)");
  }
}

TEST(CodegenTest, JSONExport) {
  auto empty = ToJSON({});
  ASSERT_TRUE(empty.has_value());
  // An empty list exports as the JSON literal null, not as [].
  EXPECT_EQ(*empty, "null");

  CaptureRecord r = Post();
  r.id = "abc";
  r.response_body = "<p>\xff";
  auto text = ToJSON({std::make_shared<CaptureRecord>(r), std::make_shared<CaptureRecord>(r)});
  ASSERT_TRUE(text.has_value());
  // The first 11 characters show the top-level array, then the object, indented two spaces per
  // level.
  EXPECT_EQ(text->substr(0, 11), "[\n  {\n    \"");  // two-space indentation
  EXPECT_NE(text->find("\\u003cp\\u003e"), std::string::npos);
  auto doc = ParseJSON(*text);
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ(doc->size(), 2u);
  EXPECT_EQ((*doc)[1]["id"], "abc");
  // The invalid byte 0xff comes back as U+FFFD (EF BF BD) after a round trip through ParseJSON.
  EXPECT_EQ((*doc)[0]["response_body"], "<p>\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vantrel::exporter
