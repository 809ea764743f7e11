#include "vando/format/serde_binary_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vando/serde/de_error.h"
#include "vando/serde/unexpected.h"

namespace vando::format {

namespace {

using serde::DeError;
using serde::Deserializer;
using serde::EnumAccess;
using serde::MapAccess;
using serde::Seed;
using serde::SeqAccess;
using serde::Unexpected;
using serde::VariantAccess;
using serde::Visitor;

// Validates UTF-8 as the standard conversion does: on failure, the length of the valid prefix
// and the length of the invalid sequence after it (none when the input ends inside a sequence
// that could still be completed).
Result<void> check_utf8(std::span<const std::uint8_t> s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto cont = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
  auto bad = [&](std::optional<std::uint8_t> len) {
    return fail(SerdeBinaryError::invalid_utf8(i, len));
  };
  while (i < n) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      if (i + 1 >= n) return bad(std::nullopt);
      if (!cont(s[i + 1])) return bad(1);
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (i + 1 >= n) return bad(std::nullopt);
      const std::uint8_t c = s[i + 1];
      const bool ok = (b == 0xE0)   ? (c >= 0xA0 && c <= 0xBF)
                      : (b == 0xED) ? (c >= 0x80 && c <= 0x9F)
                                    : cont(c);
      if (!ok) return bad(1);
      if (i + 2 >= n) return bad(std::nullopt);
      if (!cont(s[i + 2])) return bad(2);
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (i + 1 >= n) return bad(std::nullopt);
      const std::uint8_t c = s[i + 1];
      const bool ok = (b == 0xF0)   ? (c >= 0x90 && c <= 0xBF)
                      : (b == 0xF4) ? (c >= 0x80 && c <= 0x8F)
                                    : cont(c);
      if (!ok) return bad(1);
      if (i + 2 >= n) return bad(std::nullopt);
      if (!cont(s[i + 2])) return bad(2);
      if (i + 3 >= n) return bad(std::nullopt);
      if (!cont(s[i + 3])) return bad(3);
      i += 4;
    } else {
      return bad(1);
    }
  }
  return {};
}

// Answers every request with visit_str of a name already read: the key of a struct field or
// the identifier of an enum variant.
class NameReader final : public Deserializer {
 public:
  explicit NameReader(std::string_view name) : name_(name) {}
  Result<void> deserialize_any(Visitor& v) override { return v.visit_str(name_); }
  Result<void> deserialize_enum(std::string_view, std::span<const std::string_view>,
                                Visitor& v) override {
    return v.visit_str(name_);
  }
  bool is_human_readable() const override { return false; }

 private:
  std::string_view name_;
};

class Reader final : public Deserializer {
 public:
  Reader(std::span<const std::uint8_t> input, bool little_endian)
      : input_(input), le_(little_endian) {}

  std::size_t remaining() const { return input_.size() - pos_; }

  Result<std::span<const std::uint8_t>> take(std::size_t n) {
    if (n > remaining()) return fail(SerdeBinaryError::unexpected_eof());
    auto s = input_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  template <std::size_t N>
  Result<std::uint64_t> read_uint() {
    std::span<const std::uint8_t> s = VANDO_TRY(take(N));
    if (s.size() != N) return fail(SerdeBinaryError::slice_conversion());
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < N; ++i) {
      v = (v << 8) | s[le_ ? N - 1 - i : i];
    }
    return v;
  }

  Result<std::uint8_t> read_byte() {
    std::span<const std::uint8_t> s = VANDO_TRY(take(1));
    return s[0];
  }

  Result<std::uint32_t> read_count() {
    return static_cast<std::uint32_t>(VANDO_TRY(read_uint<4>()));
  }

  Result<std::string_view> read_str() {
    const std::uint32_t len = VANDO_TRY(read_count());
    std::span<const std::uint8_t> s = VANDO_TRY(take(len));
    VANDO_TRY(check_utf8(s));
    return std::string_view(reinterpret_cast<const char*>(s.data()), s.size());
  }

  // Reads the 0x00 byte of a unit; `expected` describes it in the error.
  Result<void> read_unit_byte(std::string_view expected) {
    const std::uint8_t b = VANDO_TRY(read_byte());
    if (b != 0) return fail(DeError::invalid_value(Unexpected::unsigned_int(b), expected));
    return {};
  }

