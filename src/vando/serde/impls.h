// Serialize and Deserialize for the standard types: bool, the integers, floats, char32_t,
// strings, ByteBuf (the bytes kind), std::optional (option), std::vector (sequence),
// std::monostate (unit), and IgnoredAny (reads and drops anything).
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "vando/serde/de.h"
#include "vando/serde/ser.h"

namespace vando::serde {

// An owned byte string: the data model's bytes kind. (A std::vector<std::uint8_t> is a
// sequence of u8, as every vector is a sequence.)
struct ByteBuf {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const ByteBuf&, const ByteBuf&) = default;
};

// A borrowed byte string, for writing only.
struct BytesRef {
  std::span<const std::uint8_t> bytes;
};

// Reads any item and keeps nothing.
struct IgnoredAny {};

// A visitor that stores one value of T; Derived supplies the visit operations it accepts.
template <class T>
class ValueVisitor : public Visitor {
 public:
  // Stays empty until a visit operation accepts the input. visit_with moves the value out after a
  // successful request, so an override that returns success must have set it.
  std::optional<T> value;
};

// Runs `visitor` through `request` and returns its value.
template <class T, class V, class F>
Result<T> visit_with(V&& visitor, F&& request) {
  // The visitor is passed as an lvalue, so what the request stores in it is still here to be moved
  // out. A failed request returns first and value is not looked at.
  VANDO_TRY(request(visitor));
  return std::move(*visitor.value);
}

// ---------------------------------------------------------------- writing

template <>
struct Serialize<bool> {
  static Result<void> serialize(bool v, Serializer& s) { return s.serialize_bool(v); }
};

// Each use forwards to the serializer method of exactly that width, so the written kind follows
// the C++ type and not the size of the number: std::int64_t{5} goes out through serialize_i64, not
// serialize_i8.
#define VANDO_SERDE_SER_PRIMITIVE(T, method)                                  \
  template <>                                                                 \
  struct Serialize<T> {                                                       \
    static Result<void> serialize(T v, Serializer& s) { return s.method(v); } \
  };
VANDO_SERDE_SER_PRIMITIVE(std::int8_t, serialize_i8)
VANDO_SERDE_SER_PRIMITIVE(std::int16_t, serialize_i16)
VANDO_SERDE_SER_PRIMITIVE(std::int32_t, serialize_i32)
VANDO_SERDE_SER_PRIMITIVE(std::int64_t, serialize_i64)
VANDO_SERDE_SER_PRIMITIVE(i128, serialize_i128)
VANDO_SERDE_SER_PRIMITIVE(std::uint8_t, serialize_u8)
VANDO_SERDE_SER_PRIMITIVE(std::uint16_t, serialize_u16)
VANDO_SERDE_SER_PRIMITIVE(std::uint32_t, serialize_u32)
VANDO_SERDE_SER_PRIMITIVE(std::uint64_t, serialize_u64)
VANDO_SERDE_SER_PRIMITIVE(u128, serialize_u128)
VANDO_SERDE_SER_PRIMITIVE(float, serialize_f32)
VANDO_SERDE_SER_PRIMITIVE(double, serialize_f64)
VANDO_SERDE_SER_PRIMITIVE(char32_t, serialize_char)
#undef VANDO_SERDE_SER_PRIMITIVE

template <>
struct Serialize<std::string> {
  static Result<void> serialize(const std::string& v, Serializer& s) { return s.serialize_str(v); }
};
template <>
struct Serialize<std::string_view> {
  static Result<void> serialize(std::string_view v, Serializer& s) { return s.serialize_str(v); }
};
template <>
struct Serialize<ByteBuf> {
  static Result<void> serialize(const ByteBuf& v, Serializer& s) {
    return s.serialize_bytes(v.bytes);
  }
};
template <>
struct Serialize<BytesRef> {
  // Nothing is copied here, so the memory behind the span must stay alive until this call returns.
  static Result<void> serialize(const BytesRef& v, Serializer& s) {
    return s.serialize_bytes(v.bytes);
  }
};
template <>
struct Serialize<std::monostate> {
  static Result<void> serialize(std::monostate, Serializer& s) { return s.serialize_unit(); }
};

template <Serializable T>
struct Serialize<std::optional<T>> {
  // Nested options keep their levels apart: an empty outer option writes none, while an outer
  // option that holds an empty inner one writes some with a none inside.
  static Result<void> serialize(const std::optional<T>& v, Serializer& s) {
    if (!v) return s.serialize_none();
    return s.serialize_some(*v);
  }
};

