// How a record type meets its stored form: RecordConversion<R> turns a decoded Avro value
// (already resolved against the expected schema) into an R, and writes an R as the stored value
// under its schema. The typed streams (typed_stream.h) are generic over it, so a record type
// plugs in by specialising it; Avro values are records of their own.
#pragma once

#include "vando/avro/value.h"
#include "vando/error/result.h"
#include "vando/schema/avro_schema.h"
#include "vando/serde/ser.h"

namespace vando::schema {

template <class R>
struct RecordConversion;

template <>
struct RecordConversion<avro::AvroValue> {
  static Result<avro::AvroValue> from_value(avro::AvroValue value) { return value; }
  static Result<void> serialise(const avro::AvroValue& record, const AvroSchema& schema,
                                serde::Serializer& s) {
    return schema.serialise_value(record, s);
  }
};

// A record paired with its schema: serialises as the record's stored value.
template <class R>
struct RecordWithSchema {
  const R& record;
  const AvroSchema& schema;
};

// An Avro schema as its envelope: {"avro": <the stored schema>}.
struct AvroSchemaEnvelope {
  const AvroSchema& schema;
};

}  // namespace vando::schema

template <class R>
struct vando::serde::Serialize<vando::schema::RecordWithSchema<R>> {
  static Result<void> serialize(const vando::schema::RecordWithSchema<R>& r, Serializer& s) {
    return vando::schema::RecordConversion<R>::serialise(r.record, r.schema, s);
  }
};

template <>
struct vando::serde::Serialize<vando::schema::AvroSchemaEnvelope> {
  static Result<void> serialize(const vando::schema::AvroSchemaEnvelope& e, Serializer& s);
};
