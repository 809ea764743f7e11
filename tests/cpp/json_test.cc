// The JSON writer and reader: output of every kind, read-back through the standard types,
// the byte-array fast path and its fallback, and the reader's errors with their places.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vando/error/basic_error.h"
#include "vando/format/json_reader.h"
#include "vando/format/json_writer.h"
#include "vando/serde/impls.h"

namespace vando::format {
namespace {

using serde::ByteBuf;
using serde::DeError;
using serde::Deserialize;
using serde::Deserializer;
using serde::i128;
using serde::IgnoredAny;
using serde::MapAccess;
using serde::SeqAccess;
using serde::Serializer;
using serde::u128;
using serde::Visitor;

// ---------------------------------------------------------------- fixtures

// A value described by a function over the writer, so a table can hold every kind.
struct Emit {
  // Must give the same output on each call, because the tables below write one Emit twice, once
  // compact and once pretty. The builders that follow capture their arguments by value, so an Emit
  // can be copied, nested and kept after its arguments are gone.
  std::function<Result<void>(Serializer&)> fn;
};

}  // namespace
}  // namespace vando::format

// The unnamed namespace is closed above this because a specialization has to be declared in a
// namespace that encloses vando::serde.
template <>
struct vando::serde::Serialize<vando::format::Emit> {
  // Elements that are themselves Emits come back through here when a builder calls
  // serialize_element, which is what lets seq_of, map_of and struct_of nest to any depth.
  static Result<void> serialize(const vando::format::Emit& e, Serializer& s) { return e.fn(s); }
};

namespace vando::format {
namespace {

// T is deduced from the argument and picks the Serialize specialization under test, so the
// argument's exact type matters: value(0.1f) goes through float and value(0.1) through double.
// Text has to be wrapped in std::string, since a bare literal would deduce a character pointer.
template <class T>
Emit value(T v) {
  return {[v](Serializer& s) { return serde::Serialize<T>::serialize(v, s); }};
}
// The length is announced before the elements, and end() is called even when there are none;
// seq_of({}) is how the tables reach the "[]" output. The result of end() is returned, so a
// failure while closing the array is reported like one in an element.
Emit seq_of(std::vector<Emit> items) {
  return {[items](Serializer& s) -> Result<void> {
    serde::SerializeSeq* b = VANDO_TRY(s.serialize_seq(items.size()));
    for (const Emit& e : items) VANDO_TRY(b->serialize_element(e));
    return b->end();
  }};
}
// Of the three labels passed here only the variant name "T" reaches the output: items 1 and 2 give
// {"T":[1,2]}, with no trace of the enum name "E" or the index 2.
Emit tuple_variant_of(std::vector<Emit> items) {
  return {[items](Serializer& s) -> Result<void> {
    serde::SerializeSeq* b = VANDO_TRY(s.serialize_tuple_variant("E", 2, "T", items.size()));
    for (const Emit& e : items) VANDO_TRY(b->serialize_element(e));
    return b->end();
  }};
}
// Keys are Emits too, not strings, so that a test can offer the writer a key of any kind,
// including those it has to refuse.
Emit map_of(std::vector<std::pair<Emit, Emit>> entries) {
  return {[entries](Serializer& s) -> Result<void> {
    serde::SerializeMap* b = VANDO_TRY(s.serialize_map(entries.size()));
    for (const auto& [k, v] : entries) VANDO_TRY(b->serialize_entry(k, v));
    return b->end();
  }};
}
// With variant set, the same fields are wrapped in an outer object under "SV". Field names are
// held as string_view and not copied, so they must outlive the Emit; the callers pass literals.
Emit struct_of(std::vector<std::pair<std::string_view, Emit>> fields, bool variant = false) {
  return {[fields, variant](Serializer& s) -> Result<void> {
    // Both calls return the same builder type, so the loop below serves both forms. The
    // conditional evaluates one arm only, so just one of the two is ever started on the
    // serializer.
    serde::SerializeStruct* b =
        variant ? VANDO_TRY(s.serialize_struct_variant("E", 3, "SV", fields.size()))
                : VANDO_TRY(s.serialize_struct("S", fields.size()));
    for (const auto& [name, v] : fields) VANDO_TRY(b->serialize_field(name, v));
    return b->end();
  }};
}
// Keeps a view of the name, not a copy, so the name must outlive the Emit.
Emit unit_variant(std::string_view name) {
  return {[name](Serializer& s) { return s.serialize_unit_variant("E", 0, name); }};
}

// Views the characters without copying them. The text must stay alive for the whole read; a
// temporary passed straight into read() or record() does, as it lives to the end of the full
// expression.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Starts from an empty buffer and turns a failure into text, so one EXPECT_EQ covers both outcomes
// and prints the reason. The error text starts with "<", which no JSON value does, so it cannot be
// mistaken for output.
std::string write(serde::SerRef v, bool pretty) {
  std::vector<std::uint8_t> out;
  Result<void> r = write_json(v, pretty, out);
  if (!r) return "<error: " + r.error().to_string() + ">";
  return std::string(out.begin(), out.end());
}

// Reads a whole document as one T. The value is built inside the callback, but is handed out only
// after with_json_deserializer has also accepted what follows it: "1 2" yields a value for the 1
// and still ends as a trailing characters error.
template <class T>
Result<T> read(std::string_view json) {
  std::optional<T> out;
  VANDO_TRY(with_json_deserializer(bytes_of(json), [&](Deserializer& d) -> Result<void> {
    // This inner VANDO_TRY leaves the lambda, and the outer one then leaves read() with the same
    // error, so *out is not reached while it is still empty.
    out.emplace(VANDO_TRY(Deserialize<T>::deserialize(d)));
    return {};
  }));
  return std::move(*out);
}

// The value of a read that must succeed.
template <class T>
T ok(Result<T> r) {
  // ADD_FAILURE records the failure without returning, which is why it can be used in a function
  // that returns a value, unlike the ASSERT macros. The test then carries on with a default T, so
  // T must be default constructible.
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << r.error().to_string();
    return T{};
  }
  return std::move(*r);
}

// A read that succeeds where an error was expected gives "<no error>", so the comparison fails
// with readable text instead of asking a successful result for its error.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<no error>") : r.error().to_string();
}

// Logs what the reader shows it: every visit, with sequences read element by element
// (through deserialize_any) up to `limit` elements.
class Recorder final : public Visitor {
 public:
  // The default limit never cuts a sequence or map short. A small one makes the visitor stop early
  // on purpose, to check what the reader does with the items left over.
  explicit Recorder(std::size_t limit = SIZE_MAX) : limit_(limit) {}
  std::string log;

