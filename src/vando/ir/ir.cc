// The in-memory value tree itself: kind names, deep copies, structural equality and debug
// texts.
#include "vando/ir/ir.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "vando/ir/ir_payload.h"

namespace vando::ir {

using IR = IntermediateRepresentation;
using Kind = IR::Kind;

namespace {

using detail::payload;

// Payloads that are plain values: scalars, text and bytes.
template <class T>
constexpr bool kIsLeaf =
    std::is_arithmetic_v<T> || std::is_same_v<T, serde::i128> || std::is_same_v<T, serde::u128> ||
    std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::uint8_t>>;

// Fills the buffer from its end, lowest digit first, so 205 stores 5, then 0, then 2 and reads
// "205". The largest 128-bit value has 39 digits, which fits in the 40 characters; no terminator
// is stored because the string is built from a pointer range.
std::string u128_text(serde::u128 v) {
  char buf[40];
  char* end = buf + sizeof buf;
  char* p = end;
  // Runs at least once, so zero gives "0" and not an empty text.
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, end);
}

// The sign is removed in unsigned arithmetic: -5 converts to 2^128 - 5, and negating that modulo
// 2^128 gives 5. Negating the signed value instead would overflow for the minimum, -2^127, which
// has no positive counterpart; here it yields 2^127 as it should.
std::string i128_text(serde::i128 v) {
  if (v >= 0) return u128_text(static_cast<serde::u128>(v));
  return "-" + u128_text(-static_cast<serde::u128>(v));
}

}  // namespace

// The returned view points at static text, so it stays valid for the whole run. debug() starts
// each node's text with this name.
std::string_view kind_name(Kind kind) noexcept {
  // Indexed by the numeric value of Kind, so the names must stand in the order of the enumerators.
  static constexpr std::string_view kNames[] = {
      "Bool",
      "I8",
      "I16",
      "I32",
      "I64",
      "I128",
      "U8",
      "U16",
      "U32",
      "U64",
      "U128",
      "F32",
      "F64",
      "Char",
      "String",
      "Bytes",
      "Option",
      "Unit",
      "UnitStruct",
      "UnitVariant",
      "NewTypeStruct",
      "NewTypeVariant",
      "Seq",
      "Tuple",
      "TupleStruct",
      "TupleVariant",
      "Map",
      "Struct",
      "StructVariant",
  };
  // Catches a name missing after a kind is added, but compares only the number of entries; two
  // swapped names would still compile.
  static_assert(std::size(kNames) == std::variant_size_v<IR::Value>);
  return kNames[static_cast<std::size_t>(kind)];
}

namespace {

// Copies in order through clone(), which comes back here for nested lists, so the recursion goes
// as deep as the tree.
std::vector<IR> clone_elements(const std::vector<IR>& elements) {
  std::vector<IR> out;
  out.reserve(elements.size());
  for (const IR& e : elements) out.push_back(e.clone());
  return out;
}

// A field without a value is a skipped one. It keeps its name and its position in the copy,
// because both equality and the debug text take account of it.
std::vector<IR::StructField> clone_fields(const std::vector<IR::StructField>& fields) {
  std::vector<IR::StructField> out;
  out.reserve(fields.size());
  for (const IR::StructField& f : fields) {
    out.push_back(IR::StructField{
        f.name, f.value ? std::optional<IR>(f.value->clone()) : std::optional<IR>()});
  }
  return out;
}

// An empty box stays empty, which is how an Option without a value survives the copy.
std::unique_ptr<IR> clone_box(const std::unique_ptr<IR>& value) {
  return value ? std::make_unique<IR>(value->clone()) : nullptr;
}

}  // namespace

