#include "vando/schema/record_conversion.h"

#include "vando/schema/dyn_schema.h"

vando::Result<void> vando::serde::Serialize<vando::storage::AvroSchemaEnvelope>::serialize(
    const vando::storage::AvroSchemaEnvelope& e, Serializer& s) {
  return vando::storage::serialize_schema_inner(vando::storage::AvroSchema::kKindName,
                                                SerRef(e.schema), s);
}
