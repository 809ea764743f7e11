// Tests of the compact binary writer and reader: the byte layout of every kind in both byte
// orders, the error texts, round trips, truncated and hostile inputs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hex.h"
#include "vando/format/serde_binary_reader.h"
#include "vando/format/serde_binary_writer.h"
#include "vando/serde/impls.h"

namespace {

using vando::Result;
using vando::VANDOError;
using vando::format::SerdeBinaryError;
using vando::format::with_serde_binary_deserializer;
using vando::format::write_serde_binary;
using namespace vando::serde;  // NOLINT(google-build-using-namespace)

// The type names that errors report: the first for errors of the binary format itself, the second
// for errors built through DeError. The error tables compare them together with the text, since
// the same wording from the wrong error type would also be a change.
constexpr std::string_view kBinaryError = "vando_format::serde_binary::Error";
constexpr std::string_view kDeError = "vando_serde::de::Error";
// One more than a 4-byte count can hold, so 2^32 must be refused when a compound value is opened
// and 2^32 - 1 must be accepted. The shift needs a size_t wider than 32 bits.
constexpr std::size_t kTooMany = std::size_t{1} << 32;

// ------------------------------------------------------------------------------------ helpers

using vando::test::from_hex;
using vando::test::to_hex;

// Encodes `value`, or returns the error text prefixed with "error: ".
std::string encode_hex(SerRef value, bool le) {
  // Starts empty, so the hex holds the bytes of this one value and nothing else.
  std::vector<std::uint8_t> out;
  Result<void> r = write_serde_binary(value, le, out);
  // Returning the error as text keeps the tests to a single EXPECT_EQ, and a failed write then
  // shows its message in place of the expected bytes.
  if (!r) return "error: " + r.error().to_string();
  return to_hex(out);
}

// Runs the standard Deserialize<T> of the type over the input. The callback can return only
// success or an error, so the value leaves it through an optional, which also spares T a default
// constructor. On failure VANDO_TRY returns before the optional is dereferenced. Bytes left after
// the value are not reported.
template <Deserializable T>
Result<T> decode(const std::vector<std::uint8_t>& bytes, bool le) {
  std::optional<T> out;
  VANDO_TRY(with_serde_binary_deserializer(bytes, le, [&](Deserializer& d) -> Result<void> {
    out.emplace(VANDO_TRY(Deserialize<T>::deserialize(d)));
    return {};
  }));
  return std::move(*out);
}

// Drops the builder of a compound value that was opened.
template <class B>
Result<void> opened(Result<B> r) {
  // Passes an error on unchanged and discards the builder on success, which turns the result of
  // any opening call into the Result<void> that the error table expects.
  VANDO_TRY(std::move(r));
  return {};
}

// Writes whatever the function writes: for writer calls that no standard type makes.
struct WriteWith {
  // Receives the live serializer, so a test can announce counts, skip fields or fail at a chosen
  // point.
  std::function<Result<void>(Serializer&)> f;
};

}  // namespace

// Makes WriteWith usable wherever a serializable value is, including as an element of another
// WriteWith, as the nested struct variant test does.
template <>
struct vando::serde::Serialize<WriteWith> {
  static Result<void> serialize(const WriteWith& w, Serializer& s) { return w.f(s); }
};

// ------------------------------------------------------------------ a value of any kind: Node
//
// Node holds one value of any kind of the data model. It is written with the writer call of
// its kind and read back by a routine that makes exactly the request of its kind (guided by
// the node it expects), recording which visit the reader answered with.

namespace {

// Which members carry data depends on k, and the others keep their defaults. Equality compares
// every member, including the name and index that are not read back, so a reader of nodes has to
// copy those two from the expected node or no round trip would compare equal.
struct Node {
  enum class K {
    Bool,
    I8,
    I16,
    I32,
    I64,
    U8,
    U16,
    U32,
    U64,
    F32,
    F64,
    Char,
    Str,
    Bytes,
    None,
    Some,
    Unit,
    UnitStruct,
    UnitVariant,
    NewtypeStruct,
    NewtypeVariant,
    Seq,
    Tuple,
    TupleStruct,
    TupleVariant,
    Map,
    Struct,
    StructVariant,
  };
  K k = K::Unit;
  // Keeping floats as raw bits makes a NaN equal to itself when its bits match, and makes -0.0
  // differ from 0.0.
  std::uint64_t bits = 0;           // bool, integers (two's complement), float bits, char
  std::string text;                 // Str, Bytes
  // Does not own its characters: the text must outlive the node and its copies. The tests pass
  // string literals.
  std::string_view name;            // struct and enum names (not read back)
  std::uint32_t index = 0;          // variant index (never written)
  std::string variant;              // variant name
  // Runs parallel to items: fields[i] names items[i].
  std::vector<std::string> fields;  // Struct, StructVariant: field names
  // Some and the two newtype kinds need exactly one item here, because the writer takes items[0]
  // without a check.
  std::vector<Node> items;          // nested values; Map: key, value, key, value, ...

  friend bool operator==(const Node&, const Node&) = default;
};

using K = Node::K;

// The other members keep their defaults. NodeVisitor leaves the same ones untouched for scalars,
// so the two sides compare equal.
Node scalar(K k, std::uint64_t bits) { return Node{.k = k, .bits = bits}; }
Node b(bool v) { return scalar(K::Bool, v); }
// Sign-extends to 64 bits, the same form the visitor stores after reading. For example -2 becomes
// 0xFFFFFFFFFFFFFFFE, and the writer gets -2 back by keeping the low 8 bits.
Node i8(std::int8_t v) { return scalar(K::I8, static_cast<std::uint64_t>(std::int64_t{v})); }
Node i16(std::int16_t v) { return scalar(K::I16, static_cast<std::uint64_t>(std::int64_t{v})); }
Node i32(std::int32_t v) { return scalar(K::I32, static_cast<std::uint64_t>(std::int64_t{v})); }
Node i64(std::int64_t v) { return scalar(K::I64, static_cast<std::uint64_t>(v)); }
Node u8(std::uint8_t v) { return scalar(K::U8, v); }
Node u16(std::uint16_t v) { return scalar(K::U16, v); }
Node u32(std::uint32_t v) { return scalar(K::U32, v); }
Node u64(std::uint64_t v) { return scalar(K::U64, v); }
// The 32 float bits sit in the low half and the high half is zero: 1.0f is kept as 0x3F800000.
Node f32(float v) { return scalar(K::F32, std::bit_cast<std::uint32_t>(v)); }
Node f64(double v) { return scalar(K::F64, std::bit_cast<std::uint64_t>(v)); }
// Holds the code point as a number and does not check that it is a valid character.
Node ch(char32_t v) { return scalar(K::Char, v); }
Node str(std::string v) { return Node{.k = K::Str, .text = std::move(v)}; }
// A string literal passed here ends at its first zero byte, so content with a zero byte needs a
// std::string built with an explicit length.
Node bytes(std::string v) { return Node{.k = K::Bytes, .text = std::move(v)}; }
Node none() { return Node{.k = K::None}; }
// Wraps exactly one node, which is what the writer's items[0] and the visitor's read_items(d, 1)
// rely on.
Node some(Node v) { return Node{.k = K::Some, .items = {std::move(v)}}; }
Node unit() { return Node{.k = K::Unit}; }
Node unit_struct(std::string_view name) { return Node{.k = K::UnitStruct, .name = name}; }
// The index reaches the serializer but not the bytes: the format identifies a variant by its name
// alone.
Node unit_variant(std::string_view name, std::uint32_t index, std::string variant) {
  return Node{.k = K::UnitVariant, .name = name, .index = index, .variant = std::move(variant)};
}
// In this format the wrapper adds nothing: Port(7) is written as the bare u16, without name or
// count.
Node newtype_struct(std::string_view name, Node v) {
  return Node{.k = K::NewtypeStruct, .name = name, .items = {std::move(v)}};
}
// Written as the variant name followed directly by the one value, with no count between them.
Node newtype_variant(std::string_view name, std::uint32_t index, std::string variant, Node v) {
  return Node{.k = K::NewtypeVariant,
              .name = name,
              .index = index,
              .variant = std::move(variant),
              .items = {std::move(v)}};
}
Node seq(std::vector<Node> items) { return Node{.k = K::Seq, .items = std::move(items)}; }
Node tuple(std::vector<Node> items) { return Node{.k = K::Tuple, .items = std::move(items)}; }
// Here the name matters to the layout: it is written in front of the count, unlike the name of a
// plain or newtype struct.
Node tuple_struct(std::string_view name, std::vector<Node> items) {
  return Node{.k = K::TupleStruct, .name = name, .items = std::move(items)};
}
Node tuple_variant(std::string_view name, std::uint32_t index, std::string variant,
                   std::vector<Node> items) {
  return Node{.k = K::TupleVariant,
              .name = name,
              .index = index,
              .variant = std::move(variant),
              .items = std::move(items)};
}
// Takes keys and values alternating in one list, so the length must be even. With three nodes the
// writer would announce one entry and leave the third node out.
Node map(std::vector<Node> keys_and_values) {
  return Node{.k = K::Map, .items = std::move(keys_and_values)};
}
// Splits the pairs into the two parallel vectors, keeping their order, which is also the order of
// the fields in the bytes.
Node strukt(std::string_view name, std::vector<std::pair<std::string, Node>> fields) {
  Node n{.k = K::Struct, .name = name};
  for (auto& [f, v] : fields) {
    n.fields.push_back(f);
    n.items.push_back(std::move(v));
  }
  return n;
}
Node struct_variant(std::string_view name, std::uint32_t index, std::string variant,
                    std::vector<std::pair<std::string, Node>> fields) {
  // Built as a plain struct first, then turned into a variant, so both kinds store their fields in
  // the same way.
  Node n = strukt(name, std::move(fields));
  n.k = K::StructVariant;
  n.index = index;
  n.variant = std::move(variant);
  return n;
}

// Searches the whole tree, so a byte string nested deep inside is found too. The prefix test uses
// this to leave such values out: a byte string carries no length, and a shortened one still reads
// successfully.
bool contains_bytes(const Node& n) {
  if (n.k == K::Bytes) return true;
  for (const Node& c : n.items) {
    if (contains_bytes(c)) return true;
  }
  return false;
}

}  // namespace