// Returns a tree that shares no nodes with this one. Kinds with children are rebuilt by hand
// because their boxes are unique_ptr, which cannot be copied; names, variant indexes and the order
// of elements, entries and fields carry over unchanged. A new kind that holds a nested tree needs
// its own case here, or it falls into the default branch.
IR IR::clone() const {
  switch (kind()) {
    case Kind::Option:
      return IR(Option{clone_box(payload<Option>(*this).value)});
    case Kind::NewTypeStruct: {
      const auto& n = payload<NewTypeStruct>(*this);
      return IR(NewTypeStruct{n.name, clone_box(n.value)});
    }
    case Kind::NewTypeVariant: {
      const auto& n = payload<NewTypeVariant>(*this);
      return IR(NewTypeVariant{n.name, n.variant_index, n.variant, clone_box(n.value)});
    }
    case Kind::Seq:
      return IR(Seq{clone_elements(payload<Seq>(*this).elements)});
    case Kind::Tuple:
      return IR(Tuple{clone_elements(payload<Tuple>(*this).elements)});
    case Kind::TupleStruct: {
      const auto& t = payload<TupleStruct>(*this);
      return IR(TupleStruct{t.name, clone_elements(t.elements)});
    }
    case Kind::TupleVariant: {
      const auto& t = payload<TupleVariant>(*this);
      return IR(TupleVariant{t.name, t.variant_index, t.variant, clone_elements(t.elements)});
    }
    case Kind::Map: {
      const auto& m = payload<Map>(*this);
      Map out;
      out.entries.reserve(m.entries.size());
      for (const MapEntry& e : m.entries) out.entries.push_back({e.key.clone(), e.value.clone()});
      return IR(std::move(out));
    }
    case Kind::Struct: {
      const auto& s = payload<Struct>(*this);
      return IR(Struct{s.name, clone_fields(s.fields)});
    }
    case Kind::StructVariant: {
      const auto& s = payload<StructVariant>(*this);
      return IR(StructVariant{s.name, s.variant_index, s.variant, clone_fields(s.fields)});
    }
    default:
      // The remaining kinds hold no nested tree: copy the payload as it is.
      return std::visit(
          [](const auto& v) -> IR {
            using T = std::decay_t<decltype(v)>;
            // std::visit instantiates the lambda for every alternative, including those holding
            // unique_ptr. The compile-time test keeps the copy T(v) from being compiled for them.
            if constexpr (kIsLeaf<T> || std::is_same_v<T, Unit> || std::is_same_v<T, UnitStruct> ||
                          std::is_same_v<T, UnitVariant>) {
              return IR(T(v));
            } else {
              return IR();  // not reached: the kinds with nested trees are handled above
            }
          },
          value_);
  }
}

namespace {

// Two empty boxes are equal, an empty and a filled one are not, and two filled ones compare their
// whole subtrees.
bool boxes_equal(const std::unique_ptr<IR>& a, const std::unique_ptr<IR>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// Type name, index and variant name must all agree, so the same variant name under a different
// index counts as different.
bool same_variant(std::string_view an, std::uint32_t ai, std::string_view av, std::string_view bn,
                  std::uint32_t bi, std::string_view bv) {
  return an == bn && ai == bi && av == bv;
}

// Compares entries by position, not as a set of keys: the entries (a, 1), (b, 2) differ from (b,
// 2), (a, 1). Repeated keys need no special treatment, and lists of different length are unequal.
bool entries_equal(const std::vector<IR::MapEntry>& a, const std::vector<IR::MapEntry>& b) {
  return std::ranges::equal(a, b, [](const IR::MapEntry& x, const IR::MapEntry& y) {
    return x.key == y.key && x.value == y.value;
  });
}

// Order matters here too. The values are optionals, so two skipped fields of the same name are
// equal, but a skipped field equals neither one with a value nor a struct that lacks the field
// altogether.
bool fields_equal(const std::vector<IR::StructField>& a, const std::vector<IR::StructField>& b) {
  return std::ranges::equal(a, b, [](const IR::StructField& x, const IR::StructField& y) {
    return x.name == y.name && x.value == y.value;
  });
}

}  // namespace

// Structural comparison without any conversion between kinds: an I32 of 1 differs from an I64 of
// 1, and a Seq differs from a Tuple with the same elements. The kind check has to come first,
// since every payload access on b below relies on both sides holding the same alternative.
bool operator==(const IR& a, const IR& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Option:
      return boxes_equal(payload<IR::Option>(a).value, payload<IR::Option>(b).value);
    case Kind::Unit:
      return true;
    case Kind::UnitStruct:
      return payload<IR::UnitStruct>(a).name == payload<IR::UnitStruct>(b).name;
    case Kind::UnitVariant: {
      const auto& x = payload<IR::UnitVariant>(a);
      const auto& y = payload<IR::UnitVariant>(b);
      return same_variant(x.name, x.variant_index, x.variant, y.name, y.variant_index, y.variant);
    }
    case Kind::NewTypeStruct: {
      const auto& x = payload<IR::NewTypeStruct>(a);
      const auto& y = payload<IR::NewTypeStruct>(b);
      return x.name == y.name && boxes_equal(x.value, y.value);
    }
    case Kind::NewTypeVariant: {
      const auto& x = payload<IR::NewTypeVariant>(a);
      const auto& y = payload<IR::NewTypeVariant>(b);
      return same_variant(x.name, x.variant_index, x.variant, y.name, y.variant_index, y.variant) &&
             boxes_equal(x.value, y.value);
    }
    case Kind::Seq:
      // The vector comparison checks the sizes and then calls this operator for each pair of
      // elements, so nested trees are compared in full.
      return payload<IR::Seq>(a).elements == payload<IR::Seq>(b).elements;
    case Kind::Tuple:
      return payload<IR::Tuple>(a).elements == payload<IR::Tuple>(b).elements;
    case Kind::TupleStruct: {
      const auto& x = payload<IR::TupleStruct>(a);
      const auto& y = payload<IR::TupleStruct>(b);
      return x.name == y.name && x.elements == y.elements;
    }
    case Kind::TupleVariant: {
      const auto& x = payload<IR::TupleVariant>(a);
      const auto& y = payload<IR::TupleVariant>(b);
      return same_variant(x.name, x.variant_index, x.variant, y.name, y.variant_index, y.variant) &&
             x.elements == y.elements;
    }
    case Kind::Map:
      return entries_equal(payload<IR::Map>(a).entries, payload<IR::Map>(b).entries);
    case Kind::Struct: {
      const auto& x = payload<IR::Struct>(a);
      const auto& y = payload<IR::Struct>(b);
      return x.name == y.name && fields_equal(x.fields, y.fields);
    }
    case Kind::StructVariant: {
      const auto& x = payload<IR::StructVariant>(a);
      const auto& y = payload<IR::StructVariant>(b);
      return same_variant(x.name, x.variant_index, x.variant, y.name, y.variant_index, y.variant) &&
             fields_equal(x.fields, y.fields);
    }
    default:
      // Scalars, text and bytes: the payload's own equality (floats by value, so NaN != NaN).
      return std::visit(
          [&](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            if constexpr (kIsLeaf<T>) {
              return x == payload<T>(b);
            } else {
              return false;  // not reached: the other kinds are handled above
            }
          },
          a.value());
  }
}

