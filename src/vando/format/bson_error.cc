/*
 * Builds the errors of the BSON code and renders them as text. Each factory fixes a kind, a
 * finished message and, where one place in the input is to blame, a byte offset. display joins
 * message and offset for readers, while debug also names the kind.
 */
#include "vando/format/bson_error.h"

#include <fmt/format.h>

namespace vando::format {

std::string_view bson_type_name(BsonType type) noexcept {
  // The switch has no default, which lets compiler warnings point out an enumerator added without
  // a name. A value outside the enumeration, such as a cast raw byte, falls through to "unknown".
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

// The fault concerns the input as a whole, so there is no offset. The 5 bytes are BSON's four-byte
// length and the closing zero byte.
BsonError BsonError::too_short(std::size_t size) {
  return BsonError(
      Kind::TooShort,
      fmt::format("input of {} bytes is shorter than the 5 bytes of an empty document", size),
      std::nullopt);
}

// The declared length is signed, as in BSON itself, so a corrupt negative prefix appears in the
// message as a negative number.
BsonError BsonError::length_mismatch(std::int32_t declared, std::size_t size) {
  return BsonError(
      Kind::LengthMismatch,
      fmt::format("document length {} does not match the input's {} bytes", declared, size),
      std::nullopt);
}

// The message should not mention the position, because display appends the offset itself.
BsonError BsonError::malformed(std::string message, std::size_t offset) {
  return BsonError(Kind::Malformed, std::move(message), offset);
}

// The type is printed as at least two hexadecimal digits: 10 becomes 0x0A.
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

// The text is copied into the new message, so the caller's buffer may be freed or reused
// afterwards.
BsonError BsonError::rejected(std::string_view libbson_message) {
  return BsonError(Kind::Rejected, fmt::format("libbson rejects the document: {}", libbson_message),
                   std::nullopt);
}

BsonError BsonError::unsupported_type(BsonType type, std::string_view key) {
  std::string message =
      fmt::format("unsupported BSON element type {} for key ", bson_type_name(type));
  // The key locates the element here in place of an offset; quoting it keeps its bounds visible,
  // even when it is empty.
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
  // This tests whether an offset is present, not its value, so offset 0 still prints " at byte 0".
  // For example, invalid_utf8(true, 12) displays "invalid UTF-8 in a key at byte 12".
  if (offset_) out.append(" at byte ").append(std::to_string(*offset_));
}

// For example, trailing(true, 9) gives Trailing { message: "trailing elements in array", offset:
// Some(9) }, and an error without a position ends in offset: None.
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

}  // namespace vando::format
