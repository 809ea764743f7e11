/*
 * Holds the operations of a JSON tree, and moves such trees in and out through the serde
 * interfaces. To read, read_at gives the deserializer a fresh ValueVisitor, which stores what it
 * is shown; arrays, objects and wrappers call read_at again with a greater depth. Integers are
 * brought to one representation on the way in, and repeated object keys are refused. To write, the
 * serializer method is picked by the alternative the value holds, and containers recurse through
 * their elements.
 */
#include "vando/avro/json_value.h"

#include <limits>
#include <set>

#include "vando/serde/de_error.h"
#include "vando/serde/impls.h"
#include "vando/serde/unexpected.h"

namespace vando::avro {

// Values that fit the signed type are stored as signed, so each integer has a single
// representation and a 5 read as unsigned equals a 5 read as signed. 9223372036854775807 is stored
// signed and 9223372036854775808 unsigned.
JsonValue JsonValue::integer(std::uint64_t u) {
  if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return JsonValue(Repr(static_cast<std::int64_t>(u)));
  }
  return JsonValue(Repr(u));
}

JsonValue JsonValue::array(Array a) { return JsonValue(Repr(std::move(a))); }
JsonValue JsonValue::object(Object o) { return JsonValue(Repr(std::move(o))); }

std::optional<bool> JsonValue::as_bool() const noexcept {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

// A double gives nothing here even when it is a whole number, since only the signed alternative is
// looked at.
std::optional<std::int64_t> JsonValue::as_int() const noexcept {
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v_)) return *i;
  return std::nullopt;  // a UInt is always above the signed range
}

