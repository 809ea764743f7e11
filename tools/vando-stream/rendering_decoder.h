// RenderingDecoder: the decoder that vando-stream hands to a stream (a platform stream, say) to
// read one element's output: what it "decodes" is the JSON text of the value for people
// (shown_schema.h), held by the record as a std::string.
#pragma once

#include <cstdint>
#include <string>

#include "vando/storage/stream.h"

namespace vando::stream_tool {

class RenderingDecoder final : public storage::ValueAndSchemaDeserialiseSeed {
 public:
  // `index` is the element's, for the error texts.
  explicit RenderingDecoder(std::uint64_t index) : index_(index) {}

  // Fails with "element <i>: output schema: <why>" for the schema and "element <i>: output:
  // <why>" for the value (BasicVANDOError).
  Result<schema::AnyRecord> deserialise_value_and_schema(
      serde::Deserializer& value, serde::Deserializer& schema) const override;
  // Reads a ShownSchema; fails as above (read_schema for the format's own errors too).
  Result<ReadSchemaPtr> read_schema_from(serde::Deserializer& schema) const override;
  Result<ReadSchemaPtr> read_schema(const StoredSchema& schema) const override;
  // `schema` is a ShownSchema (read_schema_from or read_schema made it).
  Result<schema::AnyRecord> deserialise_value(serde::Deserializer& value,
                                              const ReadSchema& schema) const override;

 private:
  std::uint64_t index_;
};

}  // namespace vando::stream_tool
