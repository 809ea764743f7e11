#include "vando/format/bson_reader.h"

#include <bson.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <system_error>

#include "vando/serde/impls.h"
#include "vando/serde/unexpected.h"
#include "vando/serde/unit_variant_access.h"

// Parsing is two passes over the caller's bytes. The first is our own walk: iterative, with a
// fixed stack of kBsonMaxDepth frames, it checks every length, terminator, key and text and
// names the first fault precisely. It must come first: libbson 1.23's validation recurses once
// per nesting level without a bound (a body of a few megabytes nested one level per 7 bytes
// overflows the stack), and with BSON_VALIDATE_UTF8 it still lets invalid UTF-8 through in
// string values. Once the walk has accepted the document, libbson's bson_validate_with_error runs
// as a second check, and reading goes through bson_iter_*.

namespace vando::format {

std::string_view bson_type_name(BsonType type) noexcept {
  switch (type) {
    case BsonType::Double:
      return "Double";
    case BsonType::String:
      return "String";
    case BsonType::EmbeddedDocument:
      return "EmbeddedDocument";
    case BsonType::Array:
      return "Array";
    case BsonType::Binary:
      return "Binary";
    case BsonType::Undefined:
      return "Undefined";
    case BsonType::ObjectId:
      return "ObjectId";
    case BsonType::Boolean:
      return "Boolean";
    case BsonType::DateTime:
      return "DateTime";
    case BsonType::Null:
      return "Null";
    case BsonType::RegularExpression:
      return "RegularExpression";
    case BsonType::DbPointer:
      return "DbPointer";
    case BsonType::JavaScriptCode:
      return "JavaScriptCode";
    case BsonType::Symbol:
      return "Symbol";
    case BsonType::JavaScriptCodeWithScope:
      return "JavaScriptCodeWithScope";
    case BsonType::Int32:
      return "Int32";
    case BsonType::Timestamp:
      return "Timestamp";
    case BsonType::Int64:
      return "Int64";
    case BsonType::Decimal128:
      return "Decimal128";
    case BsonType::MaxKey:
      return "MaxKey";
    case BsonType::MinKey:
      return "MinKey";
  }
  return "unknown";
}

// ---------------------------------------------------------------- errors

std::string_view bson_error_kind_name(BsonError::Kind kind) noexcept {
  switch (kind) {
    case BsonError::Kind::TooShort:
      return "TooShort";
    case BsonError::Kind::LengthMismatch:
      return "LengthMismatch";
    case BsonError::Kind::Malformed:
      return "Malformed";
    case BsonError::Kind::UnknownType:
      return "UnknownType";
    case BsonError::Kind::TooDeep:
      return "TooDeep";
    case BsonError::Kind::InvalidUtf8:
      return "InvalidUtf8";
    case BsonError::Kind::Rejected:
      return "Rejected";
    case BsonError::Kind::UnsupportedType:
      return "UnsupportedType";
    case BsonError::Kind::Trailing:
      return "Trailing";
    case BsonError::Kind::ValueBeforeKey:
      return "ValueBeforeKey";
  }
  return "Unknown";
}

BsonError BsonError::too_short(std::size_t size) {
  return BsonError(
      Kind::TooShort,
      fmt::format("input of {} bytes is shorter than the 5 bytes of an empty document", size),
      std::nullopt);
}

BsonError BsonError::length_mismatch(std::int32_t declared, std::size_t size) {
  return BsonError(
      Kind::LengthMismatch,
      fmt::format("document length {} does not match the input's {} bytes", declared, size),
      std::nullopt);
}

BsonError BsonError::malformed(std::string message, std::size_t offset) {
  return BsonError(Kind::Malformed, std::move(message), offset);
}

BsonError BsonError::unknown_type(std::uint8_t type, std::size_t offset) {
  return BsonError(Kind::UnknownType, fmt::format("unknown BSON element type 0x{:02X}", type),
                   offset);
}

BsonError BsonError::too_deep(std::size_t offset) {
  return BsonError(Kind::TooDeep, fmt::format("nesting deeper than {} levels", kBsonMaxDepth),
                   offset);
}

BsonError BsonError::invalid_utf8(bool in_key, std::size_t offset) {
  return BsonError(Kind::InvalidUtf8,
                   in_key ? "invalid UTF-8 in a key" : "invalid UTF-8 in a string", offset);
}

BsonError BsonError::rejected(std::string_view libbson_message) {
  return BsonError(Kind::Rejected, fmt::format("libbson rejects the document: {}", libbson_message),
                   std::nullopt);
}

BsonError BsonError::unsupported_type(BsonType type, std::string_view key) {
  std::string message =
      fmt::format("unsupported BSON element type {} for key ", bson_type_name(type));
  debug_quoted(message, key);
  return BsonError(Kind::UnsupportedType, std::move(message), std::nullopt);
}

BsonError BsonError::trailing(bool in_array, std::size_t offset) {
  return BsonError(Kind::Trailing,
                   in_array ? "trailing elements in array" : "trailing entries in document",
                   offset);
}

BsonError BsonError::value_before_key() {
  return BsonError(Kind::ValueBeforeKey, "document value requested before its key", std::nullopt);
}

void BsonError::display(std::string& out) const {
  out.append(message_);
  if (offset_) out.append(" at byte ").append(std::to_string(*offset_));
}

void BsonError::debug(std::string& out) const {
  out.append(bson_error_kind_name(kind_)).append(" { message: ");
  debug_quoted(out, message_);
  out.append(", offset: ");
  if (offset_) {
    out.append("Some(").append(std::to_string(*offset_)).append(")");
  } else {
    out.append("None");
  }
  out.append(" }");
}

namespace {

using serde::Deserializer;
using serde::Seed;
using serde::Unexpected;
using serde::Visitor;

template <class T = void>
using Checked = Result<T, BsonError>;

std::int32_t read_i32(const std::uint8_t* p) {
  const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                          static_cast<std::uint32_t>(p[2]) << 16 |
                          static_cast<std::uint32_t>(p[3]) << 24;
  return static_cast<std::int32_t>(u);
}

std::string_view type_word(std::uint8_t type) {
  return bson_type_name(static_cast<BsonType>(type));
}

// ---------------------------------------------------------------- validation walk

// Positions are offsets from the start of the input. A region [v, limit) is what a value may
// occupy: inside a document, `limit` is the offset of the document's final zero byte.
class Walk {
 public:
  explicit Walk(std::span<const std::uint8_t> b) : b_(b) {}

