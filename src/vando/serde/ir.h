// IntermediateRepresentation: an in-memory value tree of the data model.
//
// A tree holds one value of any of the 29 kinds of the data model, with its names and nested
// values, so that any value can be captured, compared, read back and replayed:
//   - Serialiser (with SeqBuilder, MapBuilder, StructBuilder) is a writer that builds a tree from
//     any serialisable object; to_ir() is the short form.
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
#include "vando/serde/de.h"
#include "vando/serde/int128.h"
#include "vando/serde/ir_error.h"
#include "vando/serde/ser.h"

namespace vando::serde {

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

  using Value = std::variant<bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, i128,
                             std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, u128, float,
                             double, char32_t, std::string, std::vector<std::uint8_t>, Option, Unit,
                             UnitStruct, UnitVariant, NewTypeStruct, NewTypeVariant, Seq, Tuple,
                             TupleStruct, TupleVariant, Map, Struct, StructVariant>;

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
inline IntermediateRepresentation::IntermediateRepresentation(IntermediateRepresentation&&) noexcept =
    default;
inline IntermediateRepresentation& IntermediateRepresentation::operator=(
    IntermediateRepresentation&&) noexcept = default;
inline IntermediateRepresentation::~IntermediateRepresentation() = default;

// The name of a kind as it appears in debug texts ("I32", "TupleVariant", ...).
std::string_view kind_name(IntermediateRepresentation::Kind kind) noexcept;

// ---------------------------------------------------------------- writer

class Serialiser;

// Builds a sequence, tuple, tuple struct or tuple variant. With a required length n it accepts
// at most n elements and end() fails with fewer. Opened by Serialiser; lives inside it.
class SeqBuilder final : public SerializeSeq {
 public:
  SeqBuilder(Serialiser& owner, IntermediateRepresentation::Kind kind, std::string_view name,
             std::uint32_t variant_index, std::string_view variant,
             std::optional<std::size_t> required);

  // Writes `value` with a fresh Serialiser and keeps it. An element beyond the required length
  // is refused without being written.
  Result<void> serialize_element(SerRef value) override;
  // Hands the finished tree to the owning Serialiser.
  Result<void> end() override;

  // The elements kept so far (also after a refused element).
  std::span<const IntermediateRepresentation> elements() const noexcept { return elements_; }

 private:
  Serialiser* owner_;
  IntermediateRepresentation::Kind kind_;
  std::uint32_t variant_index_;
  std::string_view name_;
  std::string_view variant_;
  std::optional<std::size_t> required_;
  bool ended_ = false;
  std::vector<IntermediateRepresentation> elements_;
};

// Builds a map. Keys and values alternate, starting with a key.
class MapBuilder final : public SerializeMap {
 public:
  MapBuilder(Serialiser& owner, std::optional<std::size_t> required);

  Result<void> serialize_key(SerRef key) override;
  Result<void> serialize_value(SerRef value) override;
  Result<void> end() override;

  std::span<const IntermediateRepresentation::MapEntry> entries() const noexcept {
    return entries_;
  }

 private:
  Serialiser* owner_;
  std::optional<std::size_t> required_;
  bool ended_ = false;
  std::optional<IntermediateRepresentation> pending_key_;
  std::vector<IntermediateRepresentation::MapEntry> entries_;
};

// Builds a struct or struct variant. The required count is the number of field slots, skipped
// fields included.
class StructBuilder final : public SerializeStruct {
 public:
  StructBuilder(Serialiser& owner, IntermediateRepresentation::Kind kind, std::string_view name,
                std::uint32_t variant_index, std::string_view variant, std::size_t required);

  Result<void> serialize_field(std::string_view name, SerRef value) override;
  // Records a slot without a value.
  Result<void> skip_field(std::string_view name) override;
  Result<void> end() override;

  std::span<const IntermediateRepresentation::StructField> fields() const noexcept {
    return fields_;
  }

 private:
  Result<void> check_room() const;

  Serialiser* owner_;
  IntermediateRepresentation::Kind kind_;
  std::uint32_t variant_index_;
  std::string_view name_;
  std::string_view variant_;
  std::size_t required_;
  bool ended_ = false;
  std::vector<IntermediateRepresentation::StructField> fields_;
};

// A writer that builds one tree. Every error it returns is a boxed SerialisationError. Not
// movable: the builders it opens point back to it.
class Serialiser final : public Serializer {
 public:
  Serialiser() = default;
  Serialiser(const Serialiser&) = delete;
  Serialiser& operator=(const Serialiser&) = delete;

  // The tree written, once a value was written completely (a builder's end() succeeded); leaves
  // this Serialiser without it.
  std::optional<IntermediateRepresentation> take() noexcept;

