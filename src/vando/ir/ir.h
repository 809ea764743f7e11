// IntermediateRepresentation: an in-memory value tree of the data model.
//
// A tree holds one value of any of the 29 kinds of the data model, with its names and nested
// values, so that any value can be captured, compared, read back and replayed:
//   - to_ir() builds a tree from any serialisable object, with the writer of ir_writer.h
//     (Serialiser, with SeqBuilder, MapBuilder, StructBuilder).
//   - IrDeserializer reads a tree by reference: any decoding routine can read a value back from it.
//   - Serialize<IntermediateRepresentation> replays a tree into any writer exactly as it was
//     written; Deserialize<IntermediateRepresentation> captures a tree from a self-describing
//     reader.
// Trees compare structurally (NaN never equals NaN). A tree exclusively owns its nested values;
// it can be moved cheaply and copied only explicitly (clone()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "vando/error/result.h"
#include "vando/ir/ir_error.h"
#include "vando/serde/de.h"
#include "vando/serde/int128.h"
#include "vando/serde/ser.h"

namespace vando::ir {

// Whether T is exactly one of the alternatives of the variant V.
template <class T, class V>
inline constexpr bool kIsAlternative = false;
template <class T, class... Ts>
inline constexpr bool kIsAlternative<T, std::variant<Ts...>> = (std::is_same_v<T, Ts> || ...);

class IntermediateRepresentation {
 public:
  // The kinds, in the order of the alternatives of Value.
  enum class Kind : std::uint8_t {
    Bool,
    I8,
    I16,
    I32,
    I64,
    I128,
    U8,
    U16,
    U32,
    U64,
    U128,
    F32,
    F64,
    Char,
    String,
    Bytes,
    Option,
    Unit,
    UnitStruct,
    UnitVariant,
    NewTypeStruct,
    NewTypeVariant,
    Seq,
    Tuple,
    TupleStruct,
    TupleVariant,
    Map,
    Struct,
    StructVariant,
  };

  // Names (struct, enum, variant, field) are static text supplied by the type that was written.
  struct MapEntry;     // a key and its value
  struct StructField;  // a field name and its value, or none for a skipped field

  struct Option {
    std::unique_ptr<IntermediateRepresentation> value;  // null: none
  };
  struct Unit {};
  struct UnitStruct {
    std::string_view name;
  };
  struct UnitVariant {
    std::string_view name;
    std::uint32_t variant_index;
    std::string_view variant;
  };
  struct NewTypeStruct {
    std::string_view name;
    std::unique_ptr<IntermediateRepresentation> value;  // never null
  };
  struct NewTypeVariant {
    std::string_view name;
    std::uint32_t variant_index;
    std::string_view variant;
    std::unique_ptr<IntermediateRepresentation> value;  // never null
  };
  struct Seq {
    std::vector<IntermediateRepresentation> elements;
  };
  struct Tuple {
    std::vector<IntermediateRepresentation> elements;
  };
  struct TupleStruct {
    std::string_view name;
    std::vector<IntermediateRepresentation> elements;
  };
  struct TupleVariant {
    std::string_view name;
    std::uint32_t variant_index;
    std::string_view variant;
    std::vector<IntermediateRepresentation> elements;
  };
  // In insertion order; duplicate keys are kept.
  struct Map {
    std::vector<MapEntry> entries;
  };
  // In field order; a skipped field keeps its slot but is invisible to readers.
  struct Struct {
    std::string_view name;
    std::vector<StructField> fields;
  };
  struct StructVariant {
    std::string_view name;
    std::uint32_t variant_index;
    std::string_view variant;
    std::vector<StructField> fields;
  };

  using Value =
      std::variant<bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, serde::i128,
                   std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, serde::u128, float,
                   double, char32_t, std::string, std::vector<std::uint8_t>, Option, Unit,
                   UnitStruct, UnitVariant, NewTypeStruct, NewTypeVariant, Seq, Tuple, TupleStruct,
                   TupleVariant, Map, Struct, StructVariant>;

  // A unit.
  IntermediateRepresentation() noexcept;
  // A tree of the kind of T, which must be exactly one of the alternatives of Value
  // (std::vector<std::uint8_t> is the bytes kind).
  template <class T>
    requires kIsAlternative<std::remove_cvref_t<T>, Value>
  IntermediateRepresentation(T&& value);  // NOLINT(google-explicit-constructor)
  // A string (owned copy of `text`).
  explicit IntermediateRepresentation(std::string_view text);
  explicit IntermediateRepresentation(const char* text)
      : IntermediateRepresentation(std::string_view(text)) {}

  IntermediateRepresentation(IntermediateRepresentation&&) noexcept;
  IntermediateRepresentation& operator=(IntermediateRepresentation&&) noexcept;
  IntermediateRepresentation(const IntermediateRepresentation&) = delete;
  IntermediateRepresentation& operator=(const IntermediateRepresentation&) = delete;
  ~IntermediateRepresentation();

