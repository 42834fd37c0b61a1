/*
 * Pins the JSON Schemas that the tool registry derives from Fields specializations, and checks
 * that DecodeRecord refuses exactly what those schemas refuse. Golden parses expected schemas into
 * OrderedJson, so every comparison includes key order. Real tools from RegisterTools cover the
 * usual field kinds, a local ListsRecord covers nullable lists and tables, and table-driven cases
 * walk the decoder's type, range and unknown-property errors.
 */
#include "mcp/schema.h"

#include <gtest/gtest.h>

#include "mcp/records.h"
#include "mcp/tools.h"

namespace vantrel::mcp {
namespace {

OrderedJson Golden(std::string_view text) { return OrderedJson::parse(text); }

const Tool& Find(const Registry& reg, std::string_view name) {
  const Tool* t = reg.Find(name);
  EXPECT_NE(t, nullptr) << name;
  return *t;
}

// Exact schemas (key order included) of tools that cover every field kind the
// registry derives: optional scalars, a nested list of records, a nested
// record inline, omitted-when-empty keys, tools without input.
TEST(SchemaTest, GoldenSchemas) {
  auto reg = RegisterTools(Deps{});
  // A tool without input still gets an object schema, with no properties and no extra properties
  // allowed.
  EXPECT_EQ(Find(*reg, "get_version").input_schema,
            Golden(R"({"type":"object","properties":{},"additionalProperties":false})"));
  // Output schemas here carry no additionalProperties key; only input schemas forbid extra
  // properties.
  EXPECT_EQ(Find(*reg, "get_version").output_schema,
            Golden(R"({"type":"object","properties":{"name":{"type":"string"},
                "version":{"type":"string"}},"required":["name","version"]})"));
  // Every filter here is optional, so the input schema has no required key at all rather than an
  // empty list.
  EXPECT_EQ(Find(*reg, "list_captures").input_schema,
            Golden(R"({"type":"object","properties":{
                "host":{"type":"string"},"method":{"type":"string"},"status":{"type":"integer"},
                "path":{"type":"string"},"search":{"type":"string"},"limit":{"type":"integer"},
                "offset":{"type":"integer"}},"additionalProperties":false})"));
  // The nested list of records is written out in place with its own required list, not referenced.
  EXPECT_EQ(Find(*reg, "list_captures").output_schema,
            Golden(R"({"type":"object","properties":{
                "items":{"type":"array","items":{"type":"object","properties":{
                  "id":{"type":"string"},"method":{"type":"string"},"url":{"type":"string"},
                  "host":{"type":"string"},"path":{"type":"string"},
                  "status_code":{"type":"integer"},"duration_ms":{"type":"integer"},
                  "request_size":{"type":"integer"},"response_size":{"type":"integer"},
                  "tls":{"type":"boolean"}},
                  "required":["id","method","url","host","path","status_code","duration_ms",
                              "request_size","response_size","tls"]}},
                "total":{"type":"integer"}},"required":["items","total"]})"));
  EXPECT_EQ(Find(*reg, "get_capture_detail").input_schema,
            Golden(R"({"type":"object","properties":{"id":{"type":"string"},
                "full_body":{"type":"boolean"}},"required":["id"],"additionalProperties":false})"));

  // The detail output is checked piece by piece; a map field becomes an object whose
  // additionalProperties give the value schema, here a list of strings per header name.
  const OrderedJson& detail = Find(*reg, "get_capture_detail").output_schema;
  EXPECT_EQ(detail["properties"]["request_headers"],
            Golden(R"({"type":"object","additionalProperties":{"type":"array","items":{"type":"string"}}})"));
  // The nested timing record is inlined with all six of its fields required.
  EXPECT_EQ(detail["properties"]["timing"]["required"].size(), 6u);
  EXPECT_EQ(detail["properties"]["tags"], Golden(R"({"type":"array","items":{"type":"string"}})"));
  // Fields that may be absent appear under properties but never in required.
  for (const char* optional : {"matched_rules", "tags", "process_name", "process_id", "is_tunnel",
                               "request_body_text", "response_body_text"}) {
    EXPECT_TRUE(detail["properties"].contains(optional)) << optional;
    for (const auto& r : detail["required"]) EXPECT_NE(r, optional);
  }
  // Raw bodies stay out of the schema; only their text forms are declared.
  EXPECT_FALSE(detail["properties"].contains("request_body"));
  EXPECT_FALSE(detail.dump().contains("$ref"));
}