  // Checks the input; returns the number of top-level entries.
  Checked<std::size_t> run() {
    const std::size_t n = b_.size();
    if (n < 5) return std::unexpected(BsonError::too_short(n));
    const std::int32_t declared = read_i32(b_.data());
    if (declared < 0 || static_cast<std::size_t>(declared) != n) {
      return std::unexpected(BsonError::length_mismatch(declared, n));
    }
    if (b_[n - 1] != 0) {
      return std::unexpected(BsonError::malformed("document does not end with a zero byte", n - 1));
    }
    stack_[0] = Frame{n, 4};
    depth_ = 1;
    std::size_t entries = 0;
    while (depth_ > 0) {
      Frame& f = stack_[depth_ - 1];
      const std::size_t p = f.pos;
      const std::uint8_t type = b_[p];
      const std::size_t limit = f.end - 1;  // the document's final zero byte
      if (type == 0) {
        if (p != limit) {
          return std::unexpected(BsonError::malformed(
              fmt::format("the elements end {} {} before the end of their document", limit - p,
                          limit - p == 1 ? "byte" : "bytes"),
              p));
        }
        --depth_;
        continue;
      }
      if (depth_ == 1) ++entries;

      // The key. p < limit here, and b_[limit] is zero, so the search stops at the latest there;
      // a key that reaches the final zero byte leaves no room for its value or the terminator.
      const std::uint8_t* key = b_.data() + p + 1;
      const auto* nul = static_cast<const std::uint8_t*>(std::memchr(key, 0, limit - p));
      const std::size_t key_length = static_cast<std::size_t>(nul - key);
      if (p + 1 + key_length == limit) {
        return std::unexpected(
            BsonError::malformed("key runs past the end of its document", p + 1));
      }
      if (!serde::is_utf8({key, key_length})) {
        return std::unexpected(BsonError::invalid_utf8(true, p + 1));
      }
      const std::size_t v = p + 2 + key_length;  // <= limit
      const std::size_t room = limit - v;
      auto fixed = [&](std::size_t size) -> Checked<std::size_t> {
        if (room < size) return std::unexpected(runs_past(type_word(type), v));
        return v + size;
      };

      std::size_t next = v;
      switch (static_cast<BsonType>(type)) {
        case BsonType::Undefined:
        case BsonType::Null:
        case BsonType::MaxKey:
        case BsonType::MinKey:
          break;
        case BsonType::Int32:
          next = VANDO_TRY(fixed(4));
          break;
        case BsonType::Double:
        case BsonType::DateTime:
        case BsonType::Timestamp:
        case BsonType::Int64:
          next = VANDO_TRY(fixed(8));
          break;
        case BsonType::ObjectId:
          next = VANDO_TRY(fixed(12));
          break;
        case BsonType::Decimal128:
          next = VANDO_TRY(fixed(16));
          break;
        case BsonType::Boolean:
          next = VANDO_TRY(fixed(1));
          if (b_[v] > 1) {
            return std::unexpected(
                BsonError::malformed(fmt::format("Boolean value {} is neither 0 nor 1", b_[v]), v));
          }
          break;
        case BsonType::String:
        case BsonType::JavaScriptCode:
        case BsonType::Symbol:
          next = VANDO_TRY(string_at(type_word(type), v, limit));
          break;
        case BsonType::EmbeddedDocument:
        case BsonType::Array: {
          const std::size_t length = VANDO_TRY(document_at(type_word(type), v, limit));
          f.pos = v + length;
          VANDO_TRY(push(v, length));
          continue;
        }
        case BsonType::Binary: {
          if (room < 5) return std::unexpected(runs_past("Binary", v));
          const std::int32_t length = read_i32(b_.data() + v);
          if (length < 0) {
            return std::unexpected(
                BsonError::malformed(fmt::format("Binary length {} is negative", length), v));
          }
          if (static_cast<std::size_t>(length) > room - 5) {
            return std::unexpected(length_runs_past("Binary", length, v));
          }
          // The old binary subtype repeats the payload's length inside it.
          if (b_[v + 4] == BSON_SUBTYPE_BINARY_DEPRECATED) {
            if (length < 4) {
              return std::unexpected(BsonError::malformed(
                  fmt::format("Binary of subtype 2 with length {} has no room for its inner length",
                              length),
                  v));
            }
            const std::int32_t inner = read_i32(b_.data() + v + 5);
            if (inner != length - 4) {
              return std::unexpected(BsonError::malformed(
                  fmt::format("Binary of subtype 2 has inner length {} where {} was expected",
                              inner, length - 4),
                  v + 5));
            }
          }
          next = v + 5 + static_cast<std::size_t>(length);
          break;
        }
        case BsonType::RegularExpression: {
          const std::size_t options = VANDO_TRY(cstring_at("RegularExpression pattern", v, limit));
          next = VANDO_TRY(cstring_at("RegularExpression options", options, limit));
          break;
        }
        case BsonType::DbPointer: {
          const std::size_t id = VANDO_TRY(string_at("DbPointer", v, limit));
          if (limit - id < 12) return std::unexpected(runs_past("DbPointer", v));
          next = id + 12;
          break;
        }
        case BsonType::JavaScriptCodeWithScope: {
          // Its length, the code as a string, then the scope document, exactly.
          constexpr std::int32_t kSmallest = 4 + 5 + 5;
          if (room < 4) return std::unexpected(runs_past("JavaScriptCodeWithScope", v));
          const std::int32_t total = read_i32(b_.data() + v);
          if (total < kSmallest) {
            return std::unexpected(BsonError::malformed(
                fmt::format("JavaScriptCodeWithScope length {} is shorter than its smallest "
                            "form of {} bytes",
                            total, kSmallest),
                v));
          }
          if (static_cast<std::size_t>(total) > room) {
            return std::unexpected(length_runs_past("JavaScriptCodeWithScope", total, v));
          }
          const std::size_t end = v + static_cast<std::size_t>(total);
          const std::size_t scope =
              VANDO_TRY(string_at("JavaScriptCodeWithScope code", v + 4, end));
          const std::size_t length =
              VANDO_TRY(document_at("JavaScriptCodeWithScope scope", scope, end));
          if (scope + length != end) {
            return std::unexpected(BsonError::malformed(
                fmt::format("JavaScriptCodeWithScope length {} does not match its code and "
                            "scope of {} bytes",
                            total, scope + length - v),
                v));
          }
          f.pos = end;
          VANDO_TRY(push(scope, length));
          continue;
        }
        default:
          return std::unexpected(BsonError::unknown_type(type, p));
      }
      f.pos = next;
    }
    return entries;
  }