  std::string expecting() const override { return "anything"; }
  Result<void> visit_bool(bool v) override { return add(v ? "true" : "false"); }
  // The u, i and f prefixes record which visit method the reader chose, not just the number: 5
  // logs as "u5" and -5 as "i-5".
  Result<void> visit_u64(std::uint64_t v) override { return add("u" + std::to_string(v)); }
  Result<void> visit_i64(std::int64_t v) override { return add("i" + std::to_string(v)); }
  // std::to_string prints six decimals, so 1.5 logs as "f1.500000" and values too small for that
  // show as zero.
  Result<void> visit_f64(double v) override { return add("f" + std::to_string(v)); }
  Result<void> visit_str(std::string_view v) override { return add("s:" + std::string(v)); }
  Result<void> visit_unit() override { return add("null"); }
  // Each number brings its own leading space, so an empty byte array logs as plain "bytes".
  Result<void> visit_bytes(std::span<const std::uint8_t> b) override {
    std::string s = "bytes";
    for (std::uint8_t x : b) s += " " + std::to_string(x);
    return add(s);
  }
  Result<void> visit_seq(SeqAccess& seq) override {
    std::string s = "seq[";
    // When the limit is reached the loop ends without asking for another element, so the visitor
    // never learns whether the array was finished. Finding leftovers is left to the reader.
    for (std::size_t i = 0; i < limit_; ++i) {
      // A fresh Recorder for each element keeps its log apart from its neighbours. It inherits no
      // limit, so nested arrays and objects are read in full even when the outer one is cut short.
      Recorder inner;
      bool more =
          VANDO_TRY(seq.next_element([&](Deserializer& d) { return d.deserialize_any(inner); }));
      // False means the array had ended and the callback was not given an element, so inner is
      // empty and must not be added to the log.
      if (!more) break;
      s += (i ? " " : "") + inner.log;
    }
    return add(s + "]");
  }
  // Each key that is found is followed by exactly one next_value, before the next key is asked
  // for. Keys go through deserialize_any like values do, so {"a": 1} logs as "map{s:a=u1}".
  Result<void> visit_map(MapAccess& map) override {
    std::string s = "map{";
    for (std::size_t i = 0; i < limit_; ++i) {
      Recorder key, value;
      bool more = VANDO_TRY(map.next_key([&](Deserializer& d) { return d.deserialize_any(key); }));
      if (!more) break;
      VANDO_TRY(map.next_value([&](Deserializer& d) { return d.deserialize_any(value); }));
      s += (i ? " " : "") + key.log + "=" + value.log;
    }
    return add(s + "}");
  }

 private:
  // Cannot fail, so an error that comes out of record() was raised by the reader and not by this
  // visitor.
  Result<void> add(std::string s) {
    log += s;
    return {};
  }
  std::size_t limit_;
};

// Runs `request` with a Recorder on the document; returns the log or the error text.
std::string record(std::string_view json,
                   std::function<Result<void>(Deserializer&, Visitor&)> request,
                   std::size_t limit = SIZE_MAX) {
  Recorder rec(limit);
  Result<void> r =
      with_json_deserializer(bytes_of(json), [&](Deserializer& d) { return request(d, rec); });
  // On failure whatever was logged up to that point is dropped and only the error text is
  // returned.
  return r ? rec.log : "error: " + r.error().to_string();
}
// These two wrappers give the deserializer's requests plain function names, so a test can pass
// them to record() as an argument.
Result<void> any(Deserializer& d, Visitor& v) { return d.deserialize_any(v); }
Result<void> bytes(Deserializer& d, Visitor& v) { return d.deserialize_bytes(v); }

// A struct with a hand-written reader, as a generated one would be: from an object (unknown
// members skipped) or from an array of the field values.
struct Point {
  std::int32_t x = 0;
  // Empty stands both for a null member and for one that is absent from the object; the reader
  // below accepts either.
  std::optional<std::string> y;
  friend bool operator==(const Point&, const Point&) = default;
};

// An enum with one variant of each shape.
struct Shape {
  char tag = 'A';  // A unit, B(u8), C(u8, u8), D { x: u8 }
  // Holds B's value, C's first value or D's x, while b is used by C alone. Slots that a variant
  // does not use are 0 in the fixtures and in the reader below, which the defaulted comparison
  // relies on.
  int a = 0;
  int b = 0;
  friend bool operator==(const Shape&, const Shape&) = default;
};

// A map with integer keys.
struct IntMap {
  // A vector of pairs keeps the entries in document order, so comparing two of these also checks
  // that order survives a round trip.
  std::vector<std::pair<std::int32_t, std::string>> entries;
  friend bool operator==(const IntMap&, const IntMap&) = default;
};

}  // namespace
}  // namespace vando::format

