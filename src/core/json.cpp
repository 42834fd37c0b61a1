/*
 * Wraps the JSON library with the error texts and decoding rules of Go's encoding/json: parsing
 * with Go-style syntax errors, dumping with Go's HTML escaping, and GoDecoder, which fills struct
 * fields from an object. GoDecoder calls chain; the first error sticks and makes every later call
 * a no-op, so a caller decodes all fields and checks status() once. Nested objects get a child
 * decoder whose error is copied up.
 */
#include "core/json.h"

#include <cmath>
#include <limits>

#include "core/strings.h"

namespace vantrel {

Result<Json> ParseJSON(std::string_view text) {
  // Empty or all-whitespace input fails with the bare text "EOF" instead of a syntax error.
  if (TrimSpace(text).empty()) return Fail("EOF");
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_discarded()) return j;
  // Re-run with exceptions only on the error path to find the offending byte.
  try {
    Json ignored = Json::parse(text.begin(), text.end());
    (void)ignored;
  } catch (const Json::parse_error& e) {
    // e.byte is taken as a count of bytes read, so the offending byte sits at e.byte - 1; a
    // position past the text means the input ended early.
    std::size_t pos = e.byte == 0 ? 0 : e.byte - 1;
    if (pos >= text.size()) return Fail("unexpected EOF");
    unsigned char c = static_cast<unsigned char>(text[pos]);
    // Printable ASCII is shown in single quotes, e.g. invalid character 'x' in JSON document; any
    // other byte goes through GoQuote.
    std::string ch = c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c))
                                           : GoQuote(std::string_view(&text[pos], 1));
    if (c >= 0x20 && c < 0x7f) ch = "'" + ch + "'";
    return Fail("invalid character " + ch + " in JSON document");
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return Fail("invalid JSON");
}

namespace {

std::string EscapeHTML(std::string s) {
  std::size_t extra = 0;
  for (char c : s)
    if (c == '<' || c == '>' || c == '&') extra += 5;
  // U+2028 and U+2029 are escaped as well (E2 80 A8 / E2 80 A9).
  bool has_ls = s.find("\xE2\x80\xA8") != std::string::npos ||
                s.find("\xE2\x80\xA9") != std::string::npos;
  if (extra == 0 && !has_ls) return s;
  std::string out;
  out.reserve(s.size() + extra);
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        // The three-byte UTF-8 form of U+2028 or U+2029 is replaced whole, and the loop skips its
        // two trailing bytes.
        if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
            (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
          out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace

std::string DumpJSON(const OrderedJson& j, int indent, bool escape_html) {
  // The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing; non-ASCII text
  // is written raw, not escaped.
  std::string s = j.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
  return escape_html ? EscapeHTML(std::move(s)) : s;
}

std::string DumpJSON(const Json& j, int indent, bool escape_html) {
  std::string s = j.dump(indent, ' ', false, Json::error_handler_t::replace);
  return escape_html ? EscapeHTML(std::move(s)) : s;
}

std::string_view JSONKindName(const Json& j) {
  if (j.is_string()) return "string";
  if (j.is_number()) return "number";
  if (j.is_boolean()) return "bool";
  if (j.is_array()) return "array";
  if (j.is_object()) return "object";
  return "null";
}

const Json* FindMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // An exact key wins; otherwise a case-insensitive scan runs, and if several keys fold alike the
  // last in iteration order is taken.
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  const Json* found = nullptr;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (EqualFold(i.key(), key)) found = &i.value();
  return found;
}

bool JSONToInt64(const Json& v, std::int64_t& out) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      // Unsigned values above INT64_MAX, e.g. 9223372036854775808, are refused instead of wrapping
      // negative.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
      out = static_cast<std::int64_t>(u);
      return true;
    }
    out = v.get<std::int64_t>();
    return true;
  }
  // Go refuses any number written with a fraction or exponent for an integer field.
  return false;
}

GoDecoder::GoDecoder(const Json& obj, std::string path) : obj_(obj), path_(std::move(path)) {
  // A null document decodes nothing; any other non-object records the error at once, so every
  // Field call becomes a no-op.
  if (!obj_.is_object() && !obj_.is_null())
    error_ = Error{"json: cannot unmarshal " + std::string(JSONKindName(obj_)) +
                   " into Go value of type " + path_};
}

Status GoDecoder::status() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

