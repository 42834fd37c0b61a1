#pragma once
// Tool records described once. Each record lists its fields (JSON key, member,
// whether the key may be left out), and from that one list come the decoder of
// tool arguments, the encoder of answers and both JSON Schemas, so the four
// cannot disagree.
//
//   struct GetCaptureDetailInput {
//     std::string id;
//     bool full_body = false;
//   };
//   template <>
//   struct Fields<GetCaptureDetailInput> {
//     static constexpr auto list = std::tuple{
//         Required("id", &GetCaptureDetailInput::id),
//         Optional("full_body", &GetCaptureDetailInput::full_body)};
//   };
//
// Input schemas admit exactly the listed keys (additionalProperties false);
// "optional" means the key may be left out and the member keeps its zero
// value. Lists and tables also admit null, meaning left out. Integers must be
// whole and fit the member.
//
// Output schemas list every key an answer can carry; "optional" there means
// the key is left out when its value is empty, so only the other keys are
// required. A list or table that can be null (std::optional) admits null.
// Nested records are written inline (no $ref), which draft-07 validators read.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "capture/record.h"
#include "core/error.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/timefmt.h"

namespace vantrel::mcp {

// Specialise with `static constexpr auto list = std::tuple{...}` of Required /
// Optional fields, in the record's key order.
template <class R>
struct Fields;

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  bool optional;
};

// R may be named when the member belongs to a base of R:
//   Required<CaptureDetailOutput>("id", &capture::CaptureRecord::id)
template <class R = void, class T, class B>
constexpr auto Required(std::string_view key, T B::*member) {
  using Rec = std::conditional_t<std::is_void_v<R>, B, R>;
  return Field<Rec, T>{key, static_cast<T Rec::*>(member), false};
}
template <class R = void, class T, class B>
constexpr auto Optional(std::string_view key, T B::*member) {
  using Rec = std::conditional_t<std::is_void_v<R>, B, R>;
  return Field<Rec, T>{key, static_cast<T Rec::*>(member), true};
}

template <class R>
concept Described = requires { Fields<R>::list; };

// A record without keys (tools without input, or without output fields).
struct Empty {};
template <>
struct Fields<Empty> {
  static constexpr auto list = std::tuple{};
};

enum class Mode { kInput, kOutput };

// ---- Value codecs ---------------------------------------------------------
// Codec<T> knows the schema, decoding, encoding and emptiness of one value type.

template <class T>
struct Codec;

namespace detail {

inline OrderedJson TypeSchema(std::string_view type) {
  OrderedJson s = OrderedJson::object();
  s["type"] = type;
  return s;
}
// {"type": ["null", type]}
inline OrderedJson NullableTypeSchema(std::string_view type) {
  OrderedJson s = OrderedJson::object();
  s["type"] = OrderedJson::array({"null", type});
  return s;
}

template <class I>
bool DecodeInt(const Json& v, I& out, std::string& err) {
  std::int64_t n = 0;
  if (!v.is_number()) {
    err = "must be an integer";
    return false;
  }
  if (v.is_number_float()) {
    // JSON Schema's integer: any number without a fractional part (1.0, 1e3).
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) {
      err = "must be an integer";
      return false;
    }
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      err = "is out of range";
      return false;
    }
    n = static_cast<std::int64_t>(d);
  } else if (!JSONToInt64(v, n)) {
    err = "is out of range";
    return false;
  }
  if (n < std::numeric_limits<I>::min() || n > std::numeric_limits<I>::max()) {
    err = "is out of range";
    return false;
  }
  out = static_cast<I>(n);
  return true;
}

}  // namespace detail

template <>
struct Codec<std::string> {
  static OrderedJson Schema(Mode) { return detail::TypeSchema("string"); }
  static bool Decode(const Json& v, std::string& out, std::string& err) {
    if (!v.is_string()) {
      err = "must be a string";
      return false;
    }
    out = v.get<std::string>();
    return true;
  }
  static OrderedJson Encode(const std::string& v) { return SanitizeUTF8(v); }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static OrderedJson Schema(Mode) { return detail::TypeSchema("boolean"); }
  static bool Decode(const Json& v, bool& out, std::string& err) {
    if (!v.is_boolean()) {
      err = "must be a boolean";
      return false;
    }
    out = v.get<bool>();
    return true;
  }
  static OrderedJson Encode(bool v) { return v; }
  static bool IsEmpty(bool v) { return !v; }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
  static OrderedJson Schema(Mode) { return detail::TypeSchema("integer"); }
  static bool Decode(const Json& v, I& out, std::string& err) {
    return detail::DecodeInt(v, out, err);
  }
  static OrderedJson Encode(I v) { return v; }
  static bool IsEmpty(I v) { return v == 0; }
};

