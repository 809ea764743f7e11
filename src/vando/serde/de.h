// The reader side of the data model.
//
// A decoding routine asks a Deserializer for an item (deserialize_*), passing a Visitor; the
// reader answers by calling the visit_* operation that matches what it found. A self-describing
// reader (JSON, the value tree) may answer any request from what it finds; a reader that is not
// self-describing (compact binary) answers each request as asked. The visitor keeps what it
// built; Result carries only failure. Compound items are visited through accessors
// (SeqAccess, MapAccess, EnumAccess + VariantAccess) that pull nested items through Seeds.
//
// A type T is readable when Deserialize<T> is defined (impls.h, shape.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vando/error/result.h"
#include "vando/serde/de_error.h"
#include "vando/serde/function_ref.h"
#include "vando/serde/int128.h"
#include "vando/serde/unexpected.h"

namespace vando::serde {

class Deserializer;
class Visitor;

// Reads one nested item from the reader it is given, keeping the result itself.
using Seed = FunctionRef<Result<void>(Deserializer&)>;

// Customisation point: static Result<T> deserialize(Deserializer&).
template <class T>
struct Deserialize;

template <class T>
concept Deserializable = requires(Deserializer& d) {
  { Deserialize<T>::deserialize(d) } -> std::same_as<Result<T>>;
};

class SeqAccess {
 public:
  // Reads the next element with `seed`; false (and the seed not called) when there is none.
  virtual Result<bool> next_element(Seed seed) = 0;
  virtual std::optional<std::size_t> size_hint() const { return std::nullopt; }

  template <Deserializable T>
  Result<std::optional<T>> next() {
    std::optional<T> out;
    bool more = VANDO_TRY(next_element([&](Deserializer& d) -> Result<void> {
      out.emplace(VANDO_TRY(Deserialize<T>::deserialize(d)));
      return {};
    }));
    if (!more) return std::optional<T>();
    return out;
  }

 protected:
  ~SeqAccess() = default;
};

class MapAccess {
 public:
  // Reads the next key with `seed`; false when the map has no more entries.
  virtual Result<bool> next_key(Seed seed) = 0;
  // Reads the value of the key just read.
  virtual Result<void> next_value(Seed seed) = 0;
  virtual std::optional<std::size_t> size_hint() const { return std::nullopt; }

  template <Deserializable T>
  Result<std::optional<T>> next_key() {
    std::optional<T> out;
    bool more = VANDO_TRY(next_key([&](Deserializer& d) -> Result<void> {
      out.emplace(VANDO_TRY(Deserialize<T>::deserialize(d)));
      return {};
    }));
    if (!more) return std::optional<T>();
    return out;
  }
  template <Deserializable T>
  Result<T> next_value() {
    std::optional<T> out;
    VANDO_TRY(next_value([&](Deserializer& d) -> Result<void> {
      out.emplace(VANDO_TRY(Deserialize<T>::deserialize(d)));
      return {};
    }));
    return std::move(*out);
  }

 protected:
  ~MapAccess() = default;
};

// What can be done with a variant once it has been identified.
class VariantAccess {
 public:
  virtual Result<void> unit_variant() = 0;
  virtual Result<void> newtype_variant(Seed seed) = 0;
  virtual Result<void> tuple_variant(std::size_t length, Visitor& visitor) = 0;
  virtual Result<void> struct_variant(std::span<const std::string_view> fields,
                                      Visitor& visitor) = 0;

 protected:
  ~VariantAccess() = default;
};

class EnumAccess {
 public:
  // Reads the variant's identifier with `seed` (it sees a string or an index) and returns the
  // access to its content, valid until this EnumAccess is gone.
  virtual Result<VariantAccess*> variant(Seed seed) = 0;

 protected:
  ~EnumAccess() = default;
};

// Receives what a reader found. Every visit_* defaults to the invalid-type error against
// expecting(); narrower integers forward to visit_i64 / visit_u64, f32 to f64, char to str.
class Visitor {
 public:
  // The expectation text used in error messages ("a string", "struct X", ...).
  virtual std::string expecting() const = 0;

  virtual Result<void> visit_bool(bool v);
  virtual Result<void> visit_i8(std::int8_t v) { return visit_i64(v); }
  virtual Result<void> visit_i16(std::int16_t v) { return visit_i64(v); }
  virtual Result<void> visit_i32(std::int32_t v) { return visit_i64(v); }
  virtual Result<void> visit_i64(std::int64_t v);
  virtual Result<void> visit_i128(i128 v);
  virtual Result<void> visit_u8(std::uint8_t v) { return visit_u64(v); }
  virtual Result<void> visit_u16(std::uint16_t v) { return visit_u64(v); }
  virtual Result<void> visit_u32(std::uint32_t v) { return visit_u64(v); }
  virtual Result<void> visit_u64(std::uint64_t v);
  virtual Result<void> visit_u128(u128 v);
  virtual Result<void> visit_f32(float v) { return visit_f64(v); }
  virtual Result<void> visit_f64(double v);
  virtual Result<void> visit_char(char32_t v);
  // Text and bytes are borrowed for the call only: copy what must be kept.
  virtual Result<void> visit_str(std::string_view v);
  virtual Result<void> visit_bytes(std::span<const std::uint8_t> v);
  virtual Result<void> visit_none();
  virtual Result<void> visit_some(Deserializer& d);
  virtual Result<void> visit_unit();
  virtual Result<void> visit_newtype_struct(Deserializer& d);
  virtual Result<void> visit_seq(SeqAccess& seq);
  virtual Result<void> visit_map(MapAccess& map);
  virtual Result<void> visit_enum(EnumAccess& data);