namespace vando::serde {

using vando::format::IntMap;
using vando::format::Point;
using vando::format::Shape;

// Writes both fields even when y is empty, so {-2, nullopt} becomes {"x":-2,"y":null} rather than
// losing the member.
template <>
struct Serialize<Point> {
  static Result<void> serialize(const Point& p, Serializer& s) {
    SerializeStruct* b = VANDO_TRY(s.serialize_struct("Point", 2));
    VANDO_TRY(b->serialize_field("x", p.x));
    VANDO_TRY(b->serialize_field("y", p.y));
    return b->end();
  }
};

// The visitor overrides just visit_map and visit_seq, the two accepted forms. For other input the
// error is built from expecting(), as in: invalid type: string "s", expected struct Point.
template <>
struct Deserialize<Point> {
  static Result<Point> deserialize(Deserializer& d) {
    static constexpr std::string_view kFields[] = {"x", "y"};
    struct V final : ValueVisitor<Point> {
      std::string expecting() const override { return "struct Point"; }
      Result<void> visit_map(MapAccess& m) override {
        // Empty until the member has been seen, which serves both the duplicate check inside the
        // loop and the missing check after it.
        std::optional<std::int32_t> x;
        // Two levels of optional: the outer one says whether y was present, the inner one whether
        // it was null. Both cases end as an empty Point::y.
        std::optional<std::optional<std::string>> y;
        for (;;) {
          std::optional<std::string> key = VANDO_TRY(m.next_key<std::string>());
          if (!key) break;
          if (*key == "x") {
            // Fails before the second value is read, so {"x": 1, "x": 2} is refused rather than
            // letting one of the values win.
            if (x) return fail(DeError::duplicate_field("x"));
            x = VANDO_TRY(m.next_value<std::int32_t>());
          } else if (*key == "y") {
            y = VANDO_TRY(m.next_value<std::optional<std::string>>());
          } else {
            // The value of an unknown member still has to be consumed, or the next call for a key
            // would come out of turn. IgnoredAny takes it whole, nested arrays and objects
            // included.
            VANDO_TRY(m.next_value<IgnoredAny>());
          }
        }
        // Can only be decided once the object has ended, since members may come in any order.
        if (!x) return fail(DeError::missing_field("x"));
        value = Point{*x, y ? *y : std::nullopt};
        return {};
      }
      // Takes the fields by position, x first. It does not check for a third element itself; the
      // reader reports one left over as trailing elements.
      Result<void> visit_seq(SeqAccess& s) override {
        std::optional<std::int32_t> x = VANDO_TRY(s.next<std::int32_t>());
        // The first argument is how many elements were there: 0 for an empty array here, and 1
        // below when y is absent, so "[1]" gives: invalid length 1.
        if (!x) return fail(DeError::invalid_length(0, "struct Point with 2 elements"));
        // The outer optional is empty when the array has ended, the inner one when the element is
        // null, so [3, null] is accepted while [3] is not.
        std::optional<std::optional<std::string>> y =
            VANDO_TRY(s.next<std::optional<std::string>>());
        if (!y) return fail(DeError::invalid_length(1, "struct Point with 2 elements"));
        value = Point{*x, *y};
        return {};
      }
    };
    // The visitor leaves its result in value, inherited from ValueVisitor, and visit_with runs the
    // request and returns that value or the error.
    return visit_with<Point>(V{},
                             [&](Visitor& v) { return d.deserialize_struct("Point", kFields, v); });
  }
};

// Each shape has its own JSON form: A is "A", B with 7 is {"B":7}, C with 1 and 2 is {"C":[1,2]},
// and D with 255 is {"D":{"x":255}}. The indexes 0 to 3 follow the order of kVariants in the
// reader below.
template <>
struct Serialize<Shape> {
  static Result<void> serialize(const Shape& e, Serializer& s) {
    switch (e.tag) {
      case 'A':
        return s.serialize_unit_variant("Shape", 0, "A");
      case 'B':
        // The payload is a u8 while the field is an int, and the cast drops higher bits without
        // notice. Fixtures have to stay within 0 to 255 to survive a round trip.
        return s.serialize_newtype_variant("Shape", 1, "B", static_cast<std::uint8_t>(e.a));
      case 'C': {
        SerializeSeq* b = VANDO_TRY(s.serialize_tuple_variant("Shape", 2, "C", 2));
        VANDO_TRY(b->serialize_element(static_cast<std::uint8_t>(e.a)));
        VANDO_TRY(b->serialize_element(static_cast<std::uint8_t>(e.b)));
        return b->end();
      }
      // Any tag other than A, B or C is written as D, which also gives the function a return on
      // every path.
      default: {
        SerializeStruct* b = VANDO_TRY(s.serialize_struct_variant("Shape", 3, "D", 1));
        VANDO_TRY(b->serialize_field("x", static_cast<std::uint8_t>(e.a)));
        return b->end();
      }
    }
  }
};

// Reading takes two steps: V obtains the variant's name, then makes the payload call that fits it.
// Pair and Fields are separate visitors because the payloads of C and D are themselves an array
// and an object.
template <>
struct Deserialize<Shape> {
  static Result<Shape> deserialize(Deserializer& d) {
    static constexpr std::string_view kVariants[] = {"A", "B", "C", "D"};
    static constexpr std::string_view kFields[] = {"x"};
    struct Pair final : ValueVisitor<Shape> {
      std::string expecting() const override { return "tuple variant Shape::C"; }
      Result<void> visit_seq(SeqAccess& s) override {
        auto a = VANDO_TRY(s.next<std::uint8_t>());
        auto b = VANDO_TRY(s.next<std::uint8_t>());
        // The length reported is 1 when only the first value was present and 0 when there was
        // none.
        if (!a || !b) return fail(invalid_length(a ? 1 : 0));
        value = Shape{'C', *a, *b};
        return {};
      }
    };
    struct Fields final : ValueVisitor<Shape> {
      std::string expecting() const override { return "struct variant Shape::D"; }
      Result<void> visit_map(MapAccess& m) override {
        std::optional<std::uint8_t> x;
        for (;;) {
          auto key = VANDO_TRY(m.next_key<std::string>());
          if (!key) break;
          // Stricter than Point: an unknown member is an error here, so {"D": {"y": 1}} fails
          // with: unknown field `y`, expected `x`.
          if (*key != "x") return fail(DeError::unknown_field(*key, kFields));
          x = VANDO_TRY(m.next_value<std::uint8_t>());
        }
        if (!x) return fail(DeError::missing_field("x"));
        value = Shape{'D', *x, 0};
        return {};
      }
    };
    struct V final : ValueVisitor<Shape> {
      std::string expecting() const override { return "enum Shape"; }
      Result<void> visit_enum(EnumAccess& data) override {
        std::string name;
        // The name must be known before the payload is touched, so it is read in a callback first,
        // and the VariantAccess that comes back leads to the payload. It is copied into a
        // std::string because it is still needed after the callback has returned.
        VariantAccess* va = VANDO_TRY(data.variant([&](Deserializer& id) -> Result<void> {
          name = VANDO_TRY(Deserialize<std::string>::deserialize(id));
          return {};
        }));
        if (name == "A") {
          // Needed even though A carries nothing: this call accepts "A" and {"A": null}, and turns
          // {"A": 1} down with: invalid type: integer `1`, expected unit.
          VANDO_TRY(va->unit_variant());
          value = Shape{'A', 0, 0};
        } else if (name == "B") {
          std::uint8_t a = 0;
          // For the bare string "B" there is no payload to read, and this call fails with: invalid
          // type: unit variant, expected newtype variant.
          VANDO_TRY(va->newtype_variant([&](Deserializer& inner) -> Result<void> {
            a = VANDO_TRY(Deserialize<std::uint8_t>::deserialize(inner));
            return {};
          }));
          value = Shape{'B', a, 0};
        } else if (name == "C") {
          Pair p;
          // The 2 is the number of values C has. A failure returns at this line, so p.value is
          // copied only after Pair's visit_seq has filled it.
          VANDO_TRY(va->tuple_variant(2, p));
          value = p.value;
        } else if (name == "D") {
          Fields f;
          VANDO_TRY(va->struct_variant(kFields, f));
          value = f.value;
        } else {
          // The payload of an unknown variant is left unread. The message lists the names in
          // kVariants order.
          return fail(DeError::unknown_variant(name, kVariants));
        }
        return {};
      }
    };
    return visit_with<Shape>(V{},
                             [&](Visitor& v) { return d.deserialize_enum("Shape", kVariants, v); });
  }
};

// The keys are passed as integers and the writer puts them in quotes, so the entry for -1 comes
// out as "-1":"neg".
template <>
struct Serialize<IntMap> {
  static Result<void> serialize(const IntMap& m, Serializer& s) {
    SerializeMap* b = VANDO_TRY(s.serialize_map(m.entries.size()));
    for (const auto& [k, v] : m.entries) VANDO_TRY(b->serialize_entry(k, v));
    return b->end();
  }
};

template <>
struct Deserialize<IntMap> {
  static Result<IntMap> deserialize(Deserializer& d) {
    struct V final : ValueVisitor<IntMap> {
      std::string expecting() const override { return "a map"; }
      Result<void> visit_map(MapAccess& m) override {
        IntMap out;
        for (;;) {
          // The key is a string in the document but is requested as an i32, so "-1" arrives as -1,
          // while "x" fails with: invalid type: string "x", expected i32.
          auto k = VANDO_TRY(m.next_key<std::int32_t>());
          if (!k) break;
          out.entries.emplace_back(*k, VANDO_TRY(m.next_value<std::string>()));
        }
        // The entries are collected in a local and stored once the object has ended, so a failure
        // halfway leaves value unset.
        value = std::move(out);
        return {};
      }
    };
    return visit_with<IntMap>(V{}, [&](Visitor& v) { return d.deserialize_map(v); });
  }
};

}  // namespace vando::serde