  Result<void> serialize_bool(bool v) override;
  Result<void> serialize_i8(std::int8_t v) override;
  Result<void> serialize_i16(std::int16_t v) override;
  Result<void> serialize_i32(std::int32_t v) override;
  Result<void> serialize_i64(std::int64_t v) override;
  Result<void> serialize_i128(i128 v) override;
  Result<void> serialize_u8(std::uint8_t v) override;
  Result<void> serialize_u16(std::uint16_t v) override;
  Result<void> serialize_u32(std::uint32_t v) override;
  Result<void> serialize_u64(std::uint64_t v) override;
  Result<void> serialize_u128(u128 v) override;
  Result<void> serialize_f32(float v) override;
  Result<void> serialize_f64(double v) override;
  Result<void> serialize_char(char32_t v) override;
  Result<void> serialize_str(std::string_view v) override;
  Result<void> serialize_bytes(std::span<const std::uint8_t> v) override;
  Result<void> serialize_none() override;
  Result<void> serialize_some(SerRef value) override;
  Result<void> serialize_unit() override;
  Result<void> serialize_unit_struct(std::string_view name) override;
  Result<void> serialize_unit_variant(std::string_view name, std::uint32_t index,
                                      std::string_view variant) override;
  Result<void> serialize_newtype_struct(std::string_view name, SerRef value) override;
  Result<void> serialize_newtype_variant(std::string_view name, std::uint32_t index,
                                         std::string_view variant, SerRef value) override;
  Result<SerializeSeq*> serialize_seq(std::optional<std::size_t> length) override;
  Result<SerializeSeq*> serialize_tuple(std::size_t length) override;
  Result<SerializeSeq*> serialize_tuple_struct(std::string_view name, std::size_t length) override;
  Result<SerializeSeq*> serialize_tuple_variant(std::string_view name, std::uint32_t index,
                                                std::string_view variant,
                                                std::size_t length) override;
  // A length above MapBuilderError::kMaximumSize fails at once.
  Result<SerializeMap*> serialize_map(std::optional<std::size_t> length) override;
  Result<SerializeStruct*> serialize_struct(std::string_view name, std::size_t length) override;
  Result<SerializeStruct*> serialize_struct_variant(std::string_view name, std::uint32_t index,
                                                    std::string_view variant,
                                                    std::size_t length) override;

 private:
  friend class SeqBuilder;
  friend class MapBuilder;
  friend class StructBuilder;

  // Fails unless nothing was written yet: a Serialiser takes exactly one value.
  Result<void> check_unused() const;
  Result<void> put(IntermediateRepresentation tree);
  Result<SerializeSeq*> open_seq(IntermediateRepresentation::Kind kind, std::string_view name,
                                 std::uint32_t index, std::string_view variant,
                                 std::optional<std::size_t> length);
  Result<SerializeStruct*> open_struct(IntermediateRepresentation::Kind kind, std::string_view name,
                                       std::uint32_t index, std::string_view variant,
                                       std::size_t length);

  std::optional<IntermediateRepresentation> tree_;
  std::variant<std::monostate, SeqBuilder, MapBuilder, StructBuilder> builder_;
};

// Writes `value` into a new tree. The error boxes a SerialisationError (a Serialize
// implementation's own SerCustomError becomes Custom with the same message).
Result<IntermediateRepresentation> to_ir(SerRef value);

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
class IrDeserializer final : public Deserializer {
 public:
  explicit IrDeserializer(const IntermediateRepresentation& tree) noexcept : tree_(&tree) {}

  const IntermediateRepresentation& tree() const noexcept { return *tree_; }

  Result<void> deserialize_any(Visitor& v) override;
  // On a newtype struct tree, the names must agree.
  Result<void> deserialize_newtype_struct(std::string_view name, Visitor& v) override;
  Result<void> deserialize_struct(std::string_view name, std::span<const std::string_view> fields,
                                  Visitor& v) override;
  Result<void> deserialize_enum(std::string_view name, std::span<const std::string_view> variants,
                                Visitor& v) override;
  // Skips the tree without looking into it (visit of unit).
  Result<void> deserialize_ignored_any(Visitor& v) override;

 private:
  const IntermediateRepresentation* tree_;
};

// A tree writes itself to any writer exactly as it was written (a skipped struct field is
// replayed with skip_field).
template <>
struct Serialize<IntermediateRepresentation> {
  static Result<void> serialize(const IntermediateRepresentation& tree, Serializer& s);
};

// Captures the item a reader holds. From an IrDeserializer, this is an exact copy of its tree.
// From any other self-describing reader it goes through deserialize_any: what the reader visits
// becomes a tree of that kind (text and bytes owned, a newtype struct unnamed); an enum cannot be
// captured this way, and nesting deeper than 128 levels is refused.
template <>
struct Deserialize<IntermediateRepresentation> {
  static Result<IntermediateRepresentation> deserialize(Deserializer& d);
};

}  // namespace vando::serde