const Json* GoDecoder::Member(std::string_view key) const { return FindMember(obj_, key); }

void GoDecoder::SetError(Error e) {
  if (!error_) error_ = std::move(e);
}

std::string GoDecoder::FieldPath(std::string_view key) const {
  return "Go struct field " + path_ + "." + std::string(key);
}

void GoDecoder::TypeError(const Json& v, std::string_view key, std::string_view go_type) {
  std::string kind(JSONKindName(v));
  // Numbers show their literal, so a 1.5 reads "cannot unmarshal number 1.5 into Go struct field
  // ...".
  if (v.is_number()) kind = "number " + v.dump();
  SetError(Error{"json: cannot unmarshal " + kind + " into " + FieldPath(key) + " of type " +
                 std::string(go_type)});
}

GoDecoder& GoDecoder::Field(std::string_view key, bool& out) {
  if (!ok()) return *this;
  const Json* v = Member(key);
  // A missing or null member leaves out as it was, so defaults already in the record survive.
  if (!v || v->is_null()) return *this;
  if (!v->is_boolean()) return TypeError(*v, key, "bool"), *this;
  out = v->get<bool>();
  return *this;
}

GoDecoder& GoDecoder::Field(std::string_view key, std::int64_t& out) {
  if (!ok()) return *this;
  const Json* v = Member(key);
  if (!v || v->is_null()) return *this;
  std::int64_t n;
  // A fraction or exponent, as in 2.0 or 1e3, fails here even when the value is whole.
  if (!v->is_number() || !JSONToInt64(*v, n)) return TypeError(*v, key, "int64"), *this;
  out = n;
  return *this;
}

GoDecoder& GoDecoder::Field(std::string_view key, int& out) {
  if (!ok()) return *this;
  const Json* v = Member(key);
  if (!v || v->is_null()) return *this;
  std::int64_t n;
  if (!v->is_number() || !JSONToInt64(*v, n)) return TypeError(*v, key, "int"), *this;
  out = static_cast<int>(n);
  return *this;
}

GoDecoder& GoDecoder::Field(std::string_view key, double& out) {
  if (!ok()) return *this;
  const Json* v = Member(key);
  if (!v || v->is_null()) return *this;
  if (!v->is_number()) return TypeError(*v, key, "float64"), *this;
  out = v->get<double>();
  return *this;
}

GoDecoder& GoDecoder::Field(std::string_view key, std::string& out) {
  if (!ok()) return *this;
  const Json* v = Member(key);
  if (!v || v->is_null()) return *this;
  if (!v->is_string()) return TypeError(*v, key, "string"), *this;
  out = v->get<std::string>();
  return *this;
}

GoDecoder& GoDecoder::Field(std::string_view key, std::vector<std::string>& out) {
  // Decoded through the nullable form, then null is flattened to an empty vector; on error out is
  // left unchanged.
  std::optional<std::vector<std::string>> tmp = out;
  Field(key, tmp);
  if (ok()) out = tmp ? std::move(*tmp) : std::vector<std::string>{};
  return *this;
}

GoDecoder& GoDecoder::Field(std::string_view key, std::optional<std::vector<std::string>>& out) {
  if (!ok()) return *this;
  const Json* v = Member(key);
  // A missing key keeps the current list; an explicit null resets it to nullopt.
  if (!v) return *this;
  if (v->is_null()) {
    out.reset();
    return *this;
  }
  if (!v->is_array()) return TypeError(*v, key, "[]string"), *this;
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const Json& el : *v) {
    // A null element becomes an empty string, not an error, as Go does for null inside a string
    // slice.
    if (el.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!el.is_string()) return TypeError(el, key, "string"), *this;
    items.push_back(el.get<std::string>());
  }
  // The list is replaced whole, never merged, and only after every element passed, so a bad
  // element leaves out as it was.
  out = std::move(items);
  return *this;
}

GoDecoder& GoDecoder::Object(std::string_view key, const std::function<void(GoDecoder&)>& fn) {
  if (!ok()) return *this;
  const Json* v = Member(key);
  if (!v || v->is_null()) return *this;
  if (!v->is_object()) return TypeError(*v, key, "struct"), *this;
  GoDecoder sub(*v, path_ + "." + std::string(key));
  fn(sub);
  if (!sub.ok()) SetError(sub.error());
  return *this;
}

}  // namespace vantrel