 private:
  struct Frame {
    std::size_t end;  // one past the document's final zero byte
    std::size_t pos;  // the next element's type byte
  };

  static BsonError runs_past(std::string_view what, std::size_t v) {
    return BsonError::malformed(fmt::format("{} value runs past the end of its document", what), v);
  }
  static BsonError length_runs_past(std::string_view what, std::int32_t length, std::size_t v) {
    return BsonError::malformed(
        fmt::format("{} length {} runs past the end of its document", what, length), v);
  }

  // A length-prefixed, zero-terminated UTF-8 string in [v, limit); returns the offset after it.
  Checked<std::size_t> string_at(std::string_view what, std::size_t v, std::size_t limit) {
    if (limit - v < 4) return std::unexpected(runs_past(what, v));
    const std::int32_t length = read_i32(b_.data() + v);
    if (length < 1) {
      return std::unexpected(BsonError::malformed(
          fmt::format("{} length {} leaves no room for its zero byte", what, length), v));
    }
    if (static_cast<std::size_t>(length) > limit - v - 4) {
      return std::unexpected(length_runs_past(what, length, v));
    }
    const std::size_t last = v + 4 + static_cast<std::size_t>(length) - 1;
    if (b_[last] != 0) {
      return std::unexpected(
          BsonError::malformed(fmt::format("{} does not end with a zero byte", what), last));
    }
    if (!serde::is_utf8(b_.subspan(v + 4, static_cast<std::size_t>(length) - 1))) {
      return std::unexpected(BsonError::invalid_utf8(false, v + 4));
    }
    return last + 1;
  }

