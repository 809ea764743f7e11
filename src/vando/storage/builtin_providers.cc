/*
 * Implements in-memory, discarding and absent streams behind the same provider interface. The
 * in-memory stream does the real work: push turns values and schemas into trees and appends them
 * under the mutex, and reads turn the trees back into records through the caller's decoder.
 * Entries refer to their schemas by index, and the same index is the key under which a decoder's
 * reading of that schema is cached. The cursor is moved by next and seek alone.
 */
#include "vando/storage/builtin_providers.h"

#include <memory>
#include <utility>

namespace vando::storage {

using ir::IntermediateRepresentation;

// InMem

asio::awaitable<Result<AnyStreamPtr>> InMem::try_provide_stream() const {
  co_return std::make_unique<InMemStream>();
}

asio::awaitable<Result<OwnedAnyStreamPtr>> InMem::try_provide_owned_stream() const {
  co_return std::make_unique<InMemStream>();
}

// BlackHole

asio::awaitable<Result<AnyStreamPtr>> BlackHole::try_provide_stream() const {
  co_return std::make_unique<BlackHole>();
}

asio::awaitable<Result<OwnedAnyStreamPtr>> BlackHole::try_provide_owned_stream() const {
  co_return std::make_unique<BlackHole>();
}

asio::awaitable<std::uint64_t> BlackHole::index() const { co_return 0; }
asio::awaitable<Result<std::uint64_t>> BlackHole::len() const { co_return 0; }

asio::awaitable<Result<MaybeRecord>> BlackHole::get(std::uint64_t,
                                                    const ValueAndSchemaDeserialiseSeed&) const {
  co_return MaybeRecord();
}

asio::awaitable<Result<MaybeRecord>> BlackHole::next(const ValueAndSchemaDeserialiseSeed&) const {
  co_return MaybeRecord();
}

asio::awaitable<Result<void, StreamSeekError>> BlackHole::seek(std::uint64_t position) const {
  // Position 0 is the end of a stream of length 0, so it is the one position accepted; seek(1)
  // fails with IndexOutOfRange{0}.
  if (position > 0) co_return std::unexpected(StreamSeekError(StreamSeekError::IndexOutOfRange{0}));
  co_return Result<void, StreamSeekError>();
}

asio::awaitable<Result<MaybeRecord>> BlackHole::get_latest_state(
    const ValueAndSchemaDeserialiseSeed&) const {
  co_return MaybeRecord();
}

// The arguments are never serialised, so a value whose serialisation would fail is accepted as
// well.
asio::awaitable<Result<void>> BlackHole::push(serde::SerRef, PushedSchema, serde::SerRef,
                                              PushedSchema) const {
  co_return Result<void>();
}

// Empty

asio::awaitable<Result<AnyStreamPtr>> Empty::try_provide_stream() const {
  // A null pointer inside a successful result means that there is no stream; it is not an error.
  // DynamicStorageProvider turns it into an empty optional.
  co_return AnyStreamPtr();
}

asio::awaitable<Result<OwnedAnyStreamPtr>> Empty::try_provide_owned_stream() const {
  co_return OwnedAnyStreamPtr();
}

// InMemStream

asio::awaitable<std::uint64_t> InMemStream::index() const {
  auto guard = co_await mutex_.lock();
  co_return inner_.cursor;
}

asio::awaitable<Result<std::uint64_t>> InMemStream::len() const {
  auto guard = co_await mutex_.lock();
  co_return inner_.entries.size();
}

namespace {
// A stored value tree decoded under the schema tree at `index` of `schemas`, which `read` keeps
// as the decoder's class read it: each schema is read once, not once per element.
Result<MaybeRecord> decode(const IntermediateRepresentation& value_tree,
                           const std::vector<IntermediateRepresentation>& schemas,
                           std::size_t index, InMemStream::ReadSchemas& read,
                           const ValueAndSchemaDeserialiseSeed& decoder) {
  // The decoder's dynamic class is part of the key because a ReadSchema can be used only by the
  // class that made it: AvroDecoder, for one, casts it back unchecked.
  const std::type_info& decoder_class = typeid(decoder);
  ValueAndSchemaDeserialiseSeed::ReadSchemaPtr schema = read.find(index, decoder_class);
  if (schema == nullptr) {
    ir::IrDeserializer reader(schemas[index]);
    // A failure returns before the add, so nothing is cached and the next read of this schema
    // tries again.
    schema = VANDO_TRY(decoder.read_schema_from(reader));
    read.add(index, decoder_class, schema);
  }
  ir::IrDeserializer value(value_tree);
  schema::AnyRecord decoded = VANDO_TRY(decoder.deserialise_value(value, *schema));
  return MaybeRecord(std::move(decoded));
}
}  // namespace

// The caller must hold mutex_; get and next each take it first. An index at or past the end is a
// successful empty answer, not an error.
Result<MaybeRecord> InMemStream::get_locked(std::uint64_t index,
                                            const ValueAndSchemaDeserialiseSeed& decoder) const {
  if (index >= inner_.entries.size()) return MaybeRecord();
  const InMemStreamEntry& entry = inner_.entries[index];
  // Output and state schemas are numbered separately, so each list has its own cache: index 0 may
  // name a different schema in each.
  return decode(entry.output, inner_.output_schemas, entry.output_schema, read_output_schemas_,
                decoder);
}

asio::awaitable<Result<MaybeRecord>> InMemStream::get(
    std::uint64_t index, const ValueAndSchemaDeserialiseSeed& decoder) const {
  auto guard = co_await mutex_.lock();
  co_return get_locked(index, decoder);
}

asio::awaitable<Result<MaybeRecord>> InMemStream::next(
    const ValueAndSchemaDeserialiseSeed& decoder) const {
  auto guard = co_await mutex_.lock();
  Result<MaybeRecord> record = get_locked(inner_.cursor, decoder);
  // The cursor moves only past an element that was decoded. After a decoding error the next call
  // meets the same element again. At the end, say cursor 2 with 2 entries, it stays at 2, so an
  // element pushed later is the next one returned.
  if (record && record->has_value()) ++inner_.cursor;
  co_return record;
}

asio::awaitable<Result<void, StreamSeekError>> InMemStream::seek(std::uint64_t position) const {
  auto guard = co_await mutex_.lock();
  // The position just past the last element is allowed: with 3 entries, seek(3) succeeds and next
  // then yields nothing, while seek(4) fails with IndexOutOfRange{3} and leaves the cursor where
  // it was.
  if (position > inner_.entries.size()) {
    co_return std::unexpected(
        StreamSeekError(StreamSeekError::IndexOutOfRange{inner_.entries.size()}));
  }
  inner_.cursor = position;
  co_return Result<void, StreamSeekError>();
}

asio::awaitable<Result<MaybeRecord>> InMemStream::get_latest_state(
    const ValueAndSchemaDeserialiseSeed& decoder) const {
  auto guard = co_await mutex_.lock();
  if (inner_.entries.empty()) co_return MaybeRecord();
  // The latest state is that of the last entry pushed, wherever the cursor stands.
  const InMemStreamEntry& entry = inner_.entries.back();
  co_return decode(entry.state, inner_.state_schemas, entry.state_schema, read_state_schemas_,
                   decoder);
}

namespace {
// The index of `schema` in `list`, appending it unless it repeats the last one.
std::size_t share_consecutive(std::vector<IntermediateRepresentation>& list,
                              IntermediateRepresentation schema) {
  // Only the last schema is compared, so one that returns after a change is stored again: pushes
  // under A, A, B, A leave the list A, B, A and get the indices 0, 0, 1, 2. Existing items never
  // move, which keeps the indices in entries and caches valid.
  if (list.empty() || !(list.back() == schema)) list.push_back(std::move(schema));
  return list.size() - 1;
}
}  // namespace

asio::awaitable<Result<void>> InMemStream::push(serde::SerRef state, PushedSchema state_schema,
                                                serde::SerRef output,
                                                PushedSchema output_schema) const {
  // Serialised before the lock is taken, in this order; the first failure ends the push.
  IntermediateRepresentation state_tree = VANDO_CO_TRY(ir::to_ir(state));
  IntermediateRepresentation state_schema_tree = VANDO_CO_TRY(ir::to_ir(state_schema.envelope));
  IntermediateRepresentation output_tree = VANDO_CO_TRY(ir::to_ir(output));
  IntermediateRepresentation output_schema_tree = VANDO_CO_TRY(ir::to_ir(output_schema.envelope));

  // Nothing has been changed up to here, so a push that fails to serialise leaves the stream as it
  // was. The schemas and the entry that refers to them are added under one lock, with no
  // suspension between, so no read sees one without the other.
  auto guard = co_await mutex_.lock();
  std::size_t state_index = share_consecutive(inner_.state_schemas, std::move(state_schema_tree));
  std::size_t output_index =
      share_consecutive(inner_.output_schemas, std::move(output_schema_tree));
  inner_.entries.push_back(
      InMemStreamEntry{std::move(state_tree), std::move(output_tree), state_index, output_index});
  co_return Result<void>();
}

}  // namespace vando::storage