template <Serializable T>
struct Serialize<std::vector<T>> {
  // Announces the exact length, then writes the elements in index order. For an empty vector the
  // loop does nothing but end() still runs, which a writer such as the tree Serialiser needs in
  // order to store its result.
  static Result<void> serialize(const std::vector<T>& v, Serializer& s) {
    // The sequence writer belongs to the serializer and is only borrowed here, so it is not
    // deleted.
    SerializeSeq* seq = VANDO_TRY(s.serialize_seq(v.size()));
    for (const T& e : v) VANDO_TRY(seq->serialize_element(e));
    return seq->end();
  }
};

// ---------------------------------------------------------------- reading

template <>
struct Deserialize<bool> {
  // The readers below share this pattern: a local visitor overrides the visits whose input it
  // accepts, the deserializer is asked for the matching kind and calls back into the visitor, and
  // visit_with hands out what was stored.
  static Result<bool> deserialize(Deserializer& d) {
    struct V final : ValueVisitor<bool> {
      std::string expecting() const override { return "a boolean"; }
      Result<void> visit_bool(bool v) override {
        value = v;
        return {};
      }
    };
    return visit_with<bool>(V{}, [&](Visitor& v) { return d.deserialize_bool(v); });
  }
};

namespace detail {

// Gives the text for IntVisitor::expecting. A type that no branch tests falls through to "u128",
// so a further integer type needs its own branch before the last else.
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<T, i128>)
    return "i128";
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else
    return "u128";
}

// Accepts any integer that fits T; the others are invalid values.
template <class T>
class IntVisitor final : public ValueVisitor<T> {
 public:
  std::string expecting() const override { return std::string(int_name<T>()); }
  Result<void> visit_i64(std::int64_t v) override { return from_signed(v); }
  Result<void> visit_u64(std::uint64_t v) override { return from_unsigned(v); }
  // Non-negative values join the unsigned path, so only negative ones are range-checked here. For
  // T = std::int8_t, -5 is at least -128 and is stored, while -200 falls through to the error.
  Result<void> visit_i128(i128 v) override {
    if (v >= 0) return from_unsigned128(static_cast<u128>(v));
    // An unsigned target skips this block, so a negative value goes straight to the error. i128 is
    // named separately because std::is_signed_v does not cover it in every compiler mode.
    if constexpr (std::is_signed_v<T> || std::is_same_v<T, i128>) {
      if constexpr (std::is_same_v<T, i128>) {
        this->value = v;
        return {};
      } else if (v >= std::numeric_limits<T>::min()) {
        this->value = static_cast<T>(v);
        return {};
      }
    }
    // The error can quote the number only when it fits in 64 bits; a lower one is described in
    // words.
    if (v >= INT64_MIN)
      return fail(this->invalid_value(Unexpected::signed_int(static_cast<std::int64_t>(v))));
    return fail(this->invalid_value(Unexpected::other("integer out of range")));
  }
  Result<void> visit_u128(u128 v) override { return from_unsigned128(v); }

 private:
  Result<void> from_signed(std::int64_t v) {
    if (v >= 0) {
      // The unsigned path does the range check, but its error is dropped and rebuilt from the
      // signed value, so the report shows the input as it arrived: 300 read as std::int8_t is
      // reported as a signed 300.
      if (from_unsigned(static_cast<std::uint64_t>(v))) return {};
      return fail(this->invalid_value(Unexpected::signed_int(v)));
    }
    if constexpr (std::is_same_v<T, i128>) {
      this->value = v;
      return {};
    } else if constexpr (std::is_signed_v<T>) {
      // For T = std::int16_t, -32768 is stored and -32769 is refused. With an unsigned T neither
      // branch is compiled in, so a negative value can only reach the error.
      if (v >= std::numeric_limits<T>::min()) {
        this->value = static_cast<T>(v);
        return {};
      }
    }
    return fail(this->invalid_value(Unexpected::signed_int(v)));
  }
  // Both 128-bit types can hold any 64-bit unsigned value, so they need no check. For the others
  // the limit is converted to std::uint64_t first, which keeps the comparison unsigned: for
  // std::int16_t, 32767 is stored and 32768 is refused.
  Result<void> from_unsigned(std::uint64_t v) {
    if constexpr (std::is_same_v<T, i128> || std::is_same_v<T, u128>) {
      this->value = static_cast<T>(v);
      return {};
    } else {
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        this->value = static_cast<T>(v);
        return {};
      }
      return fail(this->invalid_value(Unexpected::unsigned_int(v)));
    }
  }
  Result<void> from_unsigned128(u128 v) {
    // Values that fit in 64 bits take the 64-bit path, whose error can quote the number. What
    // remains is too large for a target of 64 bits or fewer, so only the two 128-bit types are
    // tried below.
    if (v <= UINT64_MAX) return from_unsigned(static_cast<std::uint64_t>(v));
    if constexpr (std::is_same_v<T, u128>) {
      this->value = v;
      return {};
    } else if constexpr (std::is_same_v<T, i128>) {
      if (v <= static_cast<u128>(std::numeric_limits<i128>::max())) {
        this->value = static_cast<i128>(v);
        return {};
      }
    }
    return fail(this->invalid_value(Unexpected::other("integer out of range")));
  }
};