  // A zero-terminated UTF-8 string in [v, limit); returns the offset after it.
  Checked<std::size_t> cstring_at(std::string_view what, std::size_t v, std::size_t limit) {
    const void* nul = std::memchr(b_.data() + v, 0, limit - v);
    if (nul == nullptr) {
      return std::unexpected(
          BsonError::malformed(fmt::format("{} runs past the end of its document", what), v));
    }
    const std::size_t length =
        static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - (b_.data() + v));
    if (!serde::is_utf8(b_.subspan(v, length))) {
      return std::unexpected(BsonError::invalid_utf8(false, v));
    }
    return v + length + 1;
  }

  // The header and final zero byte of a nested document in [v, limit); returns its length.
  Checked<std::size_t> document_at(std::string_view what, std::size_t v, std::size_t limit) {
    if (limit - v < 4) return std::unexpected(runs_past(what, v));
    const std::int32_t length = read_i32(b_.data() + v);
    if (length < 5) {
      return std::unexpected(BsonError::malformed(
          fmt::format("{} length {} is shorter than an empty document", what, length), v));
    }
    if (static_cast<std::size_t>(length) > limit - v) {
      return std::unexpected(length_runs_past(what, length, v));
    }
    const std::size_t last = v + static_cast<std::size_t>(length) - 1;
    if (b_[last] != 0) {
      return std::unexpected(
          BsonError::malformed(fmt::format("{} does not end with a zero byte", what), last));
    }
    return static_cast<std::size_t>(length);
  }

  // Enters the nested document at v, one level deeper.
  Checked<> push(std::size_t v, std::size_t length) {
    if (depth_ == kBsonMaxDepth) return std::unexpected(BsonError::too_deep(v));
    stack_[depth_++] = Frame{v + length, v + 4};
    return {};
  }

