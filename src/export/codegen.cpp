#include "export/codegen.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "core/json.h"
#include "core/strings.h"

namespace vantrel::exporter {

namespace {

using capture::CaptureRecord;
using capture::Headers;

constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

// The quoted form as a JavaScript string literal: JavaScript has no \a and
// spells code points above U+FFFF as \u{...}; every other escape of the
// quoted form means the same thing there.
std::string JSQuote(std::string_view s) {
  const std::string q = GoQuote(s);
  std::string out;
  out.reserve(q.size());
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] != '\\' || i + 1 >= q.size()) {
      out += q[i];
      continue;
    }
    const char c = q[++i];
    if (c == 'a') {
      out += "\\x07";
    } else if (c == 'U' && i + 8 < q.size()) {
      out += "\\u{";
      out.append(q, i + 1, 8);
      out += '}';
      i += 8;
    } else {
      out += '\\';
      out += c;
    }
  }
  return out;
}

// Header names and values for Python's and JavaScript's HTTP clients, which
// send each character of a header string as one byte (Latin-1). Writing every
// byte of 0x80 and above as \xNN therefore sends the recorded bytes unchanged
// (a UTF-8 value typed as is would be re-encoded or refused). Pure ASCII text
// comes out exactly as in the quoted form. Also used for Python bytes literals.
std::string ByteQuote(std::string_view s, bool js) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '\a': out += js ? "\\x07" : "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      AppendHexByte(out, c);
    }
  }
  out += '"';
  return out;
}

bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool HasJSONBody(const CaptureRecord& r) {
  if (r.request_body.empty()) return false;
  auto ct = capture::HeaderValues(r.request_headers, "Content-Type");
  if (ct.empty() || ct.front().find("json") == std::string_view::npos) return false;
  return Json::accept(r.request_body);
}

int HexValue(std::string_view s) {
  int v = 0;
  for (char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= c - '0';
    else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
    else return -1;
  }
  return v;
}

// Well-formed JSON text as a Python expression of the same value: JSON's
// true, false and null are not Python names, "\/" is not a Python escape, and
// a \u surrogate pair would become two lone surrogates. Everything else of JSON
// (objects, arrays, numbers, other escapes) reads the same in Python.
std::string PythonJSONLiteral(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 8);
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
        out += c;
      } else if (c == '\\' && i + 1 < json.size()) {
        const char e = json[i + 1];
        if (e == '/') {
          out += '/';
          ++i;
        } else if (e == 'u' && i + 11 < json.size() && json[i + 6] == '\\' &&
                   json[i + 7] == 'u') {
          const int hi = HexValue(json.substr(i + 2, 4));
          const int lo = HexValue(json.substr(i + 8, 4));
          if (hi >= 0xD800 && hi <= 0xDBFF && lo >= 0xDC00 && lo <= 0xDFFF) {
            const unsigned cp = 0x10000u + ((hi - 0xD800u) << 10) + (lo - 0xDC00u);
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\U%08x", cp);
            out += buf;
            i += 11;
          } else {
            out += "\\u";
            ++i;
          }
        } else {
          out += c;
          out += e;
          ++i;
        }
      } else {
        out += c;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
    } else if (json.substr(i, 4) == "true") {
      out += "True";
      i += 3;
    } else if (json.substr(i, 5) == "false") {
      out += "False";
      i += 4;
    } else if (json.substr(i, 4) == "null") {
      out += "None";
      i += 3;
    } else {
      out += c;
    }
  }
  return out;
}

// Go source must be valid UTF-8 without NUL or an inner byte order mark, and
// a raw literal drops carriage returns: only a body that survives all of that
// unchanged may go between backquotes.
bool FitsGoRawLiteral(std::string_view body) {
  return body.find('`') == std::string_view::npos && body.find('\r') == std::string_view::npos &&
         body.find('\0') == std::string_view::npos &&
         body.find("\xEF\xBB\xBF") == std::string_view::npos && IsValidUTF8(body);
}

bool IsPlainMethod(std::string_view m) {
  return std::all_of(m.begin(), m.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.';
  });
}

}  // namespace

