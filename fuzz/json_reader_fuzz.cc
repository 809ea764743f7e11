// libFuzzer target for the JSON reader: reads arbitrary input into several shapes, never
// crashing, and checks that whatever reads successfully survives a write / read round trip
// (compact and pretty) unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vando/format/json_reader.h"
#include "vando/format/json_writer.h"
#include "vando/serde/impls.h"

namespace {

using vando::Result;
using vando::serde::Deserializer;
using vando::serde::i128;
using vando::serde::u128;

// Any JSON value, read through deserialize_any: the reader's full answer to a document.
struct Tree {
  // `kind` says which one field below holds the value; the others keep their defaults. Equality
  // checks `kind` first, so a U64 of 1 and an I64 of 1 are different trees.
  enum class Kind { Null, Bool, U64, I64, U128, I128, F64, Str, Arr, Obj } kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  u128 wide_u = 0;
  i128 wide_i = 0;
  double f = 0;
  std::string s;
  // For an object, `keys[i]` names `items[i]`, so both vectors must have the same length; for an
  // array, `keys` stays empty.
  std::vector<Tree> items;        // array elements, or object member values
  std::vector<std::string> keys;  // object member keys

  static Tree of(Kind k) {
    Tree t;
    t.kind = k;
    return t;
  }

  // Object members compare in document order, so a writer that reordered them would fail the round
  // trip.
  friend bool operator==(const Tree& a, const Tree& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
      case Kind::Null:
        return true;
      case Kind::Bool:
        return a.b == b.b;
      case Kind::U64:
        return a.u == b.u;
      case Kind::I64:
        return a.i == b.i;
      case Kind::U128:
        return a.wide_u == b.wide_u;
      case Kind::I128:
        return a.wide_i == b.wide_i;
      case Kind::F64:
        // Comparing bytes also lets a NaN equal a NaN with the same bits, which `==` would never
        // do.
        return std::memcmp(&a.f, &b.f, sizeof a.f) == 0;  // -0.0 != 0.0
      case Kind::Str:
        return a.s == b.s;
      case Kind::Arr:
        return a.items == b.items;
      case Kind::Obj:
        return a.keys == b.keys && a.items == b.items;
    }
    // Each enumerator returns inside the switch; this covers only a `kind` outside the
    // enumeration.
    return false;
  }
};

