// Avro single-object encoding: the 10-byte header (C3 01 and the schema's fingerprint,
// fingerprint.h) followed by the binary encoding of the value (encode.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vando/avro/fingerprint.h"
#include "vando/avro/schema.h"
#include "vando/avro/value.h"
#include "vando/error/result.h"

namespace vando::avro {

// A schema with its header computed once, for encoding and decoding many values.
class SingleObjectCodec {
 public:
  explicit SingleObjectCodec(Schema schema);

  const Schema& schema() const noexcept { return schema_; }
  const SingleObjectHeader& header() const noexcept { return header_; }

  // The header then the encoding of `value` (checked and shaped as encode() does).
  Result<std::vector<std::uint8_t>> encode(const AvroValue& value) const;
  // Checks that `data` starts with this schema's header and decodes the rest as one datum.
  // Fails with a ValueError (SingleObject) when the input is shorter than the header, does not
  // start with C3 01, or carries another fingerprint; datum errors as decode() reports them.
  Result<AvroValue> decode(std::span<const std::uint8_t> data) const;

 private:
  Schema schema_;
  SingleObjectHeader header_;
};

// One-off forms of the above.
Result<std::vector<std::uint8_t>> encode_single_object(const AvroValue& value,
                                                       const Schema& schema);
Result<AvroValue> decode_single_object(std::span<const std::uint8_t> data, const Schema& schema);

}  // namespace vando::avro