  // The conventional errors, with this visitor's expectation.
  VANDOError invalid_type(const Unexpected& unexpected) const {
    return DeError::invalid_type(unexpected, expecting());
  }
  VANDOError invalid_value(const Unexpected& unexpected) const {
    return DeError::invalid_value(unexpected, expecting());
  }
  VANDOError invalid_length(std::size_t length) const {
    return DeError::invalid_length(length, expecting());
  }

 protected:
  ~Visitor() = default;
};

class Deserializer {
 public:
  // Answers from whatever comes next; readers that are not self-describing refuse.
  virtual Result<void> deserialize_any(Visitor& v) = 0;
  // The requests below default to deserialize_any (right for self-describing readers).
  virtual Result<void> deserialize_bool(Visitor& v) { return deserialize_any(v); }
  virtual Result<void> deserialize_i8(Visitor& v) { return deserialize_any(v); }
  virtual Result<void> deserialize_i16(Visitor& v) { return deserialize_any(v); }
  virtual Result<void> deserialize_i32(Visitor& v) { return deserialize_any(v); }
  virtual Result<void> deserialize_i64(Visitor& v) { return deserialize_any(v); }
  virtual Result<void> deserialize_i128(Visitor& v) { return deserialize_any(v); }
  virtual Result<void> deserialize_u8(Visitor& v) { return deserialize_any(v); }
  virtual Result<void> deserialize_u16(Visitor& v) { return deserialize_any(v); }
  virtual Result<void> deserialize_u32(Visitor& v) { return deserialize_any(v); }
  virtual Result<void> deserialize_u64(Visitor& v) { return deserialize_any(v); }
  virtual Result<void> deserialize_u128(Visitor& v) { return deserialize_any(v); }
  virtual Result<void> deserialize_f32(Visitor& v) { return deserialize_any(v); }
  virtual Result<void> deserialize_f64(Visitor& v) { return deserialize_any(v); }
  virtual Result<void> deserialize_char(Visitor& v) { return deserialize_any(v); }
  virtual Result<void> deserialize_str(Visitor& v) { return deserialize_any(v); }
  virtual Result<void> deserialize_bytes(Visitor& v) { return deserialize_any(v); }
  virtual Result<void> deserialize_option(Visitor& v) { return deserialize_any(v); }
  virtual Result<void> deserialize_unit(Visitor& v) { return deserialize_any(v); }
  virtual Result<void> deserialize_unit_struct(std::string_view name, Visitor& v) {
    (void)name;
    return deserialize_unit(v);
  }
  virtual Result<void> deserialize_newtype_struct(std::string_view name, Visitor& v) {
    (void)name;
    return v.visit_newtype_struct(*this);
  }
  virtual Result<void> deserialize_seq(Visitor& v) { return deserialize_any(v); }
  virtual Result<void> deserialize_tuple(std::size_t length, Visitor& v) {
    (void)length;
    return deserialize_seq(v);
  }
  virtual Result<void> deserialize_tuple_struct(std::string_view name, std::size_t length,
                                                Visitor& v) {
    (void)name;
    return deserialize_tuple(length, v);
  }
  virtual Result<void> deserialize_map(Visitor& v) { return deserialize_any(v); }
  virtual Result<void> deserialize_struct(std::string_view name,
                                          std::span<const std::string_view> fields, Visitor& v) {
    (void)name;
    (void)fields;
    return deserialize_any(v);
  }
  virtual Result<void> deserialize_enum(std::string_view name,
                                        std::span<const std::string_view> variants, Visitor& v) = 0;
  // A struct field name or variant name.
  virtual Result<void> deserialize_identifier(Visitor& v) { return deserialize_str(v); }
  // Skips what comes next (unknown struct fields).
  virtual Result<void> deserialize_ignored_any(Visitor& v) { return deserialize_any(v); }
  virtual bool is_human_readable() const { return true; }

 protected:
  ~Deserializer() = default;
};

// A visitor that accepts anything and keeps nothing: reading with it skips an item.
class IgnoredAnyVisitor final : public Visitor {
 public:
  std::string expecting() const override { return "anything at all"; }
  Result<void> visit_bool(bool) override { return {}; }
  Result<void> visit_i64(std::int64_t) override { return {}; }
  Result<void> visit_i128(i128) override { return {}; }
  Result<void> visit_u64(std::uint64_t) override { return {}; }
  Result<void> visit_u128(u128) override { return {}; }
  Result<void> visit_f64(double) override { return {}; }
  Result<void> visit_char(char32_t) override { return {}; }
  Result<void> visit_str(std::string_view) override { return {}; }
  Result<void> visit_bytes(std::span<const std::uint8_t>) override { return {}; }
  Result<void> visit_none() override { return {}; }
  Result<void> visit_some(Deserializer& d) override;
  Result<void> visit_unit() override { return {}; }
  Result<void> visit_newtype_struct(Deserializer& d) override;
  Result<void> visit_seq(SeqAccess& seq) override;
  Result<void> visit_map(MapAccess& map) override;
  Result<void> visit_enum(EnumAccess& data) override;
};

// Skips one item of `d`.
Result<void> skip_item(Deserializer& d);

// Skips the entries of `map` that are left and returns how many there were; for visitors that
// read a fixed number of entries and must still count what a reader without a size announces.
Result<std::size_t> skip_remaining_entries(MapAccess& map);

}  // namespace vando::serde