// Turns a node into the one writer call of its kind. Scalars are narrowed back from bits. Compound
// kinds open a builder with the count, hand over the children, which come back into this function
// as nodes, and close the builder with end().
template <>
struct vando::serde::Serialize<Node> {
  static Result<void> serialize(const Node& n, Serializer& s) {
    // Views the string's characters as bytes without copying, so the span is good only while the
    // node's text stays alive and unchanged.
    auto span_of = [](const std::string& t) {
      return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(t.data()),
                                           t.size());
    };
    switch (n.k) {
      case K::Bool:
        return s.serialize_bool(n.bits != 0);
      case K::I8:
        // The narrowing casts keep the low bits and so undo the sign extension of the node
        // builders: 0xFFFFFFFFFFFFFFFE gives -2 again.
        return s.serialize_i8(static_cast<std::int8_t>(n.bits));
      case K::I16:
        return s.serialize_i16(static_cast<std::int16_t>(n.bits));
      case K::I32:
        return s.serialize_i32(static_cast<std::int32_t>(n.bits));
      case K::I64:
        return s.serialize_i64(static_cast<std::int64_t>(n.bits));
      case K::U8:
        return s.serialize_u8(static_cast<std::uint8_t>(n.bits));
      case K::U16:
        return s.serialize_u16(static_cast<std::uint16_t>(n.bits));
      case K::U32:
        return s.serialize_u32(static_cast<std::uint32_t>(n.bits));
      case K::U64:
        return s.serialize_u64(n.bits);
      case K::F32:
        // Cuts to 32 bits before the bit cast, because std::bit_cast requires both types to have
        // the same size.
        return s.serialize_f32(std::bit_cast<float>(static_cast<std::uint32_t>(n.bits)));
      case K::F64:
        return s.serialize_f64(std::bit_cast<double>(n.bits));
      case K::Char:
        return s.serialize_char(static_cast<char32_t>(n.bits));
      case K::Str:
        return s.serialize_str(n.text);
      case K::Bytes:
        return s.serialize_bytes(span_of(n.text));
      case K::None:
        return s.serialize_none();
      case K::Some:
        // Requires one item. The builder some() provides it, but a node put together by hand with
        // no items would be read out of range.
        return s.serialize_some(n.items[0]);
      case K::Unit:
        return s.serialize_unit();
      case K::UnitStruct:
        return s.serialize_unit_struct(n.name);
      case K::UnitVariant:
        return s.serialize_unit_variant(n.name, n.index, n.variant);
      case K::NewtypeStruct:
        return s.serialize_newtype_struct(n.name, n.items[0]);
      case K::NewtypeVariant:
        return s.serialize_newtype_variant(n.name, n.index, n.variant, n.items[0]);
      case K::Seq:
      case K::Tuple:
      case K::TupleStruct:
      case K::TupleVariant: {
        // The four sequence-like kinds differ only in how they are opened. The conditional
        // evaluates just the opening call of the node's kind, and the count announced is the
        // number of elements written below.
        SerializeSeq* seq =
            n.k == K::Seq     ? VANDO_TRY(s.serialize_seq(n.items.size()))
            : n.k == K::Tuple ? VANDO_TRY(s.serialize_tuple(n.items.size()))
            : n.k == K::TupleStruct
                ? VANDO_TRY(s.serialize_tuple_struct(n.name, n.items.size()))
                : VANDO_TRY(s.serialize_tuple_variant(n.name, n.index, n.variant, n.items.size()));
        // A failing element returns at once, so end() is not called on a builder whose contents
        // are incomplete.
        for (const Node& e : n.items) VANDO_TRY(seq->serialize_element(e));
        return seq->end();
      }
      case K::Map: {
        // Counts entries rather than nodes: four items announce two entries.
        SerializeMap* m = VANDO_TRY(s.serialize_map(n.items.size() / 2));
        // Testing i + 1 against the size keeps both accesses in range for an empty list and for an
        // odd one, where the last key has no partner.
        for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
          VANDO_TRY(m->serialize_entry(n.items[i], n.items[i + 1]));
        }
        return m->end();
      }
      case K::Struct:
      case K::StructVariant: {
        // Announces fields.size() but also indexes items by the same number, so the two vectors
        // must be equally long.
        SerializeStruct* st = n.k == K::Struct
                                  ? VANDO_TRY(s.serialize_struct(n.name, n.fields.size()))
                                  : VANDO_TRY(s.serialize_struct_variant(n.name, n.index, n.variant,
                                                                         n.fields.size()));
        for (std::size_t i = 0; i < n.fields.size(); ++i) {
          VANDO_TRY(st->serialize_field(n.fields[i], n.items[i]));
        }
        return st->end();
      }
    }
    // Every enumerator returns inside the switch, so only a kind value outside the enum would get
    // here.
    return {};
  }
};

namespace {

// Declared ahead of its body because the two are mutually recursive: the visitor calls it for each
// child, and it creates a new visitor for that child.
Result<Node> read_like(const Node& shape, Deserializer& d);

// Builds the node the reader presents, expecting the shape of `shape`.
class NodeVisitor final : public Visitor {
 public:
  // Kind, name and index come from the expected node, since the input does not hold them in a form
  // that is read back. Everything else in out is filled from the input. The shape is kept by
  // reference and must outlive the visitor.
  explicit NodeVisitor(const Node& shape) : shape_(shape) {
    out.k = shape.k;
    out.name = shape.name;
    out.index = shape.index;
  }

  // The node under construction. read_like moves it out after the visit check has passed.
  Node out;
  // Stays empty for compound kinds and newtype structs, and visit_name returns an empty text for
  // those kinds as well, so the final comparison needs no special case.
  std::string_view visited;  // the visit the reader answered a scalar request with

  std::string expecting() const override { return "a test node"; }

  Result<void> visit_bool(bool v) override { return got("bool", v); }
  // Widening to a signed 64-bit value first gives the same sign-extended bits that the node
  // builder i8 stores.
  Result<void> visit_i8(std::int8_t v) override { return got("i8", std::int64_t{v}); }
  Result<void> visit_i16(std::int16_t v) override { return got("i16", std::int64_t{v}); }
  Result<void> visit_i32(std::int32_t v) override { return got("i32", std::int64_t{v}); }
  Result<void> visit_i64(std::int64_t v) override { return got("i64", v); }
  Result<void> visit_u8(std::uint8_t v) override { return got("u8", v); }
  Result<void> visit_u16(std::uint16_t v) override { return got("u16", v); }
  Result<void> visit_u32(std::uint32_t v) override { return got("u32", v); }
  Result<void> visit_u64(std::uint64_t v) override { return got("u64", v); }
  // Stores the bits rather than the number, so a NaN payload is compared exactly.
  Result<void> visit_f32(float v) override { return got("f32", std::bit_cast<std::uint32_t>(v)); }
  Result<void> visit_f64(double v) override { return got("f64", std::bit_cast<std::uint64_t>(v)); }
  Result<void> visit_char(char32_t v) override { return got("char", v); }
  Result<void> visit_str(std::string_view v) override {
    // Copies the characters, so the node does not depend on the reader's input staying alive.
    out.text = v;
    return got("str", 0);
  }
  Result<void> visit_bytes(std::span<const std::uint8_t> v) override {
    out.text.assign(v.begin(), v.end());
    // bits stays 0 here, as in a node made by the bytes builder, and the content is compared
    // through text.
    return got("bytes", 0);
  }
  Result<void> visit_unit() override { return got("unit", 0); }
  Result<void> visit_none() override {
    // The kind follows the tag found in the input, not the expected node. A none where some was
    // expected is then caught in read_like by the recorded visit.
    out.k = K::None;
    return got("none", 0);
  }
  Result<void> visit_some(Deserializer& d) override {
    out.k = K::Some;
    VANDO_TRY(got("some", 0));
    // If the expected node is none there is no child to guide the read, and read_items reports
    // that as an error instead of indexing an empty list.
    return read_items(d, 1);
  }
  // Records no visit. If the reader answered the newtype request with a scalar visit instead,
  // visited would be set and the check in read_like would fail.
  Result<void> visit_newtype_struct(Deserializer& d) override { return read_items(d, 1); }