  // Runs `f` one nesting level deeper, refusing to go past the limit.
  template <class F>
  Result<void> nested(F&& f) {
    if (depth_ >= kSerdeBinaryMaxDepth) return fail(SerdeBinaryError::depth_limit());
    ++depth_;
    Result<void> r = f();
    --depth_;
    return r;
  }

  // ------------------------------------------------------------------ Deserializer

  Result<void> deserialize_any(Visitor&) override {
    return fail(SerdeBinaryError::any_not_supported());
  }
  Result<void> deserialize_ignored_any(Visitor&) override {
    return fail(SerdeBinaryError::any_not_supported());
  }

  Result<void> deserialize_bool(Visitor& v) override {
    const std::uint8_t b = VANDO_TRY(read_byte());
    if (b > 1) return fail(v.invalid_value(Unexpected::unsigned_int(b)));
    return v.visit_bool(b == 1);
  }
  Result<void> deserialize_i8(Visitor& v) override {
    return v.visit_i8(static_cast<std::int8_t>(VANDO_TRY(read_byte())));
  }
  Result<void> deserialize_i16(Visitor& v) override {
    return v.visit_i16(static_cast<std::int16_t>(VANDO_TRY(read_uint<2>())));
  }
  Result<void> deserialize_i32(Visitor& v) override {
    return v.visit_i32(static_cast<std::int32_t>(VANDO_TRY(read_uint<4>())));
  }
  Result<void> deserialize_i64(Visitor& v) override {
    return v.visit_i64(static_cast<std::int64_t>(VANDO_TRY(read_uint<8>())));
  }
  Result<void> deserialize_i128(Visitor&) override {
    return fail(SerdeBinaryError::i128_unsupported());
  }
  Result<void> deserialize_u8(Visitor& v) override { return v.visit_u8(VANDO_TRY(read_byte())); }
  Result<void> deserialize_u16(Visitor& v) override {
    return v.visit_u16(static_cast<std::uint16_t>(VANDO_TRY(read_uint<2>())));
  }
  Result<void> deserialize_u32(Visitor& v) override {
    return v.visit_u32(static_cast<std::uint32_t>(VANDO_TRY(read_uint<4>())));
  }
  Result<void> deserialize_u64(Visitor& v) override {
    return v.visit_u64(VANDO_TRY(read_uint<8>()));
  }
  Result<void> deserialize_u128(Visitor&) override {
    return fail(SerdeBinaryError::u128_unsupported());
  }
  Result<void> deserialize_f32(Visitor& v) override {
    const auto bits = static_cast<std::uint32_t>(VANDO_TRY(read_uint<4>()));
    return v.visit_f32(std::bit_cast<float>(bits));
  }
  Result<void> deserialize_f64(Visitor& v) override {
    return v.visit_f64(std::bit_cast<double>(VANDO_TRY(read_uint<8>())));
  }
  Result<void> deserialize_char(Visitor& v) override {
    const auto c = static_cast<char32_t>(VANDO_TRY(read_uint<4>()));
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      return fail(SerdeBinaryError::invalid_char());
    }
    return v.visit_char(c);
  }
  Result<void> deserialize_str(Visitor& v) override { return v.visit_str(VANDO_TRY(read_str())); }
  Result<void> deserialize_bytes(Visitor& v) override {
    // A byte string has no length: it is as long as the whole input, so it can only be read as
    // the entire input (anything read before it leaves too little). Once one was read nothing is
    // left, and a second would be an endless supply of empty strings.
    if (bytes_taken_) return fail(SerdeBinaryError::unexpected_eof());
    bytes_taken_ = true;
    return v.visit_bytes(VANDO_TRY(take(input_.size())));
  }
  Result<void> deserialize_option(Visitor& v) override {
    const std::uint8_t tag = VANDO_TRY(read_byte());
    if (tag == 0) return v.visit_none();
    return nested([&] { return v.visit_some(*this); });
  }
  Result<void> deserialize_unit(Visitor& v) override {
    const std::uint8_t b = VANDO_TRY(read_byte());
    if (b != 0) return fail(v.invalid_value(Unexpected::unsigned_int(b)));
    return v.visit_unit();
  }
  Result<void> deserialize_unit_struct(std::string_view, Visitor& v) override {
    return deserialize_unit(v);
  }
  Result<void> deserialize_newtype_struct(std::string_view, Visitor& v) override {
    return nested([&] { return v.visit_newtype_struct(*this); });
  }
  Result<void> deserialize_seq(Visitor& v) override { return read_seq(v); }
  Result<void> deserialize_tuple(std::size_t, Visitor& v) override { return read_seq(v); }
  Result<void> deserialize_tuple_struct(std::string_view, std::size_t, Visitor& v) override {
    VANDO_TRY(read_str());
    return read_seq(v);
  }
  Result<void> deserialize_map(Visitor& v) override { return read_map(v, false); }
  Result<void> deserialize_struct(std::string_view, std::span<const std::string_view>,
                                  Visitor& v) override {
    return read_map(v, true);
  }
  Result<void> deserialize_enum(std::string_view, std::span<const std::string_view>,
                                Visitor& v) override;
  bool is_human_readable() const override { return false; }

  Result<void> read_seq(Visitor& v);
  // A map, or a struct when `names` (keys are field names, read as strings).
  Result<void> read_map(Visitor& v, bool names);

 private:
  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
  bool le_;
  bool bytes_taken_ = false;
  std::size_t depth_ = 0;
};

