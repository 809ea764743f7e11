/*
 * Reads one Avro binary datum into an AvroValue, steered by the writer's schema, since the bytes
 * carry no type marks. A Reader holds the unread rest of the input and cuts bytes off its front;
 * read() switches on the schema kind and calls itself for nested schemas, so the order of reads is
 * the order of the encoding. Lengths, counts and indexes are checked before they are used, and the
 * first failure ends the decoding with an InvalidDatum error. References are looked up through a
 * shared LazyNamedTypes.
 */
#include "vando/avro/decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "vando/avro/integer_kinds.h"
#include "vando/avro/named_types.h"
#include "vando/avro/value_error.h"

namespace vando::avro {

namespace {

std::unexpected<VANDOError> invalid(std::string_view what) {
  return fail(ValueError(ValueError::Kind::InvalidDatum, fmt::format("invalid datum: {}", what)));
}

// Whether a value of `s` may take no bytes at all.
bool may_be_empty(const Schema& s, LazyNamedTypes& types, int depth) {
  // A recursive schema would otherwise recurse here without end. The answer false makes read()
  // hold block counts to the remaining bytes.
  if (depth > kMaxDecodeDepth) return false;
  switch (s.kind()) {
    case SchemaKind::Null:
      return true;
    case SchemaKind::Fixed:
      return s.get_if<FixedSchema>()->size == 0;
    case SchemaKind::Decimal:
      return s.fixed() && s.fixed()->size == 0;
    case SchemaKind::Record:
      for (const RecordField& f : s.get_if<RecordSchema>()->fields) {
        if (!may_be_empty(f.type, types, depth + 1)) return false;
      }
      return true;
    case SchemaKind::Ref: {
      // An unknown name counts as non-empty here; read() reports it when it reaches an item.
      const Schema* def = follow_ref(s, types.get());
      return def && may_be_empty(*def, types, depth + 1);
    }
    // The rest take at least one byte: a fixed width, a length, an index, or the 0 count that ends
    // an array or map.
    default:
      return false;
  }
}

// How many items to reserve room for ahead of a block of `n`: a block count is checked against
// the input, but one input byte per item would still justify many times its size in values, so
// larger blocks grow as their items are actually read.
std::size_t reserve_hint(std::uint64_t n) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, 1024));
}

struct Reader {
  std::span<const std::uint8_t> in;
  LazyNamedTypes& types;
  // Items of possibly zero size counted so far, over all arrays of the datum, so that nested
  // arrays share one limit.
  std::size_t empty_items = 0;

  std::size_t remaining() const noexcept { return in.size(); }

  // Reads a zigzag varint: seven bits a byte, lowest group first, with the top bit set on all but
  // the last. AC 02 gives 44 + (2 << 7) = 300, which stands for 150.
  Result<std::int64_t> read_long() {
    std::uint64_t z = 0;
    for (int i = 0; i < 10; ++i) {
      if (in.empty()) return invalid("unexpected end of input in a varint");
      const std::uint8_t b = in.front();
      in = in.subspan(1);
      // Nine bytes supply 63 bits, so the tenth may add just one; further bits would be shifted
      // out of the 64 and lost.
      if (i == 9 && b > 1) {
        return invalid(b & 0x80 ? "varint longer than 10 bytes" : "varint overflows 64 bits");
      }
      z |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        // The lowest bit is the sign: ~(z & 1) + 1 is 0 or all ones, so the xor keeps or flips the
        // rest. z = 4 gives 2, z = 3 gives 1 flipped to -2.
        return static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1));
      }
    }
    return invalid("varint longer than 10 bytes");
  }

  Result<std::int32_t> read_int() {
    std::int64_t l = VANDO_TRY(read_long());
    if (l < std::numeric_limits<std::int32_t>::min() ||
        l > std::numeric_limits<std::int32_t>::max()) {
      return invalid(fmt::format("int value {} out of range", l));
    }
    return static_cast<std::int32_t>(l);
  }

  Result<std::span<const std::uint8_t>> take(std::size_t n, std::string_view what) {
    if (n > in.size()) {
      return invalid(
          fmt::format("{} of {} bytes exceeds the {} remaining bytes", what, n, in.size()));
    }
    auto out = in.first(n);
    in = in.subspan(n);
    return out;
  }

  // A length-prefixed byte string.
  Result<std::span<const std::uint8_t>> read_sized(std::string_view what) {
    std::int64_t n = VANDO_TRY(read_long());
    if (n < 0) return invalid(fmt::format("negative {} length {}", what, n));
    return take(static_cast<std::uint64_t>(n), what);
  }

  Result<std::string> read_string(std::string_view what) {
    auto b = VANDO_TRY(read_sized(what));
    std::string s(reinterpret_cast<const char*>(b.data()), b.size());
    if (!is_valid_utf8(s)) return invalid(fmt::format("invalid UTF-8 in {}", what));
    return s;
  }

  template <class T>
  Result<T> read_le(std::string_view what) {
    auto b = VANDO_TRY(take(sizeof(T), what));
    T bits = 0;
    // Assembles the value by shifts, so the host's byte order does not matter: 00 00 80 3F gives
    // 0x3F800000, the float 1.0. The cast comes first, as the shift needs the full width of T.
    for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<T>(b[i]) << (8 * i);
    return bits;
  }

  // The item count of the next block (0 at the end); for a block written with its byte size,
  // checks that size against the input.
  Result<std::uint64_t> read_block_count(std::string_view what, bool items_may_be_empty,
                                         std::size_t& block_end) {
    std::int64_t count = VANDO_TRY(read_long());
    block_end = 0;
    if (count < 0) {
      // The one negative value whose negation does not fit in 64 bits.
      if (count == std::numeric_limits<std::int64_t>::min()) {
        return invalid(fmt::format("{} block count {} out of range", what, count));
      }
      count = -count;
      std::int64_t size = VANDO_TRY(read_long());
      if (size < 0) return invalid(fmt::format("negative {} block size {}", what, size));
      if (static_cast<std::uint64_t>(size) > remaining()) {
        return invalid(fmt::format("{} block size {} exceeds the {} remaining bytes", what, size,
                                   remaining()));
      }
      // Notes how many bytes must be left after the block, plus one. With 10 bytes remaining and a
      // size of 4, block_end is 7, and check_block_end then expects 6 remaining.
      block_end = remaining() - static_cast<std::size_t>(size) + 1;  // + 1: 0 means none
    }
    const auto n = static_cast<std::uint64_t>(count);
    // Items without bytes cannot be held to the input size: a few bytes could announce billions.
    // They are charged to empty_items instead; subtracting from the limit avoids the overflow that
    // empty_items + n could meet.
    if (items_may_be_empty) {
      if (n > kMaxEmptyItems - empty_items) {
        return invalid(fmt::format("{} block count {} exceeds the limit of {} empty items", what, n,
                                   kMaxEmptyItems));
      }
      empty_items += n;
    } else if (n > remaining()) {
      // Each item takes a byte or more here, so such a count cannot be met.
      return invalid(
          fmt::format("{} block count {} exceeds the {} remaining bytes", what, n, remaining()));
    }
    return n;
  }

  Result<void> check_block_end(std::string_view what, std::size_t block_end) {
    if (block_end != 0 && remaining() + 1 != block_end) {
      return invalid(fmt::format("{} block size does not match its items", what));
    }
    return {};
  }

  Result<AvroValue> read(const Schema& s, int depth);
  Result<AvroValue> read_fixed_like(const Schema& s);
};

