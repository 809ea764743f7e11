// Stored elements as the fake platform's configuration gives them: the value's stored bytes as
// BSON binary data (Extended JSON) and the schema envelope as a document. Shared by the platform
// tests and the platform benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vando/avro/value.h"
#include "vando/format/json_writer.h"
#include "vando/ir/ir.h"
#include "vando/schema/avro_schema.h"
#include "vando/schema/record_conversion.h"

namespace vando::test {

inline std::string base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t b = (bytes[i] << 16) | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                            (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    text.push_back(kDigits[(b >> 18) & 63]);
    text.push_back(kDigits[(b >> 12) & 63]);
    text.push_back(i + 1 < bytes.size() ? kDigits[(b >> 6) & 63] : '=');
    text.push_back(i + 2 < bytes.size() ? kDigits[b & 63] : '=');
  }
  return text;
}

// {"value": <stored bytes as binary>, "schema": <the schema envelope>}, or an empty text when the
// value does not fit the schema.
inline std::string element_json(const schema::AvroSchema& schema, const avro::AvroValue& value) {
  Result<ir::IntermediateRepresentation> tree =
      ir::to_ir(serde::SerRef(schema::RecordWithSchema<avro::AvroValue>{value, schema}));
  if (!tree) return {};
  const auto* bytes = tree->get_if<std::vector<std::uint8_t>>();
  std::vector<std::uint8_t> envelope;
  if (bytes == nullptr ||
      !format::write_json(serde::SerRef(schema::AvroSchemaEnvelope{schema}), false, envelope)) {
    return {};
  }
  return R"({"value":{"$binary":{"base64":")" + base64(*bytes) + R"(","subType":"00"}},"schema":)" +
         std::string(envelope.begin(), envelope.end()) + "}";
}

}  // namespace vando::test
