// Reading the storage endpoint's answers: the length of a stream from a Len answer, and an
// element from a Get answer. Functions of the answered document (and of the schemas read
// before), so that they can be exercised without a server.
#pragma once

#include <cstdint>
#include <vector>

#include "vando/error/result.h"
#include "vando/format/bson_reader.h"
#include "vando/storage/read_schema_cache.h"
#include "vando/storage/stream.h"

namespace vando::platform {

// What a stream keeps of the schemas its answers carried, by the schema's bytes in the answer (a
// BSON document): the platform sends an element's schema beside its value in every answer, and
// the elements of a stream mostly share one schema (it changes only when the writing service
// changes its output). The same bytes always stand for the same schema, so an entry never goes
// stale.
using AnswerSchemas = storage::ReadSchemaCache<std::vector<std::uint8_t>, 8>;

// The entry "len", which must be a BSON int64 of 0 or more. Errors (BasicVANDOError): "'len'
// expects BSON response to contain 'len' field"; "'len' expects Int64 BSON response, received
// <type name>"; "'len' expects a length of 0 or more, received <n>".
Result<std::uint64_t> length_from_answer(const format::BsonDocument& answer);

// Nothing for the empty document; otherwise exactly the two entries "value" and "schema", read
// by `decoder`. Errors: "expected document response with 2 entries, received <n>";
// "expected document response with 'value' and 'schema' entries" + ", 'value' is missing" and/or
// ", 'schema' is missing" (BasicVANDOError); the decoder's errors unchanged. A schema document
// is read once: `schemas` keeps what the decoder read of it, and a schema found there is not
// read again (the decoder decodes the value under it, with the same result and errors).
Result<storage::MaybeRecord> element_from_answer(
    const format::BsonDocument& answer, const storage::ValueAndSchemaDeserialiseSeed& decoder,
    AnswerSchemas& schemas);

}  // namespace vando::platform
