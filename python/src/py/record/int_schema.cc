/*
 * Builds the Avro schema under which Python ints are stored, a record with a single bytes field.
 */
#include "py/record/int_schema.h"

#include <utility>

namespace vando::py {

avro::Schema python_int_schema() {
  // The name is constant and valid, so making it cannot fail.
  avro::RecordSchema record{
      .name = *avro::Name::make(kIntRecordName, kIntRecordNamespace),
      .doc = "Avro record representing a Python int",
      .aliases = {},
      .fields = {},
  };
  // Ignore leaves the field out of Avro's sort order; compared as bytes, negative numbers would
  // come after positive ones.
  record.fields.push_back(avro::RecordField{
      .name = std::string(kIntFieldName),
      .doc = "Big-endian 2's-complement byte-array representation",
      .type = avro::Schema::bytes(),
      .default_value = std::nullopt,
      .order = avro::FieldOrder::Ignore,
      .aliases = {},
  });
  return avro::Schema(std::move(record));
}

}  // namespace vando::py
