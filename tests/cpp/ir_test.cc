/*
 * Checks the IR tree in both directions: values are written into a tree by ir::to_ir, read back
 * through IrDeserializer, and captured again from a Deserializer. The fixtures come first:
 * hand-driven writers, small tree builders, one sample tree per kind, a reader that is not an
 * IrDeserializer, and visitors for Point and Shape. Most tests loop over a table of cases whose
 * expected result is the exact error text, so the wording and nesting of messages are under test
 * too. The sample trees are indexed by Kind, so their order must agree with that enum and with the
 * table of expected visits.
 */
#include "vando/ir/ir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "vando/ir/ir_writer.h"
#include "vando/serde/impls.h"

namespace vando::serde {

void PrintTo(const ir::IntermediateRepresentation& tree, std::ostream* os) {
  *os << tree.debug_string();
}

namespace {

using IR = ir::IntermediateRepresentation;
using Kind = IR::Kind;

// ---------------------------------------------------------------- fixtures

// Writes whatever its function writes: drives a Serializer by hand.
struct Script {
  // The function's Result becomes the result of serialising the Script, so an error from a builder
  // reaches the caller unchanged. A Script can also be an element of another builder, which is how
  // the nested failure case is made.
  std::function<Result<void>(Serializer&)> write;
};

// Fails with its type's own message.
struct Failing {};

// Counts how often it was asked to write itself.
struct Counted {
  // A pointer, because serialize receives a const Counted& and could not change a plain int. The
  // int belongs to the test and must outlive the call.
  int* calls;
};

// A struct whose optional label is skipped when empty.
struct Point {
  std::int32_t x;
  std::int32_t y;
  // An absent label still takes one of the three declared slots of the struct, because it is
  // reported with skip_field rather than left out.
  std::optional<std::string> label;
  friend bool operator==(const Point&, const Point&) = default;
};
// Used for the list of known names in PointVisitor's unknown-field error. The names that the
// deserializer compares with the tree are passed to read_point by each test.
constexpr std::string_view kPointFields[] = {"x", "y", "label"};

}  // namespace

// An explicit specialisation must be declared in the primary template's namespace or one enclosing
// it, so the unnamed namespace is closed before these four and opened again after them.
template <>
struct Serialize<Script> {
  static Result<void> serialize(const Script& s, Serializer& out) { return s.write(out); }
};
template <>
struct Serialize<Failing> {
  // Fails without writing anything. Builders put their own context in front of the message, so as
  // element 1 of a sequence it reads "error serialising element #1: boom".
  static Result<void> serialize(const Failing&, Serializer&) {
    return fail(SerCustomError("boom"));
  }
};
template <>
struct Serialize<Counted> {
  static Result<void> serialize(const Counted& c, Serializer& s) {
    // Counted on entry, so a count of 0 proves that serialize was not called at all, not merely
    // that it failed.
    ++*c.calls;
    return s.serialize_unit();
  }
};
template <>
struct Serialize<Point> {
  static Result<void> serialize(const Point& p, Serializer& s) {
    // The count of 3 includes label whether or not it has a value. Leaving out the skip_field call
    // below would make end() fail with "expected 3, but received only 2".
    SerializeStruct* st = VANDO_TRY(s.serialize_struct("Point", 3));
    VANDO_TRY(st->serialize_field("x", p.x));
    VANDO_TRY(st->serialize_field("y", p.y));
    if (p.label) {
      VANDO_TRY(st->serialize_field("label", *p.label));
    } else {
      VANDO_TRY(st->skip_field("label"));
    }
    return st->end();
  }
};

namespace {

template <class T>
std::string error_of(const Result<T>& r) {
  // Success gets a text of its own, so one string comparison covers both outcomes and a failed
  // check shows what came back instead.
  return r ? std::string("<ok>") : r.error().to_string();
}

// Builds the elements of a sequence or tuple, each node's kind following from the C++ type:
// list(1, 2.0) gives an i32 and an f64. The fold runs left to right, so the arguments keep their
// order. Appending one by one also allows moving, while the elements of a braced initialiser list
// could only be copied.
template <class... T>
std::vector<IR> list(T&&... items) {
  std::vector<IR> out;
  (out.emplace_back(std::forward<T>(items)), ...);
  return out;
}

// Makes the owned child that Option, NewTypeStruct and NewTypeVariant hold. As in list, the
// argument's type decides the kind, so box(2.5) holds an f64.
template <class T>
std::unique_ptr<IR> box(T&& value) {
  return std::make_unique<IR>(std::forward<T>(value));
}

IR::StructField field(std::string_view name, IR value) { return {name, std::move(value)}; }
// A slot with a name and no value. It counts towards the number of fields, but a reader does not
// see it as a key.
IR::StructField skipped(std::string_view name) { return {name, std::nullopt}; }

template <class... F>
std::vector<IR::StructField> fields(F&&... f) {
  std::vector<IR::StructField> out;
  (out.push_back(std::forward<F>(f)), ...);
  return out;
}

// Has three slots in every case, with a skipped one when label is nullopt. That is the tree
// Serialize<Point> writes, so the two can be compared directly: Point{1, 2, nullopt} equals
// point_tree(1, 2, nullopt).
IR point_tree(IR x, IR y, std::optional<IR> label) {
  return IR(
      IR::Struct{"Point", fields(field("x", std::move(x)), field("y", std::move(y)),
                                 label ? field("label", std::move(*label)) : skipped("label"))});
}

// One tree of each kind, in the order of the kinds.
std::vector<IR> one_of_each_kind() {
  // The tree at index i must have kind i, and no two trees may be equal. A new kind needs its tree
  // at the matching place here, its visit at the same place in the table of
  // AnswersFromTheTreesOwnKindWhateverWasAsked, and a higher count in
  // EveryKindReplaysCapturesAndSkips.
  std::vector<IR> t;
  t.emplace_back(true);
  t.emplace_back(std::int8_t{-8});
  t.emplace_back(std::int16_t{-16});
  t.emplace_back(std::int32_t{-32});
  t.emplace_back(std::int64_t{-64});
  // Minus 2 to the power 100 does not fit in 64 bits, and its low 64 bits are all zero, so cutting
  // it down to an i64 would change it to 0.
  t.emplace_back(-(i128{1} << 100));
  t.emplace_back(std::uint8_t{8});
  t.emplace_back(std::uint16_t{16});
  t.emplace_back(std::uint32_t{32});
  t.emplace_back(std::uint64_t{64});
  // All 128 bits set, the largest u128. A detour through a signed 128-bit value would turn it into
  // -1.
  t.emplace_back(~u128{0});
  t.emplace_back(1.5f);
  t.emplace_back(2.5);
  t.emplace_back(U'λ');
  t.emplace_back(std::string("text"));
  // The lowest and highest byte values. The leading 0 would also expose any handling of the bytes
  // as a zero-terminated string.
  t.emplace_back(std::vector<std::uint8_t>{0, 255});
  // Holds a value so that the visit is "some", as the expected table says. The none case appears
  // as an element of the Seq below.
  t.emplace_back(IR::Option{box(std::int32_t{1})});
  t.emplace_back(IR::Unit{});
  t.emplace_back(IR::UnitStruct{"Marker"});
  t.emplace_back(IR::UnitVariant{"E", 2, "C"});
  t.emplace_back(IR::NewTypeStruct{"Meters", box(2.5)});
  t.emplace_back(IR::NewTypeVariant{"E", 1, "B", box(IR("x"))});
  // Elements of different kinds in one sequence, including a none, so that replay and capture must
  // keep the kind of each element.
  t.emplace_back(IR::Seq{list(1, IR("a"), IR::Option{})});
  t.emplace_back(IR::Tuple{list(1, 2.0)});
  t.emplace_back(IR::TupleStruct{"Pair", list(1, 2)});
  t.emplace_back(IR::TupleVariant{"E", 3, "D", list(IR("a"), false)});
  IR::Map map;
  map.entries.push_back({IR("k"), IR(1)});
  map.entries.push_back({IR("k"), IR(IR::Seq{list(2, 3)})});  // duplicate keys are kept
  t.emplace_back(std::move(map));
  t.emplace_back(point_tree(1, 2, std::nullopt));
  // Puts a skipped slot beside a present field whose value is Unit. The two must stay distinct
  // through replay and capture.
  t.emplace_back(IR::StructVariant{"E", 4, "F", fields(skipped("a"), field("b", IR(IR::Unit{})))});
  return t;
}

// A self-describing reader over a tree that is not an IrDeserializer, as a JSON reader would be:
// capturing from it goes through deserialize_any and the capture visitor.
class ForeignReader final : public Deserializer {
 public:
  explicit ForeignReader(const IR& tree) : tree_(tree) {}

