// The typed streams that services and the Python layer use: Stream<R> reads records of type R
// from another service's stream; OwnedStream<S, O> is a service's own stream of states S and
// outputs O. Each pairs a type-erased stream with the expected schemas, so reads resolve every
// stored value against the schema the reader expects.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vando/error/result.h"
#include "vando/schema/avro_schema.h"
#include "vando/schema/record_conversion.h"
#include "vando/storage/avro_decoder.h"
#include "vando/storage/stream.h"

namespace vando::storage {

// The record of a decoding read's result: nothing stays nothing, errors pass through, and a
// decoded pair's value goes through the record type's conversion.
template <class R>
Result<std::optional<R>> get_record_from_inner(Result<MaybeRecord> decoded) {
  MaybeRecord maybe = VANDO_TRY(std::move(decoded));
  if (!maybe) return std::optional<R>();
  DeserialisedValueAndSchema pair = DeserialisedValueAndSchema::downcast(std::move(*maybe));
  R record = VANDO_TRY(schema::RecordConversion<R>::from_value(std::move(pair.value)));
  return std::optional<R>(std::move(record));
}

// Starts a decoding read, `read(decoder)`, with the decoder bound to `expected`, awaits it and
// turns its result into a record. One coroutine frame holds the decoder for the read.
template <class R, class Read>
asio::awaitable<Result<std::optional<R>>> read_any_stream_with_expected_schema(
    const schema::AvroSchema* expected, Read read) {
  AvroDecoder decoder(expected);
  Result<MaybeRecord> decoded = co_await read(decoder);
  co_return get_record_from_inner<R>(std::move(decoded));
}

namespace detail {
// What both typed streams read: records of type R, resolved against `read_schema`.
template <class R, class Inner>
class TypedReads {
 public:
  asio::awaitable<std::uint64_t> index() const { return inner_->index(); }
  asio::awaitable<Result<std::uint64_t>> len() const { return inner_->len(); }
  asio::awaitable<Result<void, StreamSeekError>> seek(std::uint64_t position) const {
    return inner_->seek(position);
  }
  asio::awaitable<Result<std::optional<R>>> get(std::uint64_t index) const {
    return read_any_stream_with_expected_schema<R>(
        read_schema_.get(), [this, index](const AvroDecoder& d) { return inner_->get(index, d); });
  }
  asio::awaitable<Result<std::optional<R>>> next() const {
    return read_any_stream_with_expected_schema<R>(
        read_schema_.get(), [this](const AvroDecoder& d) { return inner_->next(d); });
  }

  const Inner& inner() const noexcept { return *inner_; }

 protected:
  TypedReads(schema::AvroSchema read_schema, std::unique_ptr<Inner> inner)
      : read_schema_(std::make_shared<const schema::AvroSchema>(std::move(read_schema))),
        inner_(std::move(inner)) {}

  // Shared, never changed: a push hands it to the store as the source of its envelope.
  std::shared_ptr<const schema::AvroSchema> read_schema_;
  std::unique_ptr<Inner> inner_;
};
}  // namespace detail

template <class R>
class Stream : public detail::TypedReads<R, AnyStream> {
 public:
  Stream(schema::AvroSchema schema, AnyStreamPtr inner)
      : detail::TypedReads<R, AnyStream>(std::move(schema), std::move(inner)) {}

  // The expected schema of the records.
  const schema::AvroSchema& schema() const noexcept { return *this->read_schema_; }
};

// Reads yield outputs, resolved against the output schema.
template <class S, class O>
class OwnedStream : public detail::TypedReads<O, OwnedAnyStream> {
 public:
  OwnedStream(schema::AvroSchema state_schema, schema::AvroSchema output_schema,
              OwnedAnyStreamPtr inner)
      : detail::TypedReads<O, OwnedAnyStream>(std::move(output_schema), std::move(inner)),
        state_schema_(std::make_shared<const schema::AvroSchema>(std::move(state_schema))) {}

  const schema::AvroSchema& state_schema() const noexcept { return *state_schema_; }
  const schema::AvroSchema& output_schema() const noexcept { return *this->read_schema_; }

  asio::awaitable<Result<std::optional<S>>> get_latest_state() const {
    return read_any_stream_with_expected_schema<S>(
        state_schema_.get(),
        [this](const AvroDecoder& d) { return this->inner_->get_latest_state(d); });
  }
  // Appends (state, output), each stored under its expected schema. The schemas go with the
  // shared objects they are made from, so a store may serialise each envelope once.
  asio::awaitable<Result<void>> push(const S& state, const O& output) const {
    schema::RecordWithSchema<S> state_value{state, *state_schema_};
    schema::RecordWithSchema<O> output_value{output, output_schema()};
    schema::AvroSchemaEnvelope state_envelope{*state_schema_};
    schema::AvroSchemaEnvelope output_envelope{output_schema()};
    // Named before it is awaited: the arguments own shared pointers (a g++ 12 fault otherwise).
    auto pushing = this->inner_->push(
        serde::SerRef(state_value), PushedSchema(serde::SerRef(state_envelope), state_schema_),
        serde::SerRef(output_value),
        PushedSchema(serde::SerRef(output_envelope), this->read_schema_));
    co_return co_await std::move(pushing);
  }

  // OwnedStream { state_schema: <debug>, output_schema: <debug>, .. }
  void debug(std::string& out) const {
    out.append("OwnedStream { state_schema: ");
    state_schema_->debug(out);
    out.append(", output_schema: ");
    output_schema().debug(out);
    out.append(", .. }");
  }

 private:
  std::shared_ptr<const schema::AvroSchema> state_schema_;
};

}  // namespace vando::storage