  // A deep copy.
  IntermediateRepresentation clone() const;

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  const Value& value() const noexcept { return value_; }
  Value& value() noexcept { return value_; }
  // The payload when the tree is of kind T, else null.
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value_);
  }
  template <class T>
  T* get_if() noexcept {
    return std::get_if<T>(&value_);
  }

  // Same kind and equal contents, recursively; names compare as text and floats by value (NaN
  // is never equal), skipped struct fields equal only skipped fields.
  friend bool operator==(const IntermediateRepresentation& a, const IntermediateRepresentation& b);

  // Appends a debug text such as `Seq([I32(1), String("a")])`.
  void debug(std::string& out) const;
  std::string debug_string() const {
    std::string out;
    debug(out);
    return out;
  }

 private:
  Value value_;
};

struct IntermediateRepresentation::MapEntry {
  IntermediateRepresentation key;
  IntermediateRepresentation value;
};

struct IntermediateRepresentation::StructField {
  std::string_view name;
  std::optional<IntermediateRepresentation> value;  // none: skipped by the writer
};

// Defined here, where every alternative of Value is complete.
inline IntermediateRepresentation::IntermediateRepresentation() noexcept : value_(Unit{}) {}

template <class T>
  requires kIsAlternative<std::remove_cvref_t<T>, IntermediateRepresentation::Value>
IntermediateRepresentation::IntermediateRepresentation(T&& value)
    : value_(std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(value)) {}

inline IntermediateRepresentation::IntermediateRepresentation(std::string_view text)
    : value_(std::in_place_type<std::string>, text) {}
inline IntermediateRepresentation::IntermediateRepresentation(
    IntermediateRepresentation&&) noexcept = default;
inline IntermediateRepresentation& IntermediateRepresentation::operator=(
    IntermediateRepresentation&&) noexcept = default;
inline IntermediateRepresentation::~IntermediateRepresentation() = default;

// The name of a kind as it appears in debug texts ("I32", "TupleVariant", ...).
std::string_view kind_name(IntermediateRepresentation::Kind kind) noexcept;

// ---------------------------------------------------------------- writer

// Writes `value` into a new tree, with the writer of ir_writer.h. The error boxes a
// SerialisationError (a Serialize implementation's own SerCustomError becomes Custom with the
// same message).
Result<IntermediateRepresentation> to_ir(serde::SerRef value);

// ---------------------------------------------------------------- reader

// Reads a tree by reference; the tree must outlive the reader. Every request is answered from
// the tree's own kind, whatever the routine asked for:
//   bool, integers, floats, char -> the visit of that exact kind and width;
//   string / bytes -> visit of borrowed text / bytes; option -> visit of none or of some;
//   unit, unit struct -> visit of unit; newtype struct -> visit of newtype struct;
//   sequence, tuple, tuple struct -> visit of a sequence; map -> visit of a map;
//   struct -> visit of a map whose keys are the field names (skipped fields left out);
//   the four variant kinds -> visit of an enum.
// With deserialize_struct, a struct tree must have as many field slots as the routine names,
// each named like the routine's name at the same position. With deserialize_enum, a variant
// tree must carry the enum's name and a variant index whose name in the routine's list is the
// tree's variant name. Every error returned is a boxed DeserialisationError.
class IrDeserializer final : public serde::Deserializer {
 public:
  explicit IrDeserializer(const IntermediateRepresentation& tree) noexcept : tree_(&tree) {}

  const IntermediateRepresentation& tree() const noexcept { return *tree_; }

  Result<void> deserialize_any(serde::Visitor& v) override;
  // On a newtype struct tree, the names must agree.
  Result<void> deserialize_newtype_struct(std::string_view name, serde::Visitor& v) override;
  Result<void> deserialize_struct(std::string_view name, std::span<const std::string_view> fields,
                                  serde::Visitor& v) override;
  Result<void> deserialize_enum(std::string_view name, std::span<const std::string_view> variants,
                                serde::Visitor& v) override;
  // Skips the tree without looking into it (visit of unit).
  Result<void> deserialize_ignored_any(serde::Visitor& v) override;

 private:
  const IntermediateRepresentation* tree_;
};

}  // namespace vando::ir

// A tree writes itself to any writer exactly as it was written (a skipped struct field is
// replayed with skip_field).
template <>
struct vando::serde::Serialize<vando::ir::IntermediateRepresentation> {
  static Result<void> serialize(const ir::IntermediateRepresentation& tree, serde::Serializer& s);
};

// Captures the item a reader holds. From an IrDeserializer, this is an exact copy of its tree.
// From any other self-describing reader it goes through deserialize_any: what the reader visits
// becomes a tree of that kind (text and bytes owned, a newtype struct unnamed); an enum cannot be
// captured this way, and nesting deeper than 128 levels is refused.
template <>
struct vando::serde::Deserialize<vando::ir::IntermediateRepresentation> {
  static Result<ir::IntermediateRepresentation> deserialize(serde::Deserializer& d);
};
