/*
 * Turns a checked BSON document into calls on a visitor, and gives direct access to its top-level
 * elements. Once BsonDocument::parse has accepted the bytes, run_deserializer opens a Level on
 * them and hands the action a RootDeserializer, or a ValueDeserializer for a single element.
 * Documents go through DocumentAccess and arrays through ArrayAccess; each makes a fresh
 * ValueDeserializer per item, which may open a further Level, so reading recurses where the first
 * pass of parsing did not. All of them share the caller's bytes: `base` is the start of the whole
 * input and is carried down so that errors deep inside still report offsets from there.
 */
#include "vando/format/bson_reader.h"

#include <bson.h>

#include <charconv>
#include <cstring>
#include <system_error>

#include "vando/format/bson_validation.h"
#include "vando/serde/impls.h"
#include "vando/serde/unexpected.h"
#include "vando/serde/unit_variant_access.h"

// Parsing is two passes over the caller's bytes. The first is our own walk (bson_validation.h):
// iterative, with a fixed stack of kBsonMaxDepth frames, it checks every length, terminator, key
// and text and names the first fault precisely. It must come first: libbson 1.23's validation
// recurses once per nesting level without a bound (a body of a few megabytes nested one level per 7
// bytes overflows the stack), and with BSON_VALIDATE_UTF8 it still lets invalid UTF-8 through in
// string values. Once the walk has accepted the document, libbson's bson_validate_with_error runs
// as a second check, and reading goes through bson_iter_*.

namespace vando::format {

namespace {

using serde::Deserializer;
using serde::Seed;
using serde::Unexpected;
using serde::Visitor;

BsonType type_of(const bson_iter_t& it) { return static_cast<BsonType>(bson_iter_type(&it)); }

// The view points into the document's bytes and not into the iterator, so it stays good after `it`
// moves on or goes away.
std::string_view key_of(const bson_iter_t& it) {
  return {bson_iter_key(&it), bson_iter_key_len(&it)};
}

// The offset of the element `it` is at, `start` being where its document starts in the input.
std::size_t offset_of(const bson_iter_t& it, std::size_t start) {
  // bson_iter_offset takes a non-const pointer, hence the copy. Its result counts from the start
  // of the iterator's own document: an element at 4 in a nested document that starts at 11 is at
  // 15 in the input.
  bson_iter_t copy = it;
  return start + bson_iter_offset(&copy);
}

// Works on a copy, so the caller's iterator stays before the first element. The walk steps over
// nested documents without entering them; its cost grows with the entries at this level, and it is
// paid each time a document or array is opened for reading.
std::size_t count_entries(const bson_iter_t& first) {
  bson_iter_t it = first;
  std::size_t n = 0;
  while (bson_iter_next(&it)) ++n;
  return n;
}

// An iterator over a document or array, before its first element.
struct Level {
  bson_iter_t it;
  // Added to the iterator's offsets, which are relative to this document.
  std::size_t start;  // the document's offset in the input
};

// `data` must lie within the input that begins at `base`, since their difference becomes the
// level's start. For the top-level document the two are equal and the start is 0.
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
  // The caller has already established that the element is a document or an array. An array is
  // stored as a document too, so both end up as the same kind of Level, and no bytes are copied.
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
  // `p` is the first digit's place. An empty string and a lone "-" have no digit and fail at once.
  // A leading '0' passes just for "0" itself: "007" is too long, and "-0" has p = 1. So one number
  // has one accepted spelling, and two different keys cannot read back as the same integer.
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
  // A key is present whenever it is read, so an optional key is always some.
  Result<void> deserialize_option(Visitor& v) override { return v.visit_some(*this); }
  Result<void> deserialize_enum(std::string_view, std::span<const std::string_view>,
                                Visitor& v) override;
  Result<void> deserialize_ignored_any(Visitor& v) override { return v.visit_unit(); }
  bool is_human_readable() const override { return false; }

 private:
  // Chooses the visit by the sign and not by the width asked for: "42" arrives as visit_u64(42)
  // and "-7" as visit_i64(-7), even for an i8 or i128 request, so fitting the value into its type
  // is left to the visitor. Text that is not canonical, or does not fit 64 bits, such as
  // "18446744073709551616", arrives as the string itself, which lets the visitor answer with its
  // own error.
  Result<void> integer(Visitor& v) {
    if (canonical_integer(key_)) {
      const char* first = key_.data();
      const char* last = first + key_.size();
      if (key_[0] == '-') {
        std::int64_t i = 0;
        auto [end, ec] = std::from_chars(first, last, i);
        // Both conditions matter: `ec` reports a number out of range, and `end == last` proves
        // that the whole key was used.
        if (ec == std::errc() && end == last) return v.visit_i64(i);
      } else {
        std::uint64_t u = 0;
        auto [end, ec] = std::from_chars(first, last, u);
        if (ec == std::errc() && end == last) return v.visit_u64(u);
      }
    }
    return v.visit_str(key_);
  }
  // The character filter comes first because std::from_chars would also accept "inf" and "nan". It
  // still lets through texts that are not numbers, such as "1-2"; from_chars stops early on those,
  // `end` differs from `last`, and the key is given as a string.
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