namespace vando::format {
namespace {

// ---------------------------------------------------------------- writer

struct WriteCase {
  // Shown through SCOPED_TRACE, so that a failing row of the table can be told from the others.
  const char* name;
  Emit value;
  std::string compact;
  std::string pretty;
};

// Pretty output indents by two spaces a level and puts one space after the colon. Empty arrays and
// objects stay as "[]" and "{}" in both modes, and scalars do not differ between them.
TEST(JsonWriter, EveryKindCompactAndPretty) {
  const std::vector<WriteCase> cases = {
      {"bool", value(true), "true", "true"},
      {"i8 min", value(std::int8_t{-128}), "-128", "-128"},
      {"i64 min", value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808",
       "-9223372036854775808"},
      {"u64 max", value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615",
       "18446744073709551615"},
      {"i128 min", value(std::numeric_limits<i128>::min()),
       "-170141183460469231731687303715884105728", "-170141183460469231731687303715884105728"},
      {"u128 max", value(std::numeric_limits<u128>::max()),
       "340282366920938463463374607431768211455", "340282366920938463463374607431768211455"},
      {"f64", value(1.5), "1.5", "1.5"},
      {"char", value(U'\u00e9'), "\"\u00e9\"", "\"\u00e9\""},
      {"char control", value(U'\n'), "\"\\n\"", "\"\\n\""},
      {"string", value(std::string("hi")), "\"hi\"", "\"hi\""},
      {"bytes", value(ByteBuf{{0, 9, 10, 99, 100, 255}}), "[0,9,10,99,100,255]",
       "[\n  0,\n  9,\n  10,\n  99,\n  100,\n  255\n]"},
      {"bytes empty", value(ByteBuf{}), "[]", "[]"},
      {"none", value(std::optional<int>()), "null", "null"},
      {"some", value(std::optional<int>(5)), "5", "5"},
      {"unit", value(std::monostate{}), "null", "null"},
      {"unit struct", {[](Serializer& s) { return s.serialize_unit_struct("U"); }}, "null", "null"},
      {"unit variant", unit_variant("Stream"), "\"Stream\"", "\"Stream\""},
      {"newtype struct",
       {[](Serializer& s) { return s.serialize_newtype_struct("N", std::int32_t{7}); }},
       "7",
       "7"},
      {"newtype variant",
       {[](Serializer& s) { return s.serialize_newtype_variant("E", 1, "V", std::int32_t{1}); }},
       "{\"V\":1}",
       "{\n  \"V\": 1\n}"},
      {"seq empty", seq_of({}), "[]", "[]"},
      {"seq nested", seq_of({value(1), seq_of({value(2), value(3)}), seq_of({})}), "[1,[2,3],[]]",
       "[\n  1,\n  [\n    2,\n    3\n  ],\n  []\n]"},
      {"tuple",
       {[](Serializer& s) -> Result<void> {
         // Built by hand because the elements differ in type, an int and a string.
         serde::SerializeSeq* b = VANDO_TRY(s.serialize_tuple(2));
         VANDO_TRY(b->serialize_element(1));
         VANDO_TRY(b->serialize_element(std::string("a")));
         return b->end();
       }},
       "[1,\"a\"]",
       "[\n  1,\n  \"a\"\n]"},
      {"tuple struct",
       {[](Serializer& s) -> Result<void> {
         serde::SerializeSeq* b = VANDO_TRY(s.serialize_tuple_struct("TS", 1));
         VANDO_TRY(b->serialize_element(false));
         return b->end();
       }},
       "[false]",
       "[\n  false\n]"},
      {"tuple variant", tuple_variant_of({value(1), value(2)}), "{\"T\":[1,2]}",
       "{\n  \"T\": [\n    1,\n    2\n  ]\n}"},
      {"tuple variant empty", tuple_variant_of({}), "{\"T\":[]}", "{\n  \"T\": []\n}"},
      {"map empty", map_of({}), "{}", "{}"},
      {"map",
       map_of(
           {{value(std::string("a")), seq_of({value(1)})}, {value(std::string("b")), map_of({})}}),
       "{\"a\":[1],\"b\":{}}", "{\n  \"a\": [\n    1\n  ],\n  \"b\": {}\n}"},
      {"struct", struct_of({{"a", value(1)}, {"b", value(std::optional<int>())}}),
       "{\"a\":1,\"b\":null}", "{\n  \"a\": 1,\n  \"b\": null\n}"},
      {"struct with skipped field",
       {[](Serializer& s) -> Result<void> {
         // The announced count of 2 includes the field that is skipped. Skipping must leave no
         // comma behind, hence {"b":2}.
         serde::SerializeStruct* b = VANDO_TRY(s.serialize_struct("S", 2));
         VANDO_TRY(b->skip_field("a"));
         VANDO_TRY(b->serialize_field("b", 2));
         return b->end();
       }},
       "{\"b\":2}",
       "{\n  \"b\": 2\n}"},
      {"struct variant", struct_of({{"x", value(1)}}, true), "{\"SV\":{\"x\":1}}",
       "{\n  \"SV\": {\n    \"x\": 1\n  }\n}"},
      {"struct variant empty", struct_of({}, true), "{\"SV\":{}}", "{\n  \"SV\": {}\n}"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write(c.value, false), c.compact);
    EXPECT_EQ(write(c.value, true), c.pretty);
  }
}

// Compares the complete text, so a change in field order, indentation or spacing shows up here.
// There is no newline after the closing brace.
TEST(JsonWriter, PrettyServiceConfigurationIsExact) {
  Emit config = {[](Serializer& s) -> Result<void> {
    serde::SerializeStruct* b = VANDO_TRY(s.serialize_struct("ServiceConfiguration", 7));
    VANDO_TRY(b->serialize_field("client", std::string("alpha")));
    VANDO_TRY(b->serialize_field("project", std::string("beta")));
    VANDO_TRY(b->serialize_field("service", std::string("gamma")));
    VANDO_TRY(b->serialize_field("storage", unit_variant("Stream")));
    VANDO_TRY(b->serialize_field("privacy", unit_variant("Public")));
    VANDO_TRY(b->serialize_field("periodicity", unit_variant("Continuous")));
    // An empty optional is written as null, not left out, so the member stays visible in the
    // output.
    VANDO_TRY(b->serialize_field("listen", std::optional<std::uint16_t>()));
    return b->end();
  }};
  EXPECT_EQ(write(config, true),
            "{\n  \"client\": \"alpha\",\n  \"project\": \"beta\",\n  \"service\": \"gamma\",\n"
            "  \"storage\": \"Stream\",\n  \"privacy\": \"Public\",\n"
            "  \"periodicity\": \"Continuous\",\n  \"listen\": null\n}");
}

// A finite value keeps a decimal point or an exponent, so 1.0 is "1.0" and will be read as a
// float, not an integer. JSON has no form for NaN or the infinities, which become null. A float is
// shortened as a float: 0.1f gives "0.1", not the longer digits of its value as a double.
TEST(JsonWriter, FloatForms) {
  const std::vector<std::pair<Emit, std::string>> cases = {
      {value(1.0), "1.0"},
      {value(-0.0), "-0.0"},
      {value(0.1), "0.1"},
      {value(1e20), "1e+20"},
      {value(1.5e-7), "1.5e-07"},
      {value(123456.0), "123456.0"},
      {value(std::numeric_limits<double>::quiet_NaN()), "null"},
      {value(std::numeric_limits<double>::infinity()), "null"},
      {value(-std::numeric_limits<double>::infinity()), "null"},
      {value(0.1f), "0.1"},
      {value(16777216.0f), "16777216.0"},
      {value(std::numeric_limits<float>::quiet_NaN()), "null"},
  };
  for (const auto& [v, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(write(v, false), text);
  }
  // Shortest form reads back as the same double.
  for (double d : {0.1, 1.0 / 3, 5e-324, 1.7976931348623157e308, -2.5e-10}) {
    std::string text = write(value(d), false);
    SCOPED_TRACE(text);
    Result<double> back = read<double>(text);
    // ASSERT rather than EXPECT, because the next line dereferences the result and must not run
    // when the read failed.
    ASSERT_TRUE(back) << error_of(back);
    EXPECT_EQ(*back, d);
  }
}

TEST(JsonWriter, StringEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash/", R"("back\\slash/")"},
      {"a\nb\tc\rd\be\ff", R"("a\nb\tc\rd\be\ff")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f caf\u00e9 \U0001F600", "\"\x7f caf\u00e9 \U0001F600\""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(out);
    EXPECT_EQ(write(value(in), false), out);
    // Reads the expected text instead of the writer's output, so the reader is checked even where
    // the writer got the row wrong.
    Result<std::string> back = read<std::string>(out);
    ASSERT_TRUE(back) << error_of(back);
    EXPECT_EQ(*back, in);
  }
}

// JSON keys are strings, so integers are put in quotes, and a newtype struct counts as the value
// inside it.
TEST(JsonWriter, MapKeys) {
  auto keyed = [](Emit key) { return map_of({{std::move(key), value(1)}}); };
  const std::vector<std::pair<Emit, std::string>> good = {
      {value(std::string("k")), "{\"k\":1}"},
      {value(U'\u00e9'), "{\"\u00e9\":1}"},
      {value(std::int32_t{-5}), "{\"-5\":1}"},
      {value(std::numeric_limits<std::uint64_t>::max()), "{\"18446744073709551615\":1}"},
      {value(std::numeric_limits<i128>::min()), "{\"-170141183460469231731687303715884105728\":1}"},
      {unit_variant("Public"), "{\"Public\":1}"},
      {{[](Serializer& s) { return s.serialize_newtype_struct("N", std::uint8_t{7}); }},
       "{\"7\":1}"},
  };
  for (const auto& [key, text] : good) {
    SCOPED_TRACE(text);
    EXPECT_EQ(write(keyed(key), false), text);
  }
  // An optional is refused even when it holds an int, although a bare int is accepted as a key.
  const std::vector<std::pair<const char*, Emit>> bad = {
      {"bool", value(true)},
      {"f64", value(1.5)},
      {"none", value(std::optional<int>())},
      {"some", value(std::optional<int>(1))},
      {"unit", value(std::monostate{})},
      {"bytes", value(ByteBuf{{1}})},
      {"seq", seq_of({})},
      {"struct", struct_of({})},
  };
  for (const auto& [name, key] : bad) {
    SCOPED_TRACE(name);
    // By the time the key is refused the map has already been opened. The marker byte shows that
    // partial output is taken back without harming what was in the buffer before the call.
    std::vector<std::uint8_t> out = {'x'};
    Result<void> r = write_json(keyed(key), false, out);
    ASSERT_FALSE(r);
    // The writer's errors have the reader's type name but no line and column, as there is no input
    // to point at.
    EXPECT_EQ(r.error().to_string(), "key must be a string");
    EXPECT_EQ(r.error().type_name(), "vando_format::json::Error");
    EXPECT_EQ(out, std::vector<std::uint8_t>{'x'});  // left as it was
  }
}

// Existing content is kept and the output goes after it, with no separator in between.
TEST(JsonWriter, AppendsToTheBuffer) {
  std::vector<std::uint8_t> out = {'>'};
  ASSERT_TRUE(write_json(value(std::int32_t{12}), false, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), ">12");
}

// The byte-string loop writes exactly what a sequence of u8 numbers would, at any depth.
TEST(JsonWriter, BytesMatchSequenceOfNumbersAtEveryDepth) {
  std::vector<std::uint8_t> all(300);
  // Multiplying by 7 visits all 256 byte values in the first 256 steps, because 7 is odd, so
  // numbers of one, two and three digits are all covered. The i / 256 term shifts the remaining
  // ones: index 256 gives 1792 + 1, which is 1 as a byte.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  for (std::size_t size : {0, 1, 300}) {
    std::vector<std::uint8_t> numbers(all.begin(), all.begin() + size);
    for (int depth : {0, 1, 4}) {
      Emit as_bytes = value(ByteBuf{numbers});
      Emit as_seq = value(numbers);
      for (int i = 0; i < depth; ++i) {
        // Each round puts the array second in a new list, after a 1, so it follows a comma and
        // sits one level deeper. In pretty mode its numbers are indented by 2 spaces at depth 0
        // and by 10 at depth 4.
        as_bytes = seq_of({value(1), as_bytes});
        as_seq = seq_of({value(1), as_seq});
      }
      SCOPED_TRACE("size " + std::to_string(size) + " depth " + std::to_string(depth));
      EXPECT_EQ(write(as_bytes, true), write(as_seq, true));
      EXPECT_EQ(write(as_bytes, false), write(as_seq, false));
    }
  }
}

// ---------------------------------------------------------------- reader: values

TEST(JsonReader, Integers) {
  EXPECT_EQ(ok(read<std::uint8_t>("255")), 255);
  EXPECT_EQ(ok(read<std::int8_t>("-128")), -128);
  EXPECT_EQ(ok(read<std::int64_t>("-9223372036854775808")),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(ok(read<std::uint64_t>("18446744073709551615")),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(ok(read<u128>("340282366920938463463374607431768211455")) ==
              std::numeric_limits<u128>::max());
  EXPECT_TRUE(ok(read<i128>("-170141183460469231731687303715884105728")) ==
              std::numeric_limits<i128>::min());
  // This is 2 to the power 64, one more than a u64 can hold, so it shows that the wider range is
  // really used.
  EXPECT_TRUE(ok(read<i128>("18446744073709551616")) == static_cast<i128>(1) << 64);

  // A number of the right kind but out of range is an invalid value; one of the wrong kind is an
  // invalid type. 1.5 is not truncated, and -0 counts as a float because an integer could not keep
  // its sign.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {error_of(read<std::uint8_t>("256")), "invalid value: integer `256`, expected u8"},
      {error_of(read<std::uint8_t>("-1")), "invalid value: integer `-1`, expected u8"},
      {error_of(read<std::int8_t>("-129")), "invalid value: integer `-129`, expected i8"},
      {error_of(read<std::uint8_t>("1.5")), "invalid type: floating point `1.5`, expected u8"},
      {error_of(read<std::uint8_t>("\"x\"")), "invalid type: string \"x\", expected u8"},
      {error_of(read<std::int64_t>("-0")), "invalid type: floating point `-0.0`, expected i64"},
      {error_of(read<std::uint64_t>("18446744073709551616")),
       "invalid value: integer out of range, expected u64"},
      {error_of(read<std::int64_t>("true")), "invalid type: boolean `true`, expected i64"},
  };
  for (const auto& [got, text] : errors) EXPECT_EQ(got, text);
}

// Without a requested type the text decides: no sign gives u64, a minus sign i64, and a point or
// exponent f64. A float too small to represent becomes zero, while one too large is an error.
TEST(JsonReader, NumbersAsAnyVisitorSeesThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0", "u0"},
      {"-5", "i-5"},
      {"1.0", "f1.000000"},
      {"1e2", "f100.000000"},
      {"-0", "f-0.000000"},
      {"1e-400", "f0.000000"},
      // Wider than 128 bits: a float.
      {"1000000000000000000000000000000000000000", "f" + std::to_string(1e39)},
  };
  for (const auto& [json, log] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(record(json, any), log);
  }
  EXPECT_EQ(record("1e400", any), "error: number out of range at line 1 column 1");
  // The column is that of the number's first character, here the minus sign, the fifth character
  // of the text.
  EXPECT_EQ(record("[1, -1e999]", any), "error: number out of range at line 1 column 5");
}

TEST(JsonReader, FloatsAndNull) {
  EXPECT_EQ(ok(read<double>("2.5")), 2.5);
  // An integer is accepted where a float is asked for, but a string holding a number is not, as
  // the last check shows.
  EXPECT_EQ(ok(read<double>("-3")), -3.0);
  EXPECT_EQ(ok(read<float>("0.1")), 0.1f);
  EXPECT_TRUE(std::isnan(ok(read<double>("null"))));  // NaN and infinities are written null
  EXPECT_EQ(error_of(read<double>("\"1\"")), "invalid type: string \"1\", expected f64");
}

TEST(JsonReader, StringsOptionsAndSequences) {
  EXPECT_EQ(ok(read<std::string>(R"("a\n\u00e9\ud83d\ude00\/")")), "a\n\u00e9\U0001F600/");
  EXPECT_EQ(ok(read<char32_t>(R"("\u00e9")")), U'\u00e9');
  EXPECT_EQ(ok(read<bool>(" false ")), false);
  EXPECT_EQ(ok(read<std::optional<int>>("null")), std::nullopt);
  EXPECT_EQ(ok(read<std::optional<int>>("7")), 7);
  EXPECT_EQ(ok(read<std::monostate>("null")), std::monostate{});
  using Nested = std::vector<std::vector<std::optional<std::string>>>;
  EXPECT_EQ(ok(read<Nested>(R"([["a", null], [], [""]])")),
            (Nested{{"a", std::nullopt}, {}, {""}}));
  EXPECT_EQ(error_of(read<std::vector<int>>("{}")), "invalid type: map, expected a sequence");
  // The message names the type expected for the element, i32, and not that of the vector around
  // it.
  EXPECT_EQ(error_of(read<std::vector<int>>("[1, \"2\"]")),
            "invalid type: string \"2\", expected i32");
  EXPECT_EQ(error_of(read<std::string>("[]")), "invalid type: sequence, expected a string");
  EXPECT_EQ(error_of(read<bool>("null")), "invalid type: unit value, expected a boolean");
}

// Members are shown in document order, and nested values are described by their own Recorder.
TEST(JsonReader, AnyShowsObjectsAndArrays) {
  EXPECT_EQ(record(R"({"a": [1, {"b": null}], "c": true, "d": "x", "e": {}})", any),
            "map{s:a=seq[u1 map{s:b=null}] s:c=true s:d=s:x s:e=map{}}");
}

TEST(JsonReader, RoundTripThroughTheWriter) {
  using Rows = std::vector<std::optional<std::string>>;
  // Holds both an empty optional and an empty string, which must stay apart: one is written as
  // null, the other as "".
  Rows rows = {"plain", std::nullopt, "quote \" and \\", "\x01\x1f\n", "caf\u00e9", ""};
  std::vector<Point> points = {{1, "a"}, {-2, std::nullopt}};
  std::vector<Shape> shapes = {{'A', 0, 0}, {'B', 7, 0}, {'C', 1, 2}, {'D', 255, 0}};
  // Covers a negative key and the largest i32, both of which have to pass through a quoted string
  // and back.
  IntMap map{{{-1, "neg"}, {0, "zero"}, {2147483647, "max"}}};
  for (bool pretty : {false, true}) {
    SCOPED_TRACE(pretty ? "pretty" : "compact");
    EXPECT_EQ(ok(read<Rows>(write(rows, pretty))), rows);
    EXPECT_EQ(ok(read<std::vector<Point>>(write(points, pretty))), points);
    EXPECT_EQ(ok(read<std::vector<Shape>>(write(shapes, pretty))), shapes);
    EXPECT_EQ(ok(read<IntMap>(write(map, pretty))), map);
    EXPECT_EQ(ok(read<ByteBuf>(write(ByteBuf{{0, 1, 254, 255}}, pretty))),
              (ByteBuf{{0, 1, 254, 255}}));
  }
  EXPECT_EQ(error_of(read<IntMap>(R"({"x": "y"})")), "invalid type: string \"x\", expected i32");
}

// ---------------------------------------------------------------- reader: bytes

TEST(JsonReader, BytesFromArrayOrString) {
  EXPECT_EQ(record("[5, 0, 255]", bytes), "bytes 5 0 255");
  EXPECT_EQ(record("[]", bytes), "bytes");
  EXPECT_EQ(record(R"("a\u0001")", bytes), "bytes 97 1");
  EXPECT_EQ(ok(read<std::vector<ByteBuf>>("[[1, 2], [], [3]]")),
            (std::vector<ByteBuf>{{{1, 2}}, {}, {{3}}}));
  EXPECT_EQ(error_of(read<ByteBuf>("true")), "invalid type: boolean `true`, expected byte array");
}

// At the first element that is not 0-255 the visitor is shown a sequence holding every element,
// the ones already read included.
TEST(JsonReader, BytesFallBackToASequence) {
  // In the first row 1 and 2 have already been taken as bytes when 300 turns up, yet the log
  // starts with u1 and u2. Elements after the odd one are shown as well, whatever their kind.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1, 2, 300, 4]", "seq[u1 u2 u300 u4]"},
      {"[7, -1]", "seq[u7 i-1]"},
      {R"([1, "a", [2]])", "seq[u1 s:a seq[u2]]"},
      {"[1.5]", "seq[f1.500000]"},
      {"[null, 3]", "seq[null u3]"},
  };
  for (const auto& [json, log] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(record(json, bytes), log);
  }
  // ByteBuf also takes a sequence of u8, so after the fallback it is the offending element that is
  // reported, not the array.
  EXPECT_EQ(error_of(read<ByteBuf>("[1, 256]")), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(error_of(read<ByteBuf>(R"([1, "a"])")), "invalid type: string \"a\", expected u8");
  // Stopping early is caught in the fallback as anywhere else.
  EXPECT_EQ(record("[1, 2, -3, 4]", bytes, 3),
            "error: trailing elements in array at line 1 column 12");
  // Here the visitor stops among the elements that were read before the fallback, and the place
  // given is the array's opening bracket. In the check above it stopped past them, and the column
  // is that of the unread 4.
  EXPECT_EQ(record("[1, 2, 300, 4]", bytes, 1),
            "error: trailing elements in array at line 1 column 1");
}

// ---------------------------------------------------------------- reader: structs and enums

TEST(JsonReader, StructFromObjectOrArray) {
  EXPECT_EQ(ok(read<Point>(R"({"x": 1, "y": "a"})")), (Point{1, "a"}));
  EXPECT_EQ(ok(read<Point>(R"({"z": [1, {"q": [2]}], "y": null, "x": -2})")),
            (Point{-2, std::nullopt}));
  EXPECT_EQ(ok(read<Point>(R"([3, "b"])")), (Point{3, "b"}));
  // Errors raised by the visitor or by a type mismatch carry no position. Those the reader finds
  // itself do: in [1, "a", 3] the extra 3 is the tenth character.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {R"({"y": "a"})", "missing field `x`"},
      {R"({"x": 1, "x": 2})", "duplicate field `x`"},
      {"[1]", "invalid length 1, expected struct Point with 2 elements"},
      {R"([1, "a", 3])", "trailing elements in array at line 1 column 10"},
      {R"("s")", "invalid type: string \"s\", expected struct Point"},
      {R"({"x": "1"})", "invalid type: string \"1\", expected i32"},
  };
  for (const auto& [json, text] : errors) {
    SCOPED_TRACE(json);
    EXPECT_EQ(error_of(read<Point>(json)), text);
  }
}

// A variant is either a bare string or an object with a single member, so {"A": null} means the
// same as "A".
TEST(JsonReader, Enums) {
  const std::vector<std::pair<std::string, Shape>> good = {
      {R"("A")", {'A', 0, 0}},
      {R"({"A": null})", {'A', 0, 0}},
      {R"({"B": 9})", {'B', 9, 0}},
      {R"({ "C" : [1, 2] })", {'C', 1, 2}},
      {R"({"D": {"x": 3}})", {'D', 3, 0}},
  };
  for (const auto& [json, shape] : good) {
    SCOPED_TRACE(json);
    EXPECT_EQ(ok(read<Shape>(json)), shape);
  }
  // An object with no member or with two is no variant at all, and is reported as a map. A bare
  // "B" is recognised as a variant, but one that lacks its payload.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"5", "invalid type: integer `5`, expected enum Shape"},
      {"-5", "invalid type: integer `-5`, expected enum Shape"},
      {"true", "invalid type: boolean `true`, expected enum Shape"},
      {"null", "invalid type: unit value, expected enum Shape"},
      {"[]", "invalid type: sequence, expected enum Shape"},
      {"{}", "invalid type: map, expected enum Shape"},
      {R"({"A": null, "B": 1})", "invalid type: map, expected enum Shape"},
      {R"("B")", "invalid type: unit variant, expected newtype variant"},
      {R"("C")", "invalid type: unit variant, expected tuple variant"},
      {R"("D")", "invalid type: unit variant, expected struct variant"},
      {R"({"A": 1})", "invalid type: integer `1`, expected unit"},
      {R"({"B": 256})", "invalid value: integer `256`, expected u8"},
      {R"({"C": [1, 2, 3]})", "trailing elements in array at line 1 column 14"},
      {R"({"D": {"y": 1}})", "unknown field `y`, expected `x`"},
      {R"({"D": [4]})", "invalid type: sequence, expected struct variant Shape::D"},
      {R"("Z")", "unknown variant `Z`, expected one of `A`, `B`, `C`, `D`"},
  };
  for (const auto& [json, text] : errors) {
    SCOPED_TRACE(json);
    EXPECT_EQ(error_of(read<Shape>(json)), text);
  }
}