  // Containers are opened here instead of being handed to IrDeserializer, so that every child of a
  // Seq, Map, Option or NewTypeStruct is wrapped in a ForeignReader again. Otherwise only the
  // outermost level would take the foreign route.
  Result<void> deserialize_any(Visitor& v) override {
    switch (tree_.kind()) {
      case Kind::Seq: {
        // The pointer from get_if needs no null check, since kind() has just selected this case.
        // The accessor lives on the stack, so the visitor must be done with it when visit_seq
        // returns.
        Elements access(tree_.get_if<IR::Seq>()->elements);
        return v.visit_seq(access);
      }
      case Kind::Map: {
        Entries access(tree_.get_if<IR::Map>()->entries);
        return v.visit_map(access);
      }
      case Kind::Option: {
        const auto& o = *tree_.get_if<IR::Option>();
        if (!o.value) return v.visit_none();
        ForeignReader inner(*o.value);
        return v.visit_some(inner);
      }
      case Kind::NewTypeStruct: {
        ForeignReader inner(*tree_.get_if<IR::NewTypeStruct>()->value);
        return v.visit_newtype_struct(inner);
      }
      default: {
        // Scalars (and anything else) as the tree itself presents them.
        ir::IrDeserializer d(tree_);
        // Enum trees come this way too: IrDeserializer answers them with visit_enum, which the
        // capture visitor refuses, as ForeignCaptureRefusals checks.
        return d.deserialize_any(v);
      }
    }
  }
  Result<void> deserialize_enum(std::string_view, std::span<const std::string_view>,
                                Visitor& v) override {
    // The enum name and the variant list are ignored, and the kind of the tree picks the visit.
    return deserialize_any(v);
  }

 private:
  class Elements final : public SeqAccess {
   public:
    explicit Elements(std::span<const IR> e) : e_(e) {}
    // The index moves on before the seed runs, and once the end is reached each further call gives
    // false again.
    Result<bool> next_element(Seed seed) override {
      if (i_ == e_.size()) return false;
      ForeignReader r(e_[i_++]);
      VANDO_TRY(seed(r));
      return true;
    }
    std::span<const IR> e_;
    std::size_t i_ = 0;
  };
  class Entries final : public MapAccess {
   public:
    explicit Entries(std::span<const IR::MapEntry> e) : e_(e) {}
    // Leaves the index where it is; next_value moves it on. Calls must therefore alternate between
    // key and value, since a second next_key in a row would hand out the same key again.
    Result<bool> next_key(Seed seed) override {
      if (i_ == e_.size()) return false;
      ForeignReader r(e_[i_].key);
      VANDO_TRY(seed(r));
      return true;
    }
    Result<void> next_value(Seed seed) override {
      ForeignReader r(e_[i_++].value);
      return seed(r);
    }
    std::span<const IR::MapEntry> e_;
    std::size_t i_ = 0;
  };

  // Borrowed, not copied: the tree must outlive the reader and the accessors made from it.
  const IR& tree_;
};

// Takes an rvalue reference so that a test can pass a temporary reader. Inside the function d has
// a name and is an lvalue, so it can be passed on by plain reference.
Result<IR> capture(Deserializer&& d) { return Deserialize<IR>::deserialize(d); }

// Some tests pass a temporary such as IR(5), which is gone after the statement, so T must own its
// data and not point into the tree.
template <class T>
Result<T> read(const IR& tree) {
  ir::IrDeserializer d(tree);
  return Deserialize<T>::deserialize(d);
}

// A seed that skips the item it is given.
const auto skip = [](Deserializer& d) { return skip_item(d); };

// Drops the value of a result, keeping its error.
template <class T>
Result<void> discard(Result<T> r) {
  // Seeds and probes must return Result<void>, while calls such as next_key return a value as
  // well. Only the error is carried over, moved rather than copied.
  if (!r) return fail(std::move(r).error());
  return {};
}

// Reads a struct Point with the routine's field list `names`.
class PointVisitor final : public ValueVisitor<Point> {
 public:
  std::string expecting() const override { return "struct Point"; }
  // Skipped fields never turn up as keys. A skipped label therefore leaves label empty and is
  // accepted, while a skipped y ends in the missing-field error below. Each key must be followed
  // by reading its value before the next key is asked for.
  Result<void> visit_map(MapAccess& map) override {
    std::optional<std::int32_t> x, y;
    std::optional<std::string> label;
    for (;;) {
      std::optional<std::string> key = VANDO_TRY(map.next_key<std::string>());
      if (!key) break;
      if (*key == "x") {
        x = VANDO_TRY(map.next_value<std::int32_t>());
      } else if (*key == "y") {
        y = VANDO_TRY(map.next_value<std::int32_t>());
      } else if (*key == "label") {
        label = VANDO_TRY(map.next_value<std::string>());
      } else {
        return fail(DeError::unknown_field(*key, kPointFields));
      }
    }
    // Checked after the loop, so the fields may come in any order. If both are absent, x is the
    // one reported.
    if (!x) return fail(DeError::missing_field("x"));
    if (!y) return fail(DeError::missing_field("y"));
    value = Point{*x, *y, std::move(label)};
    return {};
  }
};

Result<Point> read_point(const IR& tree, std::span<const std::string_view> names) {
  ir::IrDeserializer d(tree);
  PointVisitor v;
  // The deserializer compares names with the slots of the tree, so a test can provoke a mismatch
  // by passing a list that differs from the tree. value is filled once this line succeeds.
  VANDO_TRY(d.deserialize_struct("Point", names, v));
  return std::move(*v.value);
}

// Reads a pair of i32 from a sequence.
class PairVisitor final : public ValueVisitor<std::pair<std::int32_t, std::int32_t>> {
 public:
  std::string expecting() const override { return "a pair"; }
  // Takes two elements and does not ask for a third, leaving it to the deserializer to object to
  // leftovers. invalid_length gets the number of elements found, so a single element gives
  // "invalid length 1, expected a pair".
  Result<void> visit_seq(SeqAccess& seq) override {
    std::optional<std::int32_t> a = VANDO_TRY(seq.next<std::int32_t>());
    if (!a) return fail(invalid_length(0));
    std::optional<std::int32_t> b = VANDO_TRY(seq.next<std::int32_t>());
    if (!b) return fail(invalid_length(1));
    value.emplace(*a, *b);
    return {};
  }
};

// Reads the fields a and b (i32) of a struct variant.
class TriVisitor final : public ValueVisitor<std::pair<std::int32_t, std::int32_t>> {
 public:
  std::string expecting() const override { return "struct variant Shape::Tri"; }
  // Any key other than "a" is stored as b. That works because struct_variant is given kTriFields
  // and refuses other names: a field c in second place fails with "expected field named 'b' at
  // position 1".
  Result<void> visit_map(MapAccess& map) override {
    std::optional<std::int32_t> a, b;
    for (;;) {
      std::optional<std::string> key = VANDO_TRY(map.next_key<std::string>());
      if (!key) break;
      (*key == "a" ? a : b) = VANDO_TRY(map.next_value<std::int32_t>());
    }
    if (!a) return fail(DeError::missing_field("a"));
    if (!b) return fail(DeError::missing_field("b"));
    value.emplace(*a, *b);
    return {};
  }
};

// The position in this list is the variant index used by the shape_ builders, so Circle must stay
// at 1 and Rect at 2. Reordering would make the deserializer's name check fail.
constexpr std::string_view kShapeVariants[] = {"Empty", "Circle", "Rect", "Tri"};
constexpr std::string_view kTriFields[] = {"a", "b"};

// Reads enum Shape { Empty, Circle(f64), Rect(i32, i32), Tri { a: i32, b: i32 } } and describes
// what it read.
class ShapeVisitor final : public ValueVisitor<std::string> {
 public:
  std::string expecting() const override { return "enum Shape"; }
  // Reads in two steps: first the identifier, through the seed given to variant(), then the
  // content, with the one VariantAccess method that fits the name. The identifier has to come
  // first because it decides how the content is read.
  Result<void> visit_enum(EnumAccess& data) override {
    std::string name;
    // The seed has filled name by the time variant() returns successfully, so the comparisons
    // below can rely on it.
    VariantAccess* variant = VANDO_TRY(data.variant([&](Deserializer& d) -> Result<void> {
      name = VANDO_TRY(Deserialize<std::string>::deserialize(d));
      return {};
    }));
    if (name == "Empty") {
      VANDO_TRY(variant->unit_variant());
      value = "Empty";
    } else if (name == "Circle") {
      double r = 0;
      VANDO_TRY(variant->newtype_variant([&](Deserializer& d) -> Result<void> {
        r = VANDO_TRY(Deserialize<double>::deserialize(d));
        return {};
      }));
      value = fmt::format("Circle({})", r);
    } else if (name == "Rect") {
      PairVisitor pair;
      // The 2 is the number of elements expected. pair.value may be dereferenced below only
      // because a failure has already returned here.
      VANDO_TRY(variant->tuple_variant(2, pair));
      value = fmt::format("Rect({}, {})", pair.value->first, pair.value->second);
    } else if (name == "Tri") {
      TriVisitor tri;
      VANDO_TRY(variant->struct_variant(kTriFields, tri));
      value = fmt::format("Tri(a={}, b={})", tri.value->first, tri.value->second);
    } else {
      // Reached only if the caller's variant list has a name that is not handled above, as
      // with_hex does with "Hex". With kShapeVariants the deserializer's own checks come first.
      return fail(DeError::unknown_variant(name, kShapeVariants));
    }
    return {};
  }
};

// The enum name and the variant list are parameters so that tests can ask for something other than
// what the tree holds.
Result<std::string> read_shape(const IR& tree, std::string_view enum_name,
                               std::span<const std::string_view> variants) {
  ir::IrDeserializer d(tree);
  ShapeVisitor v;
  VANDO_TRY(d.deserialize_enum(enum_name, variants, v));
  return std::move(*v.value);
}

// Runs a function on the map accessor the tree offers.
class MapProbe final : public Visitor {
 public:
  // Lets a table case call the accessor in an order no ordinary visitor would use. Errors made by
  // the accessor come back as they are, while an error the function makes itself gets the prefix
  // "visitor error: ".
  explicit MapProbe(std::function<Result<void>(MapAccess&)> fn) : fn_(std::move(fn)) {}
  std::string expecting() const override { return "a map"; }
  Result<void> visit_map(MapAccess& map) override { return fn_(map); }

