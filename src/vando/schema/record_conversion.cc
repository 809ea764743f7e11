/*
 * Writes an Avro schema under the fixed key "avro" through the shared envelope writer, without a
 * registry lookup.
 */
#include "vando/schema/record_conversion.h"

#include "vando/schema/dyn_schema.h"

vando::Result<void> vando::serde::Serialize<vando::schema::AvroSchemaEnvelope>::serialize(
    const vando::schema::AvroSchemaEnvelope& e, Serializer& s) {
  return vando::schema::serialize_schema_inner(vando::schema::AvroSchema::kKindName,
                                               SerRef(e.schema), s);
}