// ---------------------------------------------------------------- reader: errors

TEST(JsonReader, SyntaxErrorsSayWhere) {
  // Lines and columns count from 1. At the end of input the column is that of the last character
  // read, which makes it 0 for an empty document. Otherwise it is mostly the character that could
  // not be accepted: in "[1,]" the bracket at column 4, in "[01]" the digit after the zero.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"x", "expected value at line 1 column 1"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {R"({"a": 1,})", "trailing comma at line 1 column 9"},
      {R"({"a": 1 "b": 2})", "expected `,` or `}` at line 1 column 9"},
      {R"({"a": )", "EOF while parsing a value at line 1 column 6"},
      {"[tru]", "invalid literal at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {R"(["a\qb"])", "invalid escape at line 1 column 5"},
      {"[\"\x01\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[\"\xff\"]", "invalid UTF-8 in string at line 1 column 3"},
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"truex", "trailing characters at line 1 column 5"},
      {R"("a" x)", "trailing characters at line 1 column 5"},
      {"[1] [2]", "trailing characters at line 1 column 5"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"{\"a\":\n  [1,\n   2 3]}", "expected `,` or `]` at line 3 column 6"},
  };
  for (const auto& [json, text] : cases) {
    SCOPED_TRACE(json);
    // IgnoredAny accepts a value of any kind, so an error here can only come from the text itself.
    Result<IgnoredAny> r = read<IgnoredAny>(json);
    EXPECT_EQ(error_of(r), text);
    // Guarded so that a read that wrongly succeeds fails the comparison above without then being
    // asked for an error it does not have.
    if (!r) {
      EXPECT_EQ(r.error().type_name(), "vando_format::json::Error");
    }
  }
  // Typed reads see the same errors once they reach the fault.
  EXPECT_EQ(error_of(read<std::vector<std::uint8_t>>("[1, x]")),
            "expected value at line 1 column 5");
  // The byte-array path must give the same messages and places as the general one, so two of the
  // faults are repeated through it.
  EXPECT_EQ(error_of(read<ByteBuf>("[1, 2 3]")), "expected `,` or `]` at line 1 column 7");
  EXPECT_EQ(error_of(read<ByteBuf>("[1, 02]")), "invalid number at line 1 column 6");
  // A fault after a visitor's own error is never reached.
  EXPECT_EQ(error_of(read<std::vector<std::uint8_t>>("[300, x]")),
            "invalid value: integer `300`, expected u8");
}