 private:
  std::function<Result<void>(MapAccess&)> fn_;
};

// These four builders fix the index and name of each Shape variant, which must match its place in
// kShapeVariants. Only the content is left to the caller.
IR shape_unit() { return IR(IR::UnitVariant{"Shape", 0, "Empty"}); }
IR shape_newtype(IR inner) {
  return IR(IR::NewTypeVariant{"Shape", 1, "Circle", box(std::move(inner))});
}
IR shape_tuple(std::vector<IR> elements) {
  return IR(IR::TupleVariant{"Shape", 2, "Rect", std::move(elements)});
}
IR shape_struct(std::vector<IR::StructField> f) {
  return IR(IR::StructVariant{"Shape", 3, "Tri", std::move(f)});
}

// ---------------------------------------------------------------- writer

TEST(SerialiserTest, BuilderErrors) {
  struct Case {
    const char* name;
    std::function<Result<void>(Serializer&)> write;
    std::string error;
  };
  // Each function makes one mistake at a known call. VANDO_TRY returns at the first error, so
  // where the mistake is an early call the end() after it is not reached.
  const Case cases[] = {
      {"tuple given a third element",
       [](Serializer& s) -> Result<void> {
         SerializeSeq* t = VANDO_TRY(s.serialize_tuple(2));
         VANDO_TRY(t->serialize_element(1));
         VANDO_TRY(t->serialize_element(2));
         // Refused here and not at end(): both slots are taken, so the message counts the 2
         // elements already received.
         VANDO_TRY(t->serialize_element(3));
         return t->end();
       },
       "sequence error: length requirement not met: expected more, but received 2"},
      {"sequence with a length ended early",
       [](Serializer& s) -> Result<void> {
         SerializeSeq* q = VANDO_TRY(s.serialize_seq(3));
         VANDO_TRY(q->serialize_element(1));
         // Too few elements can only be noticed at the end, when 1 of the 3 announced has arrived.
         return q->end();
       },
       "sequence error: length requirement not met: expected 3, but received only 1"},
      {"tuple variant ended early",
       [](Serializer& s) -> Result<void> {
         SerializeSeq* q = VANDO_TRY(s.serialize_tuple_variant("E", 0, "V", 1));
         return q->end();
       },
       "sequence error: length requirement not met: expected 1, but received only 0"},
      {"struct of 3 fields ended after 2",
       [](Serializer& s) -> Result<void> {
         SerializeStruct* st = VANDO_TRY(s.serialize_struct("S", 3));
         VANDO_TRY(st->serialize_field("a", 1));
         VANDO_TRY(st->serialize_field("b", 2));
         return st->end();
       },
       "struct error: size requirement not met: expected 3, but received only 2"},
      {"a skipped field takes a slot",
       [](Serializer& s) -> Result<void> {
         SerializeStruct* st = VANDO_TRY(s.serialize_struct_variant("E", 0, "V", 1));
         // Uses up the only slot, so it is the next field, b, that is refused, with a count of 1
         // received although no value was written.
         VANDO_TRY(st->skip_field("a"));
         VANDO_TRY(st->serialize_field("b", 2));
         return st->end();
       },
       "struct error: size requirement not met: expected more, but received 1"},
      {"map given a value first",
       [](Serializer& s) -> Result<void> {
         SerializeMap* m = VANDO_TRY(s.serialize_map(std::nullopt));
         VANDO_TRY(m->serialize_value(1));
         return m->end();
       },
       "map error: value given before its corresponding key"},
      {"map ended after a key",
       [](Serializer& s) -> Result<void> {
         SerializeMap* m = VANDO_TRY(s.serialize_map(std::nullopt));
         VANDO_TRY(m->serialize_key(1));
         return m->end();
       },
       "map error: key at position 0 was not given a value"},
      {"map given two keys in a row",
       [](Serializer& s) -> Result<void> {
         SerializeMap* m = VANDO_TRY(s.serialize_map(std::nullopt));
         // Completes position 0 with both key and value. The key 3 then opens position 1, and the
         // key 4 arrives before its value, hence "position 1" in the message.
         VANDO_TRY(m->serialize_entry(1, 2));
         VANDO_TRY(m->serialize_key(3));
         VANDO_TRY(m->serialize_key(4));
         return m->end();
       },
       "map error: key at position 1 was not given a value"},
      {"map given an entry beyond its length",
       [](Serializer& s) -> Result<void> {
         SerializeMap* m = VANDO_TRY(s.serialize_map(1));
         VANDO_TRY(m->serialize_entry(1, 2));
         VANDO_TRY(m->serialize_entry(3, 4));
         return m->end();
       },
       "map error: map does not meet size requirement: expected more, but received 1"},
      {"map ended before its length",
       [](Serializer& s) -> Result<void> {
         SerializeMap* m = VANDO_TRY(s.serialize_map(2));
         VANDO_TRY(m->serialize_entry(1, 2));
         return m->end();
       },
       "map error: map does not meet size requirement: expected 2, but received only 1"},
      {"map length beyond the maximum",
       [](Serializer& s) -> Result<void> {
         // The size is 2 to the power 63, one more than the largest signed 64-bit number. It is
         // refused when the map is opened, before any entry is given.
         return discard(s.serialize_map(std::size_t{9223372036854775808ULL}));
       },
       "map error: size (9223372036854775808) exceeds maximum possible size "
       "(9223372036854775807) for a map"},
      {"element fails",
       [](Serializer& s) -> Result<void> {
         SerializeSeq* q = VANDO_TRY(s.serialize_seq(std::nullopt));
         // A good element first, so that the failing one has index 1 and the message shows that
         // counting starts at 0.
         VANDO_TRY(q->serialize_element(1));
         VANDO_TRY(q->serialize_element(Failing{}));
         return q->end();
       },
       "sequence error: error serialising element #1: boom"},
      {"field fails",
       [](Serializer& s) -> Result<void> {
         SerializeStruct* st = VANDO_TRY(s.serialize_struct("S", 2));
         VANDO_TRY(st->serialize_field("x", 1));
         VANDO_TRY(st->serialize_field("y", Failing{}));
         return st->end();
       },
       "struct error: error serialising field 'y': boom"},
      {"key fails",
       [](Serializer& s) -> Result<void> {
         SerializeMap* m = VANDO_TRY(s.serialize_map(std::nullopt));
         VANDO_TRY(m->serialize_entry(Failing{}, 1));
         return m->end();
       },
       "map error: error serialising key: boom"},
      {"value fails",
       [](Serializer& s) -> Result<void> {
         SerializeMap* m = VANDO_TRY(s.serialize_map(std::nullopt));
         VANDO_TRY(m->serialize_entry(1, Failing{}));
         return m->end();
       },
       "map error: error serialising value: boom"},
      {"nested builder fails",
       [](Serializer& s) -> Result<void> {
         SerializeSeq* q = VANDO_TRY(s.serialize_seq(std::nullopt));
         // An inner tuple that is one element short, inside an element of the outer sequence. The
         // inner message is kept whole behind the outer prefix, which is why "sequence error: "
         // appears twice.
         VANDO_TRY(q->serialize_element(Script{[](Serializer& inner) -> Result<void> {
           SerializeSeq* t = VANDO_TRY(inner.serialize_tuple(1));
           return t->end();
         }}));
         return q->end();
       },
       "sequence error: error serialising element #0: sequence error: length requirement not "
       "met: expected 1, but received only 0"},
      {"a type's own message", [](Serializer& s) { return Serialize<Failing>::serialize({}, s); },
       "boom"},
      {"some of a failing value", [](Serializer& s) { return s.serialize_some(Failing{}); },
       "boom"},
      {"two values into one serialiser",
       [](Serializer& s) -> Result<void> {
         // The first value succeeds, and the second into the same serialiser is the mistake.
         VANDO_TRY(s.serialize_bool(true));
         return s.serialize_bool(false);
       },
       "a serialiser takes exactly one value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<IR> r = ir::to_ir(Script{c.write});
    // Must be an ASSERT, since error() below is meaningful only for a failed result. The type name
    // is the same for each case, whichever builder failed.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(r.error().type_name(), "value_ir::ser::SerialisationError");
  }
}

TEST(SerialiserTest, RefusedElementIsNotWrittenAndBuilderKeepsItsElements) {
  // Uses the Serialiser directly instead of to_ir, so that the builder can still be looked at and
  // finished after it has refused an element.
  ir::Serialiser s;
  SerializeSeq* seq = s.serialize_tuple(2).value();
  ASSERT_TRUE(seq->serialize_element(1));
  ASSERT_TRUE(seq->serialize_element(std::string("two")));
  int calls = 0;
  // The length is checked before the element is asked to write itself, so calls must stay 0.
  Result<void> third = seq->serialize_element(Counted{&calls});
  EXPECT_EQ(error_of(third),
            "sequence error: length requirement not met: expected more, but received 2");
  EXPECT_EQ(calls, 0);

  // The interface pointer is cast down to reach elements(), which gives a view of the builder's
  // content before end().
  auto* builder = static_cast<ir::SeqBuilder*>(seq);
  ASSERT_EQ(builder->elements().size(), 2u);
  EXPECT_EQ(builder->elements()[1], IR("two"));
  // The refused element has done no harm: two elements match the announced two, so end() succeeds
  // and take() yields the complete tuple.
  ASSERT_TRUE(seq->end());
  EXPECT_EQ(s.take(), IR(IR::Tuple{list(1, IR("two"))}));
}

TEST(SerialiserTest, ErrorDebugTextsAndSources) {
  // With no slots at all, the very first element is one too many, which gives "actual: 0". The
  // "expected: None" in the debug text is what to_string words as "expected more".
  Result<IR> too_many = ir::to_ir(Script{[](Serializer& s) -> Result<void> {
    SerializeSeq* t = VANDO_TRY(s.serialize_tuple(0));
    return t->serialize_element(1);
  }});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().debug_string(),
            "SeqError(RequiredSizeError(TooManyElements { expected: None, actual: 0 }))");

  // Runs through the vector's own Serialize. The first Script writes a unit and the second fails,
  // so the error carries index 1.
  Result<IR> element = ir::to_ir(std::vector<Script>{
      Script{[](Serializer& s) { return s.serialize_unit(); }},
      Script{[](Serializer& s) { return Serialize<Failing>::serialize({}, s); }}});
  ASSERT_FALSE(element);
  EXPECT_EQ(
      element.error().debug_string(),
      R"(SeqError(ElementSerialisationError { error: Custom { message: "boom" }, index: 1 }))");
  // Follows the chain of causes: the outer SerialisationError, then the sequence builder's error,
  // then the element's own SerialisationError with "boom", which has no source. Each link must be
  // non-null before the next is read.
  const StdError* builder = element.error().source();
  ASSERT_NE(builder, nullptr);
  EXPECT_EQ(builder->type_name(), "value_ir::ser::SeqBuilderError");
  const StdError* inner = builder->source();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->type_name(), "value_ir::ser::SerialisationError");
  EXPECT_EQ(inner->to_string(), "boom");
  EXPECT_EQ(inner->source(), nullptr);