  // A view of the text, not a copy; the bytes belong to the document.
  std::string_view key_;
};

// Stands in for a result when the content of a unit variant is read: there is nothing to keep, so
// visit_unit just reports success.
class UnitVisitor final : public Visitor {
 public:
  std::string expecting() const override { return "unit"; }
  Result<void> visit_unit() override { return {}; }
};

// A bare name has no content beside it, so it can select a unit variant only. ValueDeserializer
// uses the same access for a String value.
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

  // Follows the type stored in the element. Documents and arrays lead back here through their
  // access objects, one round of calls per nesting level; the recursion is bounded because parsing
  // refused anything deeper than kBsonMaxDepth. Types without a case fall to the default and fail
  // with the type and the key.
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

  // The Null test has to come first, as visit_some would otherwise be given a value that means
  // none. Passing *this is enough for the other case: reading does not move `it_`, so the inner
  // read starts at the same element.
  Result<void> deserialize_option(Visitor& v) override {
    if (type_of(it_) == BsonType::Null) return v.visit_none();
    return v.visit_some(*this);
  }

  // A String is offered as its bytes without the closing zero byte, so "hi" gives two bytes. Types
  // other than these two are presented as they are, and the visitor decides whether it can use
  // them.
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

  // Two kinds of failure are kept apart. A value that the data model can present but that cannot
  // name a variant is reported with the visitor's expectation, along with the number or flag found
  // where there is one; a type that cannot be presented at all gets the same error as in
  // deserialize_any.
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
  // For String elements. The length comes from the element's length field, less the closing zero
  // byte, and not from a search, so zero bytes inside the text are kept.
  std::string_view text() const {
    std::uint32_t length = 0;
    const char* s = bson_iter_utf8(&it_, &length);
    return {s, length};
  }
  // For Binary elements. The subtype is read and dropped, so a visitor cannot tell one subtype
  // from another.
  std::span<const std::uint8_t> binary() const {
    bson_subtype_t subtype;
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
    bson_iter_binary(&it_, &subtype, &length, &data);
    return {data, length};
  }
  BsonError unsupported() const { return BsonError::unsupported_type(type_of(it_), key_of(it_)); }

  Result<void> visit_array(Visitor& v);

  // The start of the whole input, not of the document that holds the element.
  const std::uint8_t* base_;
  // A copy, so reading the value does not disturb the position of the access object that made this
  // reader.
  bson_iter_t it_;
};

// The entries of a document.
class DocumentAccess final : public serde::MapAccess {
 public:
  DocumentAccess(const std::uint8_t* base, const Level& level)
      : base_(base), it_(level.it), start_(level.start), remaining_(count_entries(level.it)) {}

  // Steps to the next entry and reads its key; next_value then works on the same entry. Calling
  // this again without next_value skips the value, which is allowed. `done_` keeps the answer
  // false on further calls without touching the exhausted iterator.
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
    // Set after the key has been read successfully, so a failed key does not open the way to its
    // value.
    pending_ = true;
    return true;
  }

  Result<void> next_value(Seed seed) override {
    // Also refuses a second read of the same value, because the flag is cleared below on the first
    // one.
    if (!pending_) return fail(BsonError::value_before_key());
    pending_ = false;
    ValueDeserializer d(base_, it_);
    return seed(d);
  }

  // Exact, since the entries were counted when the access was made: with three entries it is 3 at
  // first and 2 once the first key has been read.
  std::optional<std::size_t> size_hint() const override { return remaining_; }

  // After the visitor: every entry must have been taken (a value may be left unread).
  Result<void> finish() const {
    // A visitor may stop right after the last entry without asking for another key, so `done_` can
    // still be false with nothing left. The probe, a copy, looks one step ahead to tell that case
    // from a real leftover, whose offset goes into the error.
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

  // Unlike a document's entries, an element is read in the same step that reaches it, so there is
  // no pending state. The array's keys are not looked at: the order in the bytes is the order of
  // the sequence.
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
    // The same look ahead as in DocumentAccess: a visitor of fixed length that took exactly all
    // the elements passes, although it never saw the end.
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
  // `it` must already stand on the entry, as enum_from_document arranges.
  EntryVariantAccess(const std::uint8_t* base, const bson_iter_t& it) : base_(base), it_(it) {}

  Result<serde::VariantAccess*> variant(Seed seed) override {
    KeyDeserializer d(key_of(it_));
    VANDO_TRY(seed(d));
    // One object plays both parts, so the returned pointer is good as long as the access itself,
    // which is for the duration of visit_enum.
    return static_cast<serde::VariantAccess*>(this);
  }
  // The content still has to read as a unit: {"Off": null} selects the unit variant Off, just as
  // the plain string "Off" does.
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

// finish() runs after the visitor has succeeded; if the visitor fails, its own error is returned
// and not the complaint about unread elements that would follow from it.
Result<void> ValueDeserializer::visit_array(Visitor& v) {
  Level level = VANDO_TRY(open_nested(base_, it_));
  ArrayAccess access(base_, level);
  VANDO_TRY(v.visit_seq(access));
  return access.finish();
}

// Serves the top-level document and nested ones alike, with the same order of checks as for
// arrays.
Result<void> visit_document(const std::uint8_t* base, const Level& level, Visitor& v) {
  DocumentAccess access(base, level);
  VANDO_TRY(v.visit_map(access));
  return access.finish();
}

Result<void> enum_from_document(const std::uint8_t* base, const Level& level, Visitor& v) {
  // An empty document names no variant and one with several entries is ambiguous. Entries are
  // counted, not distinct keys, so a repeated key is refused as well.
  if (count_entries(level.it) != 1) return fail(v.invalid_type(Unexpected::map()));
  bson_iter_t it = level.it;
  // The result needs no test: the count has just shown that there is one entry.
  bson_iter_next(&it);
  EntryVariantAccess access(base, it);
  return v.visit_enum(access);
}

// The top-level document.
class RootDeserializer final : public Deserializer {
 public:
  // The top-level document has no type byte or key of its own, so it cannot be read through
  // ValueDeserializer, which needs an iterator at an element.
  RootDeserializer(const std::uint8_t* base, const Level& level) : base_(base), level_(level) {}

  Result<void> deserialize_any(Visitor& v) override { return visit_document(base_, level_, v); }
  // The root is a document, so it cannot be Null; even an empty one is some.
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
  // Rebuilds an iterator from two numbers, which is why elements and the document's Iterator need
  // not store one. `offset` must be that of a type byte, and `key_length` excludes the key's zero
  // byte.
  return bson_iter_init_from_data_at_offset(&it, body.data(), body.size(), offset, key_length);
}

// The key starts one byte after the type byte. `offset` must belong to an element; it must not be
// the end position, where the next byte is already outside the input.
std::uint32_t key_length_at(std::span<const std::uint8_t> body, std::uint32_t offset) {
  const auto* key = reinterpret_cast<const char*>(body.data()) + offset + 1;
  return static_cast<std::uint32_t>(std::strlen(key));  // terminated: the document was checked
}

}  // namespace

