/*
 * Appends a value's compact binary encoding to a byte vector. The value drives the work: it is
 * handed a Writer and calls the serialize method that matches its kind. Scalars and strings go
 * straight into the buffer, while compound kinds write their head and count, then return one of
 * the three helpers that live inside that Writer. The helpers pass each child to a new Writer over
 * the same vector, so the bytes come out in depth-first order. Only a struct's count is ever
 * revisited, once its fields are known.
 */
#include "vando/format/serde_binary_writer.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

namespace vando::format {

namespace {

using serde::SerializeMap;
using serde::Serializer;
using serde::SerializeSeq;
using serde::SerializeStruct;
using serde::SerRef;

// Declared ahead because the helpers keep a Writer reference while Writer holds the helpers by
// value; their bodies that use it follow the full class.
class Writer;

// Elements of a sequence, tuple, tuple struct or tuple variant: the count is already written.
class SeqWriter final : public SerializeSeq {
 public:
  explicit SeqWriter(Writer& w) : w_(w) {}
  Result<void> serialize_element(SerRef value) override;
  // The count went out at the opening and stays as it is; the elements are not tallied against it.
  Result<void> end() override { return {}; }

 private:
  Writer& w_;
};

// Entries of a map: the count is already written.
class MapWriter final : public SerializeMap {
 public:
  explicit MapWriter(Writer& w) : w_(w) {}
  Result<void> serialize_key(SerRef key) override;
  Result<void> serialize_value(SerRef value) override;
  Result<void> end() override { return {}; }

 private:
  Writer& w_;
};

// Fields of a struct or struct variant. The field count is written when the struct is opened
// and corrected at end() when fields were skipped.
class StructWriter final : public SerializeStruct {
 public:
  explicit StructWriter(Writer& w) : w_(w) {}
  // Keeps the count's place as an offset, not a pointer, since writing the fields may reallocate
  // the vector.
  void open(std::size_t count_at, std::size_t announced) {
    count_at_ = count_at;
    announced_ = announced;
  }
  Result<void> serialize_field(std::string_view name, SerRef value) override;
  // Writes nothing and leaves written_ alone; the flag is what allows end() to correct the count.
  Result<void> skip_field(std::string_view) override {
    skipped_ = true;
    return {};
  }
  Result<void> end() override;

 private:
  Writer& w_;
  std::size_t count_at_ = 0;
  std::size_t announced_ = 0;
  std::size_t written_ = 0;
  bool skipped_ = false;
};

// One Writer serves one value. Its helpers refer back to it, and the helper pointers it returns
// are valid only while it lives and stays in place.
class Writer final : public Serializer {
 public:
  Writer(std::vector<std::uint8_t>& out, bool little_endian)
      : out_(out), le_(little_endian), seq_(*this), map_(*this), struct_(*this) {}

  // Writes `value` with a fresh writer over the same buffer.
  Result<void> nested(SerRef value) {
    // A child needs its own helpers: if a struct field is itself a struct, sharing struct_ would
    // overwrite the outer count offset and mix both field tallies. The child can end here because
    // its bytes are already in the shared buffer.
    Writer child(out_, le_);
    return value.serialize(child);
  }

  // Writes the low N bytes of v. For N = 4 and v = 0x01020304 the shifts run 0, 8, 16, 24 in
  // little-endian order, giving 04 03 02 01, and 24, 16, 8, 0 in big-endian order, giving 01 02 03
  // 04.
  template <std::size_t N>
  void put(std::uint64_t v) {
    std::uint8_t b[N];
    for (std::size_t i = 0; i < N; ++i) {
      std::size_t shift = 8 * (le_ ? i : N - 1 - i);
      b[i] = static_cast<std::uint8_t>(v >> shift);
    }
    out_.insert(out_.end(), b, b + N);
  }

  // A count or length as u32, refusing what does not fit.
  Result<void> put_len(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) {
      return fail(SerdeBinaryError::sequence_too_long());
    }
    put<4>(n);
    return {};
  }

