/*
 * Writes values into an in-memory tree, reads them back out of it, and captures a tree from
 * another reader. On the way in, a Serialiser takes one value: plain values are stored directly,
 * while containers go through a builder inside the Serialiser, whose end() stores the finished
 * tree. On the way out, IrDeserializer walks a borrowed tree, hands nested items to the visitor
 * through small accessors, and sorts failures by the kind being read. Clone, equality, debug text
 * and replay switch over the same kinds, so a new kind has to be added to each.
 */
#include "vando/serde/ir.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace vando::serde {

using IR = IntermediateRepresentation;
using Kind = IR::Kind;

namespace {

// Builders reserve the announced length up front, but never more than this many elements: a
// wrong announcement must not allocate without bound (the vector still grows as needed).
constexpr std::size_t kMaxReserve = std::size_t{1} << 16;

// Capturing from a reader refuses items nested deeper than this.
constexpr int kMaxCaptureDepth = 128;

// Payloads that are plain values: scalars, text and bytes.
template <class T>
constexpr bool kIsLeaf =
    std::is_arithmetic_v<T> || std::is_same_v<T, i128> || std::is_same_v<T, u128> ||
    std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::uint8_t>>;

// Unchecked access: match kind() against T before the call, because get_if gives null for another
// payload type and the result is dereferenced at once.
template <class T>
const T& payload(const IR& tree) {
  return *tree.get_if<T>();
}

// Writes the digits backwards from the end of the buffer. The largest value, 2^128 - 1, has 39
// digits, so 40 characters are enough. For 205 the loop stores 5, 0 and 2 and the result reads
// "205"; do-while makes 0 come out as "0" and not as empty text.
std::string u128_text(u128 v) {
  char buf[40];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, end);
}

std::string i128_text(i128 v) {
  if (v >= 0) return u128_text(static_cast<u128>(v));
  // The cast comes before the negation because unsigned arithmetic wraps, while negating the
  // smallest i128 as a signed value would overflow. -7 becomes 2^128 - 7, and negating that gives
  // 7.
  return "-" + u128_text(-static_cast<u128>(v));
}

}  // namespace

// ---------------------------------------------------------------- the tree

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
  // Catches a missing or surplus name when the payload types change, but not two names in the
  // wrong order.
  static_assert(std::size(kNames) == std::variant_size_v<IR::Value>);
  return kNames[static_cast<std::size_t>(kind)];
}

namespace {

// Elements are copied through clone() because a tree can own boxed subtrees through
// std::unique_ptr, which has no copy of its own.
std::vector<IR> clone_elements(const std::vector<IR>& elements) {
  std::vector<IR> out;
  out.reserve(elements.size());
  for (const IR& e : elements) out.push_back(e.clone());
  return out;
}

std::vector<IR::StructField> clone_fields(const std::vector<IR::StructField>& fields) {
  std::vector<IR::StructField> out;
  out.reserve(fields.size());
  for (const IR::StructField& f : fields) {
    // A skipped field is copied as an empty slot and not dropped, so slot count and positions stay
    // the same. StructAccessor compares names by position and depends on that.
    out.push_back(IR::StructField{
        f.name, f.value ? std::optional<IR>(f.value->clone()) : std::optional<IR>()});
  }
  return out;
}

// An empty box stays empty, which is how an Option without a value is cloned.
std::unique_ptr<IR> clone_box(const std::unique_ptr<IR>& value) {
  return value ? std::make_unique<IR>(value->clone()) : nullptr;
}

}  // namespace

// Makes a deep copy: nested trees are rebuilt one by one, so the result shares no box with the
// original. The recursion goes as deep as the tree does.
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
    // Entries are kept in a vector and not in a lookup table, so their order and repeated keys
    // survive the copy.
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
            // std::visit compiles this lambda for each payload type, including those that cannot
            // be copied. The test keeps T(v) away from them; without it the code would not build.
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

// Two empty boxes are equal and an empty one never equals a filled one. When both are filled, the
// trees inside are compared and not the pointers.
bool boxes_equal(const std::unique_ptr<IR>& a, const std::unique_ptr<IR>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// All three parts must agree, so the same variant name under a different index counts as a
// different variant.
bool same_variant(std::string_view an, std::uint32_t ai, std::string_view av, std::string_view bn,
                  std::uint32_t bi, std::string_view bv) {
  return an == bn && ai == bi && av == bv;
}

// Compares entry by entry in stored order, so maps with the same entries in a different order are
// not equal.
bool entries_equal(const std::vector<IR::MapEntry>& a, const std::vector<IR::MapEntry>& b) {
  return std::ranges::equal(a, b, [](const IR::MapEntry& x, const IR::MapEntry& y) {
    return x.key == y.key && x.value == y.value;
  });
}

// The values are compared as optionals: a skipped field equals only a field of the same name, at
// the same position, that was skipped too.
bool fields_equal(const std::vector<IR::StructField>& a, const std::vector<IR::StructField>& b) {
  return std::ranges::equal(a, b, [](const IR::StructField& x, const IR::StructField& y) {
    return x.name == y.name && x.value == y.value;
  });
}

}  // namespace

bool operator==(const IR& a, const IR& b) {
  // Trees of different kinds are never equal, even if they hold the same number: an I32 of 5
  // differs from an I64 of 5, and a Seq from a Tuple with the same elements. Passing this test is
  // also what makes the payload access on b valid below.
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
              // b has the same kind as a, so the type found in a is the type of b's payload as
              // well.
              return x == payload<T>(b);
            } else {
              return false;  // not reached: the other kinds are handled above
            }
          },
          a.value());
  }
}

namespace {

// Joins the elements with commas inside brackets. Two std::uint8_t elements 1 and 2 give [U8(1),
// U8(2)], and no elements give [].
void debug_elements(std::string& out, const std::vector<IR>& elements) {
  out.push_back('[');
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i) out.append(", ");
    elements[i].debug(out);
  }
  out.push_back(']');
}

void debug_fields(std::string& out, const std::vector<IR::StructField>& fields) {
  out.push_back('[');
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out.append(", ");
    out.append(fields[i].name).append(": ");
    if (fields[i].value) {
      fields[i].value->debug(out);
    } else {
      // A skipped field still shows its name, so the text has one entry for each slot of the
      // struct.
      out.append("<skipped>");
    }
  }
  out.push_back(']');
}

// Leaves the brace open: the caller appends the rest of its own parts and then the closing " }".
void debug_variant_head(std::string& out, std::string_view name, std::uint32_t index,
                        std::string_view variant) {
  out.append(" { name: ");
  debug_quoted(out, name);
  fmt::format_to(std::back_inserter(out), ", variant_index: {}, variant: ", index);
  debug_quoted(out, variant);
}

}  // namespace

