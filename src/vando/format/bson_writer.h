// The BSON writer of the data model: writes one serialisable object as one BSON document, with
// libbson.
//
// The object must describe itself as a map or a struct (a document). Values are written as the
// BSON reader (bson_reader.h) presents them back:
//   bool -> Boolean; i8, i16, i32, u8, u16 -> Int32; i64, u32, u64, i128, u128 -> Int64 (a value
//   outside Int64's range is an error); f32, f64 -> Double; char, string -> String;
//   bytes -> Binary of the generic subtype; none, unit, unit struct -> Null; some and newtype
//   struct -> the value inside; unit variant -> String (the variant's name);
//   sequence, tuple, tuple struct -> Array; map, struct -> document (a skipped struct field is
//   left out); newtype, tuple and struct variants -> a document of one entry, the variant's name
//   to the content.
// Map keys must be strings or chars (written as they are) or integers (written as their decimal
// text, which the reader parses back); a key must not hold a NUL character.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vando/error/error.h"
#include "vando/error/result.h"
#include "vando/serde/ser.h"

namespace vando::format {

// Why a value cannot be written as BSON.
class BsonWriteError final : public ErrorType<BsonWriteError> {
 public:
  static constexpr std::string_view kTypeName = "vando_format::bson::BsonWriteError";

  enum class Kind : std::uint8_t {
    // The top-level value is not a map or a struct: "a BSON document must be a map or a struct,
    // not <kind>".
    NotADocument,
    // A map key of a kind BSON keys cannot hold: "BSON keys must be strings or integers, not
    // <kind>".
    BadKey,
    // A key with a NUL character: "BSON keys cannot hold a NUL character".
    NulInKey,
    // An integer outside Int64: "integer <n> does not fit a BSON Int64".
    IntegerOutOfRange,
    // Documents and arrays nested deeper than the reader accepts (kBsonMaxDepth): "nesting
    // deeper than 100 levels".
    TooDeep,
    // libbson refused to grow the document (beyond 2 GiB): "BSON document too large".
    TooLarge,
  };

  BsonWriteError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind() const noexcept { return kind_; }

  void display(std::string& out) const override { out.append(message_); }
  // BsonWriteError { kind: BadKey, message: "..." }
  void debug(std::string& out) const override;

 private:
  Kind kind_;
  std::string message_;
};

// The BSON bytes of `value`. Errors: the value's own Serialize errors (as to_ir reports them) and
// BsonWriteError.
Result<std::vector<std::uint8_t>> write_bson(serde::SerRef value);

}  // namespace vando::format