// The elements of a sequence, tuple, tuple struct or tuple variant, after their count.
class CountedSeq final : public SeqAccess {
 public:
  CountedSeq(Reader& r, std::uint32_t count) : r_(r), left_(count) {}
  Result<bool> next_element(Seed seed) override {
    if (left_ == 0) return false;
    --left_;
    VANDO_TRY(seed(r_));
    return true;
  }
  // The count from the input, never more than the bytes that remain.
  std::optional<std::size_t> size_hint() const override {
    return std::min<std::size_t>(left_, r_.remaining());
  }

 private:
  Reader& r_;
  std::uint32_t left_;
};

// The entries of a map, or the fields of a struct or struct variant (`names`), after their
// count. A field's name is read as a string and presented to the key seed as text.
class CountedMap final : public MapAccess {
 public:
  CountedMap(Reader& r, std::uint32_t count, bool names) : r_(r), left_(count), names_(names) {}
  Result<bool> next_key(Seed seed) override {
    if (left_ == 0) return false;
    --left_;
    if (names_) {
      NameReader name(VANDO_TRY(r_.read_str()));
      VANDO_TRY(seed(name));
    } else {
      VANDO_TRY(seed(r_));
    }
    return true;
  }
  Result<void> next_value(Seed seed) override { return seed(r_); }
  std::optional<std::size_t> size_hint() const override {
    return std::min<std::size_t>(left_, r_.remaining());
  }

 private:
  Reader& r_;
  std::uint32_t left_;
  bool names_;
};

// An enum value: the variant's name, then its content in the shape the routine asks for.
class EnumReader final : public EnumAccess, public VariantAccess {
 public:
  explicit EnumReader(Reader& r) : r_(r) {}
  Result<VariantAccess*> variant(Seed seed) override {
    NameReader name(VANDO_TRY(r_.read_str()));
    VANDO_TRY(seed(name));
    return static_cast<VariantAccess*>(this);
  }
  Result<void> unit_variant() override { return r_.read_unit_byte("unit variant"); }
  Result<void> newtype_variant(Seed seed) override { return seed(r_); }
  Result<void> tuple_variant(std::size_t, Visitor& v) override {
    CountedSeq seq(r_, VANDO_TRY(r_.read_count()));
    return v.visit_seq(seq);
  }
  Result<void> struct_variant(std::span<const std::string_view>, Visitor& v) override {
    CountedMap fields(r_, VANDO_TRY(r_.read_count()), true);
    return v.visit_map(fields);
  }

 private:
  Reader& r_;
};

Result<void> Reader::read_seq(Visitor& v) {
  return nested([&]() -> Result<void> {
    CountedSeq seq(*this, VANDO_TRY(read_count()));
    return v.visit_seq(seq);
  });
}

Result<void> Reader::read_map(Visitor& v, bool names) {
  return nested([&]() -> Result<void> {
    CountedMap map(*this, VANDO_TRY(read_count()), names);
    return v.visit_map(map);
  });
}

Result<void> Reader::deserialize_enum(std::string_view, std::span<const std::string_view>,
                                      Visitor& v) {
  return nested([&] {
    EnumReader e(*this);
    return v.visit_enum(e);
  });
}

}  // namespace

Result<void> with_serde_binary_deserializer(
    std::span<const std::uint8_t> bytes, bool little_endian,
    serde::FunctionRef<Result<void>(Deserializer&)> action) {
  Reader r(bytes, little_endian);
  return action(r);
}

}  // namespace vando::format
