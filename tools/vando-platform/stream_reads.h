// The storage endpoint's answers, read from a stream file with the store's own code: a
// read-only FileStream kept open for that file (open_streams.h), and a decoder that keeps the
// stored bytes takes each element as it is stored.
//
//   Len        {"len": Int64}
//   Get i      {} when the stream has no element i; else {"value": <the stored output value's
//              bytes, Binary of the generic subtype>, "schema": <its schema envelope, a document
//              whose one key is the schema kind's name>}
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "open_streams.h"
#include "vando/error/result.h"
#include "vando/platform/operation.h"
#include "vando/storage/stream.h"

namespace vando::platform_tool {

// The decoder of the storage endpoint: yields a CapturedElement. The value must be stored as a
// byte string (the stored form of every schema kind); the schema envelope must name a
// registered kind and hold a valid schema of it. Errors are ValueDeserialiseError
// (DeserialiseSchema or DeserialiseValue).
class CapturingDecoder final : public storage::ValueAndSchemaDeserialiseSeed {
 public:
  Result<schema::AnyRecord> deserialise_value_and_schema(
      serde::Deserializer& value, serde::Deserializer& schema) const override;
  Result<ReadSchemaPtr> read_schema_from(serde::Deserializer& schema) const override;
  Result<schema::AnyRecord> deserialise_value(serde::Deserializer& value,
                                              const ReadSchema& schema) const override;
};

// The BSON answer to `operation` on the stream file `file`, read through the stream that
// `streams` keeps for it; the file is never created or changed. Errors: the store's (the file
// cannot be opened, is not a stream database, an element cannot be read) and the decoder's; a
// stream that fails a read is no longer kept.
asio::awaitable<Result<std::vector<std::uint8_t>>> answer_operation(OpenStreams& streams,
                                                                    std::filesystem::path file,
                                                                    platform::Operation operation);

}  // namespace vando::platform_tool