  // Serves sequences, tuples and tuple structs, and also tuple variants, for which visit_enum
  // passes this same visitor on. The expected children decide how each element is read, because
  // the bytes carry no type information.
  Result<void> visit_seq(SeqAccess& seq) override {
    for (const Node& child : shape_.items) {
      bool more = VANDO_TRY(seq.next_element([&](Deserializer& d) -> Result<void> {
        out.items.push_back(VANDO_TRY(read_like(child, d)));
        return {};
      }));
      // The input announced fewer elements than expected. The text differs from the end-of-input
      // error, so the two failures can be told apart.
      if (!more) return fail(DeError::custom("sequence ended early"));
    }
    // Asks once more after the last expected element. Without this a sequence with surplus
    // elements would pass as equal.
    return expect_end_of_seq(seq);
  }

  Result<void> visit_map(MapAccess& map) override {
    // Structs and maps arrive through the same visit but store their entries differently: field
    // names go to fields and values to items, while a map puts both into items.
    const bool fields = shape_.k == K::Struct || shape_.k == K::StructVariant;
    // For a map with four items this gives two entries, with keys at positions 0 and 2 and values
    // at 1 and 3.
    const std::size_t entries = fields ? shape_.items.size() : shape_.items.size() / 2;
    for (std::size_t i = 0; i < entries; ++i) {
      bool more = VANDO_TRY(map.next_key([&](Deserializer& d) -> Result<void> {
        if (fields) {
          // The name is recorded as read, without a check here. A wrong or reordered name shows up
          // when the caller compares the whole node.
          out.fields.push_back(VANDO_TRY(read_identifier(d)));
        } else {
          out.items.push_back(VANDO_TRY(read_like(shape_.items[2 * i], d)));
        }
        return {};
      }));
      if (!more) return fail(DeError::custom("map ended early"));
      // Runs after the key has been read, in the order of the bytes. The value index is i for a
      // struct and 2 * i + 1 for a map.
      VANDO_TRY(map.next_value([&](Deserializer& d) -> Result<void> {
        out.items.push_back(VANDO_TRY(read_like(shape_.items[fields ? i : 2 * i + 1], d)));
        return {};
      }));
    }
    // The extra request finds out whether entries are left. Its callback reads nothing, as any
    // further entry is already an error.
    bool more = VANDO_TRY(map.next_key([](Deserializer&) -> Result<void> { return {}; }));
    if (more) return fail(DeError::custom("map longer than expected"));
    return {};
  }

  // Reads the variant name first, then the content. The content is requested by the expected kind
  // and not by the name found, so an unexpected name is noticed only when the nodes are compared.
  Result<void> visit_enum(EnumAccess& data) override {
    VariantAccess* access = VANDO_TRY(data.variant([&](Deserializer& d) -> Result<void> {
      out.variant = VANDO_TRY(read_identifier(d));
      return {};
    }));
    switch (shape_.k) {
      case K::UnitVariant:
        return access->unit_variant();
      case K::NewtypeVariant:
        return access->newtype_variant([&](Deserializer& d) { return read_items(d, 1); });
      case K::TupleVariant:
        // Passing the visitor itself brings the elements back through visit_seq, so they land in
        // the items of the same node that already holds the variant name.
        return access->tuple_variant(shape_.items.size(), *this);
      case K::StructVariant:
        // The fields come back through visit_map. The list of expected names is left empty,
        // because the names are taken from the input.
        return access->struct_variant({}, *this);
      default:
        // Reached only if the reader answers a request for some other kind with an enum visit.
        return fail(DeError::custom("not an enum shape"));
    }
  }

 private:
  // Notes which visit was used and stores the value in the 64-bit form of Node::bits. Visits
  // without a number pass 0, which matches the default of the builders.
  template <class T>
  Result<void> got(std::string_view what, T v) {
    visited = what;
    out.bits = static_cast<std::uint64_t>(v);
    return {};
  }

  Result<void> read_items(Deserializer& d, std::size_t n) {
    // Checked before anything is read, so shape_.items[i] below stays in range.
    if (shape_.items.size() < n) return fail(DeError::custom("more than the shape holds"));
    for (std::size_t i = 0; i < n; ++i) {
      out.items.push_back(VANDO_TRY(read_like(shape_.items[i], d)));
    }
    return {};
  }

  // Asks for an identifier and takes its text, both for field names and for variant names. The
  // text is owned by the result, and it is taken out only after the request has succeeded.
  static Result<std::string> read_identifier(Deserializer& d) {
    struct V final : ValueVisitor<std::string> {
      std::string expecting() const override { return "an identifier"; }
      Result<void> visit_str(std::string_view s) override {
        value.emplace(s);
        return {};
      }
    } v;
    VANDO_TRY(d.deserialize_identifier(v));
    return std::move(*v.value);
  }

  // The callback consumes nothing, so this tells only whether the reader believes another element
  // follows.
  static Result<void> expect_end_of_seq(SeqAccess& seq) {
    bool more = VANDO_TRY(seq.next_element([](Deserializer&) -> Result<void> { return {}; }));
    if (more) return fail(DeError::custom("sequence longer than expected"));
    return {};
  }