// "any" JSON value; left out when null.
template <>
struct Codec<Json> {
  static OrderedJson Schema(Mode) { return OrderedJson::object(); }
  static bool Decode(const Json& v, Json& out, std::string&) {
    out = v;
    return true;
  }
  static OrderedJson Encode(const Json& v) { return OrderedJson::parse(v.dump()); }
  static bool IsEmpty(const Json& v) { return v.is_null(); }
};
template <>
struct Codec<OrderedJson> {
  static OrderedJson Schema(Mode) { return OrderedJson::object(); }
  static bool Decode(const Json& v, OrderedJson& out, std::string&) {
    out = OrderedJson::parse(v.dump());
    return true;
  }
  static OrderedJson Encode(const OrderedJson& v) { return v; }
  static bool IsEmpty(const OrderedJson& v) { return v.is_null(); }
};

// Times go out as RFC 3339 text with the local offset (as in capture records).
template <>
struct Codec<TimePoint> {
  static OrderedJson Schema(Mode) { return detail::TypeSchema("string"); }
  static bool Decode(const Json&, TimePoint&, std::string& err) {
    err = "cannot be given";
    return false;
  }
  static OrderedJson Encode(TimePoint v) { return FormatRFC3339Nano(v); }
  static bool IsEmpty(TimePoint v) { return v == TimePoint{}; }
};

// A capture header table: an object of names (ascending byte order) to the
// list of their values in stored order.
template <>
struct Codec<capture::Headers> {
  static OrderedJson Schema(Mode mode) {
    OrderedJson s = detail::TypeSchema("object");
    OrderedJson values = detail::TypeSchema("array");
    values["items"] = detail::TypeSchema("string");
    s["additionalProperties"] = std::move(values);
    return s;
  }
  static bool Decode(const Json&, capture::Headers&, std::string& err) {
    err = "cannot be given";
    return false;
  }
  static OrderedJson Encode(const capture::Headers& h) {
    std::map<std::string, OrderedJson> by_name;
    for (const auto& [k, v] : h) {
      auto& values = by_name[SanitizeUTF8(k)];
      if (values.is_null()) values = OrderedJson::array();
      values.push_back(SanitizeUTF8(v));
    }
    OrderedJson obj = OrderedJson::object();
    for (auto& [k, v] : by_name) obj[k] = std::move(v);
    return obj;
  }
  static bool IsEmpty(const capture::Headers& h) { return h.empty(); }
};
// The same table as a held record keeps it.
template <>
struct Codec<capture::PackedHeaders> {
  static OrderedJson Schema(Mode mode) { return Codec<capture::Headers>::Schema(mode); }
  static bool Decode(const Json&, capture::PackedHeaders&, std::string& err) {
    err = "cannot be given";
    return false;
  }
  static OrderedJson Encode(const capture::PackedHeaders& h) {
    return Codec<capture::Headers>::Encode(h.Unpack());
  }
  static bool IsEmpty(const capture::PackedHeaders& h) { return h.empty(); }
};

// Text kept in a form of its own (a record's id, its session id): read and
// written as a string.
template <class T>
struct TextCodec {
  static OrderedJson Schema(Mode mode) { return Codec<std::string>::Schema(mode); }
  static bool Decode(const Json& v, T& out, std::string& err) {
    std::string s;
    if (!Codec<std::string>::Decode(v, s, err)) return false;
    out = s;
    return true;
  }
  static OrderedJson Encode(const T& v) { return SanitizeUTF8(v.view()); }
  static bool IsEmpty(const T& v) { return v.empty(); }
};
template <>
struct Codec<capture::RecordId> : TextCodec<capture::RecordId> {};
template <>
struct Codec<capture::SharedText> : TextCodec<capture::SharedText> {};

// A table of text to text; null admitted in input.
template <>
struct Codec<std::map<std::string, std::string>> {
  using T = std::map<std::string, std::string>;
  static OrderedJson Schema(Mode mode) {
    OrderedJson s = mode == Mode::kInput ? detail::NullableTypeSchema("object")
                                         : detail::TypeSchema("object");
    s["additionalProperties"] = detail::TypeSchema("string");
    return s;
  }
  static bool Decode(const Json& v, T& out, std::string& err) {
    out.clear();
    if (v.is_null()) return true;
    if (!v.is_object()) {
      err = "must be an object";
      return false;
    }
    for (const auto& [k, item] : v.items()) {
      if (!item.is_string()) {
        err = "must map names to strings";
        return false;
      }
      out[k] = item.get<std::string>();
    }
    return true;
  }
  static OrderedJson Encode(const T& v) {
    OrderedJson obj = OrderedJson::object();
    for (const auto& [k, item] : v) obj[SanitizeUTF8(k)] = SanitizeUTF8(item);
    return obj;
  }
  static bool IsEmpty(const T& v) { return v.empty(); }
};

// A list; null admitted in input (= left out). In output it is always a list.
template <class E>
struct Codec<std::vector<E>> {
  using T = std::vector<E>;
  static OrderedJson Schema(Mode mode) {
    OrderedJson s = mode == Mode::kInput ? detail::NullableTypeSchema("array")
                                         : detail::TypeSchema("array");
    s["items"] = Codec<E>::Schema(mode);
    return s;
  }
  static bool Decode(const Json& v, T& out, std::string& err) {
    out.clear();
    if (v.is_null()) return true;
    if (!v.is_array()) {
      err = "must be an array";
      return false;
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      E item{};
      std::string item_err;
      if (!Codec<E>::Decode(v[i], item, item_err)) {
        err = "item " + std::to_string(i) + " " + item_err;
        return false;
      }
      out.push_back(std::move(item));
    }
    return true;
  }
  static OrderedJson Encode(const T& v) {
    OrderedJson a = OrderedJson::array();
    for (const auto& item : v) a.push_back(Codec<E>::Encode(item));
    return a;
  }
  static bool IsEmpty(const T& v) { return v.empty(); }
};