  std::span<const std::uint8_t> b_;
  std::array<Frame, kBsonMaxDepth> stack_;
  int depth_ = 0;
};

// ---------------------------------------------------------------- reading

BsonType type_of(const bson_iter_t& it) { return static_cast<BsonType>(bson_iter_type(&it)); }

std::string_view key_of(const bson_iter_t& it) {
  return {bson_iter_key(&it), bson_iter_key_len(&it)};
}

// The offset of the element `it` is at, `start` being where its document starts in the input.
std::size_t offset_of(const bson_iter_t& it, std::size_t start) {
  bson_iter_t copy = it;
  return start + bson_iter_offset(&copy);
}

std::size_t count_entries(const bson_iter_t& first) {
  bson_iter_t it = first;
  std::size_t n = 0;
  while (bson_iter_next(&it)) ++n;
  return n;
}

// An iterator over a document or array, before its first element.
struct Level {
  bson_iter_t it;
  std::size_t start;  // the document's offset in the input
};

Result<Level> open_level(const std::uint8_t* base, const std::uint8_t* data, std::size_t length) {
  Level level;
  if (!bson_iter_init_from_data(&level.it, data, length)) {
    return fail(BsonError::rejected("a nested document cannot be iterated"));
  }
  level.start = static_cast<std::size_t>(data - base);
  return level;
}

// The document or array that the element `it` holds.
Result<Level> open_nested(const std::uint8_t* base, const bson_iter_t& it) {
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  if (type_of(it) == BsonType::Array) {
    bson_iter_array(&it, &length, &data);
  } else {
    bson_iter_document(&it, &length, &data);
  }
  return open_level(base, data, length);
}

// Whether `s` is an integer written as an integer map key is: "0", or digits without a leading
// zero, after an optional minus sign.
bool canonical_integer(std::string_view s) {
  std::size_t p = !s.empty() && s[0] == '-' ? 1 : 0;
  if (p == s.size()) return false;
  if (s[p] == '0') return s.size() == p + 1 && p == 0;
  for (; p < s.size(); ++p) {
    if (s[p] < '0' || s[p] > '9') return false;
  }
  return true;
}

// A document key (or a variant name). Text requests see the string; number requests parse it,
// so that maps whose keys were written from numbers read back.
class KeyDeserializer final : public Deserializer {
 public:
  explicit KeyDeserializer(std::string_view key) : key_(key) {}

  Result<void> deserialize_any(Visitor& v) override { return v.visit_str(key_); }
  Result<void> deserialize_i8(Visitor& v) override { return integer(v); }
  Result<void> deserialize_i16(Visitor& v) override { return integer(v); }
  Result<void> deserialize_i32(Visitor& v) override { return integer(v); }
  Result<void> deserialize_i64(Visitor& v) override { return integer(v); }
  Result<void> deserialize_i128(Visitor& v) override { return integer(v); }
  Result<void> deserialize_u8(Visitor& v) override { return integer(v); }
  Result<void> deserialize_u16(Visitor& v) override { return integer(v); }
  Result<void> deserialize_u32(Visitor& v) override { return integer(v); }
  Result<void> deserialize_u64(Visitor& v) override { return integer(v); }
  Result<void> deserialize_u128(Visitor& v) override { return integer(v); }
  Result<void> deserialize_f32(Visitor& v) override { return floating(v); }
  Result<void> deserialize_f64(Visitor& v) override { return floating(v); }
  Result<void> deserialize_bytes(Visitor& v) override {
    return v.visit_bytes({reinterpret_cast<const std::uint8_t*>(key_.data()), key_.size()});
  }
  Result<void> deserialize_option(Visitor& v) override { return v.visit_some(*this); }
  Result<void> deserialize_enum(std::string_view, std::span<const std::string_view>,
                                Visitor& v) override;
  Result<void> deserialize_ignored_any(Visitor& v) override { return v.visit_unit(); }
  bool is_human_readable() const override { return false; }

 private:
  Result<void> integer(Visitor& v) {
    if (canonical_integer(key_)) {
      const char* first = key_.data();
      const char* last = first + key_.size();
      if (key_[0] == '-') {
        std::int64_t i = 0;
        auto [end, ec] = std::from_chars(first, last, i);
        if (ec == std::errc() && end == last) return v.visit_i64(i);
      } else {
        std::uint64_t u = 0;
        auto [end, ec] = std::from_chars(first, last, u);
        if (ec == std::errc() && end == last) return v.visit_u64(u);
      }
    }
    return v.visit_str(key_);
  }
  Result<void> floating(Visitor& v) {
    const char* first = key_.data();
    const char* last = first + key_.size();
    // Digits, sign, point and exponent only: not "inf" or "nan".
    const bool numeric =
        !key_.empty() && key_.find_first_not_of("0123456789+-.eE") == std::string_view::npos;
    double d = 0;
    if (numeric) {
      auto [end, ec] = std::from_chars(first, last, d);
      if (ec == std::errc() && end == last) return v.visit_f64(d);
    }
    return v.visit_str(key_);
  }