// Lists and tables in input admit null (= left out); lists that may be null in
// output say so.
struct ListsRecord {
  std::vector<std::string> methods;
  std::map<std::string, std::string> headers;
  // A required field of optional type: the key must be present but may hold null.
  std::optional<std::vector<std::string>> maybe;
};
}  // namespace
template <>
struct Fields<ListsRecord> {
  static constexpr auto list = std::tuple{Optional("methods", &ListsRecord::methods),
                                          Optional("headers", &ListsRecord::headers),
                                          Required("maybe", &ListsRecord::maybe)};
};
namespace {

TEST(SchemaTest, NullableListsAndTables) {
  // In input, every list or table, optional or required, accepts null as well as its container
  // type.
  EXPECT_EQ(ObjectSchema<ListsRecord>(Mode::kInput),
            Golden(R"({"type":"object","properties":{
                "methods":{"type":["null","array"],"items":{"type":"string"}},
                "headers":{"type":["null","object"],"additionalProperties":{"type":"string"}},
                "maybe":{"type":["null","array"],"items":{"type":"string"}}},
                "required":["maybe"],"additionalProperties":false})"));
  // In output, only a list held in std::optional is declared nullable; a plain vector stays a bare
  // array.
  EXPECT_EQ(ObjectSchema<ListsRecord>(Mode::kOutput)["properties"]["maybe"],
            Golden(R"({"type":["null","array"],"items":{"type":"string"}})"));
  EXPECT_EQ(ObjectSchema<ListsRecord>(Mode::kOutput)["properties"]["methods"],
            Golden(R"({"type":"array","items":{"type":"string"}})"));

  // Decoding null into a plain list leaves it empty, and into an optional list leaves it unset.
  auto in = DecodeRecord<ListsRecord>(
      Json::parse(R"({"methods":null,"headers":{"X-A":"1"},"maybe":null})"));
  ASSERT_TRUE(in) << in.error().message;
  EXPECT_TRUE(in->methods.empty());
  EXPECT_EQ(in->headers.at("X-A"), "1");
  EXPECT_FALSE(in->maybe.has_value());
  // Encoding omits the empty optional list but writes the required optional one as an explicit
  // null.
  EXPECT_EQ(EncodeRecord(*in), Golden(R"({"headers":{"X-A":"1"},"maybe":null})"));
}

TEST(SchemaTest, DecodeRefusesWhatTheSchemaRefuses) {
  struct Case {
    const char* args;
    const char* error;  // empty: accepted
  };
  // Integers must be whole and in range (3000000000 in either direction is out), strings, null and
  // fractions are type errors, property names match case-sensitively, and a non-object is refused
  // outright.
  const Case cases[] = {
      {R"({})", ""},
      {R"({"limit":5,"offset":0,"host":"a"})", ""},
      {R"({"limit":2.0})", ""},  // a whole number written with a fraction part is still whole
      {R"({"limit":"5"})", R"(property "limit" must be an integer)"},
      {R"({"limit":1.5})", R"(property "limit" must be an integer)"},
      {R"({"limit":3000000000})", R"(property "limit" is out of range)"},
      {R"({"limit":-3000000000})", R"(property "limit" is out of range)"},
      {R"({"limit":1e300})", R"(property "limit" is out of range)"},
      {R"({"status":null})", R"(property "status" must be an integer)"},
      {R"({"host":7})", R"(property "host" must be a string)"},
      {R"({"Host":"a"})", R"(unknown property "Host")"},
      {R"([])", "must be an object"},
  };
  for (const Case& c : cases) {
    auto r = DecodeRecord<ListCapturesInput>(Json::parse(c.args));
    // An empty expected error is tested by its first byte; an input that should fail but is
    // accepted shows as "accepted" so the mismatch reads clearly.
    if (*c.error == 0)
      EXPECT_TRUE(r) << c.args << ": " << r.error().message;
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error().message, c.error) << c.args;
  }
  // The missing-property check applies even when the other properties are present and valid.
  auto missing = DecodeRecord<GetCaptureDetailInput>(Json::parse(R"({"full_body":true})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, R"(missing required property "id")");
  // Booleans are not coerced from strings.
  auto flag = DecodeRecord<GetCaptureDetailInput>(Json::parse(R"({"id":"x","full_body":"yes"})"));
  ASSERT_FALSE(flag);
  EXPECT_EQ(flag.error().message, R"(property "full_body" must be a boolean)");
}

}  // namespace
}  // namespace vantrel::mcp
