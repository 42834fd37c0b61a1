// Generated code and HAR documents fed to the real tools that would consume
// them: bash + curl, python3 + requests, node, go (each only when installed).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "capture/record.h"
#include "core/json.h"
#include "core/strings.h"
#include "export/codegen.h"
#include "export/har.h"
#include "upstream.h"

namespace vantrel::exporter {
namespace {

using capture::CaptureRecord;
using testing::SeenRequest;
using testing::Upstream;
using namespace std::chrono_literals;

// Creates a fresh directory under /tmp and deletes it with everything in it when the object goes
// out of scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    char tmpl[] = "/tmp/vantrel-export-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Binary mode writes the bytes as given, so a \r\n inside generated code is not changed. Returns
  // the full path.
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

struct RunResult {
  // Stays -1 when popen fails or the child does not exit normally, for example when it is killed
  // by a signal.
  int status = -1;
  std::string output;
};

// Runs a shell command line in dir with no proxy settings and its own HOME, so
// generated requests go straight to the loopback upstream.
RunResult RunIn(const std::string& dir, const std::string& command) {
  // The directory goes in single quotes. timeout 60 bounds a tool that hangs, and 2>&1 gathers
  // stderr into the output that failure messages print.
  std::string line = "cd '" + dir + "' && env -u http_proxy -u HTTP_PROXY -u https_proxy" +
                     " -u HTTPS_PROXY -u all_proxy -u ALL_PROXY HOME='" + dir +
                     "' timeout 60 " + command + " 2>&1";
  RunResult r;
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = ::pclose(p);
  // Only a normal exit gives a real exit code. A death by signal keeps the -1 marker.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// True only on exit status 0. Stdout is discarded; stderr is captured but ignored.
bool Works(const std::string& command) { return RunIn("/tmp", command + " >/dev/null").status == 0; }

// The first python3 that can import requests, or "".
std::string PythonWithRequests() {
  // Tries /usr/bin/python3 before whatever python3 is on PATH, because only one of them may have
  // requests installed.
  for (std::string py : {"/usr/bin/python3", "python3"})
    if (Works(py + " -c 'import requests'")) return py;
  return "";
}

// A captured POST whose headers hold what shells and string literals trip on.
CaptureRecord Awkward(int port, std::string content_type, std::string body) {
  CaptureRecord r;
  r.method = "POST";
  // The percent escape, '&' and "$HOME" must reach the upstream byte for byte, with no shell
  // expansion.
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/api/items?q=a%20b&x=1&env=$HOME";
  // Any "$(...)" or backquoted "touch pwned" that a shell ran would leave a pwned file in the run
  // directory, which RoundTrip checks for.
  r.request_headers = {
      {"Content-Type", std::move(content_type)},
      {"X-Quote", "say \"hi\" it's"},
      {"X-Dollar", "$HOME ${PATH} $(touch pwned)"},
      {"X-Backquote", "`touch pwned` done"},
      {"X-Backslash", "a\\b\\\\c\\"},
      {"X-Unicode", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},
      {"Authorization", "Bearer tok'en"},
  };
  r.request_body = std::move(body);
  return r;
}

// Holds "\/" and a surrogate-pair escape, so re-encoding the JSON changes its bytes but not its
// value.
const char kJSONBody[] =
    "{\n  \"name\": \"O'Brien \\\"q\\\" $HOME `id` \\\\ caf\xc3\xa9\",\n  \"ok\": true,\n"
    "  \"none\": null,\n  \"n\": 1.5,\n  \"path\": \"a\\/b\",\n  \"emoji\": \"\\ud83d\\ude00\"\n}";
// Mixes shell metacharacters, a tab, BEL, CRLF and UTF-8, and must arrive byte for byte.
const char kTextBody[] = "line1\nline2 $x `y` 'z' \"w\" \\ caf\xc3\xa9\ttab\x07" "bel\r\nend";

struct Fixture {
  const char* name;
  std::string content_type;
  std::string body;
};

const Fixture kFixtures[] = {
    {"json", "application/json; charset=utf-8", kJSONBody},
    {"text", "text/plain; charset=utf-8", kTextBody},
};

// Checks what the upstream saw against the record. `json_semantic`: the
// generator re-encodes a JSON body (Python's json=, JavaScript's
// JSON.stringify), so the value must match rather than the bytes.
void ExpectSame(const CaptureRecord& r, const SeenRequest& seen, bool json_semantic,
                bool first_values_only) {
  EXPECT_EQ(seen.method, r.method);
  EXPECT_EQ(seen.target, r.url.substr(r.url.find('/', 7)));
  for (const auto& name : sortedHeaderNames(r.request_headers)) {
    auto want = capture::HeaderValues(r.request_headers, name);
    std::vector<std::string> want_s(want.begin(), want.end());
    // Cuts each expected value list to its first entry, for tools whose generated code sends only
    // the first value of a name.
    if (first_values_only) want_s.resize(1);
    EXPECT_EQ(seen.Values(name), want_s) << name;
  }
  // The value is compared only when the recorded body is valid JSON. The text fixture still gets a
  // byte comparison.
  if (json_semantic && Json::accept(r.request_body)) {
    auto got = ParseJSON(seen.body);
    ASSERT_TRUE(got.has_value()) << seen.body;
    EXPECT_EQ(*got, *ParseJSON(r.request_body));
  } else {
    EXPECT_EQ(seen.body, r.request_body);
  }
}

struct Tool {
  const char* name;
  // Returns the command words to run the file with, or "" to skip the tool.
  std::function<std::string()> command_prefix;  // "" when the tool is missing
  const char* file;
  std::function<std::string(const CaptureRecord&)> generate;
  bool json_semantic;
  bool first_values_only;
};

// Each fixture gets its own upstream and directory, so the request the upstream sees next belongs
// to this run.
void RoundTrip(const Tool& tool) {
  const std::string prefix = tool.command_prefix();
  if (prefix.empty()) GTEST_SKIP() << tool.name << " is not installed";
  for (const auto& f : kFixtures) {
    SCOPED_TRACE(std::string(tool.name) + " " + f.name);
    Upstream upstream;
    TempDir dir;
    CaptureRecord r = Awkward(upstream.port(), f.content_type, f.body);
    dir.Write(tool.file, tool.generate(r));
    RunResult run = RunIn(dir.path(), prefix + " " + tool.file);
    EXPECT_EQ(run.status, 0) << run.output << "\n--- generated:\n" << tool.generate(r);
    // Waits up to 20 seconds for the generated program's request.
    auto seen = upstream.Next(20s);
    ASSERT_TRUE(seen.has_value()) << run.output;
    ExpectSame(r, *seen, tool.json_semantic, tool.first_values_only);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/pwned"));
  }
}

TEST(GeneratedCodeRunsTest, Curl) {
  // The curl command is saved as a script and run with bash, so it goes through real shell
  // parsing.
  RoundTrip({"curl", [] { return Works("curl --version") ? std::string("bash") : ""; }, "export.sh",
             ToCurl, false, false});
}

TEST(GeneratedCodeRunsTest, Python) {
  // Python and JavaScript re-encode JSON and keep only first header values, so both flags are set.
  RoundTrip({"python3 with requests", PythonWithRequests, "main.py", ToPython, true, true});
}

TEST(GeneratedCodeRunsTest, JavaScript) {
  RoundTrip({"node", [] { return Works("node --version") ? std::string("node") : ""; },
             "main.mjs", ToJavaScript, true, true});
}

TEST(GeneratedCodeRunsTest, Go) {
  RoundTrip({"go",
             [] {
               // HOME is replaced by the run directory, so the Go build cache is put there too.
               // $PWD expands in the shell after the cd.
               return Works("go version") ? std::string("env GOCACHE=\"$PWD/.gocache\" go run")
                                          : std::string();
             },
             "main.go", ToGo, false, false});
}

// The shell sees exactly the words the record holds, whatever bytes it holds:
// nothing ends a word early, nothing is expanded.
TEST(CurlShellWordsTest, NoRecordContentEscapesItsWord) {
  // Checks shell quoting without sending anything. A shell function named curl prints the words
  // the command line gives it.
  if (!Works("bash --version")) GTEST_SKIP() << "bash is not installed";
  const std::string nasty[] = {
      "$HOME $(touch pwned) `touch pwned` \"q\" \\ 'single' '\\''",
      "a\nb\r\tc\x01\x7f end\\",
      "'; touch pwned; echo '",
      "\"; touch pwned; echo \"",
      "caf\xc3\xa9 \xff\xfe",
      "!history !! ${x:-y} *glob* ?",
  };
  for (const auto& s : nasty) {
    SCOPED_TRACE(s);
    CaptureRecord r;
    // The "P" prefix keeps the method from being GET or empty, so -X is always emitted and want
    // keeps its layout.
    r.method = "P" + s;
    r.url = "http://127.0.0.1/" + s;
    r.request_headers = {{"X-N", s}, {"X-N", s + s}};
    r.request_body = s;
    // Positions 6 and 7 hold the body flag and the body, which the inner loop rewrites.
    std::vector<std::string> want = {"-X", r.method, "-H", "X-N: " + s, "-H", "X-N: " + s + s,
                                     "--data", s, r.url};
    for (const std::string& body : {s, "@" + s}) {
      r.request_body = body;
      // A body starting with "@" must switch to --data-raw.
      want[6] = body[0] == '@' ? "--data-raw" : "--data";
      want[7] = body;
      TempDir dir;
      // A stand-in curl that prints each argument it gets, NUL-terminated.
      dir.Write("run.sh", "curl() { for a in \"$@\"; do printf '%s\\0' \"$a\"; done; }\n" +
                              ToCurl(r) + "\n");
      RunResult run = RunIn(dir.path(), "bash run.sh");
      ASSERT_EQ(run.status, 0) << run.output;
      std::vector<std::string> args;
      std::size_t start = 0, nul;
      // Splits the output at each NUL. Anything after the last NUL is ignored.
      while ((nul = run.output.find('\0', start)) != std::string::npos) {
        args.push_back(run.output.substr(start, nul - start));
        start = nul + 1;
      }
      EXPECT_EQ(args, want) << ToCurl(r);
      EXPECT_FALSE(std::filesystem::exists(dir.path() + "/pwned"));
    }
  }
}

// A HAR document loads in Python's json and carries the HAR 1.2 keys it must.
// "cookies" and "cache" are deliberately not written, so they are not asked for.
TEST(HARReaderTest, PythonLoadsDocumentWithRequiredKeys) {
  if (!Works("python3 --version")) GTEST_SKIP() << "python3 is not installed";
  // Port 8080 is only text inside the URL; nothing connects to it.
  auto post = std::make_shared<CaptureRecord>(Awkward(8080, "application/json", kJSONBody));
  auto get = std::make_shared<CaptureRecord>();
  get->method = "GET";
  // Expects the raw '<', '&' and URL to come back unchanged, 0xff to come back as U+FFFD, and wait
  // to be 12 through the duration fallback.
  get->url = "http://example.com/<x>?a=1&b=2";
  get->response_body = "<b>\xff</b>";
  get->response_size = 9;
  get->duration = 12;
  auto har = ToHAR({post, get});
  ASSERT_TRUE(har.has_value());
  TempDir dir;
  dir.Write("export.har", *har);
  dir.Write("check.py", R"(import datetime, json, sys
with open("export.har", encoding="utf-8") as f:
    doc = json.load(f)
log = doc["log"]
assert log["version"] == "1.2", log["version"]
assert set(log["creator"]) >= {"name", "version"}
assert len(log["entries"]) == 2
for e in log["entries"]:
    assert set(e) >= {"startedDateTime", "time", "request", "response", "timings"}, e.keys()
    datetime.datetime.fromisoformat(e["startedDateTime"])
    req, resp = e["request"], e["response"]
    assert set(req) >= {"method", "url", "httpVersion", "headers", "queryString",
                        "headersSize", "bodySize"}, req.keys()
    assert set(resp) >= {"status", "statusText", "httpVersion", "headers", "content",
                         "redirectURL", "headersSize", "bodySize"}, resp.keys()
    assert set(resp["content"]) >= {"size", "mimeType"}
    for h in req["headers"] + resp["headers"]:
        assert set(h) == {"name", "value"}
    assert set(e["timings"]) >= {"send", "wait", "receive"}
    assert all(isinstance(v, (int, float)) for v in e["timings"].values())
post, get = log["entries"]
assert post["request"]["postData"]["text"] == json.loads(open("body.json", encoding="utf-8").read())["body"]
assert get["request"]["url"] == "http://example.com/<x>?a=1&b=2"
assert get["response"]["content"]["text"] == "<b>\ufffd</b>"
assert get["timings"]["wait"] == 12
print("ok")
)");
  // body.json carries the expected request body as JSON, so check.py compares postData.text with a
  // decoded string instead of writing C escapes again in Python.
  OrderedJson body = OrderedJson::object();
  body["body"] = kJSONBody;
  dir.Write("body.json", DumpJSON(body));
  RunResult run = RunIn(dir.path(), "python3 check.py");
  EXPECT_EQ(run.status, 0) << run.output;
  // Checking for exactly "ok\n" also fails the test if Python printed any warning, since stderr is
  // merged into the output.
  EXPECT_EQ(run.output, "ok\n");
}

}  // namespace
}  // namespace vantrel::exporter
