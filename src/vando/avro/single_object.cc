/*
 * Frames a value's binary encoding with a header that identifies the schema. Encoding starts the
 * buffer with the codec's stored header and lets encode_to add the datum; decoding checks length,
 * marker and fingerprint in that order, then hands the remaining bytes to avro::decode.
 */
#include "vando/avro/single_object.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "vando/avro/decode.h"
#include "vando/avro/encode.h"
#include "vando/avro/value_error.h"

namespace vando::avro {

namespace {

std::unexpected<VANDOError> header_error(std::string message) {
  return fail(ValueError(ValueError::Kind::SingleObject, std::move(message)));
}

// Reads the fingerprint after the two marker bytes, lowest byte first: 34 12 and six zero bytes
// give 0x1234. The span must hold at least 10 bytes.
std::uint64_t fingerprint_of(std::span<const std::uint8_t> header) {
  std::uint64_t f = 0;
  for (std::size_t i = 0; i < 8; ++i) f |= static_cast<std::uint64_t>(header[2 + i]) << (8 * i);
  return f;
}

}  // namespace

// header_ is computed from schema_, not from the parameter, which has been moved from by then;
// this needs schema_ to stay declared before header_.
SingleObjectCodec::SingleObjectCodec(Schema schema)
    : schema_(std::move(schema)), header_(single_object_header(schema_)) {}

Result<std::vector<std::uint8_t>> SingleObjectCodec::encode(const AvroValue& value) const {
  std::vector<std::uint8_t> out(header_.begin(), header_.end());
  VANDO_TRY(encode_to(value, schema_, out));
  return out;
}

Result<AvroValue> SingleObjectCodec::decode(std::span<const std::uint8_t> data) const {
  // Comes first because the checks below read the leading bytes without testing the size.
  if (data.size() < kSingleObjectHeaderSize) {
    return header_error(fmt::format("single object of {} bytes is shorter than its {}-byte header",
                                    data.size(), kSingleObjectHeaderSize));
  }
  if (data[0] != 0xC3 || data[1] != 0x01) {
    return header_error(
        fmt::format("not a single object: starts with {:02x} {:02x}, not c3 01", data[0], data[1]));
  }
  if (!std::equal(header_.begin(), header_.end(), data.begin())) {
    return header_error(
        fmt::format("single object fingerprint {:016x} does not match the schema's {:016x}",
                    fingerprint_of(data), fingerprint_of(header_)));
  }
  return avro::decode(data.subspan(kSingleObjectHeaderSize), schema_);
}

Result<std::vector<std::uint8_t>> encode_single_object(const AvroValue& value,
                                                       const Schema& schema) {
  // Copies the schema and builds the header on each call.
  return SingleObjectCodec(schema).encode(value);
}

Result<AvroValue> decode_single_object(std::span<const std::uint8_t> data, const Schema& schema) {
  return SingleObjectCodec(schema).decode(data);
}

}  // namespace vando::avro