// libFuzzer records an abort as a crash and keeps the input, so the reason must be printed first.
[[noreturn]] void failure(const char* what) {
  std::fprintf(stderr, "json_reader_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

template <>
struct vando::serde::Serialize<Tree> {
  // Each kind goes to the serializer call that mirrors the visitor method which produced it, so
  // number width and signedness are passed on as they were read. Arrays and objects recurse
  // through this same specialization.
  static Result<void> serialize(const Tree& t, Serializer& s) {
    switch (t.kind) {
      case Tree::Kind::Null:
        return s.serialize_unit();
      case Tree::Kind::Bool:
        return s.serialize_bool(t.b);
      case Tree::Kind::U64:
        return s.serialize_u64(t.u);
      case Tree::Kind::I64:
        return s.serialize_i64(t.i);
      case Tree::Kind::U128:
        return s.serialize_u128(t.wide_u);
      case Tree::Kind::I128:
        return s.serialize_i128(t.wide_i);
      case Tree::Kind::F64:
        return s.serialize_f64(t.f);
      case Tree::Kind::Str:
        return s.serialize_str(t.s);
      case Tree::Kind::Arr: {
        SerializeSeq* seq = VANDO_TRY(s.serialize_seq(t.items.size()));
        for (const Tree& e : t.items) VANDO_TRY(seq->serialize_element(e));
        return seq->end();
      }
      case Tree::Kind::Obj: {
        SerializeMap* map = VANDO_TRY(s.serialize_map(t.keys.size()));
        for (std::size_t i = 0; i < t.keys.size(); ++i) {
          // The index runs over `keys` but also reads `items`, relying on the two being equally
          // long.
          VANDO_TRY(map->serialize_entry(t.keys[i], t.items[i]));
        }
        return map->end();
      }
    }
    return {};
  }
};

template <>
struct vando::serde::Deserialize<Tree> {
  static Result<Tree> deserialize(Deserializer& d) {
    // Scalar callbacks assign a fresh Tree to the inherited `value` before filling its payload,
    // because `value->` needs a Tree to be there.
    struct V final : ValueVisitor<Tree> {
      std::string expecting() const override { return "any JSON value"; }
      Result<void> visit_bool(bool v) override {
        value = Tree::of(Tree::Kind::Bool);
        value->b = v;
        return {};
      }
      Result<void> visit_u64(std::uint64_t v) override {
        value = Tree::of(Tree::Kind::U64);
        value->u = v;
        return {};
      }
      Result<void> visit_i64(std::int64_t v) override {
        value = Tree::of(Tree::Kind::I64);
        value->i = v;
        return {};
      }
      Result<void> visit_u128(u128 v) override {
        value = Tree::of(Tree::Kind::U128);
        value->wide_u = v;
        return {};
      }
      Result<void> visit_i128(i128 v) override {
        value = Tree::of(Tree::Kind::I128);
        value->wide_i = v;
        return {};
      }
      Result<void> visit_f64(double v) override {
        value = Tree::of(Tree::Kind::F64);
        value->f = v;
        return {};
      }
      Result<void> visit_str(std::string_view v) override {
        value = Tree::of(Tree::Kind::Str);
        value->s = v;
        return {};
      }
      Result<void> visit_unit() override {
        value = Tree::of(Tree::Kind::Null);
        return {};
      }
      Result<void> visit_seq(SeqAccess& seq) override {
        Tree t = Tree::of(Tree::Kind::Arr);
        // Only an empty optional ends the loop. A null element arrives as a Tree of kind Null, so
        // `[null,1]` gives two items.
        for (;;) {
          std::optional<Tree> e = VANDO_TRY(seq.next<Tree>());
          if (!e) break;
          t.items.push_back(std::move(*e));
        }
        value = std::move(t);
        return {};
      }
      Result<void> visit_map(MapAccess& map) override {
        Tree t = Tree::of(Tree::Kind::Obj);
        for (;;) {
          // The key has to be taken before its value. Both are pushed only once both have been
          // read, which keeps the vectors in step, and a repeated key is stored again rather than
          // merged.
          std::optional<std::string> k = VANDO_TRY(map.next_key<std::string>());
          if (!k) break;
          Tree v = VANDO_TRY(map.next_value<Tree>());
          t.keys.push_back(std::move(*k));
          t.items.push_back(std::move(v));
        }
        value = std::move(t);
        return {};
      }
    };
    return visit_with<Tree>(V{}, [&](Visitor& v) { return d.deserialize_any(v); });
  }
};

namespace {

// The callback can return only success or an error, so the value leaves through `out`. A failure
// returns early at VANDO_TRY, before `out` is dereferenced.
template <class T>
Result<T> read(std::span<const std::uint8_t> json) {
  std::optional<T> out;
  VANDO_TRY(vando::format::with_json_deserializer(json, [&](Deserializer& d) -> Result<void> {
    out.emplace(VANDO_TRY(vando::serde::Deserialize<T>::deserialize(d)));
    return {};
  }));
  return std::move(*out);
}

template <class T>
bool same(const T& a, const T& b) {
  return a == b;
}
// Floats compare by bits: null reads as NaN, which must come back as NaN.
bool same(const std::vector<double>& a, const std::vector<double>& b) {
  // The size check bounds the memcmp, and the empty check avoids handing it a possibly null
  // `data()`.
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Write `v` compact and pretty; each text must read back equal to `v`.
template <class T>
void round_trip(const T& v) {
  for (bool pretty : {false, true}) {
    std::vector<std::uint8_t> text;
    if (!vando::format::write_json(v, pretty, text)) {
      failure("a value that was read cannot be written");
    }
    Result<T> back = read<T>(text);
    if (!back) failure("written text does not read back");
    // For `std::vector<double>` the non-template overload wins over the template. It must stay
    // declared above this function: argument-dependent lookup would search only `std`, and the
    // generic `==` would then reject any NaN.
    if (!same(*back, v)) failure("round trip changed the value");
  }
}

// Failing to read as `T` is a normal outcome for arbitrary input, so only a successful read is
// checked further.
template <class T>
void try_shape(std::span<const std::uint8_t> input) {
  Result<T> r = read<T>(input);
  if (r) round_trip(*r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);

  // Skipping and building a full tree accept exactly the same documents, with the same errors.
  Result<vando::serde::IgnoredAny> skipped = read<vando::serde::IgnoredAny>(input);
  Result<Tree> tree = read<Tree>(input);
  if (skipped.has_value() != tree.has_value()) failure("skip and tree disagree on validity");
  // The validity check above has already run, so when `tree` holds an error `skipped` does too,
  // and `skipped.error()` may be read.
  if (!tree && skipped.error().to_string() != tree.error().to_string()) {
    failure("skip and tree disagree on the error");
  }
  if (tree) round_trip(*tree);

  // Each shape requests a particular type instead of letting the document decide, so it reaches
  // deserializers that Tree does not use.
  try_shape<vando::serde::ByteBuf>(input);
  try_shape<std::vector<std::optional<std::string>>>(input);
  try_shape<std::vector<std::vector<std::uint8_t>>>(input);
  try_shape<std::optional<std::int64_t>>(input);
  try_shape<std::vector<double>>(input);
  return 0;
}