  // A reference, not a copy: each nested visitor points into the tree of the caller's expected
  // node.
  const Node& shape_;
};

// Gives the visit a correct reader uses for each scalar request. Unit and unit struct share one
// visit. The compound and newtype kinds give an empty text, matching a visitor whose visited was
// not touched.
std::string_view visit_name(K k) {
  switch (k) {
    case K::Bool:
      return "bool";
    case K::I8:
      return "i8";
    case K::I16:
      return "i16";
    case K::I32:
      return "i32";
    case K::I64:
      return "i64";
    case K::U8:
      return "u8";
    case K::U16:
      return "u16";
    case K::U32:
      return "u32";
    case K::U64:
      return "u64";
    case K::F32:
      return "f32";
    case K::F64:
      return "f64";
    case K::Char:
      return "char";
    case K::Str:
      return "str";
    case K::Bytes:
      return "bytes";
    case K::None:
      return "none";
    case K::Some:
      return "some";
    case K::Unit:
    case K::UnitStruct:
      return "unit";
    default:
      return "";
  }
}

// Makes the one request that belongs to the expected kind, checks that the reader answered with
// the fitting visit and hands out the node that was built. It does not compare values: the caller
// does that with the result.
Result<Node> read_like(const Node& shape, Deserializer& d) {
  NodeVisitor v(shape);
  // The reader is told of a single variant, the expected one. The array lives until the function
  // returns, so it covers the whole enum request.
  const std::string_view variants[] = {shape.variant};
  switch (shape.k) {
    case K::Bool:
      VANDO_TRY(d.deserialize_bool(v));
      break;
    case K::I8:
      VANDO_TRY(d.deserialize_i8(v));
      break;
    case K::I16:
      VANDO_TRY(d.deserialize_i16(v));
      break;
    case K::I32:
      VANDO_TRY(d.deserialize_i32(v));
      break;
    case K::I64:
      VANDO_TRY(d.deserialize_i64(v));
      break;
    case K::U8:
      VANDO_TRY(d.deserialize_u8(v));
      break;
    case K::U16:
      VANDO_TRY(d.deserialize_u16(v));
      break;
    case K::U32:
      VANDO_TRY(d.deserialize_u32(v));
      break;
    case K::U64:
      VANDO_TRY(d.deserialize_u64(v));
      break;
    case K::F32:
      VANDO_TRY(d.deserialize_f32(v));
      break;
    case K::F64:
      VANDO_TRY(d.deserialize_f64(v));
      break;
    case K::Char:
      VANDO_TRY(d.deserialize_char(v));
      break;
    case K::Str:
      VANDO_TRY(d.deserialize_str(v));
      break;
    case K::Bytes:
      VANDO_TRY(d.deserialize_bytes(v));
      break;
    // Both kinds make the same request, because only the tag in the input tells whether a value is
    // present.
    case K::None:
    case K::Some:
      VANDO_TRY(d.deserialize_option(v));
      break;
    case K::Unit:
      VANDO_TRY(d.deserialize_unit(v));
      break;
    case K::UnitStruct:
      VANDO_TRY(d.deserialize_unit_struct(shape.name, v));
      break;
    case K::NewtypeStruct:
      VANDO_TRY(d.deserialize_newtype_struct(shape.name, v));
      break;
    case K::Seq:
      VANDO_TRY(d.deserialize_seq(v));
      break;
    case K::Tuple:
      VANDO_TRY(d.deserialize_tuple(shape.items.size(), v));
      break;
    case K::TupleStruct:
      VANDO_TRY(d.deserialize_tuple_struct(shape.name, shape.items.size(), v));
      break;
    case K::Map:
      VANDO_TRY(d.deserialize_map(v));
      break;
    case K::Struct:
      VANDO_TRY(d.deserialize_struct(shape.name, {}, v));
      break;
    case K::UnitVariant:
    case K::NewtypeVariant:
    case K::TupleVariant:
    case K::StructVariant:
      VANDO_TRY(d.deserialize_enum(shape.name, variants, v));
      break;
  }
  // Catches a reader that delivers the right number through the wrong visit, such as a u8 request
  // answered with visit_u64. The stored bits would be equal in that case, so comparing the nodes
  // could not reveal it.
  if (v.visited != visit_name(shape.k)) {
    return fail(DeError::custom(fmt::format("answered with visit of {}", v.visited)));
  }
  return std::move(v.out);
}

// The counterpart of decode for nodes, with the expected node taking the place of the static type.
// The node leaves the callback through the optional and is read only after success.
Result<Node> decode_like(const Node& shape, const std::vector<std::uint8_t>& input, bool le) {
  std::optional<Node> out;
  VANDO_TRY(with_serde_binary_deserializer(input, le, [&](Deserializer& d) -> Result<void> {
    out.emplace(VANDO_TRY(read_like(shape, d)));
    return {};
  }));
  return std::move(*out);
}

// ------------------------------------------------------------------ byte layout of every kind

struct LayoutCase {
  std::string label;
  Node value;
  // Must be spelled exactly as to_hex prints it, with upper-case digits and single blanks, because
  // the layout test compares it as text as well as parsing it.
  std::string le;  // hex
  std::string be;  // hex
};

// Counts and lengths take four bytes in the chosen byte order, while the characters of a string
// keep their order. Variant names and tuple struct names are written as strings before the
// content. The names of unit, newtype and plain structs are not written. Returns a new vector on
// each call, so a caller may move values out of it.
std::vector<LayoutCase> layout_cases() {
  // Take the struct with a = 1 and bc = false in little-endian: 02 00 00 00 counts two fields, 01
  // 00 00 00 61 is the name "a" and 01 its value, 02 00 00 00 62 63 is "bc" and 00 its value. In
  // big-endian only the three 4-byte numbers change, as the rest is made of single bytes.
  return {
      {"bool true", b(true), "01", "01"},
      {"bool false", b(false), "00", "00"},
      {"i8", i8(-2), "FE", "FE"},
      {"i16", i16(-2), "FE FF", "FF FE"},
      {"i32", i32(0x01020304), "04 03 02 01", "01 02 03 04"},
      {"i64", i64(-0x0102030405060708), "F8 F8 F9 FA FB FC FD FE", "FE FD FC FB FA F9 F8 F8"},
      {"u8", u8(200), "C8", "C8"},
      {"u16", u16(0x0102), "02 01", "01 02"},
      {"u32", u32(0xDEADBEEF), "EF BE AD DE", "DE AD BE EF"},
      {"u64", u64(0x0102030405060708), "08 07 06 05 04 03 02 01", "01 02 03 04 05 06 07 08"},
      {"f32", f32(1.0f), "00 00 80 3F", "3F 80 00 00"},
      {"f64", f64(-2.0), "00 00 00 00 00 00 00 C0", "C0 00 00 00 00 00 00 00"},
      {"f64 nan bits kept", f64(std::bit_cast<double>(std::uint64_t{0x7FF8000000000123})),
       "23 01 00 00 00 00 F8 7F", "7F F8 00 00 00 00 01 23"},
      {"char", ch(U'\U0001F600'), "00 F6 01 00", "00 01 F6 00"},
      {"str", str("ab"), "02 00 00 00 61 62", "00 00 00 02 61 62"},
      {"empty str", str(""), "00 00 00 00", "00 00 00 00"},
      {"str non-ascii", str("\xC3\xA9"), "02 00 00 00 C3 A9", "00 00 00 02 C3 A9"},
      {"bytes have no length", bytes("\x01\x02\x03"), "01 02 03", "01 02 03"},
      {"none", none(), "00", "00"},
      {"some u16", some(u16(5)), "01 05 00", "01 00 05"},
      {"unit", unit(), "00", "00"},
      {"unit struct", unit_struct("Marker"), "00", "00"},
      {"unit variant", unit_variant("AnyBinaryFormat", 0, "Json"), "04 00 00 00 4A 73 6F 6E 00",
       "00 00 00 04 4A 73 6F 6E 00"},
      {"newtype struct", newtype_struct("Port", u16(7)), "07 00", "00 07"},
      {"newtype variant", newtype_variant("AnyBinaryFormat", 1, "Serde", b(true)),
       "05 00 00 00 53 65 72 64 65 01", "00 00 00 05 53 65 72 64 65 01"},
      {"seq", seq({u8(1), u8(2)}), "02 00 00 00 01 02", "00 00 00 02 01 02"},
      {"empty seq", seq({}), "00 00 00 00", "00 00 00 00"},
      {"tuple", tuple({u8(1), u16(2)}), "02 00 00 00 01 02 00", "00 00 00 02 01 00 02"},
      {"tuple struct", tuple_struct("P", {u8(9)}), "01 00 00 00 50 01 00 00 00 09",
       "00 00 00 01 50 00 00 00 01 09"},
      {"tuple variant", tuple_variant("E", 3, "T", {u8(1), u8(2)}),
       "01 00 00 00 54 02 00 00 00 01 02", "00 00 00 01 54 00 00 00 02 01 02"},
      {"map", map({str("k"), u8(1), str("l"), u8(2)}),
       "02 00 00 00 01 00 00 00 6B 01 01 00 00 00 6C 02",
       "00 00 00 02 00 00 00 01 6B 01 00 00 00 01 6C 02"},
      {"map with integer keys", map({u16(1), b(true)}), "01 00 00 00 01 00 01",
       "00 00 00 01 00 01 01"},
      {"struct", strukt("S", {{"a", u8(1)}, {"bc", b(false)}}),
       "02 00 00 00 01 00 00 00 61 01 02 00 00 00 62 63 00",
       "00 00 00 02 00 00 00 01 61 01 00 00 00 02 62 63 00"},
      {"struct variant", struct_variant("E", 7, "V", {{"x", u16(1)}}),
       "01 00 00 00 56 01 00 00 00 01 00 00 00 78 01 00",
       "00 00 00 01 56 00 00 00 01 00 00 00 01 78 00 01"},
      {"nested", seq({some(str("a")), none(), some(seq({u32(1)}))}),
       "03 00 00 00 01 01 00 00 00 61 00 01 01 00 00 00 01 00 00 00",
       "00 00 00 03 01 00 00 00 01 61 00 01 00 00 00 01 00 00 00 01"},
  };
}

// Checks both directions against the same hand-written bytes.
TEST(SerdeBinaryLayout, EveryKindInBothByteOrdersWritesAndReadsBack) {
  for (const LayoutCase& c : layout_cases()) {
    for (bool le : {true, false}) {
      SCOPED_TRACE(c.label + (le ? " (little-endian)" : " (big-endian)"));
      const std::string& expected = le ? c.le : c.be;
      EXPECT_EQ(encode_hex(c.value, le), expected);
      // Reads the literal bytes and not the writer's output, so a mistake made alike by writer and
      // reader cannot cancel itself out.
      Result<Node> back = decode_like(c.value, from_hex(expected), le);
      // An assertion and not an expectation, because the next line dereferences the result.
      ASSERT_TRUE(back) << back.error().to_string();
      EXPECT_TRUE(*back == c.value);
    }
  }
}

TEST(SerdeBinaryLayout, AnnouncedCountsAreWrittenAndSkippedFieldsAreNotCounted) {
  // A sequence opened without a length is written with count 0.
  WriteWith unsized_seq{[](Serializer& s) -> Result<void> {
    // With no length given, the count stays 0 even though an element follows. It is not corrected
    // at the end, so the bytes alone would read as an empty sequence.
    SerializeSeq* seq = VANDO_TRY(s.serialize_seq(std::nullopt));
    VANDO_TRY(seq->serialize_element(std::uint8_t{1}));
    return seq->end();
  }};
  EXPECT_EQ(encode_hex(unsized_seq, true), "00 00 00 00 01");

  // A struct announced with 3 fields, one of them skipped: the count says 2.
  WriteWith skipping{[](Serializer& s) -> Result<void> {
    // The announced 3 becomes 2 in the output because one field is skipped. The bytes go 02 00 00
    // 00, then "a" with 01, then "c" with 02, and leave no trace of "b".
    SerializeStruct* st = VANDO_TRY(s.serialize_struct("S", 3));
    VANDO_TRY(st->serialize_field("a", std::uint8_t{1}));
    VANDO_TRY(st->skip_field("b"));
    VANDO_TRY(st->serialize_field("c", std::uint8_t{2}));
    return st->end();
  }};
  EXPECT_EQ(encode_hex(skipping, true), "02 00 00 00 01 00 00 00 61 01 01 00 00 00 63 02");
  EXPECT_EQ(encode_hex(skipping, false), "00 00 00 02 00 00 00 01 61 01 00 00 00 01 63 02");
  // Reading stops after two fields only if the count was lowered. With a count of 3 the reader
  // would look for another field name and run out of input.
  Result<Node> back =
      decode_like(strukt("S", {{"a", u8(1)}, {"c", u8(2)}}),
                  from_hex("00 00 00 02 00 00 00 01 61 01 00 00 00 01 63 02"), false);
  ASSERT_TRUE(back) << back.error().to_string();

  // The same inside a struct variant, followed by another value.
  WriteWith variant_then_more{[](Serializer& s) -> Result<void> {
    // Shows that lowering the inner count hits the right place: the tuple keeps its 2 at the
    // front, the variant name "V" follows, then the struct count 1, the field "b" with 01, and
    // last the tuple's second element 09.
    SerializeSeq* tup = VANDO_TRY(s.serialize_tuple(2));
    VANDO_TRY(tup->serialize_element(WriteWith{[](Serializer& s2) -> Result<void> {
      SerializeStruct* st = VANDO_TRY(s2.serialize_struct_variant("E", 0, "V", 2));
      VANDO_TRY(st->skip_field("a"));
      VANDO_TRY(st->serialize_field("b", true));
      return st->end();
    }}));
    VANDO_TRY(tup->serialize_element(std::uint8_t{9}));
    return tup->end();
  }};
  EXPECT_EQ(encode_hex(variant_then_more, true),
            "02 00 00 00 01 00 00 00 56 01 00 00 00 01 00 00 00 62 01 09");
}

TEST(SerdeBinaryLayout, WriterAppendsAndLeavesTheBufferAsItWasOnFailure) {
  // Begins with a byte from the caller, so the test can tell appending from overwriting.
  std::vector<std::uint8_t> out = {0xAA};
  ASSERT_TRUE(write_serde_binary(std::uint16_t{1}, true, out));
  EXPECT_EQ(to_hex(out), "AA 01 00");

  // A sequence is used because it fails at its first element, after the writer has accepted its
  // count. A bare i128 would fail before there was any output to take back.
  std::vector<i128> with_i128 = {1, 2};
  Result<void> r = write_serde_binary(with_i128, true, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "i128 is not supported");
  // Neither the sequence's count nor any other byte of the failed value remains, and the bytes
  // written earlier are still there.
  EXPECT_EQ(to_hex(out), "AA 01 00");
}

// ------------------------------------------------------------------------------ writer errors

TEST(SerdeBinaryWriterErrors, TextsOfTheWriter) {
  // One call that must fail, with the expected text and the expected error type.
  struct Case {
    std::string label;
    std::function<Result<void>(Serializer&)> write;
    std::string text;
    std::string_view type;
  };
  // The counts are refused when the value is opened, so no test has to supply 2^32 elements. The
  // same limit text applies to sequences, tuples, maps and structs.
  const std::vector<Case> cases = {
      {"i128", [](Serializer& s) { return s.serialize_i128(1); }, "i128 is not supported",
       kBinaryError},
      {"u128", [](Serializer& s) { return s.serialize_u128(1); }, "u128 is not supported",
       kBinaryError},
      {"seq count", [](Serializer& s) { return opened(s.serialize_seq(kTooMany)); },
       "sequence has too many items, limit is 2^32", kBinaryError},
      {"tuple count", [](Serializer& s) { return opened(s.serialize_tuple(kTooMany)); },
       "sequence has too many items, limit is 2^32", kBinaryError},
      {"tuple variant count",
       [](Serializer& s) { return opened(s.serialize_tuple_variant("E", 0, "V", kTooMany)); },
       "sequence has too many items, limit is 2^32", kBinaryError},
      {"map count", [](Serializer& s) { return opened(s.serialize_map(kTooMany)); },
       "sequence has too many items, limit is 2^32", kBinaryError},
      {"struct count", [](Serializer& s) { return opened(s.serialize_struct("S", kTooMany)); },
       "sequence has too many items, limit is 2^32", kBinaryError},
      {"largest count is fine",
       [](Serializer& s) -> Result<void> {
         // 2^32 - 1 still fits into four bytes. The case then fails on purpose with "opened",
         // which proves that the opening succeeded while still fitting a table in which every case
         // must return an error.
         VANDO_TRY(s.serialize_seq(kTooMany - 1));
         return fail(DeError::custom("opened"));
       },
       "opened", kDeError},
      {"a type's own message",
       [](Serializer&) -> Result<void> { return fail(SerCustomError("no way to write this")); },
       "no way to write this", "vando_serde::ser::Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::uint8_t> out;
    // The bytes are of no interest here, and the expected texts are checked in little-endian
    // alone.
    Result<void> r = write_serde_binary(WriteWith{c.write}, true, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
    EXPECT_EQ(r.error().type_name(), c.type);
  }
}

// ------------------------------------------------------ hand-made struct and enum for reading

struct Point {
  std::int32_t x = 0;
  std::string name;
  friend bool operator==(const Point&, const Point&) = default;
};

// Shape::Empty (unit), Circle(f64) (newtype), Line(i32, i32) (tuple), Rect { w, h } (struct).
struct Shape {
  // Tells which of the other members have meaning. The rest keep their defaults, and since
  // equality compares all of them, the deserializer must leave them untouched too.
  enum Kind { Empty, Circle, Line, Rect } kind = Empty;
  double radius = 0;
  std::int32_t from = 0, to = 0;
  std::uint16_t w = 0, h = 0;
  friend bool operator==(const Shape&, const Shape&) = default;
};

// These lists are handed to the reader with each request, and the last two also supply the
// expected names in error texts. The variants stand in the order of the indices that
// Serialize<Shape> passes.
constexpr std::string_view kPointFields[] = {"x", "name"};
constexpr std::string_view kShapeVariants[] = {"Empty", "Circle", "Line", "Rect"};
constexpr std::string_view kRectFields[] = {"w", "h"};

}  // namespace

// Opens a struct with the number of fields it then writes, and their order here is the order in
// the bytes. The reading side accepts other orders as well.
template <>
struct vando::serde::Serialize<Point> {
  static Result<void> serialize(const Point& p, Serializer& s) {
    SerializeStruct* st = VANDO_TRY(s.serialize_struct("Point", 2));
    VANDO_TRY(st->serialize_field("x", p.x));
    VANDO_TRY(st->serialize_field("name", p.name));
    return st->end();
  }
};

// Gathers the fields in optionals while looping over the entries, so their order does not matter
// and a missing one can be told from one with a default value. If a name occurs twice, the later
// value wins.
template <>
struct vando::serde::Deserialize<Point> {
  static Result<Point> deserialize(Deserializer& d) {
    struct V final : ValueVisitor<Point> {
      std::string expecting() const override { return "struct Point"; }
      Result<void> visit_map(MapAccess& map) override {
        std::optional<std::int32_t> x;
        std::optional<std::string> name;
        for (;;) {
          // An empty key means that the counted entries are used up, not that the input has ended.
          std::optional<std::string> key = VANDO_TRY(map.next_key<std::string>());
          if (!key) break;
          if (*key == "x") {
            x = VANDO_TRY(map.next_value<std::int32_t>());
          } else if (*key == "name") {
            name = VANDO_TRY(map.next_value<std::string>());
          } else {
            // Each key must be followed by reading its value, even when the value is not wanted.
            // This format cannot skip a value of unknown type, so here an unknown field ends in
            // the error about deserializing any type.
            VANDO_TRY(map.next_value<IgnoredAny>());
          }
        }
        // x is checked first, so when both fields are absent the error names x.
        if (!x) return fail(DeError::missing_field("x"));
        if (!name) return fail(DeError::missing_field("name"));
        // Set only once both fields are present, so no half-filled Point can come out.
        value = Point{*x, std::move(*name)};
        return {};
      }
    };
    return visit_with<Point>(
        V{}, [&](Visitor& v) { return d.deserialize_struct("Point", kPointFields, v); });
  }
};

// Uses a different writer call for each variant, so one type covers all four kinds of enum
// content. The binary format writes the name and drops the index.
template <>
struct vando::serde::Serialize<Shape> {
  static Result<void> serialize(const Shape& v, Serializer& s) {
    switch (v.kind) {
      case Shape::Empty:
        return s.serialize_unit_variant("Shape", 0, "Empty");
      case Shape::Circle:
        return s.serialize_newtype_variant("Shape", 1, "Circle", v.radius);
      case Shape::Line: {
        // The 2 must agree with the elements written below, since it goes into the bytes as the
        // count.
        SerializeSeq* seq = VANDO_TRY(s.serialize_tuple_variant("Shape", 2, "Line", 2));
        VANDO_TRY(seq->serialize_element(v.from));
        VANDO_TRY(seq->serialize_element(v.to));
        return seq->end();
      }
      case Shape::Rect: {
        SerializeStruct* st = VANDO_TRY(s.serialize_struct_variant("Shape", 3, "Rect", 2));
        VANDO_TRY(st->serialize_field("w", v.w));
        VANDO_TRY(st->serialize_field("h", v.h));
        return st->end();
      }
    }
    return {};
  }
};

// Reads the variant name, then requests the content in the form that variant has. Line and Rect
// use small visitors of their own that write into the Shape being built through a pointer.
template <>
struct vando::serde::Deserialize<Shape> {
  static Result<Shape> deserialize(Deserializer& d) {
    struct Line final : Visitor {
      // Has to be set before the visitor is passed to the reader, as it has no default.
      Shape* out;
      std::string expecting() const override { return "tuple variant Shape::Line"; }
      Result<void> visit_seq(SeqAccess& seq) override {
        std::optional<std::int32_t> a = VANDO_TRY(seq.next<std::int32_t>());
        // The argument is the number of elements that were present. A Line with a count of 1 gives
        // "invalid length 1, expected tuple variant Shape::Line", whose ending comes from
        // expecting().
        if (!a) return fail(invalid_length(0));
        std::optional<std::int32_t> c = VANDO_TRY(seq.next<std::int32_t>());
        if (!c) return fail(invalid_length(1));
        // Assigned only after both numbers have been read, so a short tuple changes nothing.
        out->from = *a;
        out->to = *c;
        return {};
      }
    };
    // Writes each field straight into the shape as it arrives. Unlike the visitor of Point it
    // rejects unknown names itself, before reading their value, and a field that is absent keeps
    // the 0 it had.
    struct Rect final : Visitor {
      Shape* out;
      std::string expecting() const override { return "struct variant Shape::Rect"; }
      Result<void> visit_map(MapAccess& map) override {
        for (;;) {
          std::optional<std::string> key = VANDO_TRY(map.next_key<std::string>());
          if (!key) return {};
          if (*key == "w") {
            out->w = VANDO_TRY(map.next_value<std::uint16_t>());
          } else if (*key == "h") {
            out->h = VANDO_TRY(map.next_value<std::uint16_t>());
          } else {
            return fail(DeError::unknown_field(*key, kRectFields));
          }
        }
      }
    };
    struct V final : ValueVisitor<Shape> {
      std::string expecting() const override { return "enum Shape"; }
      Result<void> visit_enum(EnumAccess& data) override {
        std::string name;
        // The name has to be read before the content, because it decides which content request
        // follows. The access object returned here is then used for exactly one such request.
        VariantAccess* access = VANDO_TRY(data.variant([&](Deserializer& id) -> Result<void> {
          name = VANDO_TRY(Deserialize<std::string>::deserialize(id));
          return {};
        }));
        // Starts as Empty, which is why the first branch sets no kind.
        Shape s;
        if (name == "Empty") {
          // Needed although Empty has no data: a unit variant is followed by a 00 byte, which has
          // to be consumed and checked.
          VANDO_TRY(access->unit_variant());
        } else if (name == "Circle") {
          s.kind = Shape::Circle;
          VANDO_TRY(access->newtype_variant([&](Deserializer& inner) -> Result<void> {
            s.radius = VANDO_TRY(Deserialize<double>::deserialize(inner));
            return {};
          }));
        } else if (name == "Line") {
          s.kind = Shape::Line;
          Line line;
          line.out = &s;
          VANDO_TRY(access->tuple_variant(2, line));
        } else if (name == "Rect") {
          s.kind = Shape::Rect;
          Rect rect;
          rect.out = &s;
          VANDO_TRY(access->struct_variant(kRectFields, rect));
        } else {
          // Leaves the content unread, since its form is unknown.
          return fail(DeError::unknown_variant(name, kShapeVariants));
        }
        // Reached only when the content was read without error, so a failed read yields no shape.
        value = s;
        return {};
      }
    };
    return visit_with<Shape>(
        V{}, [&](Visitor& v) { return d.deserialize_enum("Shape", kShapeVariants, v); });
  }
};

namespace {

// ------------------------------------------------------------------------------ round trips

template <class T>
void expect_round_trip(const T& value, std::string_view label) {
  // Uses the writer's own output as input, which complements the layout tests with their fixed
  // bytes. The comparison is ==, so NaN values need a separate test. A failed assertion leaves
  // only this helper, and the calling test goes on with its next value.
  for (bool le : {true, false}) {
    SCOPED_TRACE(fmt::format("{} ({})", label, le ? "little-endian" : "big-endian"));
    std::vector<std::uint8_t> bytes;
    Result<void> w = write_serde_binary(value, le, bytes);
    ASSERT_TRUE(w) << w.error().to_string();
    Result<T> back = decode<T>(bytes, le);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_TRUE(*back == value);
  }
}

// Covers the edges of the number types, the largest code point, multi-byte characters, empty
// containers and nested options.
TEST(SerdeBinaryRoundTrip, StandardTypes) {
  expect_round_trip(true, "bool");
  expect_round_trip(std::numeric_limits<std::int8_t>::min(), "i8 min");
  expect_round_trip(std::numeric_limits<std::int16_t>::min(), "i16 min");
  expect_round_trip(std::numeric_limits<std::int32_t>::min(), "i32 min");
  expect_round_trip(std::numeric_limits<std::int64_t>::min(), "i64 min");
  expect_round_trip(std::numeric_limits<std::uint64_t>::max(), "u64 max");
  expect_round_trip(std::numeric_limits<std::uint32_t>::max(), "u32 max");
  expect_round_trip(-0.0f, "f32 negative zero");
  expect_round_trip(std::numeric_limits<double>::denorm_min(), "f64 denormal");
  expect_round_trip(-std::numeric_limits<double>::infinity(), "f64 -inf");
  expect_round_trip(U'\U0010FFFF', "char max");
  expect_round_trip(std::string("h\xC3\xA9llo \xF0\x9F\x98\x80"), "string");
  expect_round_trip(std::monostate{}, "unit");
  expect_round_trip(std::vector<std::optional<std::string>>{"a", std::nullopt, ""}, "options");
  expect_round_trip(std::vector<std::vector<std::uint32_t>>{{}, {1, 2}, {3}}, "nested vectors");
  // The outer option is present and the inner one is empty, which is written as 01 00. Reading
  // must keep this apart from an absent outer option, written as a single 00.
  expect_round_trip(std::optional<std::optional<std::uint8_t>>(std::optional<std::uint8_t>()),
                    "some(none)");
  expect_round_trip(ByteBuf{{0, 1, 2, 255}}, "byte string");
  expect_round_trip(ByteBuf{}, "empty byte string");
  // Written with a count and then the elements, unlike ByteBuf, whose bytes stand alone without a
  // length.
  expect_round_trip(std::vector<std::uint8_t>{1, 2, 3}, "vector of u8 (a sequence)");
}

TEST(SerdeBinaryRoundTrip, NanKeepsItsBits) {
  // A NaN with the sign bit set and only the lowest fraction bit set, so a conversion that
  // replaced it with a default NaN would be noticed.
  const double nan = std::bit_cast<double>(std::uint64_t{0xFFF0000000000001});
  for (bool le : {true, false}) {
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(write_serde_binary(nan, le, bytes));
    Result<double> back = decode<double>(bytes, le);
    ASSERT_TRUE(back);
    // Compares the bits, because a NaN is not equal to itself under ==.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), 0xFFF0000000000001u);
  }
}

TEST(SerdeBinaryRoundTrip, HandMadeStructAndEnum) {
  expect_round_trip(Point{-7, "origin"}, "struct");
  // A vector of all four variants also shows that each one consumes exactly its own bytes: a
  // variant that read too much or too little would spoil the next.
  expect_round_trip(std::vector<Shape>{{.kind = Shape::Empty},
                                       {.kind = Shape::Circle, .radius = 2.5},
                                       {.kind = Shape::Line, .from = -1, .to = 1},
                                       {.kind = Shape::Rect, .w = 3, .h = 4}},
                    "every variant shape");
  expect_round_trip(std::optional<Shape>(Shape{.kind = Shape::Rect, .w = 1, .h = 2}),
                    "optional enum");
}

// The input holds a count of 2, then "name" with the string "z", then "x" with 05 00 00 00. The
// reader passes names on as they come, and the visitor sorts the values into place.
TEST(SerdeBinaryRead, StructFieldsArePresentedByNameInAnyOrder) {
  // Point written with its fields the other way round.
  Result<Point> p = decode<Point>(
      from_hex("02 00 00 00 04 00 00 00 6E 61 6D 65 01 00 00 00 7A 01 00 00 00 78 05 00 00 00"),
      true);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(*p, (Point{5, "z"}));
}

TEST(SerdeBinaryRead, AnyNonZeroOptionTagIsSome) {
  using OptU8 = std::optional<std::uint8_t>;
  // The tag is followed by the value 07 each time. Options are more lenient here than bool, for
  // which a byte of 02 is an error.
  for (std::string_view hex : {"01 07", "02 07", "FF 07"}) {
    SCOPED_TRACE(hex);
    Result<OptU8> v = decode<OptU8>(from_hex(hex), true);
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(*v, OptU8(7));
  }
  // An absent value takes just the tag, so a single byte is a complete encoding.
  Result<OptU8> none = decode<OptU8>(from_hex("00"), true);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

// ------------------------------------------------------------------- byte strings and tails

TEST(SerdeBinaryRead, AByteStringIsTheWholeInput) {
  // Encodes to its three bytes alone. With no length in front, the reader has nothing but the size
  // of the input to go by.
  const ByteBuf value{{1, 2, 3}};
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(write_serde_binary(value, true, bytes));
  EXPECT_EQ(to_hex(bytes), "01 02 03");
  Result<ByteBuf> whole = decode<ByteBuf>(bytes, true);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, value);

  // Followed by more data, the byte string swallows it...
  bytes.push_back(7);
  Result<ByteBuf> longer = decode<ByteBuf>(bytes, true);
  ASSERT_TRUE(longer);
  EXPECT_EQ(to_hex(longer->bytes), "01 02 03 07");

  // ...so a byte string and a value after it cannot be read.
  auto bytes_then_u8 = [](Deserializer& d) -> Result<void> {
    VANDO_TRY(Deserialize<ByteBuf>::deserialize(d));
    VANDO_TRY(Deserialize<std::uint8_t>::deserialize(d));
    return {};
  };
  // All four bytes go to the byte string, so the u8 after it finds none left.
  Result<void> pair = with_serde_binary_deserializer(bytes, true, bytes_then_u8);
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().to_string(), "attempt to read past EOF");

  // A byte string after any other item finds too little input: it is as long as the whole input.
  auto u8_then_bytes = [](Deserializer& d) -> Result<void> {
    VANDO_TRY(Deserialize<std::uint8_t>::deserialize(d));
    VANDO_TRY(Deserialize<ByteBuf>::deserialize(d));
    return {};
  };
  // The input has four bytes and the u8 uses one, so three remain while the byte string asks for
  // four.
  Result<void> after = with_serde_binary_deserializer(from_hex("07 01 02 03"), true, u8_then_bytes);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().to_string(), "attempt to read past EOF");

  // A second byte string finds nothing left, even an empty one.
  Result<std::vector<ByteBuf>> two = decode<std::vector<ByteBuf>>(from_hex("02 00 00 00 01"), true);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().to_string(), "attempt to read past EOF");
}