TEST(JsonReader, ErrorDebugForm) {
  Result<IgnoredAny> r = read<IgnoredAny>("[1 2]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug_string(), R"(Error("expected `,` or `]`", line: 1, column: 4))");
  // The pointer refers to the error held by r, so r must outlive it. The null check comes first
  // because a downcast to a type the error does not have would leave nothing to look at.
  const JsonError* e = r.error().downcast<JsonError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->category(), JsonError::Category::Syntax);
  // The message alone, without the place that to_string() adds after it.
  EXPECT_EQ(e->message(), "expected `,` or `]`");
}

TEST(JsonReader, NestingLimit) {
  // Arrays need nothing in the middle, since the innermost one may be empty. Objects open with
  // {"k": and so need a value, the 0.
  auto nested = [](std::size_t n, char open, char close) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += open == '[' ? "[" : "{\"k\":";
    s += open == '[' ? "" : "0";
    for (std::size_t i = 0; i < n; ++i) s += close;
    return s;
  };
  // 128 levels are accepted and the 129th is refused.
  EXPECT_TRUE(read<IgnoredAny>(nested(128, '[', ']')));
  EXPECT_TRUE(read<IgnoredAny>(nested(128, '{', '}')));
  EXPECT_EQ(error_of(read<IgnoredAny>(nested(129, '[', ']'))),
            "recursion limit exceeded at line 1 column 129");
  // Each object opens with five characters, so the 129th brace stands at 128 * 5 + 1 = 641.
  EXPECT_EQ(error_of(read<IgnoredAny>(nested(129, '{', '}'))),
            "recursion limit exceeded at line 1 column 641");
  // Far deeper input fails the same way, without exhausting the stack.
  EXPECT_EQ(error_of(read<IgnoredAny>(nested(200000, '[', ']'))),
            "recursion limit exceeded at line 1 column 129");
  // The same limit holds when a visitor drives the nesting through deserialize_any.
  EXPECT_EQ(record(nested(200000, '[', ']'), any),
            "error: recursion limit exceeded at line 1 column 129");
  // With no closing brackets, the unfinished list at the end of the input is reported instead of
  // the depth limit, even though the depth passes 128 here too.
  EXPECT_EQ(error_of(read<IgnoredAny>(std::string(200000, '['))),
            "EOF while parsing a list at line 1 column 200000");
}