  std::string_view key_;
};

class UnitVisitor final : public Visitor {
 public:
  std::string expecting() const override { return "unit"; }
  Result<void> visit_unit() override { return {}; }
};

Result<void> KeyDeserializer::deserialize_enum(std::string_view, std::span<const std::string_view>,
                                               Visitor& v) {
  serde::UnitVariantAccess<KeyDeserializer> access(key_);
  return v.visit_enum(access);
}

Result<void> visit_document(const std::uint8_t* base, const Level& level, Visitor& v);
Result<void> enum_from_document(const std::uint8_t* base, const Level& level, Visitor& v);

// The value of one element; `it` is at the element.
class ValueDeserializer final : public Deserializer {
 public:
  ValueDeserializer(const std::uint8_t* base, const bson_iter_t& it) : base_(base), it_(it) {}

  Result<void> deserialize_any(Visitor& v) override {
    switch (type_of(it_)) {
      case BsonType::Double:
        return v.visit_f64(bson_iter_double(&it_));
      case BsonType::String:
        return v.visit_str(text());
      case BsonType::EmbeddedDocument: {
        Level level = VANDO_TRY(open_nested(base_, it_));
        return visit_document(base_, level, v);
      }
      case BsonType::Array:
        return visit_array(v);
      case BsonType::Binary:
        return v.visit_bytes(binary());
      case BsonType::Boolean:
        return v.visit_bool(bson_iter_bool(&it_));
      case BsonType::DateTime:
        return v.visit_i64(bson_iter_date_time(&it_));
      case BsonType::Null:
        return v.visit_unit();
      case BsonType::Int32:
        return v.visit_i32(bson_iter_int32(&it_));
      case BsonType::Int64:
        return v.visit_i64(bson_iter_int64(&it_));
      default:
        return fail(unsupported());
    }
  }

  Result<void> deserialize_option(Visitor& v) override {
    if (type_of(it_) == BsonType::Null) return v.visit_none();
    return v.visit_some(*this);
  }

  Result<void> deserialize_bytes(Visitor& v) override {
    switch (type_of(it_)) {
      case BsonType::Binary:
        return v.visit_bytes(binary());
      case BsonType::String: {
        std::string_view s = text();
        return v.visit_bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
      }
      default:
        return deserialize_any(v);
    }
  }

  Result<void> deserialize_enum(std::string_view, std::span<const std::string_view>,
                                Visitor& v) override {
    switch (type_of(it_)) {
      case BsonType::String: {
        serde::UnitVariantAccess<KeyDeserializer> access(text());
        return v.visit_enum(access);
      }
      case BsonType::EmbeddedDocument: {
        Level level = VANDO_TRY(open_nested(base_, it_));
        return enum_from_document(base_, level, v);
      }
      case BsonType::Double:
        return fail(v.invalid_type(Unexpected::floating(bson_iter_double(&it_))));
      case BsonType::Array:
        return fail(v.invalid_type(Unexpected::seq()));
      case BsonType::Binary:
        return fail(v.invalid_type(Unexpected::bytes()));
      case BsonType::Boolean:
        return fail(v.invalid_type(Unexpected::boolean(bson_iter_bool(&it_))));
      case BsonType::DateTime:
        return fail(v.invalid_type(Unexpected::signed_int(bson_iter_date_time(&it_))));
      case BsonType::Null:
        return fail(v.invalid_type(Unexpected::unit()));
      case BsonType::Int32:
        return fail(v.invalid_type(Unexpected::signed_int(bson_iter_int32(&it_))));
      case BsonType::Int64:
        return fail(v.invalid_type(Unexpected::signed_int(bson_iter_int64(&it_))));
      default:
        return fail(unsupported());
    }
  }

  // Skipped without looking: the whole input was checked when it was parsed.
  Result<void> deserialize_ignored_any(Visitor& v) override { return v.visit_unit(); }
  bool is_human_readable() const override { return false; }

 private:
  std::string_view text() const {
    std::uint32_t length = 0;
    const char* s = bson_iter_utf8(&it_, &length);
    return {s, length};
  }
  std::span<const std::uint8_t> binary() const {
    bson_subtype_t subtype;
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
    bson_iter_binary(&it_, &subtype, &length, &data);
    return {data, length};
  }
  BsonError unsupported() const { return BsonError::unsupported_type(type_of(it_), key_of(it_)); }

  Result<void> visit_array(Visitor& v);

