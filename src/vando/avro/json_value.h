// JsonValue: a small generic JSON-like value, the form in which schema declarations and field
// defaults are held between a reader of the data model and the schema parser.
//
// It is read from any self-describing reader (JSON text, the in-memory value tree, ...) and
// written to any writer, so a declaration can be stored in any format. Reading maps the data
// model onto JSON: unit, none and null are null; some and newtype structs are their content;
// integers of every width are integers (beyond 64 bits: floating point); floats are floating
// point; chars and strings are strings; bytes are an array of integers 0-255; sequences are
// arrays; maps and structs are objects with string keys. Enums are refused, as are repeated
// object keys ("duplicate field `k`") and nesting deeper than kMaxDepth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vando/error/result.h"
#include "vando/serde/de.h"
#include "vando/serde/ser.h"

namespace vando::avro {

class JsonValue {
 public:
  struct Member;
  using Array = std::vector<JsonValue>;
  // Members in the order they were read or added.
  using Object = std::vector<Member>;

  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Double, String, Array, Object };

  // Arrays and objects nested deeper than this are refused when reading.
  static constexpr int kMaxDepth = 128;

  JsonValue() noexcept;
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;
  ~JsonValue();
  static JsonValue null();
  static JsonValue boolean(bool b);
  static JsonValue integer(std::int64_t i);
  // Kept as a signed integer when it fits one, so that equal numbers have one form.
  static JsonValue integer(std::uint64_t u);
  static JsonValue number(double d);
  static JsonValue string(std::string s);
  static JsonValue array(Array a);
  static JsonValue object(Object o);

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }

  // The payload when the value is of that kind, else null / nullopt.
  std::optional<bool> as_bool() const noexcept;
  // An Int, or a UInt that fits: both integers. A Double is not an integer here.
  std::optional<std::int64_t> as_int() const noexcept;
  // Any number (Int, UInt or Double) as a double.
  std::optional<double> as_number() const noexcept;
  const std::string* as_string() const noexcept { return std::get_if<std::string>(&v_); }
  const Array* as_array() const noexcept { return std::get_if<Array>(&v_); }
  const Object* as_object() const noexcept { return std::get_if<Object>(&v_); }

  // Calls `f` with the payload: std::monostate (null), bool, std::int64_t, std::uint64_t (only
  // above the signed range), double, std::string, Array or Object.
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), v_);
  }

  // The value of member `key` of an object, or null when absent or not an object.
  const JsonValue* find(std::string_view key) const noexcept;

  // Appends a short description for error texts: "null", "boolean `true`", "integer `5`",
  // "floating point `1.5`", "string \"a\"", "array" or "object".
  void describe(std::string& out) const;
  std::string description() const {
    std::string s;
    describe(s);
    return s;
  }

  // Same kind and equal contents; members compare in order; doubles by value.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  using Repr = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
                            Array, Object>;
  explicit JsonValue(Repr v);

  Repr v_;
};

struct JsonValue::Member {
  std::string key;
  JsonValue value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Defined here, where Member is complete (the variant's members need it).
inline JsonValue::JsonValue() noexcept : v_(std::monostate{}) {}
inline JsonValue::JsonValue(Repr v) : v_(std::move(v)) {}
inline JsonValue::JsonValue(const JsonValue&) = default;
inline JsonValue::JsonValue(JsonValue&&) noexcept = default;
inline JsonValue& JsonValue::operator=(const JsonValue&) = default;
inline JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
inline JsonValue::~JsonValue() = default;
inline JsonValue JsonValue::null() { return JsonValue(); }
inline JsonValue JsonValue::boolean(bool b) { return JsonValue(Repr(b)); }
inline JsonValue JsonValue::integer(std::int64_t i) { return JsonValue(Repr(i)); }
inline JsonValue JsonValue::number(double d) { return JsonValue(Repr(d)); }
inline JsonValue JsonValue::string(std::string s) { return JsonValue(Repr(std::move(s))); }

// Reads one value from a self-describing reader. The reader's own errors pass through; the
// refusals above are reader errors (DeError).
Result<JsonValue> read_json_value(serde::Deserializer& d);

}  // namespace vando::avro

template <>
struct vando::serde::Serialize<vando::avro::JsonValue> {
  // Null as unit, integers as i64 / u64, floating point as f64, strings, arrays as sequences
  // and objects as maps with string keys.
  static Result<void> serialize(const vando::avro::JsonValue& v, Serializer& s);
};

template <>
struct vando::serde::Deserialize<vando::avro::JsonValue> {
  static Result<vando::avro::JsonValue> deserialize(Deserializer& d) {
    return vando::avro::read_json_value(d);
  }
};