std::vector<std::string> sortedHeaderNames(const capture::PackedHeaders& headers) {
  std::vector<std::string> names;
  names.reserve(headers.size());
  for (const auto [name, value] : headers) names.emplace_back(name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string ShellDoubleQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string ShellSingleQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string ToGo(const CaptureRecord& r) {
  const bool has_body = !r.request_body.empty();
  std::string out = "package main\n\nimport (\n\t\"fmt\"\n\t\"io\"\n\t\"net/http\"\n";
  if (has_body) out += "\t\"strings\"\n";
  out += ")\n\nfunc main() {\n";
  if (has_body) {
    out += "\tbody := strings.NewReader(";
    if (FitsGoRawLiteral(r.request_body)) {
      out += '`';
      out += r.request_body;
      out += '`';
    } else {
      out += GoQuote(r.request_body);
    }
    out += ")\n";
  }
  out += "\treq, err := http.NewRequest(" + GoQuote(r.method) + ", " + GoQuote(r.url) +
         (has_body ? ", body)\n" : ", nil)\n");
  out += "\tif err != nil {\n\t\tpanic(err)\n\t}\n\n";
  for (const auto& name : sortedHeaderNames(r.request_headers)) {
    // Set would keep only the last of several values; later ones are added.
    bool first = true;
    for (auto value : capture::HeaderValues(r.request_headers, name)) {
      out += first ? "\treq.Header.Set(" : "\treq.Header.Add(";
      out += GoQuote(name) + ", " + GoQuote(value) + ")\n";
      first = false;
    }
  }
  out += "\n\tresp, err := http.DefaultClient.Do(req)\n";
  out += "\tif err != nil {\n\t\tpanic(err)\n\t}\n";
  out += "\tdefer resp.Body.Close()\n\n";
  out += "\tdata, _ := io.ReadAll(resp.Body)\n";
  out += "\tfmt.Printf(\"Status: %d\\n%s\\n\", resp.StatusCode, string(data))\n";
  out += "}\n";
  return out;
}

std::string ToPython(const CaptureRecord& r) {
  std::string out = "import requests\n\n";
  out += "response = requests." + ToLower(r.method) + "(\n";
  out += "    " + GoQuote(r.url) + ",\n";
  const auto names = sortedHeaderNames(r.request_headers);
  if (!names.empty()) {
    out += "    headers={\n";
    for (const auto& name : names) {
      out += "        " + ByteQuote(name, false) + ": " +
             ByteQuote(capture::HeaderValues(r.request_headers, name).front(), false) + ",\n";
    }
    out += "    },\n";
  }
  if (!r.request_body.empty()) {
    if (HasJSONBody(r)) {
      out += "    json=" + PythonJSONLiteral(r.request_body) + ",\n";
    } else if (IsASCII(r.request_body)) {
      out += "    data=" + GoQuote(r.request_body) + ",\n";
    } else {
      // A str body is sent as Latin-1 and refused beyond it; bytes go as they are.
      out += "    data=b" + ByteQuote(r.request_body, false) + ",\n";
    }
  }
  out += ")\n\nprint(f\"Status: {response.status_code}\")\nprint(response.text)\n";
  return out;
}

std::string ToJavaScript(const CaptureRecord& r) {
  std::string out = "const response = await fetch(" + JSQuote(r.url) + ", {\n";
  out += "  method: " + JSQuote(r.method) + ",\n";
  const auto names = sortedHeaderNames(r.request_headers);
  if (!names.empty()) {
    out += "  headers: {\n";
    for (const auto& name : names) {
      out += "    " + ByteQuote(name, true) + ": " +
             ByteQuote(capture::HeaderValues(r.request_headers, name).front(), true) + ",\n";
    }
    out += "  },\n";
  }
  if (!r.request_body.empty()) {
    if (HasJSONBody(r)) {
      out += "  body: JSON.stringify(" + r.request_body + "),\n";
    } else {
      out += "  body: " + JSQuote(r.request_body) + ",\n";
    }
  }
  out += "});\n\nconst data = await response.json();\nconsole.log(response.status, data);\n";
  return out;
}

std::string ToRestClient(const CaptureRecord& r) {
  std::string out = r.method + " " + r.url + " HTTP/1.1\n";
  for (const auto& name : sortedHeaderNames(r.request_headers)) {
    for (auto value : capture::HeaderValues(r.request_headers, name)) {
      out += name;
      out += ": ";
      out += value;
      out += '\n';
    }
  }
  if (!r.request_body.empty()) {
    out += '\n';
    out += r.request_body;
    out += '\n';
  }
  return out;
}

std::string ToCurl(const CaptureRecord& r) {
  std::string out = "curl";
  // An exchange captured over HTTP/2 is replayed over HTTP/2.
  if (r.protocol == "HTTP/2.0") out += " --http2";
  if (!r.method.empty() && r.method != "GET") {
    out += " -X ";
    out += IsPlainMethod(r.method) ? r.method : ShellSingleQuote(r.method);
  }
  for (const auto& name : sortedHeaderNames(r.request_headers)) {
    for (auto value : capture::HeaderValues(r.request_headers, name)) {
      std::string header = name;
      header += ": ";
      header += value;
      out += " -H " + ShellDoubleQuote(header);
    }
  }
  if (!r.request_body.empty()) {
    // --data reads a file named by a leading "@"; a captured body must never
    // make the command upload a local file.
    out += r.request_body.front() == '@' ? " --data-raw " : " --data ";
    out += ShellSingleQuote(r.request_body);
  }
  out += ' ';
  out += ShellDoubleQuote(r.url);
  return out;
}

Result<std::string> ToCode(const CaptureRecord& r, std::string_view language) {
  const std::string lang = ToLower(language);
  if (lang == "go") return ToGo(r);
  if (lang == "python") return ToPython(r);
  if (lang == "javascript" || lang == "js") return ToJavaScript(r);
  if (lang == "curl") return ToCurl(r);
  if (lang == "rest-client") return ToRestClient(r);
  return Fail("unsupported language: " + std::string(language) +
              " (supported: go, python, javascript, curl, rest-client)");
}

Result<std::string> ToJSON(const std::vector<capture::RecordPtr>& records) {
  if (records.empty()) return std::string("null");
  OrderedJson list = OrderedJson::array();
  for (const auto& r : records) {
    if (r) list.push_back(capture::ToJSON(*r));
    else list.push_back(nullptr);
  }
  try {
    return DumpJSON(list, 2);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace vantrel::exporter