  const std::uint8_t* base_;
  bson_iter_t it_;
};

// The entries of a document.
class DocumentAccess final : public serde::MapAccess {
 public:
  DocumentAccess(const std::uint8_t* base, const Level& level)
      : base_(base), it_(level.it), start_(level.start), remaining_(count_entries(level.it)) {}

  Result<bool> next_key(Seed seed) override {
    pending_ = false;
    if (done_) return false;
    if (!bson_iter_next(&it_)) {
      done_ = true;
      return false;
    }
    --remaining_;
    KeyDeserializer d(key_of(it_));
    VANDO_TRY(seed(d));
    pending_ = true;
    return true;
  }

  Result<void> next_value(Seed seed) override {
    if (!pending_) return fail(BsonError::value_before_key());
    pending_ = false;
    ValueDeserializer d(base_, it_);
    return seed(d);
  }

  std::optional<std::size_t> size_hint() const override { return remaining_; }

  // After the visitor: every entry must have been taken (a value may be left unread).
  Result<void> finish() const {
    if (done_) return {};
    bson_iter_t probe = it_;
    if (!bson_iter_next(&probe)) return {};
    return fail(BsonError::trailing(false, offset_of(probe, start_)));
  }

 private:
  const std::uint8_t* base_;
  bson_iter_t it_;
  std::size_t start_;
  std::size_t remaining_;
  bool pending_ = false;
  bool done_ = false;
};

// The elements of an array.
class ArrayAccess final : public serde::SeqAccess {
 public:
  ArrayAccess(const std::uint8_t* base, const Level& level)
      : base_(base), it_(level.it), start_(level.start), remaining_(count_entries(level.it)) {}

  Result<bool> next_element(Seed seed) override {
    if (done_) return false;
    if (!bson_iter_next(&it_)) {
      done_ = true;
      return false;
    }
    --remaining_;
    ValueDeserializer d(base_, it_);
    VANDO_TRY(seed(d));
    return true;
  }

  std::optional<std::size_t> size_hint() const override { return remaining_; }

  // After the visitor: every element must have been taken.
  Result<void> finish() const {
    if (done_) return {};
    bson_iter_t probe = it_;
    if (!bson_iter_next(&probe)) return {};
    return fail(BsonError::trailing(true, offset_of(probe, start_)));
  }

 private:
  const std::uint8_t* base_;
  bson_iter_t it_;
  std::size_t start_;
  std::size_t remaining_;
  bool done_ = false;
};

// A variant given as a document with one entry: name -> content; `it` is at the entry.
class EntryVariantAccess final : public serde::EnumAccess, public serde::VariantAccess {
 public:
  EntryVariantAccess(const std::uint8_t* base, const bson_iter_t& it) : base_(base), it_(it) {}

  Result<serde::VariantAccess*> variant(Seed seed) override {
    KeyDeserializer d(key_of(it_));
    VANDO_TRY(seed(d));
    return static_cast<serde::VariantAccess*>(this);
  }
  Result<void> unit_variant() override {
    ValueDeserializer d(base_, it_);
    UnitVisitor unit;
    return d.deserialize_unit(unit);
  }
  Result<void> newtype_variant(Seed seed) override {
    ValueDeserializer d(base_, it_);
    return seed(d);
  }
  Result<void> tuple_variant(std::size_t length, Visitor& v) override {
    ValueDeserializer d(base_, it_);
    return d.deserialize_tuple(length, v);
  }
  Result<void> struct_variant(std::span<const std::string_view> fields, Visitor& v) override {
    ValueDeserializer d(base_, it_);
    return d.deserialize_struct("", fields, v);
  }

 private:
  const std::uint8_t* base_;
  bson_iter_t it_;
};

Result<void> ValueDeserializer::visit_array(Visitor& v) {
  Level level = VANDO_TRY(open_nested(base_, it_));
  ArrayAccess access(base_, level);
  VANDO_TRY(v.visit_seq(access));
  return access.finish();
}

Result<void> visit_document(const std::uint8_t* base, const Level& level, Visitor& v) {
  DocumentAccess access(base, level);
  VANDO_TRY(v.visit_map(access));
  return access.finish();
}

Result<void> enum_from_document(const std::uint8_t* base, const Level& level, Visitor& v) {
  if (count_entries(level.it) != 1) return fail(v.invalid_type(Unexpected::map()));
  bson_iter_t it = level.it;
  bson_iter_next(&it);
  EntryVariantAccess access(base, it);
  return v.visit_enum(access);
}

// The top-level document.
class RootDeserializer final : public Deserializer {
 public:
  RootDeserializer(const std::uint8_t* base, const Level& level) : base_(base), level_(level) {}