  Result<IR> map = ir::to_ir(Script{[](Serializer& s) -> Result<void> {
    SerializeMap* m = VANDO_TRY(s.serialize_map(std::nullopt));
    VANDO_TRY(m->serialize_key(1));
    return m->end();
  }});
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().debug_string(), "MapError(KeyWithNoValue { position: 0 })");
}

TEST(SerialiserTest, WritesStandardTypesAndSkippedFields) {
  // The value 1 becomes an Option node around an i32 and nullopt an empty Option, so presence is
  // kept for each element.
  Result<IR> seq = ir::to_ir(std::vector<std::optional<std::int32_t>>{1, std::nullopt});
  ASSERT_TRUE(seq) << seq.error().to_string();
  EXPECT_EQ(*seq, IR(IR::Seq{list(IR::Option{box(std::int32_t{1})}, IR::Option{})}));

  Result<IR> point = ir::to_ir(Point{1, 2, std::nullopt});
  ASSERT_TRUE(point) << point.error().to_string();
  EXPECT_EQ(*point, point_tree(1, 2, std::nullopt));

  const std::uint8_t raw[] = {1, 2, 3};
  // Written as one bytes node, not as a Seq of three u8 nodes.
  Result<IR> bytes = ir::to_ir(BytesRef{raw});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, IR(std::vector<std::uint8_t>{1, 2, 3}));
}

// ---------------------------------------------------------------- equality