// Appends to out and lets nested trees append to the same string, so text already in it is kept.
// The kind's name is written first and each case adds just what follows it: an Option holding the
// std::uint8_t 5 gives Option(Some(U8(5))).
void IR::debug(std::string& out) const {
  // The inserter refers to the string and not to a position in it, so it stays usable when the
  // string is also appended to directly.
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
      // The 128-bit kinds are turned into text by the local helpers first, so fmt only has to
      // place a string.
      fmt::format_to(fmt_out, "({})", i128_text(payload<i128>(*this)));
      return;
    case Kind::U8:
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
      fmt::format_to(fmt_out, "({})", u128_text(payload<u128>(*this)));
      return;
    case Kind::F32:
      fmt::format_to(fmt_out, "({})", payload<float>(*this));
      return;
    case Kind::F64:
      fmt::format_to(fmt_out, "({})", payload<double>(*this));
      return;
    case Kind::Char:
      // Shown as a code point with at least four hex digits, so control characters stay readable:
      // the letter A gives Char(U+0041).
      fmt::format_to(fmt_out, "(U+{:04X})", static_cast<std::uint32_t>(payload<char32_t>(*this)));
      return;
    case Kind::String:
      out.push_back('(');
      debug_quoted(out, payload<std::string>(*this));
      out.push_back(')');
      return;
    case Kind::Bytes: {
      const auto& b = payload<std::vector<std::uint8_t>>(*this);
      // Each byte is shown as a decimal number: the bytes 1 and 255 give Bytes([1, 255]).
      fmt::format_to(fmt_out, "([{}])", fmt::join(b, ", "));
      return;
    }
    case Kind::Option: {
      const auto& o = payload<Option>(*this);
      if (!o.value) {
        out.append("(None)");
      } else {
        out.append("(Some(");
        o.value->debug(out);
        out.append("))");
      }
      return;
    }
    // The kind's name already says everything, so nothing follows it.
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
      // Entries appear as pairs in stored order: a std::uint8_t key 1 with the value true gives
      // Map([(U8(1), Bool(true))]).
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

// ---------------------------------------------------------------- writer

namespace {

// These three helpers put a builder's error into the SerialisationError alternative for its
// container, so a caller can tell whether a sequence, a map or a struct failed.
SerialisationError seq_error(SeqBuilderError::Variant v) {
  return SerialisationError(SerialisationError::SeqError{SeqBuilderError(std::move(v))});
}
SerialisationError map_error(MapBuilderError::Variant v) {
  return SerialisationError(SerialisationError::MapError{MapBuilderError(std::move(v))});
}
SerialisationError struct_error(StructBuilderError::Variant v) {
  return SerialisationError(SerialisationError::StructError{StructBuilderError(std::move(v))});
}

// Raised at the first surplus item, when the final count is still unknown, so only the required
// size can be given.
RequiredSizeError too_many(std::size_t required) {
  return RequiredSizeError(RequiredSizeError::TooManyElements{std::nullopt, required});
}
RequiredSizeError too_few(std::size_t required, std::size_t actual) {
  return RequiredSizeError(RequiredSizeError::TooFewElements{required, actual});
}

SerialisationError used_after_end() { return SerialisationError::custom("builder used after end"); }

// Writes one nested value (element, key, value, field, some, newtype) with a fresh Serialiser.
std::expected<IR, SerialisationError> write_nested(SerRef value) {
  // A Serialiser takes exactly one value, so each nested value needs its own; writing into the
  // parent's would be refused by check_unused.
  Serialiser s;
  if (auto r = value.serialize(s); !r) {
    return std::unexpected(SerialisationError::from_error(std::move(r).error()));
  }
  // Success without a tree means that the value wrote nothing, or opened a container and did not
  // call end() on it.
  if (std::optional<IR> tree = s.take()) return std::move(*tree);
  return std::unexpected(SerialisationError::custom("no complete value was written"));
}

// A builder error can hold the error of a nested value, which is again a SerialisationError. The
// box breaks that cycle, as a type cannot contain itself by value.
std::unique_ptr<SerialisationError> boxed(SerialisationError e) {
  return std::make_unique<SerialisationError>(std::move(e));
}

}  // namespace

// One builder serves the four sequence-like kinds, and kind decides in end() which tree is made.
// The name and variant details matter only for the kinds that carry them. The owner is kept by
// pointer and receives the tree later, so it must stay alive and in place until end().
SeqBuilder::SeqBuilder(Serialiser& owner, Kind kind, std::string_view name,
                       std::uint32_t variant_index, std::string_view variant,
                       std::optional<std::size_t> required)
    : owner_(&owner),
      kind_(kind),
      variant_index_(variant_index),
      name_(name),
      variant_(variant),
      required_(required) {
  // An empty required_ means that no length was announced; then nothing is reserved and neither
  // bound is checked.
  if (required_) elements_.reserve(std::min(*required_, kMaxReserve));
}

Result<void> SeqBuilder::serialize_element(SerRef value) {
  if (ended_) return fail(used_after_end());
  // Tested before the value is written, so a surplus element is refused without running its
  // serialization. With a required size of 2, the third call finds two elements and fails.
  if (required_ && elements_.size() >= *required_) {
    return fail(seq_error(SeqBuilderError::RequiredSizeError{too_many(*required_)}));
  }
  auto tree = write_nested(value);
  // Nothing is stored for a failed element, so the current size is its index: a failure of the
  // third element reports 2.
  if (!tree) {
    return fail(seq_error(SeqBuilderError::ElementSerialisationError{boxed(std::move(tree.error())),
                                                                     elements_.size()}));
  }
  elements_.push_back(std::move(*tree));
  return {};
}

Result<void> SeqBuilder::end() {
  if (ended_) return fail(used_after_end());
  // Together with the check in serialize_element this makes an announced length exact. With 3
  // announced and 2 written, end() fails, reports both numbers and stores no tree in the owner.
  if (required_ && elements_.size() < *required_) {
    return fail(
        seq_error(SeqBuilderError::RequiredSizeError{too_few(*required_, elements_.size())}));
  }
  // Set only after the count check, so an end() that came too early leaves the builder open for
  // the missing elements. From here on the elements are moved away, and the flag keeps a second
  // end() from replacing the finished tree with an empty one.
  ended_ = true;
  switch (kind_) {
    case Kind::Tuple:
      owner_->tree_.emplace(IR::Tuple{std::move(elements_)});
      break;
    case Kind::TupleStruct:
      owner_->tree_.emplace(IR::TupleStruct{name_, std::move(elements_)});
      break;
    case Kind::TupleVariant:
      owner_->tree_.emplace(
          IR::TupleVariant{name_, variant_index_, variant_, std::move(elements_)});
      break;
    // open_seq is called with four kinds; the three that need other payloads are handled above,
    // which leaves Seq.
    default:
      owner_->tree_.emplace(IR::Seq{std::move(elements_)});
      break;
  }
  return {};
}

// Joins each key with its value across two calls: serialize_key parks the key's tree in
// pending_key_, and serialize_value moves it into an entry. The calls must alternate, starting
// with a key, and end() is accepted only between pairs.
MapBuilder::MapBuilder(Serialiser& owner, std::optional<std::size_t> required)
    : owner_(&owner), required_(required) {
  if (required_) entries_.reserve(std::min(*required_, kMaxReserve));
}

Result<void> MapBuilder::serialize_key(SerRef key) {
  if (ended_) return fail(used_after_end());
  // The number of finished entries is the position of the key still waiting: two keys in a row at
  // the start report 0.
  if (pending_key_) return fail(map_error(MapBuilderError::KeyWithNoValue{entries_.size()}));
  // Room is checked for keys only. A value is accepted only after a key that passed this test, so
  // serialize_value needs no check of its own.
  if (required_ && entries_.size() >= *required_) {
    return fail(map_error(MapBuilderError::RequiredSizeError{too_many(*required_)}));
  }
  auto tree = write_nested(key);
  if (!tree) {
    return fail(map_error(MapBuilderError::KeySerialisationError{boxed(std::move(tree.error()))}));
  }
  pending_key_.emplace(std::move(*tree));
  return {};
}

Result<void> MapBuilder::serialize_value(SerRef value) {
  if (ended_) return fail(used_after_end());
  if (!pending_key_) return fail(map_error(MapBuilderError::ValueBeforeKey{}));
  auto tree = write_nested(value);
  // The key stays pending when its value fails, so the builder does not go on as if the pair were
  // complete: another key or end() is refused until a value is stored.
  if (!tree) {
    return fail(
        map_error(MapBuilderError::ValueSerialisationError{boxed(std::move(tree.error()))}));
  }
  entries_.push_back(IR::MapEntry{std::move(*pending_key_), std::move(*tree)});
  // Moving out of an optional's content leaves the optional engaged. Without the reset the next
  // key would be refused as following a key with no value.
  pending_key_.reset();
  return {};
}

Result<void> MapBuilder::end() {
  if (ended_) return fail(used_after_end());
  // Tested before the count, so a dangling key is reported as such. With one entry announced and
  // only its key written, the error is KeyWithNoValue and not a missing element.
  if (pending_key_) return fail(map_error(MapBuilderError::KeyWithNoValue{entries_.size()}));
  if (required_ && entries_.size() < *required_) {
    return fail(
        map_error(MapBuilderError::RequiredSizeError{too_few(*required_, entries_.size())}));
  }
  ended_ = true;
  owner_->tree_.emplace(IR::Map{std::move(entries_)});
  return {};
}

// Builds a Struct or a StructVariant. Unlike the other two builders it is always given a count, so
// both bounds apply to each struct.
StructBuilder::StructBuilder(Serialiser& owner, Kind kind, std::string_view name,
                             std::uint32_t variant_index, std::string_view variant,
                             std::size_t required)
    : owner_(&owner),
      kind_(kind),
      variant_index_(variant_index),
      name_(name),
      variant_(variant),
      required_(required) {
  fields_.reserve(std::min(required_, kMaxReserve));
}

// Shared by written and skipped fields because both take up a slot. The announced count must
// therefore include the skipped ones: three fields of which one is skipped need a length of 3.
Result<void> StructBuilder::check_room() const {
  if (ended_) return fail(used_after_end());
  if (fields_.size() >= required_) {
    return fail(struct_error(StructBuilderError::RequiredSizeError{too_many(required_)}));
  }
  return {};
}

Result<void> StructBuilder::serialize_field(std::string_view name, SerRef value) {
  VANDO_TRY(check_room());
  auto tree = write_nested(value);
  if (!tree) {
    return fail(struct_error(StructBuilderError::FieldSerialisationError{
        boxed(std::move(tree.error())), std::string(name)}));
  }
  fields_.push_back(IR::StructField{name, std::move(*tree)});
  return {};
}

Result<void> StructBuilder::skip_field(std::string_view name) {
  VANDO_TRY(check_room());
  // The name is kept with no value. A reader passes over such a slot, while the number of slots
  // still matches the declared fields.
  fields_.push_back(IR::StructField{name, std::nullopt});
  return {};
}

Result<void> StructBuilder::end() {
  if (ended_) return fail(used_after_end());
  // Skipped fields count as present here. Only a field that was neither written nor skipped makes
  // the struct too short.
  if (fields_.size() < required_) {
    return fail(
        struct_error(StructBuilderError::RequiredSizeError{too_few(required_, fields_.size())}));
  }
  ended_ = true;
  if (kind_ == Kind::StructVariant) {
    owner_->tree_.emplace(IR::StructVariant{name_, variant_index_, variant_, std::move(fields_)});
  } else {
    owner_->tree_.emplace(IR::Struct{name_, std::move(fields_)});
  }
  return {};
}

std::optional<IR> Serialiser::take() noexcept {
  std::optional<IR> out = std::move(tree_);
  // A moved-from optional still counts as engaged, so the reset is what makes the Serialiser hold
  // no tree after the call.
  tree_.reset();
  return out;
}

Result<void> Serialiser::check_unused() const {
  // Index 0 of builder_ stands for no builder opened yet. Testing the tree alone would let a
  // second value in while a container is still being filled, because its tree appears only at
  // end().
  if (tree_ || builder_.index() != 0) {
    return fail(SerialisationError::custom("a serialiser takes exactly one value"));
  }
  return {};
}

// The common last step for values that need no builder. The check runs before the store, so a
// second value is refused and does not overwrite the first.
Result<void> Serialiser::put(IR tree) {
  VANDO_TRY(check_unused());
  tree_.emplace(std::move(tree));
  return {};
}

// Each of these passes v on with its exact type, so the tree remembers the width that was written:
// a std::int8_t 5 and a std::int64_t 5 end up as different kinds.
Result<void> Serialiser::serialize_bool(bool v) { return put(IR(v)); }
Result<void> Serialiser::serialize_i8(std::int8_t v) { return put(IR(v)); }
Result<void> Serialiser::serialize_i16(std::int16_t v) { return put(IR(v)); }
Result<void> Serialiser::serialize_i32(std::int32_t v) { return put(IR(v)); }
Result<void> Serialiser::serialize_i64(std::int64_t v) { return put(IR(v)); }
Result<void> Serialiser::serialize_i128(i128 v) { return put(IR(v)); }
Result<void> Serialiser::serialize_u8(std::uint8_t v) { return put(IR(v)); }
Result<void> Serialiser::serialize_u16(std::uint16_t v) { return put(IR(v)); }
Result<void> Serialiser::serialize_u32(std::uint32_t v) { return put(IR(v)); }
Result<void> Serialiser::serialize_u64(std::uint64_t v) { return put(IR(v)); }
Result<void> Serialiser::serialize_u128(u128 v) { return put(IR(v)); }
Result<void> Serialiser::serialize_f32(float v) { return put(IR(v)); }
Result<void> Serialiser::serialize_f64(double v) { return put(IR(v)); }
Result<void> Serialiser::serialize_char(char32_t v) { return put(IR(v)); }
// Text, like the bytes below, is copied into storage the tree owns, because the caller's view need
// not outlive this call.
Result<void> Serialiser::serialize_str(std::string_view v) { return put(IR(std::string(v))); }

Result<void> Serialiser::serialize_bytes(std::span<const std::uint8_t> v) {
  return put(IR(std::vector<std::uint8_t>(v.begin(), v.end())));
}

Result<void> Serialiser::serialize_none() { return put(IR(IR::Option{})); }

Result<void> Serialiser::serialize_some(SerRef value) {
  // put checks this again, but checking here first stops a misused serialiser before the nested
  // value's own code runs.
  VANDO_TRY(check_unused());
  auto tree = write_nested(value);
  // The nested error is returned as it is. Options and newtypes add no layer of their own, while
  // the container builders wrap the error and, for elements and fields, say where it happened.
  if (!tree) return fail(std::move(tree.error()));
  return put(IR(IR::Option{std::make_unique<IR>(std::move(*tree))}));
}

Result<void> Serialiser::serialize_unit() { return put(IR(IR::Unit{})); }

Result<void> Serialiser::serialize_unit_struct(std::string_view name) {
  return put(IR(IR::UnitStruct{name}));
}

Result<void> Serialiser::serialize_unit_variant(std::string_view name, std::uint32_t index,
                                                std::string_view variant) {
  return put(IR(IR::UnitVariant{name, index, variant}));
}

// Takes the same steps as serialize_some, so the nested value is complete before the newtype is
// made, and a failure inside it leaves this Serialiser without a tree.
Result<void> Serialiser::serialize_newtype_struct(std::string_view name, SerRef value) {
  VANDO_TRY(check_unused());
  auto tree = write_nested(value);
  if (!tree) return fail(std::move(tree.error()));
  return put(IR(IR::NewTypeStruct{name, std::make_unique<IR>(std::move(*tree))}));
}

Result<void> Serialiser::serialize_newtype_variant(std::string_view name, std::uint32_t index,
                                                   std::string_view variant, SerRef value) {
  VANDO_TRY(check_unused());
  auto tree = write_nested(value);
  if (!tree) return fail(std::move(tree.error()));
  return put(IR(IR::NewTypeVariant{name, index, variant, std::make_unique<IR>(std::move(*tree))}));
}

Result<SerializeSeq*> Serialiser::open_seq(Kind kind, std::string_view name, std::uint32_t index,
                                           std::string_view variant,
                                           std::optional<std::size_t> length) {
  VANDO_TRY(check_unused());
  // The builder is made inside this Serialiser, so the returned pointer is borrowed and must not
  // be deleted. Opening it also moves builder_ off index 0, which makes check_unused refuse any
  // other value from now on.
  SeqBuilder& b = builder_.emplace<SeqBuilder>(*this, kind, name, index, variant, length);
  return static_cast<SerializeSeq*>(&b);
}

Result<SerializeSeq*> Serialiser::serialize_seq(std::optional<std::size_t> length) {
  return open_seq(Kind::Seq, {}, 0, {}, length);
}

// A tuple's length is always known and reaches the builder as an engaged optional, so its count is
// enforced. For a plain sequence that holds only when the caller announced a length.
Result<SerializeSeq*> Serialiser::serialize_tuple(std::size_t length) {
  return open_seq(Kind::Tuple, {}, 0, {}, length);
}

Result<SerializeSeq*> Serialiser::serialize_tuple_struct(std::string_view name,
                                                         std::size_t length) {
  return open_seq(Kind::TupleStruct, name, 0, {}, length);
}

Result<SerializeSeq*> Serialiser::serialize_tuple_variant(std::string_view name,
                                                          std::uint32_t index,
                                                          std::string_view variant,
                                                          std::size_t length) {
  return open_seq(Kind::TupleVariant, name, index, variant, length);
}

Result<SerializeMap*> Serialiser::serialize_map(std::optional<std::size_t> length) {
  VANDO_TRY(check_unused());
  // Checks the announced length before a builder exists, so a refused map leaves the Serialiser
  // unused. A map without an announced length skips this test.
  if (length && *length > MapBuilderError::kMaximumSize) {
    return fail(map_error(MapBuilderError::ExceedsMaximumPossibleSize{*length}));
  }
  MapBuilder& b = builder_.emplace<MapBuilder>(*this, length);
  return static_cast<SerializeMap*>(&b);
}

// Works like open_seq: the builder lives in this Serialiser, and its tree appears only when end()
// succeeds on the returned pointer.
Result<SerializeStruct*> Serialiser::open_struct(Kind kind, std::string_view name,
                                                 std::uint32_t index, std::string_view variant,
                                                 std::size_t length) {
  VANDO_TRY(check_unused());
  StructBuilder& b = builder_.emplace<StructBuilder>(*this, kind, name, index, variant, length);
  return static_cast<SerializeStruct*>(&b);
}

Result<SerializeStruct*> Serialiser::serialize_struct(std::string_view name, std::size_t length) {
  return open_struct(Kind::Struct, name, 0, {}, length);
}

Result<SerializeStruct*> Serialiser::serialize_struct_variant(std::string_view name,
                                                              std::uint32_t index,
                                                              std::string_view variant,
                                                              std::size_t length) {
  return open_struct(Kind::StructVariant, name, index, variant, length);
}

Result<IR> to_ir(SerRef value) {
  // Goes through the helper used for nested values, so a top-level value that leaves a container
  // unfinished gets the same "no complete value" error.
  auto tree = write_nested(value);
  if (!tree) return fail(std::move(tree.error()));
  return std::move(*tree);
}

// Replays the tree into any serializer by making the calls that describe it, recursing through the
// serializer for nested trees. Written into another Serialiser, it builds a tree of the same
// shape.
Result<void> Serialize<IR>::serialize(const IR& tree, Serializer& s) {
  // The sequence writer is borrowed from s. end() is reached only when it has accepted all the
  // elements; an earlier failure returns at once.
  auto write_elements = [](SerializeSeq* seq, const std::vector<IR>& elements) -> Result<void> {
    for (const IR& e : elements) VANDO_TRY(seq->serialize_element(e));
    return seq->end();
  };
  auto write_fields = [](SerializeStruct* st,
                         const std::vector<IR::StructField>& fields) -> Result<void> {
    for (const IR::StructField& f : fields) {
      // A skipped slot is replayed as a skip and not left out, because the length announced for
      // the struct counts all slots.
      if (f.value) {
        VANDO_TRY(st->serialize_field(f.name, *f.value));
      } else {
        VANDO_TRY(st->skip_field(f.name));
      }
    }
    return st->end();
  };

  switch (tree.kind()) {
    case Kind::Bool:
      return s.serialize_bool(payload<bool>(tree));
    case Kind::I8:
      return s.serialize_i8(payload<std::int8_t>(tree));
    case Kind::I16:
      return s.serialize_i16(payload<std::int16_t>(tree));
    case Kind::I32:
      return s.serialize_i32(payload<std::int32_t>(tree));
    case Kind::I64:
      return s.serialize_i64(payload<std::int64_t>(tree));
    case Kind::I128:
      return s.serialize_i128(payload<i128>(tree));
    case Kind::U8:
      return s.serialize_u8(payload<std::uint8_t>(tree));
    case Kind::U16:
      return s.serialize_u16(payload<std::uint16_t>(tree));
    case Kind::U32:
      return s.serialize_u32(payload<std::uint32_t>(tree));
    case Kind::U64:
      return s.serialize_u64(payload<std::uint64_t>(tree));
    case Kind::U128:
      return s.serialize_u128(payload<u128>(tree));
    case Kind::F32:
      return s.serialize_f32(payload<float>(tree));
    case Kind::F64:
      return s.serialize_f64(payload<double>(tree));
    case Kind::Char:
      return s.serialize_char(payload<char32_t>(tree));
    case Kind::String:
      return s.serialize_str(payload<std::string>(tree));
    case Kind::Bytes:
      return s.serialize_bytes(payload<std::vector<std::uint8_t>>(tree));
    case Kind::Option: {
      const auto& o = payload<IR::Option>(tree);
      // An empty box is the tree's form of none, so it must be tested before it is dereferenced.
      return o.value ? s.serialize_some(*o.value) : s.serialize_none();
    }
    case Kind::Unit:
      return s.serialize_unit();
    case Kind::UnitStruct:
      return s.serialize_unit_struct(payload<IR::UnitStruct>(tree).name);
    case Kind::UnitVariant: {
      const auto& v = payload<IR::UnitVariant>(tree);
      return s.serialize_unit_variant(v.name, v.variant_index, v.variant);
    }
    case Kind::NewTypeStruct: {
      const auto& n = payload<IR::NewTypeStruct>(tree);
      return s.serialize_newtype_struct(n.name, *n.value);
    }
    case Kind::NewTypeVariant: {
      const auto& n = payload<IR::NewTypeVariant>(tree);
      return s.serialize_newtype_variant(n.name, n.variant_index, n.variant, *n.value);
    }
    case Kind::Seq: {
      const auto& elements = payload<IR::Seq>(tree).elements;
      // The stored element count is announced even if the writer that filled the tree gave none,
      // as the tree now knows it.
      return write_elements(VANDO_TRY(s.serialize_seq(elements.size())), elements);
    }
    case Kind::Tuple: {
      const auto& elements = payload<IR::Tuple>(tree).elements;
      return write_elements(VANDO_TRY(s.serialize_tuple(elements.size())), elements);
    }
    case Kind::TupleStruct: {
      const auto& t = payload<IR::TupleStruct>(tree);
      return write_elements(VANDO_TRY(s.serialize_tuple_struct(t.name, t.elements.size())),
                            t.elements);
    }
    case Kind::TupleVariant: {
      const auto& t = payload<IR::TupleVariant>(tree);
      return write_elements(VANDO_TRY(s.serialize_tuple_variant(t.name, t.variant_index, t.variant,
                                                                t.elements.size())),
                            t.elements);
    }
    case Kind::Map: {
      const auto& entries = payload<IR::Map>(tree).entries;
      // Entries go out in stored order, and keys that occur twice are written twice.
      SerializeMap* map = VANDO_TRY(s.serialize_map(entries.size()));
      for (const IR::MapEntry& e : entries) VANDO_TRY(map->serialize_entry(e.key, e.value));
      return map->end();
    }
    case Kind::Struct: {
      const auto& st = payload<IR::Struct>(tree);
      return write_fields(VANDO_TRY(s.serialize_struct(st.name, st.fields.size())), st.fields);
    }
    case Kind::StructVariant: {
      const auto& st = payload<IR::StructVariant>(tree);
      return write_fields(VANDO_TRY(s.serialize_struct_variant(st.name, st.variant_index,
                                                               st.variant, st.fields.size())),
                          st.fields);
    }
  }
  return fail(SerialisationError::custom("unknown tree kind"));  // not reached
}

// ---------------------------------------------------------------- reader

namespace {

using DE = DeserialisationError;

// Errors that the tree's own readers and accessors produce; a visitor that returns one passes
// it on unchanged instead of failing by itself.
bool is_reader_error(const VANDOError& e) {
  return e.is<DE>() || e.is<SeqAccessError>() || e.is<MapAccessError>() ||
         e.is<StructAccessError>() || e.is<NewTypeStructDeserialisationError>() ||
         e.is<UnitVariantDeserialisationError>() || e.is<NewTypeVariantDeserialisationError>() ||
         e.is<TupleVariantDeserialisationError>() || e.is<StructVariantDeserialisationError>();
}

// Call this only after e.is<E>() has answered true, since the downcast result is dereferenced
// without a test. The error is moved out, so e must not be used for its content afterwards.
template <class E>
E take(VANDOError& e) {
  return std::move(*e.downcast<E>());
}

// Seq, Tuple and TupleStruct share one accessor and its error type, so the kind of the tree has to
// decide which alternative the error goes into.
DE seq_kind_error(Kind kind, SeqAccessError e) {
  switch (kind) {
    case Kind::Tuple:
      return DE(DE::TupleError{std::move(e)});
    case Kind::TupleStruct:
      return DE(DE::TupleStructError{std::move(e)});
    default:
      return DE(DE::SeqError{std::move(e)});
  }
}

// The error that reading a tree of `kind` reports when its visitor failed with `e`: an error of
// the tree's readers is passed on (in the DeserialisationError alternative of its kind); any
// other is the visitor's own failure, wrapped in the visitor alternative of the kind being read.
VANDOError finish_error(VANDOError e, Kind kind) {
  if (e.is<DE>()) {
    // A newtype struct's visitor reads the nested tree: that tree's error is the inner error.
    if (kind == Kind::NewTypeStruct) {
      return DE(DE::NewTypeStructError{NewTypeStructDeserialisationError(
          NewTypeStructDeserialisationError::InnerError{std::move(e)})});
    }
    // The error was already sorted by the nested reader that returned it, so the outer level
    // passes it on and adds no second layer.
    return e;
  }
  // Errors made by the accessors of this level follow. Their type alone picks the alternative,
  // except for sequences, where three kinds share one error type.
  if (e.is<SeqAccessError>()) return seq_kind_error(kind, take<SeqAccessError>(e));
  if (e.is<MapAccessError>()) return DE(DE::MapError{take<MapAccessError>(e)});
  if (e.is<StructAccessError>()) return DE(DE::StructError{take<StructAccessError>(e)});
  if (e.is<NewTypeStructDeserialisationError>()) {
    return DE(DE::NewTypeStructError{take<NewTypeStructDeserialisationError>(e)});
  }
  if (e.is<UnitVariantDeserialisationError>()) {
    return DE(DE::UnitVariantError{take<UnitVariantDeserialisationError>(e)});
  }
  if (e.is<NewTypeVariantDeserialisationError>()) {
    return DE(DE::NewTypeVariantError{take<NewTypeVariantDeserialisationError>(e)});
  }
  if (e.is<TupleVariantDeserialisationError>()) {
    return DE(DE::TupleVariantError{take<TupleVariantDeserialisationError>(e)});
  }
  if (e.is<StructVariantDeserialisationError>()) {
    return DE(DE::StructVariantError{take<StructVariantDeserialisationError>(e)});
  }
  // What is left came from the visitor itself, for example a refused type or value. Only kind can
  // tell which tree it was reading, so the wrapper is chosen by it.
  switch (kind) {
    case Kind::Seq:
    case Kind::Tuple:
    case Kind::TupleStruct:
      return seq_kind_error(kind, SeqAccessError(SeqAccessError::VisitorError{std::move(e)}));
    case Kind::Map:
      return DE(DE::MapError{MapAccessError(MapAccessError::VisitorError{std::move(e)})});
    case Kind::Struct:
      return DE(DE::StructError{StructAccessError(StructAccessError::VisitorError{std::move(e)})});
    case Kind::NewTypeStruct:
      return DE(DE::NewTypeStructError{NewTypeStructDeserialisationError(
          NewTypeStructDeserialisationError::VisitorError{std::move(e)})});
    case Kind::UnitVariant:
      return DE(DE::UnitVariantError{UnitVariantDeserialisationError(
          UnitVariantDeserialisationError::VisitorError{std::move(e)})});
    case Kind::NewTypeVariant:
      return DE(DE::NewTypeVariantError{NewTypeVariantDeserialisationError(
          NewTypeVariantDeserialisationError::VisitorError{std::move(e)})});
    case Kind::TupleVariant:
      return DE(DE::TupleVariantError{TupleVariantDeserialisationError(
          TupleVariantDeserialisationError::VisitorError{std::move(e)})});
    case Kind::StructVariant:
      return DE(DE::StructVariantError{StructVariantDeserialisationError(
          StructVariantDeserialisationError::VisitorError{std::move(e)})});
    // Covers scalars, text, bytes, options and units, which have no error type of their own.
    default:
      return DE(DE::VisitorError{std::move(e)});
  }
}

// The "variant error" of the shape of a variant tree of `kind`, wrapping `inner`.
VANDOError variant_shape_error(Kind kind, VANDOError inner) {
  switch (kind) {
    case Kind::UnitVariant:
      return UnitVariantDeserialisationError(
          UnitVariantDeserialisationError::VariantError{std::move(inner)});
    case Kind::NewTypeVariant:
      return NewTypeVariantDeserialisationError(
          NewTypeVariantDeserialisationError::VariantError{std::move(inner)});
    case Kind::TupleVariant:
      return TupleVariantDeserialisationError(
          TupleVariantDeserialisationError::VariantError{std::move(inner)});
    default:
      return StructVariantDeserialisationError(
          StructVariantDeserialisationError::VariantError{std::move(inner)});
  }
}

// The enum name, variant index and variant name of a variant tree.
struct VariantHead {
  // The names are views and do not own their text, so a head must not be used after the text it
  // was taken from is gone.
  std::string_view name;
  std::uint32_t index;
  std::string_view variant;
};

// Gives the four variant kinds one common form. An empty result means that the tree is no variant,
// which deserialize_enum uses to hand other kinds to deserialize_any.
std::optional<VariantHead> variant_head(const IR& tree) {
  switch (tree.kind()) {
    case Kind::UnitVariant: {
      const auto& v = payload<IR::UnitVariant>(tree);
      return VariantHead{v.name, v.variant_index, v.variant};
    }
    case Kind::NewTypeVariant: {
      const auto& v = payload<IR::NewTypeVariant>(tree);
      return VariantHead{v.name, v.variant_index, v.variant};
    }
    case Kind::TupleVariant: {
      const auto& v = payload<IR::TupleVariant>(tree);
      return VariantHead{v.name, v.variant_index, v.variant};
    }
    case Kind::StructVariant: {
      const auto& v = payload<IR::StructVariant>(tree);
      return VariantHead{v.name, v.variant_index, v.variant};
    }
    default:
      return std::nullopt;
  }
}

// Reads a variant's identifier: its name as text, its index for integer requests.
class VariantIdentifierReader final : public Deserializer {
 public:
  explicit VariantIdentifierReader(const VariantHead& head) : head_(head) {}
  Result<void> deserialize_any(Visitor& v) override { return v.visit_str(head_.variant); }
  // Whatever width is asked for, the index is handed over as the std::uint32_t it is stored as,
  // and the visitor decides whether it fits.
  Result<void> deserialize_u8(Visitor& v) override { return v.visit_u32(head_.index); }
  Result<void> deserialize_u16(Visitor& v) override { return v.visit_u32(head_.index); }
  Result<void> deserialize_u32(Visitor& v) override { return v.visit_u32(head_.index); }
  Result<void> deserialize_u64(Visitor& v) override { return v.visit_u32(head_.index); }
  // An identifier type that asks for an enum still gets the plain name as text; the enum name and
  // variant list of the request play no part.
  Result<void> deserialize_enum(std::string_view, std::span<const std::string_view>,
                                Visitor& v) override {
    return deserialize_any(v);
  }

 private:
  // Only a reference is kept, so the head must outlive this reader.
  const VariantHead& head_;
};

// Reads a struct field's name as text.
class FieldNameReader final : public Deserializer {
 public:
  explicit FieldNameReader(std::string_view name) : name_(name) {}
  Result<void> deserialize_any(Visitor& v) override { return v.visit_str(name_); }
  // As with variant identifiers, a request for an enum is answered with the field's name as text.
  Result<void> deserialize_enum(std::string_view, std::span<const std::string_view>,
                                Visitor& v) override {
    return deserialize_any(v);
  }

 private:
  std::string_view name_;
};

// Hands out the elements of a borrowed span one at a time. pos_ counts the elements read with
// success, and both the errors and the size hint are derived from it.
class SeqAccessor final : public SeqAccess {
 public:
  explicit SeqAccessor(std::span<const IR> elements) : elements_(elements) {}

  Result<bool> next_element(Seed seed) override {
    if (pos_ == elements_.size()) return false;
    // The reader for an element exists only during the seed call, so the seed must not keep a
    // reference to it.
    IrDeserializer d(elements_[pos_]);
    if (auto r = seed(d); !r) {
      return fail(SeqAccessError(SeqAccessError::ElementError{std::move(r).error(), pos_}));
    }
    // Moves on only after the seed succeeded, so pos_ in the error above is the index of the
    // element that failed.
    ++pos_;
    return true;
  }
  std::optional<std::size_t> size_hint() const override { return elements_.size() - pos_; }

  // The length error when the visitor left elements unread.
  std::optional<SeqAccessError> unread_error() const {
    if (pos_ == elements_.size()) return std::nullopt;
    // Reports how many elements were read and how many there are: a visitor that takes two values
    // from a tuple of three gives 2 and 3.
    return SeqAccessError(SeqAccessError::InvalidLength{pos_, elements_.size()});
  }

 private:
  std::span<const IR> elements_;
  std::size_t pos_ = 0;
};

// Hands out keys and values in turn. key_taken_ tells which half of the entry at pos_ is due, and
// pos_ moves on only when the value is asked for.
class MapAccessor final : public MapAccess {
 public:
  explicit MapAccessor(std::span<const IR::MapEntry> entries) : entries_(entries) {}

  Result<bool> next_key(Seed seed) override {
    // A key may not be asked for while the previous value is still unread. StructAccessor is more
    // lenient and moves past such a value.
    if (key_taken_) return fail(MapAccessError(MapAccessError::KeyBeforeValue{pos_}));
    if (pos_ == entries_.size()) return false;
    IrDeserializer d(entries_[pos_].key);
    if (auto r = seed(d); !r) {
      return fail(MapAccessError(MapAccessError::KeyError{std::move(r).error()}));
    }
    key_taken_ = true;
    return true;
  }

  // A value's own error is passed on as the nested tree reported it.
  Result<void> next_value(Seed seed) override {
    if (!key_taken_) {
      // Without a key there are two different mistakes: reading on after the last entry, and
      // asking for a value whose key was not read first.
      if (pos_ == entries_.size()) return fail(MapAccessError(MapAccessError::ValuePastEnd{}));
      return fail(MapAccessError(MapAccessError::ValueBeforeKey{pos_}));
    }
    IrDeserializer d(entries_[pos_].value);
    // The entry counts as consumed before the seed runs, so a value that fails does not leave the
    // accessor waiting for it.
    key_taken_ = false;
    ++pos_;
    return seed(d);
  }

  // An entry whose key has been read but not its value still counts as remaining.
  std::optional<std::size_t> size_hint() const override { return entries_.size() - pos_; }

 private:
  std::span<const IR::MapEntry> entries_;
  std::size_t pos_ = 0;
  bool key_taken_ = false;
};

// A struct read as a map of its visible fields. With expected names (same count as the slots),
// the field at slot i must be named like expected[i].
class StructAccessor final : public MapAccess {
 public:
  StructAccessor(std::span<const IR::StructField> fields,
                 std::optional<std::span<const std::string_view>> expected)
      : fields_(fields), expected_(expected) {}

  Result<bool> next_key(Seed seed) override {
    if (key_taken_) {
      // The previous field's value was not asked for: move on.
      ++pos_;
      key_taken_ = false;
    }
    // Runs before the end test, so trailing skipped fields do not look like a field still to be
    // read. It also makes sure that the field reached here has a value for next_value to
    // dereference.
    skip_gaps();
    if (pos_ == fields_.size()) return false;
    // The name is compared before the seed sees it, so a struct whose fields stand in another
    // order is reported as a mismatch at this slot.
    VANDO_TRY(check_name());
    FieldNameReader name(fields_[pos_].name);
    if (auto r = seed(name); !r) {
      return fail(StructAccessError(StructAccessError::FieldNameError{
          std::string(fields_[pos_].name), pos_, std::move(r).error()}));
    }
    key_taken_ = true;
    return true;
  }

  Result<void> next_value(Seed seed) override {
    // A visitor that reads by position can ask for values without keys. The gap and name steps
    // that next_key would have done are then done here.
    if (!key_taken_) {
      skip_gaps();
      if (pos_ == fields_.size()) return fail(StructAccessError(StructAccessError::ValuePastEnd{}));
      VANDO_TRY(check_name());
    }
    // The slot is remembered because pos_ moves on before the seed runs, and an error has to name
    // the field that failed.
    const std::size_t at = pos_;
    ++pos_;
    key_taken_ = false;
    IrDeserializer d(*fields_[at].value);
    if (auto r = seed(d); !r) {
      return fail(StructAccessError(StructAccessError::FieldValueError{
          std::string(fields_[at].name), at, std::move(r).error()}));
    }
    return {};
  }

  std::optional<std::size_t> size_hint() const override {
    // Counts visible fields only, leaving out one whose key was already taken. With four slots and
    // slot 1 skipped, the hint starts at 3; once the first key is taken, counting starts at slot 1
    // and gives 2.
    std::size_t from = key_taken_ ? pos_ + 1 : pos_;
    return static_cast<std::size_t>(
        std::count_if(fields_.begin() + static_cast<std::ptrdiff_t>(std::min(from, fields_.size())),
                      fields_.end(), [](const IR::StructField& f) { return f.value.has_value(); }));
  }

 private:
  void skip_gaps() {
    while (pos_ < fields_.size() && !fields_[pos_].value) ++pos_;
  }
  Result<void> check_name() const {
    if (!expected_) return {};
    // Indexed by slot and not by visible field, so there must be one expected name for each slot.
    // Both callers that pass names run field_count_error first; without that, this access could go
    // past the end.
    std::string_view expected = (*expected_)[pos_];
    if (expected != fields_[pos_].name) {
      return fail(StructAccessError(StructAccessError::FieldNameMismatch{
          std::string(expected), pos_, std::string(fields_[pos_].name)}));
    }
    return {};
  }

  std::span<const IR::StructField> fields_;
  std::optional<std::span<const std::string_view>> expected_;
  std::size_t pos_ = 0;
  bool key_taken_ = false;
};

// The error a tree's struct accessor returns when `fields` does not match its slot count.
std::optional<StructAccessError> field_count_error(std::span<const std::string_view> fields,
                                                   std::size_t slots) {
  // Skipped fields keep their slots, so a struct with three declared fields and one skipped still
  // has a matching count of 3.
  if (fields.size() == slots) return std::nullopt;
  return StructAccessError(StructAccessError::FieldCountMismatch{fields.size(), slots});
}

// Runs `visitor` over a struct accessor; errors are returned as produced (unfinished).
Result<void> visit_struct(std::span<const IR::StructField> fields,
                          std::optional<std::span<const std::string_view>> expected,
                          Visitor& visitor) {
  // Fields that the visitor leaves unread are no error here, in contrast to unread elements in
  // visit_elements.
  StructAccessor access(fields, expected);
  return visitor.visit_map(access);
}

// Runs `visitor` over a sequence accessor, then requires that it took every element.
Result<void> visit_elements(std::span<const IR> elements, Visitor& visitor) {
  SeqAccessor access(elements);
  // The visitor's own error comes first. The length is judged only after it succeeded, because a
  // visitor that failed early has naturally left elements behind.
  VANDO_TRY(visitor.visit_seq(access));
  if (auto e = access.unread_error()) return fail(std::move(*e));
  return {};
}

// The variant of a variant tree, and what can be done with it.
class EnumAccessor final : public EnumAccess, public VariantAccess {
 public:
  // Plays both parts of reading an enum: variant() reads the identifier, then the caller picks one
  // of the four content calls on the same object. The tree must be one of the variant kinds and
  // head must describe that same tree.
  EnumAccessor(const IR& tree, const VariantHead& head) : tree_(tree), head_(head) {}

  Result<VariantAccess*> variant(Seed seed) override {
    VariantIdentifierReader id(head_);
    if (auto r = seed(id); !r) return fail(variant_shape_error(tree_.kind(), std::move(r).error()));
    // The accessor returns itself, so the pointer is valid only as long as the accessor and must
    // not be deleted.
    return static_cast<VariantAccess*>(this);
  }

  Result<void> unit_variant() override {
    using NT = NewTypeVariantDeserialisationError;
    // When the requested shape does not match, the error type follows the shape the tree has and
    // its alternative names the shape that was asked for. The other three content calls work the
    // same way.
    switch (tree_.kind()) {
      case Kind::UnitVariant:
        return {};
      case Kind::NewTypeVariant:
        return fail(NT(NT::NotUnit{}));
      case Kind::TupleVariant:
        return fail(TupleVariantDeserialisationError(TupleVariantDeserialisationError::AsUnit{}));
      default:
        return fail(
            StructVariantDeserialisationError(StructVariantDeserialisationError::NotUnit{}));
    }
  }

  Result<void> newtype_variant(Seed seed) override {
    using NT = NewTypeVariantDeserialisationError;
    switch (tree_.kind()) {
      case Kind::UnitVariant:
        return fail(UnitVariantDeserialisationError(UnitVariantDeserialisationError::NotNewType{}));
      case Kind::NewTypeVariant: {
        IrDeserializer d(*payload<IR::NewTypeVariant>(tree_).value);
        // An error of the nested tree becomes the inner error of this variant, which keeps it
        // apart from the mismatches of shape around it.
        if (auto r = seed(d); !r) return fail(NT(NT::InnerError{std::move(r).error()}));
        return {};
      }
      case Kind::TupleVariant:
        return fail(
            TupleVariantDeserialisationError(TupleVariantDeserialisationError::AsNewType{}));
      default:
        return fail(
            StructVariantDeserialisationError(StructVariantDeserialisationError::NotNewType{}));
    }
  }

  // The requested length is not used. The count is settled by visit_elements, which fails when the
  // visitor leaves elements unread.
  Result<void> tuple_variant(std::size_t, Visitor& visitor) override {
    using TV = TupleVariantDeserialisationError;
    switch (tree_.kind()) {
      case Kind::UnitVariant:
        return fail(UnitVariantDeserialisationError(UnitVariantDeserialisationError::NotTuple{}));
      case Kind::NewTypeVariant:
        return fail(
            NewTypeVariantDeserialisationError(NewTypeVariantDeserialisationError::NotTuple{}));
      case Kind::TupleVariant:
        break;
      default:
        return fail(
            StructVariantDeserialisationError(StructVariantDeserialisationError::NotTuple{}));
    }
    auto r = visit_elements(payload<IR::TupleVariant>(tree_).elements, visitor);
    if (r) return {};
    VANDOError e = std::move(r).error();
    // Failures are sorted in three steps: an accessor error is wrapped as this variant's, another
    // reader error passes through unchanged, and the rest is taken as the visitor's own. The last
    // line accepts anything, so it has to stay last.
    if (e.is<SeqAccessError>()) return fail(TV(TV::SeqAccessError{take<SeqAccessError>(e)}));
    if (is_reader_error(e)) return fail(std::move(e));
    return fail(TV(TV::SeqAccessError{SeqAccessError(SeqAccessError::VisitorError{std::move(e)})}));
  }

  Result<void> struct_variant(std::span<const std::string_view> fields, Visitor& visitor) override {
    using SV = StructVariantDeserialisationError;
    switch (tree_.kind()) {
      case Kind::UnitVariant:
        return fail(UnitVariantDeserialisationError(UnitVariantDeserialisationError::NotStruct{}));
      case Kind::NewTypeVariant:
        return fail(
            NewTypeVariantDeserialisationError(NewTypeVariantDeserialisationError::NotStruct{}));
      case Kind::TupleVariant:
        return fail(TupleVariantDeserialisationError(TupleVariantDeserialisationError::AsStruct{}));
      default:
        break;
    }
    const auto& slots = payload<IR::StructVariant>(tree_).fields;
    // Must come before visit_struct, which compares names slot by slot and relies on equal counts.
    if (auto e = field_count_error(fields, slots.size())) {
      return fail(SV(SV::StructAccessError{std::move(*e)}));
    }
    auto r = visit_struct(slots, fields, visitor);
    if (r) return {};
    VANDOError e = std::move(r).error();
    // Sorted in the same three steps as in tuple_variant, with the struct accessor's error in
    // place of the sequence one.
    if (e.is<StructAccessError>())
      return fail(SV(SV::StructAccessError{take<StructAccessError>(e)}));
    if (is_reader_error(e)) return fail(std::move(e));
    return fail(SV(
        SV::StructAccessError{StructAccessError(StructAccessError::VisitorError{std::move(e)})}));
  }

 private:
  const IR& tree_;
  // A reference to the caller's local head, so that variable must be declared before the accessor
  // and live as long.
  const VariantHead& head_;
};

// Answers `v` from the tree's own kind; errors come back unfinished.
Result<void> visit_tree(const IR& tree, Visitor& v) {
  switch (tree.kind()) {
    case Kind::Bool:
      return v.visit_bool(payload<bool>(tree));
    case Kind::I8:
      return v.visit_i8(payload<std::int8_t>(tree));
    case Kind::I16:
      return v.visit_i16(payload<std::int16_t>(tree));
    case Kind::I32:
      return v.visit_i32(payload<std::int32_t>(tree));
    case Kind::I64:
      return v.visit_i64(payload<std::int64_t>(tree));
    case Kind::I128:
      return v.visit_i128(payload<i128>(tree));
    case Kind::U8:
      return v.visit_u8(payload<std::uint8_t>(tree));
    case Kind::U16:
      return v.visit_u16(payload<std::uint16_t>(tree));
    case Kind::U32:
      return v.visit_u32(payload<std::uint32_t>(tree));
    case Kind::U64:
      return v.visit_u64(payload<std::uint64_t>(tree));
    case Kind::U128:
      return v.visit_u128(payload<u128>(tree));
    case Kind::F32:
      return v.visit_f32(payload<float>(tree));
    case Kind::F64:
      return v.visit_f64(payload<double>(tree));
    case Kind::Char:
      return v.visit_char(payload<char32_t>(tree));
    case Kind::String:
      return v.visit_str(payload<std::string>(tree));
    case Kind::Bytes:
      return v.visit_bytes(payload<std::vector<std::uint8_t>>(tree));
    case Kind::Option: {
      const auto& o = payload<IR::Option>(tree);
      if (!o.value) return v.visit_none();
      IrDeserializer d(*o.value);
      return v.visit_some(d);
    }
    // A unit struct is reported as a plain unit; its name is not passed to the visitor.
    case Kind::Unit:
    case Kind::UnitStruct:
      return v.visit_unit();
    case Kind::NewTypeStruct: {
      // The name is not compared on this path. deserialize_newtype_struct does that before it gets
      // here.
      IrDeserializer d(*payload<IR::NewTypeStruct>(tree).value);
      return v.visit_newtype_struct(d);
    }
    case Kind::Seq:
      return visit_elements(payload<IR::Seq>(tree).elements, v);
    case Kind::Tuple:
      return visit_elements(payload<IR::Tuple>(tree).elements, v);
    case Kind::TupleStruct:
      return visit_elements(payload<IR::TupleStruct>(tree).elements, v);
    case Kind::Map: {
      MapAccessor access(payload<IR::Map>(tree).entries);
      return v.visit_map(access);
    }
    case Kind::Struct:
      // This path has no list of declared fields, so the names go to the visitor unchecked.
      return visit_struct(payload<IR::Struct>(tree).fields, std::nullopt, v);
    case Kind::UnitVariant:
    case Kind::NewTypeVariant:
    case Kind::TupleVariant:
    case Kind::StructVariant: {
      // Dereferencing is fine here because variant_head fills its result for exactly these four
      // kinds. The copy is named because the accessor keeps a reference to it.
      const VariantHead head = *variant_head(tree);
      EnumAccessor access(tree, head);
      return v.visit_enum(access);
    }
  }
  return {};  // not reached
}

}  // namespace

// The common path: visit the tree, then sort a failure once for this level. Nested readers do the
// same for their own trees before their errors come up to here.
Result<void> IrDeserializer::deserialize_any(Visitor& v) {
  if (auto r = visit_tree(*tree_, v); !r)
    return fail(finish_error(std::move(r).error(), tree_->kind()));
  return {};
}

Result<void> IrDeserializer::deserialize_newtype_struct(std::string_view name, Visitor& v) {
  // Only a newtype struct under another name is refused. A tree of any other kind goes on to
  // deserialize_any, where the visitor decides whether it can use it.
  if (const auto* n = tree_->get_if<IR::NewTypeStruct>(); n && n->name != name) {
    return fail(DE(DE::NewTypeStructError{
        NewTypeStructDeserialisationError(NewTypeStructDeserialisationError::NameMismatch{
            std::string(name), std::string(n->name)})}));
  }
  return deserialize_any(v);
}

Result<void> IrDeserializer::deserialize_struct(std::string_view,
                                                std::span<const std::string_view> fields,
                                                Visitor& v) {
  const auto* s = tree_->get_if<IR::Struct>();
  // A tree that is no struct, such as a map with the right keys, is offered to the visitor as what
  // it is.
  if (!s) return deserialize_any(v);
  // The counts are compared first because visit_struct then matches the declared names to the
  // slots by index.
  if (auto e = field_count_error(fields, s->fields.size())) {
    return fail(DE(DE::StructError{std::move(*e)}));
  }
  if (auto r = visit_struct(s->fields, fields, v); !r) {
    return fail(finish_error(std::move(r).error(), Kind::Struct));
  }
  return {};
}

Result<void> IrDeserializer::deserialize_enum(std::string_view name,
                                              std::span<const std::string_view> variants,
                                              Visitor& v) {
  const std::optional<VariantHead> head = variant_head(*tree_);
  if (!head) return deserialize_any(v);
  const Kind kind = tree_->kind();
  // Wraps the reason in the error type of the variant's shape and finishes it at once, so a
  // refusal here has the same form as an error that comes out of the accessor.
  auto refuse = [&](VariantError::Variant why) {
    return fail(finish_error(variant_shape_error(kind, VariantError(std::move(why))), kind));
  };
  if (head->name != name) {
    return refuse(VariantError::EnumNameMismatch{std::string(name), std::string(head->name)});
  }
  // Has to come before the name test below, which uses the index on variants: index 2 with two
  // known variants is refused here.
  if (head->index >= variants.size()) {
    return refuse(VariantError::IndexOutOfBounds{head->index, variants.size()});
  }
  // Name and index must both agree, so a tree written before the variants were put in another
  // order is refused and not read as the wrong variant.
  if (variants[head->index] != head->variant) {
    return refuse(VariantError::VariantNameMismatch{std::string(variants[head->index]),
                                                    std::string(head->variant)});
  }
  EnumAccessor access(*tree_, *head);
  if (auto r = v.visit_enum(access); !r) return fail(finish_error(std::move(r).error(), kind));
  return {};
}

// Nothing in the tree is walked. It is already in memory and the accessor around it keeps its own
// position, so reporting a unit is enough to drop the item.
Result<void> IrDeserializer::deserialize_ignored_any(Visitor& v) {
  if (auto r = v.visit_unit(); !r) return fail(finish_error(std::move(r).error(), Kind::Unit));
  return {};
}

// ---------------------------------------------------------------- capture

namespace {

// Declared ahead because capture and CaptureVisitor call each other once for each level of
// nesting.
Result<IR> capture(Deserializer& d, int depth);

// Builds a tree from whichever visit the reader makes. Nested items go back to capture one level
// deeper, and the finished node is left in tree, which stays empty if a nested item fails.
class CaptureVisitor final : public Visitor {
 public:
  explicit CaptureVisitor(int depth) : depth_(depth) {}

  std::optional<IR> tree;

  std::string expecting() const override { return "any value"; }

  // The scalar visits keep the width that the reader reports, so the captured kind tells how the
  // value arrived and not how large it is.
  Result<void> visit_bool(bool v) override { return keep(v); }
  Result<void> visit_i8(std::int8_t v) override { return keep(v); }
  Result<void> visit_i16(std::int16_t v) override { return keep(v); }
  Result<void> visit_i32(std::int32_t v) override { return keep(v); }
  Result<void> visit_i64(std::int64_t v) override { return keep(v); }
  Result<void> visit_i128(i128 v) override { return keep(v); }
  Result<void> visit_u8(std::uint8_t v) override { return keep(v); }
  Result<void> visit_u16(std::uint16_t v) override { return keep(v); }
  Result<void> visit_u32(std::uint32_t v) override { return keep(v); }
  Result<void> visit_u64(std::uint64_t v) override { return keep(v); }
  Result<void> visit_u128(u128 v) override { return keep(v); }
  Result<void> visit_f32(float v) override { return keep(v); }
  Result<void> visit_f64(double v) override { return keep(v); }
  Result<void> visit_char(char32_t v) override { return keep(v); }
  // Text and bytes are copied, since the reader's views need not outlive the visit.
  Result<void> visit_str(std::string_view v) override { return keep(std::string(v)); }
  Result<void> visit_bytes(std::span<const std::uint8_t> v) override {
    return keep(std::vector<std::uint8_t>(v.begin(), v.end()));
  }
  Result<void> visit_none() override { return keep(IR::Option{}); }
  Result<void> visit_some(Deserializer& d) override {
    // The content is captured completely before the option is made, so an error inside it returns
    // without a half-built node.
    IR inner = VANDO_TRY(capture(d, depth_ + 1));
    return keep(IR::Option{std::make_unique<IR>(std::move(inner))});
  }
  Result<void> visit_unit() override { return keep(IR::Unit{}); }
  Result<void> visit_newtype_struct(Deserializer& d) override {
    IR inner = VANDO_TRY(capture(d, depth_ + 1));
    return keep(IR::NewTypeStruct{"", std::make_unique<IR>(std::move(inner))});
  }
  Result<void> visit_seq(SeqAccess& seq) override {
    std::vector<IR> elements;
    // The hint is only a claim about the input, so it reserves room for 4096 elements at most; a
    // longer sequence grows the vector as it is read.
    if (auto hint = seq.size_hint()) elements.reserve(std::min<std::size_t>(*hint, 4096));
    for (;;) {
      // The seed stores the element itself, and the returned flag only tells whether there was
      // one.
      bool more = VANDO_TRY(seq.next_element([&](Deserializer& d) -> Result<void> {
        elements.push_back(VANDO_TRY(capture(d, depth_ + 1)));
        return {};
      }));
      if (!more) break;
    }
    return keep(IR::Seq{std::move(elements)});
  }
  Result<void> visit_map(MapAccess& map) override {
    std::vector<IR::MapEntry> entries;
    if (auto hint = map.size_hint()) entries.reserve(std::min<std::size_t>(*hint, 4096));
    for (;;) {
      // Filled by the key's seed. When the map is at its end no key is stored, so the loop has to
      // stop before the optional is dereferenced below.
      std::optional<IR> key;
      bool more = VANDO_TRY(map.next_key([&](Deserializer& d) -> Result<void> {
        key.emplace(VANDO_TRY(capture(d, depth_ + 1)));
        return {};
      }));
      if (!more) break;
      std::optional<IR> value;
      // Read straight after its key, because map accessors such as MapAccessor refuse a second key
      // while a value is outstanding.
      VANDO_TRY(map.next_value([&](Deserializer& d) -> Result<void> {
        value.emplace(VANDO_TRY(capture(d, depth_ + 1)));
        return {};
      }));
      entries.push_back(IR::MapEntry{std::move(*key), std::move(*value)});
    }
    return keep(IR::Map{std::move(entries)});
  }

 private:
  template <class T>
  Result<void> keep(T&& value) {
    // Wraps the payload in a tree node of the matching kind. This is the only place that sets
    // tree.
    tree.emplace(std::forward<T>(value));
    return {};
  }

  int depth_;
};

// A tree reader is cloned and not visited, because the visits would lose detail: a struct would
// come back as a map without its skipped fields. That shortcut comes before the depth test, so the
// limit applies only to other readers.
Result<IR> capture(Deserializer& d, int depth) {
  // A tree captures itself exactly, names and all.
  if (auto* tree_reader = dynamic_cast<IrDeserializer*>(&d)) return tree_reader->tree().clone();
  // The outermost item has depth 0, so an item at depth 128 is still accepted and one at 129 is
  // refused before it is visited. Each level uses stack space, and this bounds it for deeply
  // nested input.
  if (depth > kMaxCaptureDepth) {
    return fail(DeError::custom(
        fmt::format("recursion limit exceeded: nesting deeper than {} levels", kMaxCaptureDepth)));
  }
  CaptureVisitor visitor(depth);
  VANDO_TRY(d.deserialize_any(visitor));
  // A reader can return success without having called the visitor, and then there is no tree to
  // move out.
  if (!visitor.tree) return fail(DeError::custom("the reader visited nothing"));
  return std::move(*visitor.tree);
}

}  // namespace

// Starts at depth 0 even if this call is itself part of a larger read, so the limit counts only
// the levels inside the captured item.
Result<IR> Deserialize<IR>::deserialize(Deserializer& d) { return capture(d, 0); }

}  // namespace vando::serde