TEST(SerdeBinaryRead, EveryPrefixOfAnEncodingFailsAtEof) {
  std::vector<std::pair<std::string, Node>> values;
  for (LayoutCase& c : layout_cases()) {
    // Byte strings are left out because a shorter one is itself a valid encoding, so its prefixes
    // would not fail. The value is moved out, which is fine because the list of cases is a
    // temporary of this loop.
    if (!contains_bytes(c.value)) values.emplace_back(c.label, std::move(c.value));
  }
  // Nests the compound kinds inside one struct, so the cut falls at many places within lengths,
  // names, tags and values.
  values.emplace_back(
      "composite",
      strukt("Config", {{"name", str("svc")},
                        {"tags", seq({some(str("\xC3\xA9t\xC3\xA9")), none()})},
                        {"limits", map({str("cpu"), f64(0.5), str("mem"), u64(1u << 30)})},
                        {"mode", struct_variant("Mode", 1, "Batch", {{"size", u32(10)}})},
                        {"pair", tuple({ch(U'x'), i16(-3)})},
                        {"end", unit_variant("E", 0, "Done")}}));
  for (const auto& [label, value] : values) {
    for (bool le : {true, false}) {
      SCOPED_TRACE(label + (le ? " (little-endian)" : " (big-endian)"));
      std::vector<std::uint8_t> full;
      ASSERT_TRUE(write_serde_binary(value, le, full));
      // The complete encoding has to be readable first, otherwise the failures of the prefixes
      // would prove nothing.
      ASSERT_TRUE(decode_like(value, full, le));
      // Tries every length from the empty input up to one byte short. For the string "ab", encoded
      // in 6 bytes, these are the lengths 0 to 5.
      for (std::size_t n = 0; n < full.size(); ++n) {
        std::vector<std::uint8_t> prefix(full.begin(), full.begin() + n);
        Result<Node> r = decode_like(value, prefix, le);
        ASSERT_FALSE(r) << "prefix of " << n << " bytes";
        // The text must be the same wherever the cut falls. A string cut in the middle of a
        // character, such as 02 00 00 00 C3, reports the missing input and not bad UTF-8, because
        // the length is compared with the input first.
        EXPECT_EQ(r.error().to_string(), "attempt to read past EOF") << "prefix of " << n;
      }
      // Input after the value is not read: the value reads as without it.
      std::vector<std::uint8_t> longer = full;
      longer.insert(longer.end(), {0, 0});
      Result<Node> r = decode_like(value, longer, le);
      ASSERT_TRUE(r) << r.error().to_string();
    }
  }
}