TEST(IrEqualityTest, StructuralComparison) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Takes a vector of pairs because the cases depend on order and on repeated entries, both of
  // which a std::map would lose.
  auto map_of = [](std::vector<std::pair<int, int>> pairs) {
    IR::Map m;
    for (auto [k, v] : pairs) m.entries.push_back({IR(k), IR(v)});
    return IR(std::move(m));
  };
  struct Case {
    const char* name;
    IR a;
    IR b;
    bool equal;
  };
  // Equality is structural: width, kind, names, variant index, order and duplicates all count. NaN
  // is the odd one out: by the floating-point rules it differs from itself, so two trees built
  // alike around a NaN are unequal, also when it is nested.
  Case cases[] = {
      {"same value written twice", ir::to_ir(Point{1, 2, "p"}).value(),
       ir::to_ir(Point{1, 2, "p"}).value(), true},
      {"NaN f64", IR(nan), IR(nan), false},
      {"NaN f32", IR(std::numeric_limits<float>::quiet_NaN()),
       IR(std::numeric_limits<float>::quiet_NaN()), false},
      {"NaN inside a sequence", IR(IR::Seq{list(1, nan)}), IR(IR::Seq{list(1, nan)}), false},
      {"same number, other width", IR(std::int32_t{1}), IR(std::int64_t{1}), false},
      {"sequence and tuple", IR(IR::Seq{list(1)}), IR(IR::Tuple{list(1)}), false},
      {"unit struct names", IR(IR::UnitStruct{"A"}), IR(IR::UnitStruct{"B"}), false},
      {"variant index", IR(IR::UnitVariant{"E", 0, "A"}), IR(IR::UnitVariant{"E", 1, "A"}), false},
      {"none and none", IR(IR::Option{}), IR(IR::Option{}), true},
      {"none and some", IR(IR::Option{}), IR(IR::Option{box(IR::Unit{})}), false},
      {"sequence lengths", IR(IR::Seq{list(1, 2)}), IR(IR::Seq{list(1, 2, 3)}), false},
      {"map keeps duplicates", map_of({{1, 2}, {1, 2}}), map_of({{1, 2}}), false},
      {"map order", map_of({{1, 2}, {3, 4}}), map_of({{3, 4}, {1, 2}}), false},
      {"skipped slot and no slot", point_tree(1, 2, std::nullopt),
       IR(IR::Struct{"Point", fields(field("x", 1), field("y", 2))}), false},
      {"skipped and present", point_tree(1, 2, std::nullopt), point_tree(1, 2, IR(IR::Unit{})),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    // Compared both ways round, so a comparison that checks only one side, for example the length
    // of the left sequence, would show up.
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

// ---------------------------------------------------------------- all kinds

TEST(IrRoundTripTest, EveryKindReplaysCapturesAndSkips) {
  const std::vector<IR> trees = one_of_each_kind();
  // Keeps the loop from passing on an incomplete list: a kind without a sample would change the
  // count or shift the indexes.
  ASSERT_EQ(trees.size(), std::size_t{29});
  for (std::size_t i = 0; i < trees.size(); ++i) {
    const IR& tree = trees[i];
    SCOPED_TRACE(tree.debug_string());
    EXPECT_EQ(tree.kind(), static_cast<Kind>(i));

    // The tree is itself serialised here, so replaying it must call the serialiser in a way that
    // rebuilds an equal tree.
    Result<IR> replayed = ir::to_ir(tree);
    ASSERT_TRUE(replayed) << replayed.error().to_string();
    EXPECT_EQ(*replayed, tree);

    // Capturing from an IrDeserializer keeps even what a visit cannot express, such as struct
    // names and enum variants. Compare the ForeignReader tests, where an enum is refused.
    Result<IR> captured = capture(ir::IrDeserializer(tree));
    ASSERT_TRUE(captured) << captured.error().to_string();
    EXPECT_EQ(*captured, tree);

    ir::IrDeserializer d(tree);
    // Skipping must succeed for each kind, containers and variants included. It gets a new
    // deserializer because the earlier one was used up by the capture.
    EXPECT_EQ(error_of(skip_item(d)), "<ok>");

    // Each tree is held against the 28 others, which catches an equality that overlooks the kind
    // or the name.
    for (std::size_t j = 0; j < trees.size(); ++j) {
      if (j != i) {
        EXPECT_NE(tree, trees[j]) << trees[j].debug_string();
      }
    }
  }
}

// Records which visit a reader made; drains sequences and maps.
class RecordingVisitor final : public Visitor {
 public:
  // Name of the latest visit. It stays empty if the reader made none, so a missing call fails the
  // comparison.
  std::string seen;
  std::string expecting() const override { return "anything"; }
  Result<void> visit_bool(bool) override { return see("bool"); }
  Result<void> visit_i8(std::int8_t) override { return see("i8"); }
  Result<void> visit_i16(std::int16_t) override { return see("i16"); }
  Result<void> visit_i32(std::int32_t) override { return see("i32"); }
  Result<void> visit_i64(std::int64_t) override { return see("i64"); }
  Result<void> visit_i128(i128) override { return see("i128"); }
  Result<void> visit_u8(std::uint8_t) override { return see("u8"); }
  Result<void> visit_u16(std::uint16_t) override { return see("u16"); }
  Result<void> visit_u32(std::uint32_t) override { return see("u32"); }
  Result<void> visit_u64(std::uint64_t) override { return see("u64"); }
  Result<void> visit_u128(u128) override { return see("u128"); }
  Result<void> visit_f32(float) override { return see("f32"); }
  Result<void> visit_f64(double) override { return see("f64"); }
  Result<void> visit_char(char32_t) override { return see("char"); }
  Result<void> visit_str(std::string_view) override { return see("str"); }
  Result<void> visit_bytes(std::span<const std::uint8_t>) override { return see("bytes"); }
  Result<void> visit_none() override { return see("none"); }
  // Returns without reading the inner deserializer, and the test expects "<ok>", so the value of
  // an Option may be left unread. Newtype structs and enums are handled likewise below.
  Result<void> visit_some(Deserializer&) override { return see("some"); }
  Result<void> visit_unit() override { return see("unit"); }
  Result<void> visit_newtype_struct(Deserializer&) override { return see("newtype_struct"); }
  // Drains the elements first, because a visitor that stops early gets an error about leftover
  // elements instead of success.
  Result<void> visit_seq(SeqAccess& seq) override {
    while (VANDO_TRY(seq.next_element(skip))) {
    }
    return see("seq");
  }
  // Reads the value after each key, as the accessor insists on strict alternation.
  Result<void> visit_map(MapAccess& map) override {
    while (VANDO_TRY(map.next_key(skip))) VANDO_TRY(map.next_value(skip));
    return see("map");
  }
  Result<void> visit_enum(EnumAccess&) override { return see("enum"); }

 private:
  Result<void> see(const char* what) {
    seen = what;
    return {};
  }
};

TEST(IrDeserializerTest, AnswersFromTheTreesOwnKindWhateverWasAsked) {
  // Indexed by Kind. Several kinds share a visit: Unit and UnitStruct are both "unit", the Seq and
  // both plain tuple kinds are "seq", Map and Struct are "map", and the four variant kinds are
  // "enum".
  const char* expected[] = {
      "bool",           "i8",   "i16", "i32",  "i64", "i128",  "u8",   "u16",  "u32",  "u64",
      "u128",           "f32",  "f64", "char", "str", "bytes", "some", "unit", "unit", "enum",
      "newtype_struct", "enum", "seq", "seq",  "seq", "enum",  "map",  "map",  "enum"};
  const std::vector<IR> trees = one_of_each_kind();
  using Request = Result<void> (*)(Deserializer&, Visitor&);
  // Besides deserialize_any, these ask for types that most of the trees do not hold. The answer
  // must be the same, so mismatches are left for the visitor to refuse. The lambdas capture
  // nothing, which lets them convert to plain function pointers.
  const std::pair<const char*, Request> requests[] = {
      {"any", [](Deserializer& d, Visitor& v) { return d.deserialize_any(v); }},
      {"u8", [](Deserializer& d, Visitor& v) { return d.deserialize_u8(v); }},
      {"str", [](Deserializer& d, Visitor& v) { return d.deserialize_str(v); }},
      {"option", [](Deserializer& d, Visitor& v) { return d.deserialize_option(v); }},
  };
  for (std::size_t i = 0; i < trees.size(); ++i) {
    for (const auto& [request, run] : requests) {
      SCOPED_TRACE(fmt::format("{} asked as {}", trees[i].debug_string(), request));
      ir::IrDeserializer d(trees[i]);
      RecordingVisitor v;
      ASSERT_EQ(error_of(run(d, v)), "<ok>");
      EXPECT_EQ(v.seen, expected[i]);
    }
  }
}

TEST(IrDeserializerTest, ReadsStandardTypesBack) {
  // The type is taken from the argument, so each call reads back exactly what it wrote. A failed
  // ASSERT leaves only this lambda, and the remaining values are still tried.
  auto round_trip = [](const auto& value) {
    using T = std::decay_t<decltype(value)>;
    Result<IR> tree = ir::to_ir(value);
    ASSERT_TRUE(tree) << tree.error().to_string();
    Result<T> back = read<T>(*tree);
    ASSERT_TRUE(back) << back.error().to_string() << " from " << tree->debug_string();
    EXPECT_TRUE(*back == value) << tree->debug_string();
  };
  round_trip(true);
  round_trip(std::numeric_limits<std::int8_t>::min());
  round_trip(std::int16_t{-300});
  round_trip(std::int32_t{-70000});
  round_trip(std::numeric_limits<std::int64_t>::min());
  round_trip(std::numeric_limits<i128>::min());
  round_trip(std::uint8_t{255});
  round_trip(std::uint16_t{65535});
  // Larger than 2147483647, the highest i32, so a detour through a signed 32-bit value would show.
  round_trip(std::uint32_t{4000000000u});
  round_trip(std::numeric_limits<std::uint64_t>::max());
  round_trip(std::numeric_limits<u128>::max());
  round_trip(1.25f);
  // Has no exact binary form, yet must come back equal, since the tree stores the double itself
  // and not a rounded text.
  round_trip(-0.1);
  round_trip(U'é');
  round_trip(std::string("héllo"));
  round_trip(ByteBuf{{0, 1, 255}});
  round_trip(std::optional<std::int32_t>{});
  round_trip(std::optional<std::string>{"x"});
  round_trip(std::monostate{});
  round_trip(std::vector<std::optional<ByteBuf>>{ByteBuf{{7}}, std::nullopt});
  // The second inner vector is empty, which must come back as an empty vector and not vanish.
  round_trip(std::vector<std::vector<std::string>>{{"a", "b"}, {}});
}

TEST(IrDeserializerTest, ReaderErrors) {
  using Reader = std::function<std::string(const IR&)>;
  // Only the type of tag matters, its value is never used. The result is a function that reads a
  // tree as that type and returns the error text.
  auto as = [](auto tag) -> Reader {
    using T = decltype(tag);
    return [](const IR& t) { return error_of(read<T>(t)); };
  };
  struct Case {
    const char* name;
    IR tree;
    Reader read;
    std::string error;
  };
  // Shows which layer adds what. A visitor's refusal gets "visitor error: ", a sequence adds the
  // element index, and an Option passes the inner error on without a layer of its own. The 300
  // read as u8 is an invalid value, not an invalid type: integers of another width are accepted as
  // long as the number fits.
  Case cases[] = {
      {"integer read as a string", IR(5), as(std::string()),
       "visitor error: invalid type: integer `5`, expected a string"},
      {"integer out of range", IR(std::uint16_t{300}), as(std::uint8_t()),
       "visitor error: invalid value: integer `300`, expected u8"},
      {"integer read as an option", IR(5), as(std::optional<std::int32_t>()),
       "visitor error: invalid type: integer `5`, expected option"},
      {"option's value is passed on", IR(IR::Option{box(IR("x"))}),
       as(std::optional<std::int32_t>()),
       "visitor error: invalid type: string \"x\", expected i32"},
      {"element of a sequence", IR(IR::Seq{list(1, IR("x"))}), as(std::vector<std::int32_t>()),
       "error deserialising element #1: visitor error: invalid type: string \"x\", expected i32"},
      {"map read as a sequence", IR(IR::Map{}), as(std::vector<std::int32_t>()),
       "visitor error: invalid type: map, expected a sequence"},
      {"struct read as a string", point_tree(1, 2, std::nullopt), as(std::string()),
       "visitor error: invalid type: map, expected a string"},
      {"enum read as a string", shape_unit(), as(std::string()),
       "visitor error: invalid type: enum, expected a string"},
      {"pair from three elements", IR(IR::Tuple{list(1, 2, 3)}),
       [](const IR& t) {
         ir::IrDeserializer d(t);
         PairVisitor v;
         // PairVisitor succeeds after two elements; the error comes from the deserializer, which
         // finds the third one unread.
         return error_of(d.deserialize_tuple(2, v));
       },
       "expected sequence of 2 elements but there were 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.tree), c.error);
  }
}

TEST(IrDeserializerTest, ErrorTypesNameTheKindThatFailed) {
  Result<std::string> scalar = read<std::string>(IR(5));
  ASSERT_FALSE(scalar);
  EXPECT_EQ(scalar.error().type_name(), "value_ir::de::DeserialisationError");
  EXPECT_EQ(scalar.error().debug_string(),
            R"(VisitorError(InvalidType("invalid type: integer `5`, expected a string")))");
  ASSERT_NE(scalar.error().source(), nullptr);
  EXPECT_EQ(scalar.error().source()->type_name(), "vando_serde::de::Error");

  // Kept in a variable because the deserializer made from it is used in a later statement.
  IR tuple_struct(IR::TupleStruct{"Triple", list(1, 2, 3)});
  ir::IrDeserializer d(tuple_struct);
  PairVisitor v;
  // The requested length of 3 agrees with the tree, but PairVisitor reads only 2. The error below
  // has "expected: 2", so that number is what the visitor consumed, not what was asked for.
  Result<void> short_read = d.deserialize_tuple_struct("Triple", 3, v);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().debug_string(),
            "TupleStructError(InvalidLength { expected: 2, actual: 3 })");
  EXPECT_EQ(short_read.error().source()->type_name(), "value_ir::de::SeqAccessError");

  // The leading name in the debug text is that of the kind being read: SeqError here,
  // TupleStructError above.
  Result<std::vector<std::int32_t>> element =
      read<std::vector<std::int32_t>>(IR(IR::Seq{list(IR("x"))}));
  ASSERT_FALSE(element);
  EXPECT_EQ(element.error().debug_string(),
            R"(SeqError(ElementError { error: VisitorError(InvalidType()"
            R"("invalid type: string \"x\", expected i32")), index: 0 }))");
}