// Elements and members the visitor leaves unread are errors.
TEST(JsonReader, VisitorMustTakeEverything) {
  EXPECT_EQ(record("[1, 2]", any, 1), "error: trailing elements in array at line 1 column 5");
  // The visitor also stops after one element here, without asking whether more follow. That is
  // accepted because nothing was left.
  EXPECT_EQ(record("[1]", any, 1), "seq[u1]");
  // The column is that of the first unread member's opening quote.
  EXPECT_EQ(record(R"({"a": 1, "b": 2})", any, 1),
            "error: trailing members in object at line 1 column 10");
  EXPECT_EQ(record(R"({"a": 1})", any, 1), "map{s:a=u1}");
}

TEST(JsonReader, ActionErrorsPassThroughAndTheDocumentMustBeRead) {
  Result<void> r = with_json_deserializer(bytes_of("1"), [](Deserializer&) -> Result<void> {
    return fail(BasicVANDOError::from_static("no thanks"));
  });
  ASSERT_FALSE(r);
  // The caller's error keeps its own type and text; it is not turned into a JsonError and gains no
  // position.
  EXPECT_TRUE(r.error().is<BasicVANDOError>());
  EXPECT_EQ(r.error().to_string(), "no thanks");

  // An action that reads nothing leaves the whole value behind, so its first character counts as
  // trailing. Leading spaces are passed over, which puts it at column 3.
  r = with_json_deserializer(bytes_of("  [1]"), [](Deserializer&) -> Result<void> { return {}; });
  EXPECT_EQ(error_of(r), "trailing characters at line 1 column 3");

  // A value is read once.
  r = with_json_deserializer(bytes_of("1"), [](Deserializer& d) -> Result<void> {
    // The first call uses up the document's one value, and the second must fail rather than read
    // past it.
    VANDO_TRY(serde::skip_item(d));
    return serde::skip_item(d);
  });
  EXPECT_EQ(error_of(r), "the value was already read");
}