// Widens integers to double, which can round beyond 2^53: 9007199254740993 comes back as
// 9007199254740992.
std::optional<double> JsonValue::as_number() const noexcept {
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (const std::uint64_t* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  if (const double* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

// A null result means either that the key is absent or that this is not an object. The pointer
// refers into this value, so it must not be used after the value is changed or destroyed.
const JsonValue* JsonValue::find(std::string_view key) const noexcept {
  const Object* o = as_object();
  if (!o) return nullptr;
  for (const Member& m : *o) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Appends to `out` without clearing it. Arrays and objects are named by type alone, which keeps a
// message short however large the value is. Each std::get relies on kind() agreeing with the
// alternative held.
void JsonValue::describe(std::string& out) const {
  using serde::Unexpected;
  switch (kind()) {
    case Kind::Null:
      out.append("null");
      return;
    case Kind::Bool:
      Unexpected::boolean(std::get<bool>(v_)).display(out);
      return;
    case Kind::Int:
      Unexpected::signed_int(std::get<std::int64_t>(v_)).display(out);
      return;
    case Kind::UInt:
      Unexpected::unsigned_int(std::get<std::uint64_t>(v_)).display(out);
      return;
    case Kind::Double:
      Unexpected::floating(std::get<double>(v_)).display(out);
      return;
    case Kind::String:
      Unexpected::str(std::get<std::string>(v_)).display(out);
      return;
    case Kind::Array:
      out.append("array");
      return;
    case Kind::Object:
      out.append("object");
      return;
  }
}

// The variant compares the alternative before the content, so a signed 1 and a double 1.0 are
// unequal, and a double NaN is unequal to itself.
bool operator==(const JsonValue& a, const JsonValue& b) { return a.v_ == b.v_; }

namespace {

// Declared ahead because the visitor and read_at call each other.
Result<JsonValue> read_at(serde::Deserializer& d, int depth);

// Builds a JsonValue from whatever the reader visits. `depth` counts the containers (and
// wrappers) around the value being read.
class ValueVisitor final : public serde::Visitor {
 public:
  explicit ValueVisitor(int depth) : depth_(depth) {}

  // Empty until a visit method succeeds; read_at takes the result from here.
  std::optional<JsonValue> value;

  std::string expecting() const override { return "a JSON value"; }

  Result<void> visit_bool(bool v) override { return put(JsonValue::boolean(v)); }
  Result<void> visit_i64(std::int64_t v) override { return put(JsonValue::integer(v)); }
  Result<void> visit_u64(std::uint64_t v) override { return put(JsonValue::integer(v)); }
  Result<void> visit_i128(serde::i128 v) override {
    // Splits 128-bit input three ways: negatives that fit 64 bits stay exact, values from zero up
    // go to visit_u128, and what remains lies below the signed 64-bit range and becomes a double,
    // possibly rounded.
    if (v >= std::numeric_limits<std::int64_t>::min() && v < 0) {
      return put(JsonValue::integer(static_cast<std::int64_t>(v)));
    }
    if (v >= 0) return visit_u128(static_cast<serde::u128>(v));
    return put(JsonValue::number(static_cast<double>(v)));
  }
  Result<void> visit_u128(serde::u128 v) override {
    // Up to 18446744073709551615 the integer is kept exactly; from the next value on it is stored
    // as a double.
    if (v <= std::numeric_limits<std::uint64_t>::max()) {
      return put(JsonValue::integer(static_cast<std::uint64_t>(v)));
    }
    return put(JsonValue::number(static_cast<double>(v)));
  }
  Result<void> visit_f64(double v) override { return put(JsonValue::number(v)); }
  Result<void> visit_str(std::string_view v) override {
    return put(JsonValue::string(std::string(v)));
  }
  // JSON has no type for raw bytes, so they become an array of integers: the bytes 01 FF give [1,
  // 255]. The cast settles which overload of integer is called.
  Result<void> visit_bytes(std::span<const std::uint8_t> v) override {
    JsonValue::Array a;
    a.reserve(v.size());
    for (std::uint8_t b : v) a.push_back(JsonValue::integer(static_cast<std::int64_t>(b)));
    return put(JsonValue::array(std::move(a)));
  }
  Result<void> visit_none() override { return put(JsonValue::null()); }
  Result<void> visit_unit() override { return put(JsonValue::null()); }
  // The wrapper leaves no trace in the tree, but it counts as a level so that nested wrappers
  // cannot recurse without limit.
  Result<void> visit_some(serde::Deserializer& d) override { return put(VANDO_TRY(nested(d))); }
  Result<void> visit_newtype_struct(serde::Deserializer& d) override {
    return put(VANDO_TRY(nested(d)));
  }

  Result<void> visit_seq(serde::SeqAccess& seq) override {
    VANDO_TRY(check_depth());
    JsonValue::Array a;
    for (;;) {
      // The callback runs while the reader stands at an element and appends it; a false result
      // means the sequence has ended. An error in an element leaves the loop and the partial array
      // is dropped.
      bool more = VANDO_TRY(seq.next_element([&](serde::Deserializer& d) -> Result<void> {
        a.push_back(VANDO_TRY(read_at(d, depth_ + 1)));
        return {};
      }));
      if (!more) break;
    }
    return put(JsonValue::array(std::move(a)));
  }

  Result<void> visit_map(serde::MapAccess& map) override {
    VANDO_TRY(check_depth());
    JsonValue::Object o;
    // Kept beside the object so that a repeated key is found without scanning all earlier members,
    // while the object itself keeps the order of the input.
    std::set<std::string, std::less<>> seen;
    for (;;) {
      std::optional<std::string> key = VANDO_TRY(map.next_key<std::string>());
      if (!key) break;
      // Checked before the value is read. The set takes a copy of the key, which leaves the
      // original free to be moved into the member below.
      if (!seen.insert(*key).second) return fail(serde::DeError::duplicate_field(*key));
      JsonValue v;
      VANDO_TRY(map.next_value([&](serde::Deserializer& d) -> Result<void> {
        v = VANDO_TRY(read_at(d, depth_ + 1));
        return {};
      }));
      o.push_back({std::move(*key), std::move(v)});
    }
    return put(JsonValue::object(std::move(o)));
  }

 private:
  Result<void> put(JsonValue v) {
    value = std::move(v);
    return {};
  }
  Result<void> check_depth() const {
    // The outermost container has depth 0, so kMaxDepth nested levels are accepted and the next
    // one is refused. Scalars do not make this check.
    if (depth_ >= JsonValue::kMaxDepth) {
      return fail(serde::DeError::custom("nesting deeper than 128 levels"));
    }
    return {};
  }
  Result<JsonValue> nested(serde::Deserializer& d) {
    VANDO_TRY(check_depth());
    return read_at(d, depth_ + 1);
  }

  int depth_;
};

// Reads one value with its own visitor. Dereferencing the optional relies on deserialize_any
// having called a visit method whenever it reports success.
Result<JsonValue> read_at(serde::Deserializer& d, int depth) {
  ValueVisitor v(depth);
  VANDO_TRY(d.deserialize_any(v));
  return std::move(*v.value);
}

}  // namespace

Result<JsonValue> read_json_value(serde::Deserializer& d) { return read_at(d, 0); }

}  // namespace vando::avro

namespace vando::serde {

// Write has one overload for each alternative the value can hold, so supporting a further
// alternative means adding an overload here. The unsigned one serves integers above the signed
// 64-bit range.
Result<void> Serialize<avro::JsonValue>::serialize(const avro::JsonValue& v, Serializer& s) {
  using avro::JsonValue;
  struct Write {
    Serializer& s;
    Result<void> operator()(std::monostate) const { return s.serialize_unit(); }
    Result<void> operator()(bool b) const { return s.serialize_bool(b); }
    Result<void> operator()(std::int64_t i) const { return s.serialize_i64(i); }
    Result<void> operator()(std::uint64_t u) const { return s.serialize_u64(u); }
    Result<void> operator()(double d) const { return s.serialize_f64(d); }
    Result<void> operator()(const std::string& t) const { return s.serialize_str(t); }
    Result<void> operator()(const JsonValue::Array& a) const {
      // The element count is given up front, and end() must follow the last element; its result is
      // returned so that a failure while closing also reaches the caller.
      SerializeSeq* seq = VANDO_TRY(s.serialize_seq(a.size()));
      for (const JsonValue& e : a) VANDO_TRY(seq->serialize_element(e));
      return seq->end();
    }
    Result<void> operator()(const JsonValue::Object& o) const {
      SerializeMap* map = VANDO_TRY(s.serialize_map(o.size()));
      // Members are written in stored order, so a tree that was read keeps its key order when
      // written.
      for (const JsonValue::Member& m : o) {
        VANDO_TRY(map->serialize_entry(m.key, m.value));
      }
      return map->end();
    }
  };
  return v.visit(Write{s});
}

}  // namespace vando::serde