namespace {

// Elements are separated by a comma and a space, with none before the first, so an empty list
// gives "[]".
void debug_elements(std::string& out, const std::vector<IR>& elements) {
  out.push_back('[');
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i) out.append(", ");
    elements[i].debug(out);
  }
  out.push_back(']');
}

// Field names are appended as they are, without the quoting given to type and variant names. An
// I32 field a of 1 followed by a skipped field b gives "[a: I32(1), b: <skipped>]".
void debug_fields(std::string& out, const std::vector<IR::StructField>& fields) {
  out.push_back('[');
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out.append(", ");
    out.append(fields[i].name).append(": ");
    if (fields[i].value) {
      fields[i].value->debug(out);
    } else {
      out.append("<skipped>");
    }
  }
  out.push_back(']');
}

// Leaves the brace open on purpose: the caller adds the variant's content, if it has one, and then
// the closing " }".
void debug_variant_head(std::string& out, std::string_view name, std::uint32_t index,
                        std::string_view variant) {
  out.append(" { name: ");
  debug_quoted(out, name);
  fmt::format_to(std::back_inserter(out), ", variant_index: {}, variant: ", index);
  debug_quoted(out, variant);
}

}  // namespace

// Appends to out and never clears it, which lets children write straight into their parent's text.
// The switch lists the kinds without a default, so a compiler that warns about unhandled
// enumerators will point out a kind added without a case.
void IR::debug(std::string& out) const {
  // The iterator refers to the string object, not to a place in its storage, so it remains usable
  // while out grows through direct appends and nested calls.
  auto fmt_out = std::back_inserter(out);
  out.append(kind_name(kind()));
  switch (kind()) {
    case Kind::Bool:
      out.append(payload<bool>(*this) ? "(true)" : "(false)");
      return;
    case Kind::I8:
      fmt::format_to(fmt_out, "({})", payload<std::int8_t>(*this));
      return;
    case Kind::I16:
      fmt::format_to(fmt_out, "({})", payload<std::int16_t>(*this));
      return;
    case Kind::I32:
      fmt::format_to(fmt_out, "({})", payload<std::int32_t>(*this));
      return;
    case Kind::I64:
      fmt::format_to(fmt_out, "({})", payload<std::int64_t>(*this));
      return;
    case Kind::I128:
      // 128-bit values are turned into decimal text by the helpers above, then formatted as
      // strings.
      fmt::format_to(fmt_out, "({})", i128_text(payload<serde::i128>(*this)));
      return;
    case Kind::U8:
      // fmt treats this type as an integer, so 65 prints as "U8(65)" and not as a letter.
      fmt::format_to(fmt_out, "({})", payload<std::uint8_t>(*this));
      return;
    case Kind::U16:
      fmt::format_to(fmt_out, "({})", payload<std::uint16_t>(*this));
      return;
    case Kind::U32:
      fmt::format_to(fmt_out, "({})", payload<std::uint32_t>(*this));
      return;
    case Kind::U64:
      fmt::format_to(fmt_out, "({})", payload<std::uint64_t>(*this));
      return;
    case Kind::U128:
      fmt::format_to(fmt_out, "({})", u128_text(payload<serde::u128>(*this)));
      return;
    case Kind::F32:
      fmt::format_to(fmt_out, "({})", payload<float>(*this));
      return;
    case Kind::F64:
      fmt::format_to(fmt_out, "({})", payload<double>(*this));
      return;
    case Kind::Char:
      // Shows the code point in hexadecimal with at least four digits: 0x41 gives "Char(U+0041)"
      // and 0x1F600 gives "Char(U+1F600)". The cast makes it format as a number.
      fmt::format_to(fmt_out, "(U+{:04X})", static_cast<std::uint32_t>(payload<char32_t>(*this)));
      return;
    case Kind::String:
      out.push_back('(');
      debug_quoted(out, payload<std::string>(*this));
      out.push_back(')');
      return;
    case Kind::Bytes: {
      const auto& b = payload<std::vector<std::uint8_t>>(*this);
      // The bytes are printed in decimal, so 0x01 and 0xFF give "Bytes([1, 255])", and no bytes
      // give "Bytes([])".
      fmt::format_to(fmt_out, "([{}])", fmt::join(b, ", "));
      return;
    }
    case Kind::Option: {
      const auto& o = payload<Option>(*this);
      // An empty box means none. An Option around an I32 of 5 reads "Option(Some(I32(5)))".
      if (!o.value) {
        out.append("(None)");
      } else {
        out.append("(Some(");
        o.value->debug(out);
        out.append("))");
      }
      return;
    }
    // There is no payload to show, so the kind name already written is the whole text.
    case Kind::Unit:
      return;
    case Kind::UnitStruct:
      out.push_back('(');
      debug_quoted(out, payload<UnitStruct>(*this).name);
      out.push_back(')');
      return;
    case Kind::UnitVariant: {
      const auto& v = payload<UnitVariant>(*this);
      debug_variant_head(out, v.name, v.variant_index, v.variant);
      out.append(" }");
      return;
    }
    case Kind::NewTypeStruct: {
      const auto& n = payload<NewTypeStruct>(*this);
      out.append(" { name: ");
      debug_quoted(out, n.name);
      out.append(", value: ");
      n.value->debug(out);
      out.append(" }");
      return;
    }
    case Kind::NewTypeVariant: {
      const auto& n = payload<NewTypeVariant>(*this);
      debug_variant_head(out, n.name, n.variant_index, n.variant);
      out.append(", value: ");
      n.value->debug(out);
      out.append(" }");
      return;
    }
    case Kind::Seq:
      out.push_back('(');
      debug_elements(out, payload<Seq>(*this).elements);
      out.push_back(')');
      return;
    case Kind::Tuple:
      out.push_back('(');
      debug_elements(out, payload<Tuple>(*this).elements);
      out.push_back(')');
      return;
    case Kind::TupleStruct: {
      const auto& t = payload<TupleStruct>(*this);
      out.append(" { name: ");
      debug_quoted(out, t.name);
      out.append(", elements: ");
      debug_elements(out, t.elements);
      out.append(" }");
      return;
    }
    case Kind::TupleVariant: {
      const auto& t = payload<TupleVariant>(*this);
      debug_variant_head(out, t.name, t.variant_index, t.variant);
      out.append(", elements: ");
      debug_elements(out, t.elements);
      out.append(" }");
      return;
    }
    case Kind::Map: {
      // Entries appear in stored order as key and value pairs. A U8 key 1 with the value true
      // gives "Map([(U8(1), Bool(true))])"; keys may be any kind of node, so they go through
      // debug() like the values.
      out.append("([");
      const auto& entries = payload<Map>(*this).entries;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out.append(", ");
        out.push_back('(');
        entries[i].key.debug(out);
        out.append(", ");
        entries[i].value.debug(out);
        out.push_back(')');
      }
      out.append("])");
      return;
    }
    case Kind::Struct: {
      const auto& s = payload<Struct>(*this);
      out.append(" { name: ");
      debug_quoted(out, s.name);
      out.append(", fields: ");
      debug_fields(out, s.fields);
      out.append(" }");
      return;
    }
    case Kind::StructVariant: {
      const auto& s = payload<StructVariant>(*this);
      debug_variant_head(out, s.name, s.variant_index, s.variant);
      out.append(", fields: ");
      debug_fields(out, s.fields);
      out.append(" }");
      return;
    }
  }
}

}  // namespace vando::ir
