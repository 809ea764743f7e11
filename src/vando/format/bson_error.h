// The BSON element types and BsonError: what is wrong with a BSON input (its place as a byte
// offset), or why an element cannot be read. The reader is bson_reader.h; the checks that find
// most of these faults, bson_validation.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vando/error/error.h"

namespace vando::format {

// Documents and arrays nested deeper than this many levels are refused at parsing.
inline constexpr int kBsonMaxDepth = 100;

// The element types, with their type bytes.
enum class BsonType : std::uint8_t {
  Double = 0x01,
  String = 0x02,
  EmbeddedDocument = 0x03,
  Array = 0x04,
  Binary = 0x05,
  Undefined = 0x06,
  ObjectId = 0x07,
  Boolean = 0x08,
  DateTime = 0x09,
  Null = 0x0A,
  RegularExpression = 0x0B,
  DbPointer = 0x0C,
  JavaScriptCode = 0x0D,
  Symbol = 0x0E,
  JavaScriptCodeWithScope = 0x0F,
  Int32 = 0x10,
  Timestamp = 0x11,
  Int64 = 0x12,
  Decimal128 = 0x13,
  MaxKey = 0x7F,
  MinKey = 0xFF,
};

// The type's name as written above ("Double", "EmbeddedDocument", ...).
std::string_view bson_type_name(BsonType type) noexcept;

// What is wrong with a BSON input, or why an element cannot be read. Display texts name the
// fault and, where it has one, its place as a byte offset from the start of the input:
// "document length 12 does not match the input's 10 bytes",
// "String length 300 runs past the end of its document at byte 11",
// "nesting deeper than 100 levels at byte 712", "invalid UTF-8 in a key at byte 5",
// "unsupported BSON element type ObjectId for key \"_id\"".
class BsonError final : public ErrorType<BsonError> {
 public:
  static constexpr std::string_view kTypeName = "vando_format::bson::BsonError";

  enum class Kind : std::uint8_t {
    // The input is shorter than the 5 bytes of an empty document.
    TooShort,
    // The document's length field differs from the input size.
    LengthMismatch,
    // A nested length, terminator or value that does not fit where it is.
    Malformed,
    // A type byte that BSON does not define.
    UnknownType,
    // Documents and arrays nested deeper than kBsonMaxDepth.
    TooDeep,
    // A key or text value that is not UTF-8.
    InvalidUtf8,
    // libbson's validation refused a document that the reader's own checks accepted.
    Rejected,
    // Reading an element of a type that the data model cannot present.
    UnsupportedType,
    // A visitor left entries of a document or elements of an array unread.
    Trailing,
    // A document's value was asked for before its key.
    ValueBeforeKey,
  };

  static BsonError too_short(std::size_t size);
  // `declared`: the length field as written (it may be negative).
  static BsonError length_mismatch(std::int32_t declared, std::size_t size);
  static BsonError malformed(std::string message, std::size_t offset);
  static BsonError unknown_type(std::uint8_t type, std::size_t offset);
  static BsonError too_deep(std::size_t offset);
  // `in_key`: the fault is in a key (else in a text value); `offset`: where that text starts.
  static BsonError invalid_utf8(bool in_key, std::size_t offset);
  static BsonError rejected(std::string_view libbson_message);
  // `key` is shown in debug quotes, so that control characters in it are escaped.
  static BsonError unsupported_type(BsonType type, std::string_view key);
  // `offset`: the first element left unread.
  static BsonError trailing(bool in_array, std::size_t offset);
  static BsonError value_before_key();

  Kind kind() const noexcept { return kind_; }
  // The words without the place.
  const std::string& message() const noexcept { return message_; }
  // The byte offset in the input, when the error has a place.
  std::optional<std::size_t> offset() const noexcept { return offset_; }

  // The message, then " at byte N" when there is a place.
  void display(std::string& out) const override;
  // BsonError { kind: Malformed, message: "...", offset: 11 } (offset: none without a place).
  void debug(std::string& out) const override;

 private:
  BsonError(Kind kind, std::string message, std::optional<std::size_t> offset)
      : kind_(kind), message_(std::move(message)), offset_(offset) {}

  Kind kind_;
  std::string message_;
  std::optional<std::size_t> offset_;
};

// The name of a kind ("Malformed", ...), as the debug text shows it.
std::string_view bson_error_kind_name(BsonError::Kind kind) noexcept;

}  // namespace vando::format
