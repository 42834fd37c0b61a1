#pragma once
// JSON with the behaviours our file formats and API promise:
//  - decoding: keys match without regard to case (exact match preferred),
//    unknown keys are ignored, absent keys keep their value, a wrong type is an
//    error, null leaves a value unchanged (and makes an optional list absent),
//    an empty document is the error "EOF";
//  - encoding: invalid UTF-8 becomes U+FFFD and '<', '>', '&' are written as
//    \u003c, \u003e, \u0026.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace vantrel {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses a document. Empty or all-whitespace input fails with "EOF"; syntax
// errors fail with a short decoder message ("invalid character 'x' looking for
// beginning of value", "unexpected EOF").
Result<Json> ParseJSON(std::string_view text);

// Compact (indent < 0) or indented encoding with the rules above.
std::string DumpJSON(const OrderedJson& j, int indent = -1, bool escape_html = true);
std::string DumpJSON(const Json& j, int indent = -1, bool escape_html = true);

// Name of a JSON value's kind as Go's decoder reports it: "string", "number",
// "bool", "array", "object".
std::string_view JSONKindName(const Json& j);

// Finds the member for a field name: exact match preferred, else ASCII
// case-insensitive. Returns nullptr when absent.
const Json* FindMember(const Json& obj, std::string_view key);

// Decodes the members of one JSON object into fields, stopping at the first error.
//   GoDecoder d(j, "Config");
//   d.Field("proxy_port", cfg.proxy_port).Object("ssl", [&](GoDecoder& s) {...});
//   if (!d.ok()) return std::unexpected(d.error());
// Errors read like "json: cannot unmarshal string into Go struct field
// Config.proxy_port of type int".
class GoDecoder {
 public:
  // `path` is the record name, e.g. "Config"; nested decoders extend it.
  GoDecoder(const Json& obj, std::string path);
  GoDecoder(Json&&, std::string) = delete;  // the decoder refers to obj; keep it alive

  bool ok() const { return !error_.has_value(); }
  const Error& error() const { return *error_; }
  Status status() const;

  GoDecoder& Field(std::string_view key, bool& out);
  GoDecoder& Field(std::string_view key, int& out);
  GoDecoder& Field(std::string_view key, std::int64_t& out);
  GoDecoder& Field(std::string_view key, double& out);
  GoDecoder& Field(std::string_view key, std::string& out);
  // A list replaces the old value whole; null clears it.
  GoDecoder& Field(std::string_view key, std::vector<std::string>& out);
  // null makes the list absent.
  GoDecoder& Field(std::string_view key, std::optional<std::vector<std::string>>& out);
  // Nested record: fn runs only when the member is present and not null.
  GoDecoder& Object(std::string_view key, const std::function<void(GoDecoder&)>& fn);
  // List of records (null -> absent): fn decodes one element into a fresh value.
  template <class T>
  GoDecoder& ObjectList(std::string_view key, std::optional<std::vector<T>>& out,
                        const std::function<void(GoDecoder&, T&)>& fn);
  // Raw access for members the helpers above do not cover.
  const Json* Member(std::string_view key) const;
  void SetError(Error e);
  // "Go struct field <path>.<key>" text used in type errors.
  std::string FieldPath(std::string_view key) const;
  void TypeError(const Json& v, std::string_view key, std::string_view go_type);

 private:
  const Json& obj_;
  std::string path_;
  std::optional<Error> error_;
};

// Whole-number check used for Go integer fields: rejects fractions, exponents
// that yield fractions and values outside int64.
bool JSONToInt64(const Json& v, std::int64_t& out);

template <class T>
GoDecoder& GoDecoder::ObjectList(std::string_view key, std::optional<std::vector<T>>& out,
                                 const std::function<void(GoDecoder&, T&)>& fn) {
  if (!ok()) return *this;
  const Json* v = Member(key);
  if (!v) return *this;
  if (v->is_null()) {
    out.reset();
    return *this;
  }
  if (!v->is_array()) {
    TypeError(*v, key, "[]");
    return *this;
  }
  std::vector<T> items;
  items.reserve(v->size());
  for (const Json& el : *v) {
    T item{};
    if (el.is_null()) {
      items.push_back(std::move(item));
      continue;
    }
    if (!el.is_object()) {
      TypeError(el, key, "struct");
      return *this;
    }
    GoDecoder sub(el, FieldPath(key).substr(16));  // drop "Go struct field "
    fn(sub, item);
    if (!sub.ok()) {
      SetError(sub.error());
      return *this;
    }
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return *this;
}

}  // namespace vantrel