// ---------------------------------------------------------------- BsonDocument and BsonElement

Result<BsonDocument, BsonError> BsonDocument::parse(std::span<const std::uint8_t> body) {
  // The walk goes first and also supplies the entry count that size() returns.
  const std::size_t entries = VANDO_TRY(validate_bson(body));
  bson_t doc;
  // `doc` borrows the caller's bytes and lives for the second check alone, so there is nothing to
  // free.
  if (!bson_init_static(&doc, body.data(), body.size())) {
    return std::unexpected(BsonError::rejected("bson_init_static refuses the input"));
  }
  bson_error_t error;
  // The second flag keeps libbson from refusing text that contains zero bytes, which a
  // length-prefixed BSON string may hold.
  const auto flags =
      static_cast<bson_validate_flags_t>(BSON_VALIDATE_UTF8 | BSON_VALIDATE_UTF8_ALLOW_NULL);
  if (!bson_validate_with_error(&doc, flags, &error)) {
    return std::unexpected(BsonError::rejected(error.message));
  }
  return BsonDocument(body, entries);
}

// A linear scan from the start on each call; with duplicate keys the first one wins. Comparing the
// lengths first keeps memcmp within both keys and stops "ab" from matching "abc".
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

// The level and the reader are locals, so `action` must not keep a reference to the reader.
Result<void> BsonDocument::run_deserializer(DeserializeAction action) const {
  Level level = VANDO_TRY(open_level(body_.data(), body_.data(), body_.size()));
  RootDeserializer d(body_.data(), level);
  return action(d);
}

BsonElement BsonDocument::Iterator::operator*() const {
  // The iterator stores an offset only, so the key's length is measured again here.
  return BsonElement(body_, offset_, key_length_at(body_, offset_));
}

// Moves by reopening the current element and stepping once. After the last element the offset
// becomes that of the document's final zero byte, which is what end() holds: in a 12-byte document
// with one entry it goes from 4 to 11. Must not be called on the end position, which has no key to
// measure.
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
      // Widening keeps the value and the sign.
      return bson_iter_int32(&it);
    default:
      return std::nullopt;
  }
}

std::optional<std::span<const std::uint8_t>> BsonElement::document_bytes() const noexcept {
  bson_iter_t it;
  // The type is tested first, so an array is refused here although its bytes have the same layout.
  if (type() != BsonType::EmbeddedDocument || !iterator_at(body_, offset_, key_length_, it)) {
    return std::nullopt;
  }
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(&it, &length, &data);
  if (data == nullptr) return std::nullopt;
  return std::span<const std::uint8_t>(data, length);
}

// The reader gets the start of the whole input as its base, so errors inside a nested value are
// placed as they would be when reading the whole document.
Result<void> BsonElement::run_deserializer(DeserializeAction action) const {
  bson_iter_t it;
  if (!iterator_at(body_, offset_, key_length_, it)) {
    return fail(BsonError::rejected("the element cannot be iterated"));
  }
  ValueDeserializer d(body_.data(), it);
  return action(d);
}

}  // namespace vando::format
