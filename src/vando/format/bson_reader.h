// The BSON reader of the data model: validates one BSON document held in the caller's bytes and
// presents it, or any of its top-level elements, to a decoding routine.
//
// Parsing checks the whole input before anything is read, in place and without copying or
// allocating: the document length equals the input size, every nested length fits its parent
// and ends with its zero byte, no bytes follow the last element of a document, every key and text
// value is valid UTF-8, booleans are 0 or 1, element types are BSON's own, and documents and
// arrays nest at most kBsonMaxDepth levels (the top-level document counting as one). libbson's
// own validation then runs as a second check.
//
// The reader is self-describing; elements are presented as:
//   document -> map (keys as strings), array -> sequence (its keys are ignored),
//   Binary of any subtype -> bytes (the payload; for the old subtype 2 the inner payload),
//   Int32 -> i32, Int64 -> i64, Double -> f64, Boolean -> bool, String -> str,
//   Null -> unit, DateTime -> i64 milliseconds since the Unix epoch.
// Every other element type (ObjectId, RegularExpression, Decimal128, Timestamp, Undefined,
// MinKey, MaxKey, JavaScriptCode, JavaScriptCodeWithScope, Symbol, DbPointer) is valid in a
// document but fails reading with BsonError::Kind::UnsupportedType naming the type and the key.
// Beyond that, as the JSON reader does:
// - option: Null is none, anything else is some;
// - enum: a String is a unit variant, a document with exactly one entry is variant -> content;
//   anything else is the invalid-type error with the visitor's expectation;
// - bytes: Binary gives its payload, a String its UTF-8 bytes, anything else answers as any;
// - keys are strings; a key asked for as an integer is parsed from its text, so maps with
//   integer keys read back;
// - a visitor must take every entry of a document and every element of an array it is shown;
//   leaving some is an error ("trailing entries in document at byte 17").
// An ignored item (deserialize_ignored_any, e.g. an unknown struct field) is skipped without
// looking at it, so an unreadable element such as an ObjectId "_id" may sit in a field that the
// routine does not know.
//
// is_human_readable() is false: BSON carries byte strings natively (Binary) and numbers in their
// binary widths, so a type that has a compact form and a textual one must expect the compact one
// here, as from the compact binary reader; in particular a reader of a byte string receives
// visit_bytes with the raw payload rather than text to decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vando/error/error.h"
#include "vando/error/result.h"
#include "vando/format/binary_format.h"
#include "vando/format/bson_error.h"
#include "vando/serde/de.h"

namespace vando::format {

// One element of a document: a view into the input it was found in, valid as long as those
// bytes are.
class BsonElement {
 public:
  std::string_view key() const noexcept {
    return {reinterpret_cast<const char*>(body_.data()) + offset_ + 1, key_length_};
  }
  BsonType type() const noexcept { return static_cast<BsonType>(body_[offset_]); }
  // The offset of the element's type byte in the input.
  std::size_t offset() const noexcept { return offset_; }

  // The value of an Int64, or of an Int32 widened (a writer may choose the narrower type for a
  // small integer); none for every other type, DateTime included.
  std::optional<std::int64_t> as_int64() const noexcept;
  // The bytes of an EmbeddedDocument's value, itself one whole BSON document (from its length to
  // its closing zero byte); none for every other type. The same bytes stand for the same value.
  std::optional<std::span<const std::uint8_t>> document_bytes() const noexcept;

  // Calls `action` with a reader positioned at this element's value and returns what `action`
  // returns. The reader is valid only during the call.
  template <class F>
  auto with_deserializer(F&& action) const {
    return detail::with_result(action, [&](DeserializeAction a) { return run_deserializer(a); });
  }
  Result<void> run_deserializer(DeserializeAction action) const;

  // Reads the value as T.
  template <serde::Deserializable T>
  Result<T> deserialize() const {
    return with_deserializer(
        [](serde::Deserializer& d) { return serde::Deserialize<T>::deserialize(d); });
  }

 private:
  friend class BsonDocument;
  BsonElement(std::span<const std::uint8_t> body, std::uint32_t offset,
              std::uint32_t key_length) noexcept
      : body_(body), offset_(offset), key_length_(key_length) {}

  std::span<const std::uint8_t> body_;  // the whole input
  std::uint32_t offset_;                // of the type byte, within a validated document
  std::uint32_t key_length_;
};

// A validated BSON document over bytes that the caller keeps alive and unchanged; copying it
// copies the view only.
class BsonDocument {
 public:
  // Validates `body` as exactly one BSON document (see the top of this file). Fails with the
  // first fault found, in input order; nothing is allocated but the error's text.
  static Result<BsonDocument, BsonError> parse(std::span<const std::uint8_t> body);

  std::span<const std::uint8_t> bytes() const noexcept { return body_; }
  // The number of top-level entries (duplicate keys counted each time).
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // The first top-level entry whose key is `key`, compared byte for byte.
  std::optional<BsonElement> find(std::string_view key) const;

  // The top-level entries in input order.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = BsonElement;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    BsonElement operator*() const;
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) noexcept {
      return a.offset_ == b.offset_;
    }

   private:
    friend class BsonDocument;
    Iterator(std::span<const std::uint8_t> body, std::uint32_t offset) noexcept
        : body_(body), offset_(offset) {}
    std::span<const std::uint8_t> body_;
    std::uint32_t offset_ = 0;  // of the current element; of the final zero byte at the end
  };
  Iterator begin() const noexcept { return Iterator(body_, 4); }
  Iterator end() const noexcept {
    return Iterator(body_, static_cast<std::uint32_t>(body_.size() - 1));
  }

  // Calls `action` with a reader presenting the document as a map and returns what `action`
  // returns. `action`'s own errors pass through unchanged. The reader is valid only during the
  // call.
  template <class F>
  auto with_deserializer(F&& action) const {
    return detail::with_result(action, [&](DeserializeAction a) { return run_deserializer(a); });
  }
  Result<void> run_deserializer(DeserializeAction action) const;

  // Reads the whole document as T.
  template <serde::Deserializable T>
  Result<T> deserialize() const {
    return with_deserializer(
        [](serde::Deserializer& d) { return serde::Deserialize<T>::deserialize(d); });
  }

 private:
  BsonDocument(std::span<const std::uint8_t> body, std::size_t size) noexcept
      : body_(body), size_(size) {}

  std::span<const std::uint8_t> body_;
  std::size_t size_;
};

}  // namespace vando::format