// Request names the deserializer method to ask. It must match T in the specializations below, but
// it is no more than a request: IntVisitor checks the range of whatever integer is handed to it.
template <class T, Result<void> (Deserializer::*Request)(Visitor&)>
struct IntDeserialize {
  static Result<T> deserialize(Deserializer& d) {
    return visit_with<T>(IntVisitor<T>{}, [&](Visitor& v) { return (d.*Request)(v); });
  }
};

// Takes integers as well as floats and converts with a plain cast, so digits can be lost without
// an error: for T = float, the integer 16777217 is stored as 16777216.
template <class T>
class FloatVisitor final : public ValueVisitor<T> {
 public:
  std::string expecting() const override { return std::is_same_v<T, float> ? "f32" : "f64"; }
  Result<void> visit_f32(float v) override {
    this->value = static_cast<T>(v);
    return {};
  }
  Result<void> visit_f64(double v) override {
    this->value = static_cast<T>(v);
    return {};
  }
  Result<void> visit_i64(std::int64_t v) override {
    this->value = static_cast<T>(v);
    return {};
  }
  Result<void> visit_u64(std::uint64_t v) override {
    this->value = static_cast<T>(v);
    return {};
  }
  // JSON writes NaN and the infinities as null; read it back as NaN.
  Result<void> visit_unit() override {
    // An infinity that was written as null also comes back as NaN, since a unit carries nothing to
    // tell the two apart.
    this->value = std::numeric_limits<T>::quiet_NaN();
    return {};
  }
};

}  // namespace detail

// These pair each integer type with the request of its own width, mirroring the writing side, so a
// value is asked for as the kind it was written as.
template <>
struct Deserialize<std::int8_t>
    : detail::IntDeserialize<std::int8_t, &Deserializer::deserialize_i8> {};
template <>
struct Deserialize<std::int16_t>
    : detail::IntDeserialize<std::int16_t, &Deserializer::deserialize_i16> {};
template <>
struct Deserialize<std::int32_t>
    : detail::IntDeserialize<std::int32_t, &Deserializer::deserialize_i32> {};
template <>
struct Deserialize<std::int64_t>
    : detail::IntDeserialize<std::int64_t, &Deserializer::deserialize_i64> {};
template <>
struct Deserialize<i128> : detail::IntDeserialize<i128, &Deserializer::deserialize_i128> {};
template <>
struct Deserialize<std::uint8_t>
    : detail::IntDeserialize<std::uint8_t, &Deserializer::deserialize_u8> {};
template <>
struct Deserialize<std::uint16_t>
    : detail::IntDeserialize<std::uint16_t, &Deserializer::deserialize_u16> {};
template <>
struct Deserialize<std::uint32_t>
    : detail::IntDeserialize<std::uint32_t, &Deserializer::deserialize_u32> {};
template <>
struct Deserialize<std::uint64_t>
    : detail::IntDeserialize<std::uint64_t, &Deserializer::deserialize_u64> {};
template <>
struct Deserialize<u128> : detail::IntDeserialize<u128, &Deserializer::deserialize_u128> {};

template <>
struct Deserialize<float> {
  static Result<float> deserialize(Deserializer& d) {
    return visit_with<float>(detail::FloatVisitor<float>{},
                             [&](Visitor& v) { return d.deserialize_f32(v); });
  }
};
template <>
struct Deserialize<double> {
  static Result<double> deserialize(Deserializer& d) {
    return visit_with<double>(detail::FloatVisitor<double>{},
                              [&](Visitor& v) { return d.deserialize_f64(v); });
  }
};

// Decodes one UTF-8 scalar value from `s` when `s` holds exactly one.
std::optional<char32_t> single_char(std::string_view s);

template <>
struct Deserialize<char32_t> {
  static Result<char32_t> deserialize(Deserializer& d) {
    struct V final : ValueVisitor<char32_t> {
      std::string expecting() const override { return "a character"; }
      Result<void> visit_char(char32_t v) override {
        value = v;
        return {};
      }
      // A format without a character kind can deliver a one-character string, so that is accepted
      // too. An empty string or one with several characters is an invalid value.
      Result<void> visit_str(std::string_view s) override {
        if (auto c = single_char(s)) {
          value = *c;
          return {};
        }
        return fail(invalid_value(Unexpected::str(s)));
      }
    };
    return visit_with<char32_t>(V{}, [&](Visitor& v) { return d.deserialize_char(v); });
  }
};

// True when all the bytes form well-formed UTF-8; empty input counts as true. A sequence cut
// short, an overlong form, a surrogate or a value above 0x10FFFF makes it false.
bool is_utf8(std::span<const std::uint8_t> bytes);