// ------------------------------------------------------------------------------ reader errors

template <class T>
Result<void> read_as(Deserializer& d) {
  // Drops the value, which gives all types the one plain function signature that the table stores.
  VANDO_TRY(Deserialize<T>::deserialize(d));
  return {};
}

TEST(SerdeBinaryReaderErrors, TextsOfTheReader) {
  // One input that must fail, with its byte order, the routine that reads it, and the expected
  // text and type.
  struct Case {
    std::string label;
    std::string hex;
    bool le;
    // A plain function pointer: it takes the instances of read_as and lambdas without captures.
    Result<void> (*read)(Deserializer&);
    std::string text;
    // kDeError marks errors that concern the meaning of a value, such as a bool of 2 or a missing
    // field. Input that ends early or holds bad characters gives kBinaryError.
    std::string_view type;
  };
  const std::string any = "deserialization of any type for binary data format is not supported";
  // UTF-8 errors count from the start of the string, not of the input. In 61 E0 A0 41 the sequence
  // at index 1 has a valid start of two bytes and breaks at 41, so the text says 2 bytes from
  // index 1. In 61 E2 82 the string ends inside a sequence, which is reported as incomplete
  // instead. The char cases are the code points 0xD800, a surrogate, and 0x110000, one past the
  // largest.
  const std::vector<Case> cases = {
      {"u32 from 3 bytes", "01 02 03", true, read_as<std::uint32_t>, "attempt to read past EOF",
       kBinaryError},
      {"empty input", "", false, read_as<bool>, "attempt to read past EOF", kBinaryError},
      {"string shorter than its length", "05 00 00 00 61", true, read_as<std::string>,
       "attempt to read past EOF", kBinaryError},
      {"char surrogate", "00 D8 00 00", true, read_as<char32_t>,
       "invalid character read from stream", kBinaryError},
      {"char above U+10FFFF", "00 00 11 00", true, read_as<char32_t>,
       "invalid character read from stream", kBinaryError},
      {"char above U+10FFFF, big-endian", "00 11 00 00", false, read_as<char32_t>,
       "invalid character read from stream", kBinaryError},
      {"utf-8 stray continuation byte", "03 00 00 00 61 80 62", true, read_as<std::string>,
       "invalid utf-8 sequence of 1 bytes from index 1", kBinaryError},
      {"utf-8 overlong", "02 00 00 00 C0 80", true, read_as<std::string>,
       "invalid utf-8 sequence of 1 bytes from index 0", kBinaryError},
      {"utf-8 encoded surrogate", "03 00 00 00 ED A0 80", true, read_as<std::string>,
       "invalid utf-8 sequence of 1 bytes from index 0", kBinaryError},
      {"utf-8 broken after two bytes", "04 00 00 00 61 E0 A0 41", true, read_as<std::string>,
       "invalid utf-8 sequence of 2 bytes from index 1", kBinaryError},
      {"utf-8 broken after three bytes, big-endian", "00 00 00 05 61 F0 90 80 41", false,
       read_as<std::string>, "invalid utf-8 sequence of 3 bytes from index 1", kBinaryError},
      {"utf-8 above U+10FFFF", "04 00 00 00 F4 90 80 80", true, read_as<std::string>,
       "invalid utf-8 sequence of 1 bytes from index 0", kBinaryError},
      {"utf-8 cut short", "03 00 00 00 61 E2 82", true, read_as<std::string>,
       "incomplete utf-8 byte sequence from index 1", kBinaryError},
      {"utf-8 in a field name", "01 00 00 00 01 00 00 00 FF", true, read_as<Point>,
       "invalid utf-8 sequence of 1 bytes from index 0", kBinaryError},
      {"i128", "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", true, read_as<i128>,
       "i128 is not supported", kBinaryError},
      {"u128", "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", true, read_as<u128>,
       "u128 is not supported", kBinaryError},
      {"generic read", "00", true, [](Deserializer& d) { return skip_item(d); }, any, kBinaryError},
      {"unknown struct field is skipped generically",
       "03 00 00 00 01 00 00 00 78 01 00 00 00 01 00 00 00 79 00", true, read_as<Point>, any,
       kBinaryError},
      {"bool other than 0 or 1", "02", true, read_as<bool>,
       "invalid value: integer `2`, expected a boolean", kDeError},
      {"unit other than 0", "01", true, read_as<std::monostate>,
       "invalid value: integer `1`, expected unit", kDeError},
      {"unit variant content other than 0", "05 00 00 00 45 6D 70 74 79 01", true, read_as<Shape>,
       "invalid value: integer `1`, expected unit variant", kDeError},
      {"visitor's missing field", "01 00 00 00 01 00 00 00 78 05 00 00 00", true, read_as<Point>,
       "missing field `name`", kDeError},
      {"visitor's unknown variant", "03 00 00 00 48 65 78", true, read_as<Shape>,
       "unknown variant `Hex`, expected one of `Empty`, `Circle`, `Line`, `Rect`", kDeError},
      {"visitor's invalid length", "04 00 00 00 4C 69 6E 65 01 00 00 00 07 00 00 00", true,
       read_as<Shape>, "invalid length 1, expected tuple variant Shape::Line", kDeError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The function pointer itself serves as the callback, so an error from any depth comes back as
    // the result.
    Result<void> r = with_serde_binary_deserializer(from_hex(c.hex), c.le, c.read);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
    EXPECT_EQ(r.error().type_name(), c.type);
  }
}

TEST(SerdeBinaryReaderErrors, SliceConversionText) {
  // Reads never hand a fixed-size conversion the wrong number of bytes; the text is kept for
  // the error table all the same.
  EXPECT_EQ(SerdeBinaryError::slice_conversion().to_string(), "could not convert slice to array");
  // Wrapped in the general error type first, because that is where type_name() is asked for in
  // these tests.
  EXPECT_EQ(VANDOError(SerdeBinaryError::unexpected_eof()).type_name(), kBinaryError);
}

// ------------------------------------------------------------------ hostile counts and depth

// Records the size hint a sequence reports, then reads u8 elements.
struct HintVisitor final : Visitor {
  // Taken before the first element is read, so it is still available after the read has failed.
  std::optional<std::size_t> hint;
  std::string expecting() const override { return "a sequence"; }
  Result<void> visit_seq(SeqAccess& seq) override {
    hint = seq.size_hint();
    for (;;) {
      // Reads until the announced count is used up or the input ends. With a count far above the
      // input the second happens, and VANDO_TRY passes the error on.
      std::optional<std::uint8_t> e = VANDO_TRY(seq.next<std::uint8_t>());
      if (!e) return {};
    }
  }
  Result<void> visit_map(MapAccess& map) override {
    hint = map.size_hint();
    // Each round takes two bytes. From 01 02 03 the first entry is complete, and the second has a
    // key but no value.
    for (;;) {
      std::optional<std::uint8_t> k = VANDO_TRY(map.next_key<std::uint8_t>());
      if (!k) return {};
      VANDO_TRY(map.next_value<std::uint8_t>());
    }
  }
};

// A count is taken from the input and may be anything up to 2^32 - 1, so it must not decide how
// much memory a caller reserves or how long a loop runs.
TEST(SerdeBinaryRead, HugeCountsAreBoundedByTheInput) {
  for (bool as_map : {false, true}) {
    SCOPED_TRACE(as_map ? "map" : "seq");
    HintVisitor v;
    Result<void> r = with_serde_binary_deserializer(
        from_hex("FF FF FF FF 01 02 03"), true,
        [&](Deserializer& d) { return as_map ? d.deserialize_map(v) : d.deserialize_seq(v); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "attempt to read past EOF");
    // The hint is the number of bytes left after the count, here 3, and not the announced
    // 4294967295. Maps get the same bound, without halving it for key and value.
    EXPECT_EQ(v.hint, std::optional<std::size_t>(3));
  }

  const std::vector<std::uint8_t> huge = from_hex("FF FF FF FF 00 00");
  EXPECT_EQ(decode<std::string>(huge, true).error().to_string(), "attempt to read past EOF");
  // Elements without data could otherwise be produced 2^32 - 1 times from nothing. A unit takes
  // one 00 byte, so the loop ends after the two that are there.
  EXPECT_EQ(decode<std::vector<std::monostate>>(huge, true).error().to_string(),
            "attempt to read past EOF");
  EXPECT_EQ(decode<std::vector<ByteBuf>>(huge, true).error().to_string(),
            "attempt to read past EOF");
  // Big-endian gives the same count, as all four bytes are FF. The first inner vector then needs
  // four bytes for its own count and finds two.
  EXPECT_EQ(decode<std::vector<std::vector<std::uint8_t>>>(huge, false).error().to_string(),
            "attempt to read past EOF");
}

// Reads sequences nested in sequences: each level holds one sequence or none.
struct NestedSeqVisitor final : Visitor {
  // One counter shared by the visitors of all levels. It must be set before use, and each inner
  // visitor gets it from the outer one.
  std::size_t* levels;
  std::string expecting() const override { return "nested sequences"; }
  Result<void> visit_seq(SeqAccess& seq) override {
    // Counted on entry, so a level that the reader refuses to open is not included.
    ++*levels;
    for (;;) {
      // Each level adds calls to the program's own stack, so without a limit in the reader the
      // input would decide the depth of the recursion.
      bool more = VANDO_TRY(seq.next_element([&](Deserializer& d) {
        NestedSeqVisitor inner;
        inner.levels = levels;
        return d.deserialize_seq(inner);
      }));
      if (!more) return {};
    }
  }
};

// Reads options nested in options.
struct NestedOptionVisitor final : Visitor {
  std::string expecting() const override { return "nested options"; }
  Result<void> visit_none() override { return {}; }
  // Every present value opens another option, and the chain ends at the first none.
  Result<void> visit_some(Deserializer& d) override {
    NestedOptionVisitor inner;
    return d.deserialize_option(inner);
  }
};

TEST(SerdeBinaryRead, NestingIsLimitedTo128Levels) {
  const std::string limit = "recursion limit exceeded: values nest deeper than 128 levels";
  // The last allowed depth, the first refused one, and one far beyond it that would strain the
  // stack if the limit were applied too late.
  for (std::size_t depth : {std::size_t{128}, std::size_t{129}, std::size_t{100000}}) {
    SCOPED_TRACE(depth);
    std::vector<std::uint8_t> input;
    // Every level but the innermost is a sequence with one element, and the innermost is empty.
    // Depth 128 gives 127 counts of 1 and one count of 0, 512 bytes in all.
    for (std::size_t i = 1; i < depth; ++i) input.insert(input.end(), {1, 0, 0, 0});
    input.insert(input.end(), {0, 0, 0, 0});
    // Reset for each depth, because the visitors only ever add to it.
    std::size_t levels = 0;
    Result<void> r = with_serde_binary_deserializer(input, true, [&](Deserializer& d) {
      NestedSeqVisitor v;
      v.levels = &levels;
      return d.deserialize_seq(v);
    });
    if (depth <= 128) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(levels, depth);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), limit);
      // The 129th level is turned down before its visit_seq is called, however many more the input
      // holds.
      EXPECT_EQ(levels, 128u);
    }

    // Here depth counts the present options, and a final 00 tag closes the chain. With 128 of them
    // the read succeeds although the 00 is a 129th option request, so an absent option does not
    // use up a level.
    std::vector<std::uint8_t> options(depth, 1);
    options.push_back(0);
    Result<void> o = with_serde_binary_deserializer(options, true, [](Deserializer& d) {
      NestedOptionVisitor v;
      return d.deserialize_option(v);
    });
    if (depth <= 128) {
      EXPECT_TRUE(o);
    } else {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error().to_string(), limit);
    }
  }
}

}  // namespace