Result<AvroValue> Reader::read_fixed_like(const Schema& s) {
  // The schema must have a fixed, of 16 bytes for a uuid and 12 for a duration: the span and the
  // offsets below count on it.
  const FixedSchema* f = s.fixed();
  auto b = VANDO_TRY(take(f->size, "fixed"));
  switch (s.kind()) {
    case SchemaKind::Decimal:
      return AvroValue::decimal(AvroValue::Bytes(b.begin(), b.end()));
    case SchemaKind::Uuid:
      return AvroValue::uuid(format_uuid(std::span<const std::uint8_t, 16>(b.data(), 16)));
    case SchemaKind::Duration: {
      auto le = [&](std::size_t at) {
        return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
               (static_cast<std::uint32_t>(b[at + 2]) << 16) |
               (static_cast<std::uint32_t>(b[at + 3]) << 24);
      };
      // An Avro duration is months, days and milliseconds, each 32 bits little-endian.
      return AvroValue::duration({le(0), le(4), le(8)});
    }
    default:
      return AvroValue::fixed(AvroValue::Bytes(b.begin(), b.end()));
  }
}

Result<AvroValue> Reader::read(const Schema& s, int depth) {
  // Bounds the recursion, which a self-referring schema would let the input drive as deep as it
  // liked.
  if (depth > kMaxDecodeDepth) {
    return invalid(fmt::format("nested deeper than {} levels", kMaxDecodeDepth));
  }
  // Switches on the kind that fixes the byte layout, so that a date is read as an int; the Int and
  // Long cases then use s.kind() to build the value of the original kind.
  switch (stored_as(s.kind())) {
    case SchemaKind::Null:
      return AvroValue::null();
    case SchemaKind::Boolean: {
      auto b = VANDO_TRY(take(1, "boolean"));
      if (b[0] > 1) return invalid(fmt::format("invalid boolean byte {:#04x}", b[0]));
      return AvroValue::boolean(b[0] == 1);
    }
    case SchemaKind::Int:
      return integer_kind(s.kind())->value(VANDO_TRY(read_int()));
    case SchemaKind::Long:
      return integer_kind(s.kind())->value(VANDO_TRY(read_long()));
    case SchemaKind::Float:
      return AvroValue::float_(std::bit_cast<float>(VANDO_TRY(read_le<std::uint32_t>("float"))));
    case SchemaKind::Double:
      return AvroValue::double_(std::bit_cast<double>(VANDO_TRY(read_le<std::uint64_t>("double"))));
    case SchemaKind::Bytes: {
      auto b = VANDO_TRY(read_sized("bytes"));
      return AvroValue::bytes(AvroValue::Bytes(b.begin(), b.end()));
    }
    case SchemaKind::String:
      return AvroValue::string(VANDO_TRY(read_string("string")));
    case SchemaKind::Uuid: {
      if (s.fixed()) return read_fixed_like(s);
      std::string text = VANDO_TRY(read_string("string"));
      if (!parse_uuid(text)) return invalid(fmt::format("invalid uuid text '{}'", printable(text)));
      return AvroValue::uuid(std::move(text));
    }
    case SchemaKind::Decimal: {
      if (s.fixed()) return read_fixed_like(s);
      auto b = VANDO_TRY(read_sized("bytes"));
      return AvroValue::decimal(AvroValue::Bytes(b.begin(), b.end()));
    }
    case SchemaKind::Fixed:
    case SchemaKind::Duration:
      return read_fixed_like(s);
    case SchemaKind::Enum: {
      const EnumSchema& e = *s.get_if<EnumSchema>();
      std::int64_t i = VANDO_TRY(read_long());
      if (i < 0 || static_cast<std::uint64_t>(i) >= e.symbols.size()) {
        return invalid(fmt::format("enum index {} out of range for enum '{}' of {} symbols", i,
                                   e.name.fullname(), e.symbols.size()));
      }
      return AvroValue::enum_(static_cast<std::uint32_t>(i),
                              e.symbols[static_cast<std::size_t>(i)]);
    }
    case SchemaKind::Union: {
      const auto& branches = s.get_if<UnionSchema>()->branches();
      std::int64_t i = VANDO_TRY(read_long());
      if (i < 0 || static_cast<std::uint64_t>(i) >= branches.size()) {
        return invalid(fmt::format("union index {} out of range for a union of {} branches", i,
                                   branches.size()));
      }
      return AvroValue::union_(static_cast<std::uint32_t>(i),
                               VANDO_TRY(read(branches[static_cast<std::size_t>(i)], depth + 1)));
    }
    case SchemaKind::Array: {
      const Schema& items_schema = s.get_if<ArraySchema>()->items();
      const bool empty = may_be_empty(items_schema, types, 0);
      std::vector<AvroValue> items;
      for (;;) {
        std::size_t block_end = 0;
        // Blocks follow until a count of 0. For an array of ints, 04 02 04 00 is count 2, items 1
        // and 2, then the end.
        std::uint64_t n = VANDO_TRY(read_block_count("array", empty, block_end));
        if (n == 0) break;
        items.reserve(items.size() + reserve_hint(n));
        for (std::uint64_t k = 0; k < n; ++k) {
          items.push_back(VANDO_TRY(read(items_schema, depth + 1)));
        }
        VANDO_TRY(check_block_end("array", block_end));
      }
      return AvroValue::array(std::move(items));
    }
    case SchemaKind::Map: {
      const Schema& values_schema = s.get_if<MapSchema>()->values();
      AvroValue::Entries entries;
      for (;;) {
        std::size_t block_end = 0;
        // Every entry has at least its key's length byte.
        std::uint64_t n = VANDO_TRY(read_block_count("map", false, block_end));
        if (n == 0) break;
        entries.reserve(entries.size() + reserve_hint(n));
        for (std::uint64_t k = 0; k < n; ++k) {
          std::string key = VANDO_TRY(read_string("map key"));
          // Entries are kept in input order, and a repeated key is not looked for here.
          entries.push_back({std::move(key), VANDO_TRY(read(values_schema, depth + 1))});
        }
        VANDO_TRY(check_block_end("map", block_end));
      }
      return AvroValue::map(std::move(entries));
    }
    case SchemaKind::Record: {
      // A record adds no bytes of its own: the fields follow one another in schema order, with
      // their names taken from the schema.
      const auto& fields = s.get_if<RecordSchema>()->fields;
      AvroValue::Entries out;
      out.reserve(fields.size());
      for (const RecordField& f : fields) {
        out.push_back({f.name, VANDO_TRY(read(f.type, depth + 1))});
      }
      return AvroValue::record(std::move(out));
    }
    case SchemaKind::Ref: {
      const Schema* def = follow_ref(s, types.get());
      if (!def) return invalid(fmt::format("undefined name '{}'", s.name()->fullname()));
      // The depth stays the same, since a reference adds no level to the data; a recursive type
      // still deepens through its fields.
      return read(*def, depth);
    }
    default:  // the logical types on int and long: stored_as gave Int or Long
      break;
  }
  return invalid("unknown schema kind");
}

}  // namespace

Result<AvroValue> decode_prefix(std::span<const std::uint8_t>& data, const Schema& writer) {
  LazyNamedTypes types(writer);
  Reader r{data, types};
  AvroValue v = VANDO_TRY(r.read(writer, 0));
  // Moved on only after success, so a failed call leaves the caller's span as it was, and repeated
  // calls can read data laid end to end.
  data = r.in;
  return v;
}

Result<AvroValue> decode(std::span<const std::uint8_t> data, const Schema& writer) {
  AvroValue v = VANDO_TRY(decode_prefix(data, writer));
  if (!data.empty()) {
    return invalid(fmt::format("{} trailing bytes after the datum", data.size()));
  }
  return v;
}

}  // namespace vando::avro