template <>
struct Deserialize<std::string> {
  static Result<std::string> deserialize(Deserializer& d) {
    struct V final : ValueVisitor<std::string> {
      std::string expecting() const override { return "a string"; }
      Result<void> visit_str(std::string_view s) override {
        value.emplace(s);
        return {};
      }
      Result<void> visit_bytes(std::span<const std::uint8_t> b) override {
        // The check comes before the copy because this input is raw bytes. visit_str gets its
        // input as text already and copies it without a check.
        if (!is_utf8(b)) return fail(invalid_value(Unexpected::bytes()));
        value.emplace(reinterpret_cast<const char*>(b.data()), b.size());
        return {};
      }
    };
    return visit_with<std::string>(V{}, [&](Visitor& v) { return d.deserialize_str(v); });
  }
};

// Accepts a byte string, a string's bytes, or a sequence of integers 0-255.
class ByteBufVisitor final : public ValueVisitor<ByteBuf> {
 public:
  std::string expecting() const override { return "byte array"; }
  Result<void> visit_bytes(std::span<const std::uint8_t> b) override {
    value.emplace(ByteBuf{{b.begin(), b.end()}});
    return {};
  }
  // Copies the characters' bytes as they are, with no decoding of any textual byte format: "hi"
  // gives 0x68 0x69.
  Result<void> visit_str(std::string_view s) override {
    value.emplace(ByteBuf{{s.begin(), s.end()}});
    return {};
  }
  Result<void> visit_seq(SeqAccess& seq) override;
};

template <>
struct Deserialize<ByteBuf> {
  static Result<ByteBuf> deserialize(Deserializer& d) {
    return visit_with<ByteBuf>(ByteBufVisitor{},
                               [&](Visitor& v) { return d.deserialize_bytes(v); });
  }
};

template <>
struct Deserialize<std::monostate> {
  static Result<std::monostate> deserialize(Deserializer& d) {
    struct V final : ValueVisitor<std::monostate> {
      std::string expecting() const override { return "unit"; }
      Result<void> visit_unit() override {
        // Needed although std::monostate carries no data: the surrounding optional must be engaged
        // before visit_with reads it.
        value.emplace();
        return {};
      }
    };
    return visit_with<std::monostate>(V{}, [&](Visitor& v) { return d.deserialize_unit(v); });
  }
};

template <>
struct Deserialize<IgnoredAny> {
  static Result<IgnoredAny> deserialize(Deserializer& d) {
    // Dropping the item does not hide its errors: a failure while skipping is still returned.
    VANDO_TRY(skip_item(d));
    return IgnoredAny{};
  }
};

template <Deserializable T>
struct Deserialize<std::optional<T>> {
  static Result<std::optional<T>> deserialize(Deserializer& d) {
    struct V final : ValueVisitor<std::optional<T>> {
      std::string expecting() const override { return "option"; }
      Result<void> visit_none() override {
        // value is an optional around the optional being read. emplace() with no argument engages
        // the outer one and leaves the inner one empty, which keeps "read as none" apart from
        // "nothing was read".
        this->value.emplace();
        return {};
      }
      // A unit counts as none, for readers that report a missing value as a unit and not through
      // visit_none.
      Result<void> visit_unit() override {
        this->value.emplace();
        return {};
      }
      Result<void> visit_some(Deserializer& inner) override {
        // T's own reader handles the content, so an error inside it returns from here before value
        // is set.
        this->value.emplace(VANDO_TRY(Deserialize<T>::deserialize(inner)));
        return {};
      }
    };
    return visit_with<std::optional<T>>(V{}, [&](Visitor& v) { return d.deserialize_option(v); });
  }
};

template <Deserializable T>
struct Deserialize<std::vector<T>> {
  static Result<std::vector<T>> deserialize(Deserializer& d) {
    struct V final : ValueVisitor<std::vector<T>> {
      std::string expecting() const override { return "a sequence"; }
      Result<void> visit_seq(SeqAccess& seq) override {
        std::vector<T> out;
        // Reserve from the hint, but never more than a sane bound: the hint may come from
        // untrusted input.
        if (auto hint = seq.size_hint()) out.reserve(std::min<std::size_t>(*hint, 4096));
        // An empty optional from the accessor marks the end. An element's error returns at once
        // and drops out, so value is set only for a sequence that was read to its end. A hint of a
        // million reserves 4096 elements, and push_back grows the vector from there.
        for (;;) {
          std::optional<T> e = VANDO_TRY(seq.template next<T>());
          if (!e) break;
          out.push_back(std::move(*e));
        }
        this->value.emplace(std::move(out));
        return {};
      }
    };
    return visit_with<std::vector<T>>(V{}, [&](Visitor& v) { return d.deserialize_seq(v); });
  }
};

}  // namespace vando::serde
