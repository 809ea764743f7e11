// The platform stream's reading of answers: arbitrary bytes, taken as a body the storage endpoint
// answered with, go through BSON validation and then both the Len and the Get reading, with an
// Avro decoder that reads whatever schema the answer carries. Every failure must be an error
// value; a decoded element must be a value its own stored schema can write again.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vando/format/bson_reader.h"
#include "vando/ir/ir.h"
#include "vando/platform/answers.h"
#include "vando/schema/record_conversion.h"
#include "vando/storage/avro_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vando;
  auto document = format::BsonDocument::parse(std::span(data, size));
  if (!document) return 0;
  auto length = platform::length_from_answer(*document);
  if (length && document->find("len")->type() != format::BsonType::Int64) __builtin_trap();

  storage::AvroDecoder decoder;  // each element read under its own stored schema
  platform::AnswerSchemas schemas;
  auto element = platform::element_from_answer(*document, decoder, schemas);
  if (element && element->has_value()) {
    if (document->size() != 2) __builtin_trap();
    auto pair = storage::DeserialisedValueAndSchema::downcast(std::move(**element));
    // What was read must be writable again under the schema it was read with.
    auto again = ir::to_ir(
        serde::SerRef(schema::RecordWithSchema<avro::AvroValue>{pair.value, *pair.schema}));
    if (!again) __builtin_trap();
  }
  return 0;
}
