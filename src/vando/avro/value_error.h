// ValueError: why an Avro value could not be checked, encoded, decoded, resolved or
// (de)compressed.
//
// One kind per stage; the display text is one line, e.g. "value does not match schema at
// 'tags[2]': expected string, found long" or "invalid datum: union index 5 out of range for a
// union of 2 branches".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "vando/avro/schema.h"
#include "vando/avro/value.h"
#include "vando/error/error.h"

namespace vando::avro {

class ValueError final : public ErrorType<ValueError> {
 public:
  static constexpr std::string_view kTypeName = "vando_avro::value::ValueError";

  enum class Kind : std::uint8_t {
    // A value does not fit the schema it is encoded with (validate.h).
    Mismatch,
    // A binary datum is malformed, truncated or beyond the decoder's limits (decode.h).
    InvalidDatum,
    // The writer's and the reader's schemas do not resolve (resolution.h).
    Resolution,
    // A single object's header is missing or names another schema (single_object.h).
    SingleObject,
    // Compression or decompression failed (codec.h).
    Codec,
  };

  ValueError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }

  void display(std::string& out) const override { out.append(message_); }
  // ValueError { kind: Mismatch, message: "..." }
  void debug(std::string& out) const override;

 private:
  Kind kind_;
  std::string message_;
};

// Short descriptions for error texts: "long", "timestamp-millis", "array", "record 'x.R'",
// "union [null, long]" for a schema (a reference as the name it refers to); "long", "record",
// "date", ... for a value.
std::string describe_schema(const Schema& schema);
std::string_view describe_value_kind(ValueKind kind) noexcept;

// `text` for quoting in a one-line error: control characters are written as \n, \t or \xNN.
std::string printable(std::string_view text);

// "Mismatch", "InvalidDatum", "Resolution", "SingleObject" or "Codec".
std::string_view value_error_kind_name(ValueError::Kind kind) noexcept;

}  // namespace vando::avro