  Result<void> deserialize_any(Visitor& v) override { return visit_document(base_, level_, v); }
  Result<void> deserialize_option(Visitor& v) override { return v.visit_some(*this); }
  Result<void> deserialize_enum(std::string_view, std::span<const std::string_view>,
                                Visitor& v) override {
    return enum_from_document(base_, level_, v);
  }
  Result<void> deserialize_ignored_any(Visitor& v) override { return v.visit_unit(); }
  bool is_human_readable() const override { return false; }

 private:
  const std::uint8_t* base_;
  Level level_;
};

// An iterator at the top-level element at `offset` of a parsed document.
bool iterator_at(std::span<const std::uint8_t> body, std::uint32_t offset, std::uint32_t key_length,
                 bson_iter_t& it) {
  return bson_iter_init_from_data_at_offset(&it, body.data(), body.size(), offset, key_length);
}

std::uint32_t key_length_at(std::span<const std::uint8_t> body, std::uint32_t offset) {
  const auto* key = reinterpret_cast<const char*>(body.data()) + offset + 1;
  return static_cast<std::uint32_t>(std::strlen(key));  // terminated: the document was checked
}

}  // namespace

// ---------------------------------------------------------------- BsonDocument and BsonElement

Result<BsonDocument, BsonError> BsonDocument::parse(std::span<const std::uint8_t> body) {
  const std::size_t entries = VANDO_TRY(Walk(body).run());
  bson_t doc;
  if (!bson_init_static(&doc, body.data(), body.size())) {
    return std::unexpected(BsonError::rejected("bson_init_static refuses the input"));
  }
  bson_error_t error;
  const auto flags =
      static_cast<bson_validate_flags_t>(BSON_VALIDATE_UTF8 | BSON_VALIDATE_UTF8_ALLOW_NULL);
  if (!bson_validate_with_error(&doc, flags, &error)) {
    return std::unexpected(BsonError::rejected(error.message));
  }
  return BsonDocument(body, entries);
}

std::optional<BsonElement> BsonDocument::find(std::string_view key) const {
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, body_.data(), body_.size())) return std::nullopt;
  while (bson_iter_next(&it)) {
    const std::uint32_t key_length = bson_iter_key_len(&it);
    if (key_length == key.size() && std::memcmp(bson_iter_key(&it), key.data(), key.size()) == 0) {
      return BsonElement(body_, bson_iter_offset(&it), key_length);
    }
  }
  return std::nullopt;
}

Result<void> BsonDocument::run_deserializer(DeserializeAction action) const {
  Level level = VANDO_TRY(open_level(body_.data(), body_.data(), body_.size()));
  RootDeserializer d(body_.data(), level);
  return action(d);
}

BsonElement BsonDocument::Iterator::operator*() const {
  return BsonElement(body_, offset_, key_length_at(body_, offset_));
}

BsonDocument::Iterator& BsonDocument::Iterator::operator++() {
  const std::uint32_t end = static_cast<std::uint32_t>(body_.size() - 1);
  bson_iter_t it;
  if (iterator_at(body_, offset_, key_length_at(body_, offset_), it) && bson_iter_next(&it)) {
    offset_ = bson_iter_offset(&it);
  } else {
    offset_ = end;
  }
  return *this;
}

std::optional<std::int64_t> BsonElement::as_int64() const noexcept {
  bson_iter_t it;
  if (!iterator_at(body_, offset_, key_length_, it)) return std::nullopt;
  switch (type()) {
    case BsonType::Int64:
      return bson_iter_int64(&it);
    case BsonType::Int32:
      return bson_iter_int32(&it);
    default:
      return std::nullopt;
  }
}

Result<void> BsonElement::run_deserializer(DeserializeAction action) const {
  bson_iter_t it;
  if (!iterator_at(body_, offset_, key_length_, it)) {
    return fail(BsonError::rejected("the element cannot be iterated"));
  }
  ValueDeserializer d(body_.data(), it);
  return action(d);
}

}  // namespace vando::format