  Result<void> put_str(std::string_view s) {
    VANDO_TRY(put_len(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
    return {};
  }

  // Patches the u32 at `at` to `n` (n already known to fit).
  void patch_len(std::size_t at, std::size_t n) {
    // Must use the same width and byte order as put<4>, whose bytes it overwrites; the buffer size
    // does not change.
    for (std::size_t i = 0; i < 4; ++i) {
      std::size_t shift = 8 * (le_ ? i : 3 - i);
      out_[at + i] = static_cast<std::uint8_t>(n >> shift);
    }
  }

  Result<void> serialize_bool(bool v) override { return byte(v ? 1 : 0); }
  Result<void> serialize_i8(std::int8_t v) override { return byte(static_cast<std::uint8_t>(v)); }
  // Signed values go out in two's complement: -2 becomes 0xFFFE, so FE FF in little-endian order.
  Result<void> serialize_i16(std::int16_t v) override {
    put<2>(static_cast<std::uint16_t>(v));
    return {};
  }
  Result<void> serialize_i32(std::int32_t v) override {
    put<4>(static_cast<std::uint32_t>(v));
    return {};
  }
  Result<void> serialize_i64(std::int64_t v) override {
    put<8>(static_cast<std::uint64_t>(v));
    return {};
  }
  Result<void> serialize_i128(serde::i128) override {
    return fail(SerdeBinaryError::i128_unsupported());
  }
  Result<void> serialize_u8(std::uint8_t v) override { return byte(v); }
  Result<void> serialize_u16(std::uint16_t v) override {
    put<2>(v);
    return {};
  }
  Result<void> serialize_u32(std::uint32_t v) override {
    put<4>(v);
    return {};
  }
  Result<void> serialize_u64(std::uint64_t v) override {
    put<8>(v);
    return {};
  }
  Result<void> serialize_u128(serde::u128) override {
    return fail(SerdeBinaryError::u128_unsupported());
  }
  // Floats are written as their bit pattern, so 1.0f is 0x3F800000 and a NaN payload or negative
  // zero is kept.
  Result<void> serialize_f32(float v) override {
    put<4>(std::bit_cast<std::uint32_t>(v));
    return {};
  }
  Result<void> serialize_f64(double v) override {
    put<8>(std::bit_cast<std::uint64_t>(v));
    return {};
  }
  Result<void> serialize_char(char32_t v) override {
    put<4>(static_cast<std::uint32_t>(v));
    return {};
  }
  Result<void> serialize_str(std::string_view v) override { return put_str(v); }
  // No length is written, so nothing in the output marks where these bytes end.
  Result<void> serialize_bytes(std::span<const std::uint8_t> v) override {
    out_.insert(out_.end(), v.begin(), v.end());
    return {};
  }
  Result<void> serialize_none() override { return byte(0); }
  Result<void> serialize_some(SerRef value) override {
    out_.push_back(1);
    return nested(value);
  }
  Result<void> serialize_unit() override { return byte(0); }
  Result<void> serialize_unit_struct(std::string_view) override { return byte(0); }
  // The enum's type name and the variant index are dropped here and in the other variant methods;
  // only the variant name reaches the output.
  Result<void> serialize_unit_variant(std::string_view, std::uint32_t,
                                      std::string_view variant) override {
    VANDO_TRY(put_str(variant));
    return byte(0);
  }
  Result<void> serialize_newtype_struct(std::string_view, SerRef value) override {
    return nested(value);
  }
  Result<void> serialize_newtype_variant(std::string_view, std::uint32_t, std::string_view variant,
                                         SerRef value) override {
    VANDO_TRY(put_str(variant));
    return nested(value);
  }
  Result<SerializeSeq*> serialize_seq(std::optional<std::size_t> length) override {
    VANDO_TRY(put_len(length.value_or(0)));
    return &seq_;
  }
  Result<SerializeSeq*> serialize_tuple(std::size_t length) override {
    VANDO_TRY(put_len(length));
    return &seq_;
  }
  Result<SerializeSeq*> serialize_tuple_struct(std::string_view name, std::size_t length) override {
    VANDO_TRY(put_str(name));
    VANDO_TRY(put_len(length));
    return &seq_;
  }
  Result<SerializeSeq*> serialize_tuple_variant(std::string_view, std::uint32_t,
                                                std::string_view variant,
                                                std::size_t length) override {
    VANDO_TRY(put_str(variant));
    VANDO_TRY(put_len(length));
    return &seq_;
  }
  Result<SerializeMap*> serialize_map(std::optional<std::size_t> length) override {
    VANDO_TRY(put_len(length.value_or(0)));
    return &map_;
  }
  Result<SerializeStruct*> serialize_struct(std::string_view, std::size_t length) override {
    return open_struct(length);
  }
  Result<SerializeStruct*> serialize_struct_variant(std::string_view, std::uint32_t,
                                                    std::string_view variant,
                                                    std::size_t length) override {
    VANDO_TRY(put_str(variant));
    return open_struct(length);
  }
  // Tells values that offer both a textual and a compact form to choose the compact one.
  bool is_human_readable() const override { return false; }

 private:
  Result<void> byte(std::uint8_t b) {
    out_.push_back(b);
    return {};
  }
  Result<SerializeStruct*> open_struct(std::size_t length) {
    // Taken before put_len appends, so it is the offset of the count itself; for a struct variant
    // the name is already in front of it.
    std::size_t at = out_.size();
    VANDO_TRY(put_len(length));
    struct_.open(at, length);
    return &struct_;
  }

  std::vector<std::uint8_t>& out_;
  bool le_;
  SeqWriter seq_;
  MapWriter map_;
  StructWriter struct_;
};

Result<void> SeqWriter::serialize_element(SerRef value) { return w_.nested(value); }
Result<void> MapWriter::serialize_key(SerRef key) { return w_.nested(key); }
Result<void> MapWriter::serialize_value(SerRef value) { return w_.nested(value); }

Result<void> StructWriter::serialize_field(std::string_view name, SerRef value) {
  VANDO_TRY(w_.put_str(name));
  VANDO_TRY(w_.nested(value));
  ++written_;
  return {};
}

// With 3 fields announced, one skipped and 2 written, the count 3 is patched to 2. If the
// announced length already left out the skipped field, both numbers agree and nothing is patched.
Result<void> StructWriter::end() {
  // The count announced at the opening holds for every field written; a skipped field leaves
  // a gap that the count must not claim.
  if (skipped_ && written_ != announced_) {
    // put_len checked only the announced length, so the number actually written needs its own
    // check.
    if (written_ > std::numeric_limits<std::uint32_t>::max()) {
      return fail(SerdeBinaryError::sequence_too_long());
    }
    w_.patch_len(count_at_, written_);
  }
  return {};
}

}  // namespace

Result<void> write_serde_binary(SerRef value, bool little_endian, std::vector<std::uint8_t>& out) {
  const std::size_t before = out.size();
  Writer w(out, little_endian);
  Result<void> r = value.serialize(w);
  // A failure can come after names, counts or earlier children were appended, at any depth.
  // Cutting back to the starting size here removes them all and keeps what the caller had before.
  if (!r) out.resize(before);
  return r;
}

}  // namespace vando::format