// ---------------------------------------------------------------- maps and structs

TEST(IrDeserializerTest, MapAccessorErrors) {
  auto one_entry = [] {
    IR::Map m;
    m.entries.push_back({IR("k"), IR("v")});
    return IR(std::move(m));
  };
  // Makes a seed that reads one value of the tag's type and drops it, leaving only success or the
  // error.
  auto seed_of = [](auto tag) {
    return [](Deserializer& d) { return discard(Deserialize<decltype(tag)>::deserialize(d)); };
  };
  struct Case {
    const char* name;
    std::function<Result<void>(MapAccess&)> probe;
    std::string error;
  };
  // Positions in the messages count entries from 0. A failed key is labelled "error deserialising
  // key: ", while a failed value passes through without a prefix, so callers see the value's own
  // error.
  const Case cases[] = {
      {"value before key", [](MapAccess& m) { return m.next_value(skip); },
       "attempted to get value before getting key at position 0"},
      {"two keys in a row",
       [](MapAccess& m) -> Result<void> {
         VANDO_TRY(m.next_key(skip));
         return discard(m.next_key(skip));
       },
       "attempted to get key before getting value at position 0"},
      {"value past the end",
       [](MapAccess& m) -> Result<void> {
         VANDO_TRY(m.next_key(skip));
         VANDO_TRY(m.next_value(skip));
         // The map has one entry, so this next_key must report the end. If it found a key, the
         // custom error would replace the expected one and the case would fail.
         if (VANDO_TRY(m.next_key(skip))) return fail(DeError::custom("a second key"));
         return m.next_value(skip);
       },
       "attempted to get value past the end of the map"},
      {"key of the wrong type",
       [&](MapAccess& m) { return discard(m.next_key(seed_of(std::int32_t()))); },
       "error deserialising key: visitor error: invalid type: string \"k\", expected i32"},
      {"value of the wrong type is passed on",
       [&](MapAccess& m) -> Result<void> {
         VANDO_TRY(m.next_key(skip));
         return m.next_value(seed_of(std::int32_t()));
       },
       "visitor error: invalid type: string \"v\", expected i32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree must live as long as the deserializer, so it is held in a variable rather than
    // passed as a temporary.
    IR tree = one_entry();
    ir::IrDeserializer d(tree);
    MapProbe probe(c.probe);
    EXPECT_EQ(error_of(d.deserialize_any(probe)), c.error);
  }
}

TEST(IrDeserializerTest, StructFieldChecks) {
  struct Case {
    const char* name;
    IR tree;
    std::vector<std::string_view> names;
    std::string error;  // empty: reads Point{1, 2, label}
  };
  // Names are compared slot by slot, skipped ones included. The list must therefore name label
  // even when it is skipped, and a list of two fails against the three slots. The last case passes
  // these checks with y skipped, so the missing field is found only by the visitor.
  Case cases[] = {
      {"all fields", point_tree(1, 2, IR("p")), {"x", "y", "label"}, ""},
      {"skipped field is invisible but keeps its slot",
       point_tree(1, 2, std::nullopt),
       {"x", "y", "label"},
       ""},
      {"field named unlike the routine's",
       point_tree(1, 2, std::nullopt),
       {"x", "w", "label"},
       "expected field named 'w' at position 1, but encountered 'y'"},
      {"field count differs",
       point_tree(1, 2, std::nullopt),
       {"x", "y"},
       "asked for 2 fields but there are 3"},
      {"field value of the wrong type",
       point_tree(IR("a"), 2, std::nullopt),
       {"x", "y", "label"},
       "error deserialising value of field 'x' at position 0: visitor error: invalid type: "
       "string \"a\", expected i32"},
      {"visitor's own error",
       IR(IR::Struct{"Point", fields(field("x", 1), skipped("y"), skipped("label"))}),
       {"x", "y", "label"},
       "visitor error: missing field `y`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Point> p = read_point(c.tree, c.names);
    if (c.error.empty()) {
      ASSERT_TRUE(p) << p.error().to_string();
      // Slot 2 is label. Whether the tree has a value there decides which Point is expected: "p"
      // if present, nullopt if skipped.
      const IR::StructField& label = c.tree.get_if<IR::Struct>()->fields[2];
      EXPECT_EQ(*p, (Point{1, 2, label.value ? std::optional<std::string>("p") : std::nullopt}));
    } else {
      EXPECT_EQ(error_of(p), c.error);
    }
  }
}

TEST(IrDeserializerTest, StructAccessorMisuse) {
  struct Case {
    const char* name;
    std::function<Result<void>(MapAccess&)> probe;
    std::string error;
  };
  const Case cases[] = {
      {"field name of the wrong type",
       [](MapAccess& m) { return discard(m.next_key<std::int32_t>()); },
       "error deserialising field name 'x' at position 0: invalid type: string \"x\", "
       "expected i32"},
      {"value past the end",
       [](MapAccess& m) -> Result<void> {
         while (VANDO_TRY(m.next_key(skip))) VANDO_TRY(m.next_value(skip));
         // The loop has already taken both visible fields, so there is no value left to give.
         return m.next_value(skip);
       },
       "value requested past end of struct"},
      {"keys leave out the skipped field",
       [](MapAccess& m) -> Result<void> {
         std::string keys;
         // Three slots less the skipped one gives 2. An EXPECT works inside this lambda, whereas
         // an ASSERT would need a function that returns void.
         EXPECT_EQ(m.size_hint(), std::optional<std::size_t>(2));
         while (std::optional<std::string> k = VANDO_TRY(m.next_key<std::string>())) {
           keys += *k + ";";
           VANDO_TRY(m.next_value(skip));
         }
         // Returns the collected names as an error, so that this success case fits a table that
         // compares error texts. Being the visitor's own error, it gains the prefix "visitor
         // error: ".
         return fail(DeError::custom(keys));
       },
       "visitor error: x;label;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The skipped slot sits between two present ones, so the reader has to step over it instead of
    // merely stopping early.
    IR tree(IR::Struct{"S", fields(field("x", 1), skipped("y"), field("label", IR("l")))});
    ir::IrDeserializer d(tree);
    MapProbe probe(c.probe);
    EXPECT_EQ(error_of(d.deserialize_any(probe)), c.error);
  }
}

// ---------------------------------------------------------------- newtype structs and variants

class MetersVisitor final : public ValueVisitor<double> {
 public:
  std::string expecting() const override { return "newtype struct Meters"; }
  Result<void> visit_newtype_struct(Deserializer& d) override {
    double v = VANDO_TRY(Deserialize<double>::deserialize(d));
    // Gives the visitor a reason to fail after the inner value was read correctly. The tests can
    // then tell "visitor error: " from "error deserialising inner type: ".
    if (v < 0) return fail(invalid_value(Unexpected::floating(v)));
    value = v;
    return {};
  }
};

TEST(IrDeserializerTest, NewTypeStruct) {
  struct Case {
    const char* name;
    IR tree;
    // The struct name passed to the deserializer, which must equal the one in the tree. For a tree
    // that is no newtype struct, the visitor's type error is reported instead.
    std::string_view asked;
    std::string result;
  };
  Case cases[] = {
      {"read", IR(IR::NewTypeStruct{"Meters", box(2.5)}), "Meters", "2.5"},
      {"other name", IR(IR::NewTypeStruct{"Meters", box(2.5)}), "Feet",
       "tried to deserialise a 'Meters' as a 'Feet'"},
      {"inner of the wrong type", IR(IR::NewTypeStruct{"Meters", box(IR("x"))}), "Meters",
       "error deserialising inner type: visitor error: invalid type: string \"x\", expected f64"},
      {"visitor's own error", IR(IR::NewTypeStruct{"Meters", box(-1.0)}), "Meters",
       "visitor error: invalid value: floating point `-1.0`, expected newtype struct Meters"},
      {"not a newtype struct", IR(2.5), "Meters",
       "visitor error: invalid type: floating point `2.5`, expected newtype struct Meters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ir::IrDeserializer d(c.tree);
    MetersVisitor v;
    Result<void> r = d.deserialize_newtype_struct(c.asked, v);
    // One string stands for both outcomes: the formatted number on success, such as "2.5", or else
    // the error text.
    EXPECT_EQ(r ? fmt::format("{}", *v.value) : r.error().to_string(), c.result);
  }
}

TEST(IrDeserializerTest, VariantsReadAndChecked) {
  // These lists each upset a different check against the tree. With one_variant, index 1 is out of
  // bounds; with renamed, index 1 exists but has another name; with_hex lets index 4 through, so
  // that ShapeVisitor has to refuse "Hex" itself.
  const std::string_view one_variant[] = {"Empty"};
  const std::string_view renamed[] = {"Empty", "Round", "Rect", "Tri"};
  const std::string_view with_hex[] = {"Empty", "Circle", "Rect", "Tri", "Hex"};
  struct Case {
    const char* name;
    IR tree;
    std::string_view enum_name;
    // A view only. The arrays it points to are declared before the table and outlive it.
    std::span<const std::string_view> variants;
    std::string result;
  };
  // The prefix tells where a failure arose: "variant error" for enum name, index or variant name,
  // "sequence access error" and "struct access error" for the content. A skipped b still fills its
  // slot, so the count of 2 is accepted and the visitor reports the missing field.
  Case cases[] = {
      {"unit", shape_unit(), "Shape", kShapeVariants, "Empty"},
      {"newtype", shape_newtype(1.5), "Shape", kShapeVariants, "Circle(1.5)"},
      {"tuple", shape_tuple(list(2, 3)), "Shape", kShapeVariants, "Rect(2, 3)"},
      {"struct", shape_struct(fields(field("a", 1), field("b", 2))), "Shape", kShapeVariants,
       "Tri(a=1, b=2)"},
      {"other enum", shape_newtype(1.5), "Form", kShapeVariants,
       "variant error: expected enum 'Form' but was 'Shape'"},
      {"index out of bounds", shape_newtype(1.5), "Shape", one_variant,
       "variant error: variant index 1 is out-of-bounds for enum with 1 variants"},
      {"other variant name", shape_newtype(1.5), "Shape", renamed,
       "variant error: expected variant 'Round' but was 'Circle'"},
      {"newtype inner of the wrong type", shape_newtype(IR("x")), "Shape", kShapeVariants,
       "error deserialising inner type: visitor error: invalid type: string \"x\", expected f64"},
      {"tuple variant with an extra element", shape_tuple(list(2, 3, 4)), "Shape", kShapeVariants,
       "sequence access error: expected sequence of 2 elements but there were 3"},
      {"tuple variant element of the wrong type", shape_tuple(list(IR("x"), 3)), "Shape",
       kShapeVariants,
       "sequence access error: error deserialising element #0: visitor error: invalid type: "
       "string \"x\", expected i32"},
      {"tuple variant too short", shape_tuple(list(2)), "Shape", kShapeVariants,
       "sequence access error: visitor error: invalid length 1, expected a pair"},
      {"struct variant field names", shape_struct(fields(field("a", 1), field("c", 2))), "Shape",
       kShapeVariants,
       "struct access error: expected field named 'b' at position 1, but encountered 'c'"},
      {"struct variant field count",
       shape_struct(fields(field("a", 1), field("b", 2), field("c", 3))), "Shape", kShapeVariants,
       "struct access error: asked for 2 fields but there are 3"},
      {"struct variant missing field", shape_struct(fields(field("a", 1), skipped("b"))), "Shape",
       kShapeVariants, "struct access error: visitor error: missing field `b`"},
      {"enum visitor's own error", IR(IR::UnitVariant{"Shape", 4, "Hex"}), "Shape", with_hex,
       "visitor error: unknown variant `Hex`, expected one of `Empty`, `Circle`, `Rect`, `Tri`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> r = read_shape(c.tree, c.enum_name, c.variants);
    EXPECT_EQ(r ? *r : r.error().to_string(), c.result);
  }
}

TEST(IrDeserializerTest, VariantShapeRefusals) {
  enum class Ask { Unit, NewType, Tuple, Struct };
  class AskVisitor final : public Visitor {
   public:
    explicit AskVisitor(Ask ask) : ask_(ask) {}
    std::string expecting() const override { return "enum"; }
    Result<void> visit_enum(EnumAccess& data) override {
      // The identifier must be read to obtain the VariantAccess, but its value is of no interest
      // here.
      VariantAccess* variant = VANDO_TRY(data.variant(skip));
      IgnoredAnyVisitor ignore;
      switch (ask_) {
        case Ask::Unit:
          return variant->unit_variant();
        case Ask::NewType:
          return variant->newtype_variant(skip);
        case Ask::Tuple:
          return variant->tuple_variant(2, ignore);
        case Ask::Struct:
          // The empty field list plays no part, as these cases are refused for the variant's
          // shape.
          return variant->struct_variant({}, ignore);
      }
      // Not reached for the four values above; it is there because a switch over an enum does not
      // by itself guarantee a return.
      return {};
    }

   private:
    Ask ask_;
  };
  struct Case {
    IR tree;
    Ask ask;
    std::string error;
  };
  // Covers each of the four shapes asked for as the three others, 12 cases in all. Tuple variants
  // have a longer wording than the rest.
  Case cases[] = {
      {shape_unit(), Ask::NewType, "not a new-type variant"},
      {shape_unit(), Ask::Tuple, "not a tuple variant"},
      {shape_unit(), Ask::Struct, "not a struct variant"},
      {shape_newtype(1.5), Ask::Unit, "not a unit variant"},
      {shape_newtype(1.5), Ask::Tuple, "not a tuple variant"},
      {shape_newtype(1.5), Ask::Struct, "not a struct variant"},
      {shape_tuple(list(1, 2)), Ask::Unit, "tried to deserialise tuple variant as a unit variant"},
      {shape_tuple(list(1, 2)), Ask::NewType,
       "tried to deserialise tuple variant as a new-type variant"},
      {shape_tuple(list(1, 2)), Ask::Struct,
       "tried to deserialise tuple variant as a struct variant"},
      {shape_struct(fields(field("a", 1))), Ask::Unit, "not a unit variant"},
      {shape_struct(fields(field("a", 1))), Ask::NewType, "not a new-type variant"},
      {shape_struct(fields(field("a", 1))), Ask::Tuple, "not a tuple variant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        fmt::format("{} asked as shape {}", c.tree.debug_string(), static_cast<int>(c.ask)));
    ir::IrDeserializer d(c.tree);
    AskVisitor v(c.ask);
    Result<void> r = d.deserialize_any(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    // A position of 0 means the debug text begins with the kind's name, so the error tells which
    // kind of node refused even though the message itself does not.
    EXPECT_EQ(r.error().debug_string().find(ir::kind_name(c.tree.kind())), 0u)
        << r.error().debug_string();
  }
}

TEST(IrDeserializerTest, VariantIdentifierByIndex) {
  IR tree = shape_tuple(list(1, 2));
  ir::IrDeserializer d(tree);
  class IndexVisitor final : public ValueVisitor<std::uint32_t> {
   public:
    std::string expecting() const override { return "enum"; }
    Result<void> visit_enum(EnumAccess& data) override {
      VariantAccess* variant = VANDO_TRY(data.variant([&](Deserializer& id) -> Result<void> {
        // The identifier presents itself as a number when a u32 is asked for, and as a name when a
        // string is, as in ShapeVisitor. For Rect the number is 2, its place in kShapeVariants.
        value = VANDO_TRY(Deserialize<std::uint32_t>::deserialize(id));
        return {};
      }));
      IgnoredAnyVisitor ignore;
      // The content is read and dropped, so the variant is used up completely as in an ordinary
      // read.
      return variant->tuple_variant(2, ignore);
    }
  } v;
  ASSERT_EQ(error_of(d.deserialize_enum("Shape", kShapeVariants, v)), "<ok>");
  EXPECT_EQ(v.value, std::optional<std::uint32_t>(2));
}

// ---------------------------------------------------------------- capture from other readers

TEST(IrCaptureTest, CapturesWhatAForeignReaderVisits) {
  IR::Map map;
  map.entries.push_back({IR("k"), IR(IR::Seq{list(IR::Option{}, IR::Unit{})})});
  // Limited to kinds that a visit can tell apart. A Tuple would arrive as visit_seq and a Struct
  // as visit_map, without names, so neither could be captured as an equal tree. The two 128-bit
  // numbers lie outside the 64-bit range, which rules out a narrower visit.
  IR tree(IR::Seq{list(true, std::int8_t{-1}, std::int16_t{-2}, std::int32_t{-3}, std::int64_t{-4},
                       -(i128{1} << 70), std::uint8_t{1}, std::uint16_t{2}, std::uint32_t{3},
                       std::uint64_t{4}, u128{1} << 70, 0.5f, 0.25, U'x', IR("text"),
                       std::vector<std::uint8_t>{9, 8}, IR::Option{box(7)},
                       IR::NewTypeStruct{"", box(IR("inner"))}, std::move(map))});
  Result<IR> captured = capture(ForeignReader(tree));
  ASSERT_TRUE(captured) << captured.error().to_string();
  EXPECT_EQ(*captured, tree);
}

TEST(IrCaptureTest, ForeignCaptureRefusals) {
  // Wraps the number 1 in the given number of one-element sequences: nested(2) is [[1]]. The old
  // tree is moved into the new one before t is assigned again.
  auto nested = [](int depth) {
    IR t(1);
    for (int i = 0; i < depth; ++i) t = IR(IR::Seq{list(std::move(t))});
    return t;
  };
  // The last depth that is accepted. The number in the middle does not count as a level, so 128
  // sequences around it pass and 129 fail.
  IR deepest_allowed = nested(128);
  Result<IR> ok = capture(ForeignReader(deepest_allowed));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(*ok, deepest_allowed);

  IR too_deep = nested(129);
  EXPECT_EQ(error_of(capture(ForeignReader(too_deep))),
            "recursion limit exceeded: nesting deeper than 128 levels");

  // A foreign reader offers an enum only through visit_enum, which the capture visitor does not
  // accept. The same kind of tree is captured without trouble from an IrDeserializer in
  // EveryKindReplaysCapturesAndSkips.
  IR variant = shape_unit();
  EXPECT_EQ(error_of(capture(ForeignReader(variant))),
            "visitor error: invalid type: enum, expected any value");
}

}  // namespace
}  // namespace vando::serde
