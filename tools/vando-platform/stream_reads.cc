/*
 * Answers one storage operation with a BSON document. answer_operation obtains a shared stream
 * from OpenStreams and passes it to answer_from, which counts the elements or reads one through
 * CapturingDecoder. The decoder parses the schema envelope but leaves the value as bytes; both
 * travel through the store as a CapturedElement inside an AnyRecord, and are then written out by
 * its serde_shape. When the answer is an error, answer_operation also takes the stream out of the
 * table.
 */
#include "stream_reads.h"

#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "vando/error/basic_error.h"
#include "vando/format/binary_format.h"
#include "vando/format/bson_writer.h"
#include "vando/ir/ir.h"
#include "vando/schema/dyn_schema.h"
#include "vando/serde/impls.h"

namespace vando::platform_tool {
namespace {

using E = storage::ValueDeserialiseError;

// One element as it is stored: the output value's bytes and its schema.
struct CapturedElement {
  serde::ByteBuf value;
  schema::DynSchema schema;
};

struct LenAnswer {
  std::int64_t len = 0;
};

// These field names are the keys of the answer to Get, so renaming one changes what clients
// receive.
constexpr auto serde_shape(serde::ShapeOf<CapturedElement>) {
  return serde::struct_shape("Element", serde::field("value", &CapturedElement::value),
                             serde::field("schema", &CapturedElement::schema));
}
constexpr auto serde_shape(serde::ShapeOf<LenAnswer>) {
  return serde::struct_shape("Len", serde::field("len", &LenAnswer::len));
}

// Two cases end as DeserialiseSchema: an envelope that cannot be read, and one that reads well but
// names an unknown kind, which read_dyn_schema returns as a value and not as an error.
Result<schema::DynSchema> read_envelope(serde::Deserializer& schema) {
  Result<schema::DynSchemaOrUnknown> read = schema::read_dyn_schema(schema);
  if (!read) return fail(E(E::DeserialiseSchema{std::move(read).error()}));
  if (auto* unknown = std::get_if<schema::UnknownSchemaKind>(&*read)) {
    return fail(E(E::DeserialiseSchema{
        BasicVANDOError::owned("unknown schema kind '" + unknown->key + "'")}));
  }
  return std::get<schema::DynSchema>(std::move(*read));
}

// The schema is only carried beside the bytes and not used to decode them, so a value that does
// not fit its schema goes unnoticed here.
Result<schema::AnyRecord> capture(serde::Deserializer& value, schema::DynSchema schema) {
  Result<serde::ByteBuf> bytes = serde::Deserialize<serde::ByteBuf>::deserialize(value);
  if (!bytes) return fail(E(E::DeserialiseValue{std::move(bytes).error()}));
  return schema::AnyRecord::of(CapturedElement{std::move(*bytes), std::move(schema)});
}

struct ReadEnvelope final : storage::ValueAndSchemaDeserialiseSeed::ReadSchema {
  explicit ReadEnvelope(schema::DynSchema schema) : schema(std::move(schema)) {}
  schema::DynSchema schema;
};

// The answer for an element that is not there. It counts as a success, so the stream stays in the
// table.
Result<std::vector<std::uint8_t>> empty_document() {
  return format::write_bson(ir::IntermediateRepresentation(ir::IntermediateRepresentation::Map{}));
}

}  // namespace

Result<schema::AnyRecord> CapturingDecoder::deserialise_value_and_schema(
    serde::Deserializer& value, serde::Deserializer& schema) const {
  // The schema is read first: when both parts are bad, the schema's error is the one reported and
  // the value is not touched.
  schema::DynSchema read = VANDO_TRY(read_envelope(schema));
  return capture(value, std::move(read));
}

Result<storage::ValueAndSchemaDeserialiseSeed::ReadSchemaPtr> CapturingDecoder::read_schema_from(
    serde::Deserializer& schema) const {
  schema::DynSchema read = VANDO_TRY(read_envelope(schema));
  return ReadSchemaPtr(std::make_shared<const ReadEnvelope>(std::move(read)));
}

Result<schema::AnyRecord> CapturingDecoder::deserialise_value(serde::Deserializer& value,
                                                              const ReadSchema& schema) const {
  // Made by read_schema_from of a CapturingDecoder: stores hand a decoder only what its class
  // made.
  return capture(value, static_cast<const ReadEnvelope&>(schema).schema);
}

namespace {

// The answer to `asked` from `stream`.
asio::awaitable<Result<std::vector<std::uint8_t>>> answer_from(
    const storage::AnyStream& stream, const platform::StreamOperation& asked) {
  if (std::holds_alternative<platform::StreamOperation::Len>(asked.value)) {
    auto count = stream.len();
    Result<std::uint64_t> len = co_await std::move(count);
    if (!len) co_return fail(std::move(len).error());
    // A SQLite table holds fewer rows than Int64 can count.
    co_return format::write_bson(LenAnswer{static_cast<std::int64_t>(*len)});
  }

  // What is not Len must be Get: std::get throws on another alternative.
  const std::uint64_t index = std::get<platform::StreamOperation::Get>(asked.value).index;
  // Element i is row i + 1, and row ids are at most Int64's largest value.
  if (index >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    // Index 9223372036854775807 would need row 9223372036854775808, one more than Int64 holds. The
    // largest index let through is one lower, and its row number just fits.
    co_return empty_document();
  }
  // Lives in the coroutine's frame, so it outlasts the read awaited below.
  const CapturingDecoder decoder;
  auto read = stream.get(index, decoder);
  Result<storage::MaybeRecord> element = co_await std::move(read);
  if (!element) co_return fail(std::move(element).error());
  if (!*element) co_return empty_document();
  // Not tested for null, because CapturingDecoder puts nothing but a CapturedElement into the
  // records it makes.
  const CapturedElement* captured = (*element)->get_if<CapturedElement>();
  co_return format::write_bson(*captured);
}

}  // namespace

asio::awaitable<Result<std::vector<std::uint8_t>>> answer_operation(OpenStreams& streams,
                                                                    std::filesystem::path file,
                                                                    platform::Operation operation) {
  // Passes a copy of the path, which is needed again if the read fails.
  auto open = streams.stream(file);
  Result<SharedStream> stream = co_await std::move(open);
  if (!stream) co_return fail(std::move(stream).error());
  // `stream` holds a share until the coroutine ends, so the reference stays good even if another
  // request evicts the entry meanwhile. `operation` must hold a StreamOperation.
  auto answer = answer_from(**stream, std::get<platform::StreamOperation>(operation.value));
  Result<std::vector<std::uint8_t>> answered = co_await std::move(answer);
  if (!answered) streams.forget(file, *stream);
  co_return answered;
}

}  // namespace vando::platform_tool