// A record's list of texts, written as the vector it stands for.
template <>
struct Codec<capture::StringList> {
  using V = std::vector<std::string>;
  static OrderedJson Schema(Mode mode) { return Codec<V>::Schema(mode); }
  static bool Decode(const Json& v, capture::StringList& out, std::string& err) {
    V items;
    if (!Codec<V>::Decode(v, items, err)) return false;
    out = std::move(items);
    return true;
  }
  static OrderedJson Encode(const capture::StringList& v) { return Codec<V>::Encode(v.ToVector()); }
  static bool IsEmpty(const capture::StringList& v) { return v.empty(); }
};

// A list or table that may be null: admits null in both directions.
template <class T>
struct Codec<std::optional<T>> {
  static OrderedJson Schema(Mode mode) {
    OrderedJson s = Codec<T>::Schema(mode);
    if (s["type"].is_string()) {
      std::string type = s["type"].get<std::string>();
      s["type"] = OrderedJson::array({"null", type});
    }
    return s;
  }
  static bool Decode(const Json& v, std::optional<T>& out, std::string& err) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T inner{};
    if (!Codec<T>::Decode(v, inner, err)) return false;
    out = std::move(inner);
    return true;
  }
  static OrderedJson Encode(const std::optional<T>& v) {
    return v ? Codec<T>::Encode(*v) : OrderedJson(nullptr);
  }
  static bool IsEmpty(const std::optional<T>& v) { return !v || Codec<T>::IsEmpty(*v); }
};

// ---- Records ----------------------------------------------------------------

template <Described R>
OrderedJson ObjectSchema(Mode mode);

template <Described R>
struct Codec<R> {
  static OrderedJson Schema(Mode mode) { return ObjectSchema<R>(mode); }
  static bool Decode(const Json& v, R& out, std::string& err);
  static OrderedJson Encode(const R& v);
  static bool IsEmpty(const R&) { return false; }
};

template <Described R>
OrderedJson ObjectSchema(Mode mode) {
  OrderedJson props = OrderedJson::object();
  OrderedJson required = OrderedJson::array();
  std::apply(
      [&](const auto&... f) {
        ((props[std::string(f.key)] =
              Codec<std::remove_cvref_t<decltype(std::declval<R>().*(f.member))>>::Schema(mode),
          f.optional ? void() : required.push_back(std::string(f.key))),
         ...);
      },
      Fields<R>::list);
  OrderedJson s = OrderedJson::object();
  s["type"] = "object";
  s["properties"] = std::move(props);
  if (!required.empty()) s["required"] = std::move(required);
  if (mode == Mode::kInput) s["additionalProperties"] = false;
  return s;
}

// Decodes a JSON object into a record. Errors name the key:
//   unknown property "x"; missing required property "id";
//   property "limit" must be an integer.
template <Described R>
Result<R> DecodeRecord(const Json& v) {
  R out{};
  std::string err;
  if (!Codec<R>::Decode(v, out, err)) return Fail(std::move(err));
  return out;
}

template <Described R>
bool Codec<R>::Decode(const Json& v, R& out, std::string& err) {
  if (!v.is_object()) {
    err = "must be an object";
    return false;
  }
  // Unknown keys first, in the order given.
  for (const auto& [key, value] : v.items()) {
    bool known = std::apply([&](const auto&... f) { return ((f.key == key) || ...); },
                            Fields<R>::list);
    if (!known) {
      err = "unknown property " + GoQuote(key);
      return false;
    }
  }
  bool ok = true;
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& field) {
          if (!ok) return;
          auto it = v.find(std::string(field.key));
          if (it == v.end()) {
            if (!field.optional) {
              err = "missing required property " + GoQuote(field.key);
              ok = false;
            }
            return;
          }
          using T = std::remove_cvref_t<decltype(out.*(field.member))>;
          std::string why;
          if (!Codec<T>::Decode(*it, out.*(field.member), why)) {
            err = "property " + GoQuote(field.key) + " " + why;
            ok = false;
          }
        };
        (one(f), ...);
      },
      Fields<R>::list);
  return ok;
}

template <Described R>
OrderedJson Codec<R>::Encode(const R& v) {
  OrderedJson obj = OrderedJson::object();
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& field) {
          using T = std::remove_cvref_t<decltype(v.*(field.member))>;
          const T& value = v.*(field.member);
          if (field.optional && Codec<T>::IsEmpty(value)) return;
          obj[std::string(field.key)] = Codec<T>::Encode(value);
        };
        (one(f), ...);
      },
      Fields<R>::list);
  return obj;
}

template <Described R>
OrderedJson EncodeRecord(const R& v) {
  return Codec<R>::Encode(v);
}

}  // namespace vantrel::mcp