// A document read while another is being read (JSON inside a JSON string).
TEST(JsonReader, NestedDocuments) {
  struct Inner final : serde::ValueVisitor<std::vector<int>> {
    std::string expecting() const override { return "JSON text"; }
    Result<void> visit_str(std::string_view s) override {
      // Starts a second read while the outer one is still inside its callback, so the two must not
      // share state. Only ints are kept, so nothing refers to s after the call.
      value.emplace(VANDO_TRY(read<std::vector<int>>(s)));
      return {};
    }
  };
  std::vector<std::vector<int>> got;
  Result<void> r = with_json_deserializer(
      bytes_of(R"(["[1, 2]", "[]", "[3]"])"), [&](Deserializer& d) -> Result<void> {
        struct Outer final : Visitor {
          // A local struct cannot use the variables of the function around it, so the destination
          // comes in as a pointer. It has to be set before the visitor is passed on.
          std::vector<std::vector<int>>* out;
          std::string expecting() const override { return "strings"; }
          Result<void> visit_seq(SeqAccess& seq) override {
            for (;;) {
              Inner inner;
              bool more = VANDO_TRY(
                  seq.next_element([&](Deserializer& e) { return e.deserialize_str(inner); }));
              // Checked before inner.value is used, because at the end of the array no string was
              // visited and value is still empty.
              if (!more) return {};
              out->push_back(*inner.value);
            }
          }
        } outer;
        outer.out = &got;
        return d.deserialize_seq(outer);
      });
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(got, (std::vector<std::vector<int>>{{1, 2}, {}, {3}}));
}

}  // namespace
}  // namespace vando::format
