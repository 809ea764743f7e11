// The writer side of the data model.
//
// A serialisable object describes itself by calling one Serializer operation; compound kinds
// open a builder (SerializeSeq, SerializeMap, SerializeStruct), receive their elements one by
// one and are closed with end(). A Serializer is used for exactly one value. Names (struct,
// enum, variant and field names) must be static text: writers may keep the views.
//
// A type T is serialisable when Serialize<T> is defined (see impls.h for the standard types
// and shape.h for structs and enums declared by shape).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vando/error/result.h"
#include "vando/serde/int128.h"

namespace vando::serde {

class Serializer;

// Customisation point: static Result<void> serialize(const T&, Serializer&).
template <class T>
struct Serialize;

template <class T>
concept Serializable = requires(const T& v, Serializer& s) {
  { Serialize<T>::serialize(v, s) } -> std::same_as<Result<void>>;
};

// A borrowed, type-erased serialisable object.
class SerRef {
 public:
  template <Serializable T>
  SerRef(const T& value) noexcept  // NOLINT(google-explicit-constructor)
      : obj_(std::addressof(value)), fn_([](const void* obj, Serializer& s) {
          return Serialize<T>::serialize(*static_cast<const T*>(obj), s);
        }) {}
  SerRef(const void* obj, Result<void> (*fn)(const void*, Serializer&)) noexcept
      : obj_(obj), fn_(fn) {}

  Result<void> serialize(Serializer& s) const { return fn_(obj_, s); }

 private:
  const void* obj_;
  Result<void> (*fn_)(const void*, Serializer&);
};

// Builder of a sequence, tuple, tuple struct or tuple variant.
class SerializeSeq {
 public:
  virtual Result<void> serialize_element(SerRef value) = 0;
  virtual Result<void> end() = 0;

 protected:
  ~SerializeSeq() = default;
};

// Builder of a map: keys and values alternate, starting with a key.
class SerializeMap {
 public:
  virtual Result<void> serialize_key(SerRef key) = 0;
  virtual Result<void> serialize_value(SerRef value) = 0;
  virtual Result<void> serialize_entry(SerRef key, SerRef value) {
    VANDO_TRY(serialize_key(key));
    return serialize_value(value);
  }
  virtual Result<void> end() = 0;

 protected:
  ~SerializeMap() = default;
};

// Builder of a struct or struct variant.
class SerializeStruct {
 public:
  virtual Result<void> serialize_field(std::string_view name, SerRef value) = 0;
  // Records that a field was left out; formats that cannot show a gap write nothing.
  virtual Result<void> skip_field(std::string_view name) {
    (void)name;
    return {};
  }
  virtual Result<void> end() = 0;

 protected:
  ~SerializeStruct() = default;
};

class Serializer {
 public:
  virtual Result<void> serialize_bool(bool v) = 0;
  virtual Result<void> serialize_i8(std::int8_t v) = 0;
  virtual Result<void> serialize_i16(std::int16_t v) = 0;
  virtual Result<void> serialize_i32(std::int32_t v) = 0;
  virtual Result<void> serialize_i64(std::int64_t v) = 0;
  virtual Result<void> serialize_i128(i128 v) = 0;
  virtual Result<void> serialize_u8(std::uint8_t v) = 0;
  virtual Result<void> serialize_u16(std::uint16_t v) = 0;
  virtual Result<void> serialize_u32(std::uint32_t v) = 0;
  virtual Result<void> serialize_u64(std::uint64_t v) = 0;
  virtual Result<void> serialize_u128(u128 v) = 0;
  virtual Result<void> serialize_f32(float v) = 0;
  virtual Result<void> serialize_f64(double v) = 0;
  // A Unicode scalar value.
  virtual Result<void> serialize_char(char32_t v) = 0;
  // UTF-8 text.
  virtual Result<void> serialize_str(std::string_view v) = 0;
  virtual Result<void> serialize_bytes(std::span<const std::uint8_t> v) = 0;
  virtual Result<void> serialize_none() = 0;
  virtual Result<void> serialize_some(SerRef value) = 0;
  virtual Result<void> serialize_unit() = 0;
  virtual Result<void> serialize_unit_struct(std::string_view name) = 0;
  virtual Result<void> serialize_unit_variant(std::string_view name, std::uint32_t index,
                                              std::string_view variant) = 0;
  virtual Result<void> serialize_newtype_struct(std::string_view name, SerRef value) = 0;
  virtual Result<void> serialize_newtype_variant(std::string_view name, std::uint32_t index,
                                                 std::string_view variant, SerRef value) = 0;
  // The builders returned below belong to this Serializer and live as long as it does.
  virtual Result<SerializeSeq*> serialize_seq(std::optional<std::size_t> length) = 0;
  virtual Result<SerializeSeq*> serialize_tuple(std::size_t length) = 0;
  virtual Result<SerializeSeq*> serialize_tuple_struct(std::string_view name,
                                                       std::size_t length) = 0;
  virtual Result<SerializeSeq*> serialize_tuple_variant(std::string_view name, std::uint32_t index,
                                                        std::string_view variant,
                                                        std::size_t length) = 0;
  virtual Result<SerializeMap*> serialize_map(std::optional<std::size_t> length) = 0;
  virtual Result<SerializeStruct*> serialize_struct(std::string_view name, std::size_t length) = 0;
  virtual Result<SerializeStruct*> serialize_struct_variant(std::string_view name,
                                                            std::uint32_t index,
                                                            std::string_view variant,
                                                            std::size_t length) = 0;
  // Whether the format is meant for people (JSON) or not (compact binary).
  virtual bool is_human_readable() const { return true; }

 protected:
  ~Serializer() = default;
};

// A type's own message from a Serialize implementation; every writer shows it alone.
class SerCustomError final : public ErrorType<SerCustomError> {
 public:
  static constexpr std::string_view kTypeName = "vando_serde::ser::Error";
  explicit SerCustomError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }
  void display(std::string& out) const override { out.append(message_); }
  void debug(std::string& out) const override {
    out.append("Custom { message: ");
    debug_quoted(out, message_);
    out.append(" }");
  }

 private:
  std::string message_;
};

}  // namespace vando::serde
