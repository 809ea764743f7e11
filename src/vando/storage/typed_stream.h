// The typed streams that services and the Python layer use: Stream<R> reads records of type R
// from another service's stream; OwnedStream<S, O> is a service's own stream of states S and
// outputs O. Each pairs a type-erased stream with the expected schemas, so reads resolve every
// stored value against the schema the reader expects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "vando/error/result.h"
#include "vando/storage/avro_decoder.h"
#include "vando/storage/avro_schema.h"
#include "vando/storage/record_conversion.h"
#include "vando/storage/stream.h"

namespace vando::storage {

// The record of a decoding read's result: nothing stays nothing, errors pass through, and a
// decoded pair's value goes through the record type's conversion.
template <class R>
Result<std::optional<R>> get_record_from_inner(Result<MaybeRecord> decoded) {
  if (!decoded) return std::unexpected(std::move(decoded).error());
  if (!*decoded) return std::optional<R>();
  DeserialisedValueAndSchema pair = DeserialisedValueAndSchema::downcast(std::move(**decoded));
  Result<R> record = RecordConversion<R>::from_value(std::move(pair.value));
  if (!record) return std::unexpected(std::move(record).error());
  return std::optional<R>(std::move(*record));
}

// Awaits a decoding read and turns its result into a record.
template <class R>
asio::awaitable<Result<std::optional<R>>> read_any_stream_with_expected_schema(
    asio::awaitable<Result<MaybeRecord>> read) {
  Result<MaybeRecord> decoded = co_await std::move(read);
  co_return get_record_from_inner<R>(std::move(decoded));
}

template <class R>
class Stream {
 public:
  Stream(AvroSchema schema, AnyStreamPtr inner)
      : schema_(std::move(schema)), inner_(std::move(inner)) {}

  const AvroSchema& schema() const noexcept { return schema_; }
  const AnyStream& inner() const noexcept { return *inner_; }

  asio::awaitable<std::uint64_t> index() const { return inner_->index(); }
  asio::awaitable<Result<std::uint64_t>> len() const { return inner_->len(); }
  asio::awaitable<Result<void, StreamSeekError>> seek(std::uint64_t position) const {
    return inner_->seek(position);
  }
  asio::awaitable<Result<std::optional<R>>> get(std::uint64_t index) const {
    AvroDecoder decoder(&schema_);
    Result<MaybeRecord> decoded = co_await inner_->get(index, decoder);
    co_return get_record_from_inner<R>(std::move(decoded));
  }
  asio::awaitable<Result<std::optional<R>>> next() const {
    AvroDecoder decoder(&schema_);
    Result<MaybeRecord> decoded = co_await inner_->next(decoder);
    co_return get_record_from_inner<R>(std::move(decoded));
  }

 private:
  AvroSchema schema_;
  AnyStreamPtr inner_;
};

template <class S, class O>
class OwnedStream {
 public:
  OwnedStream(AvroSchema state_schema, AvroSchema output_schema, OwnedAnyStreamPtr inner)
      : state_schema_(std::move(state_schema)),
        output_schema_(std::move(output_schema)),
        inner_(std::move(inner)) {}

  const AvroSchema& state_schema() const noexcept { return state_schema_; }
  const AvroSchema& output_schema() const noexcept { return output_schema_; }
  const OwnedAnyStream& inner() const noexcept { return *inner_; }

  asio::awaitable<std::uint64_t> index() const { return inner_->index(); }
  asio::awaitable<Result<std::uint64_t>> len() const { return inner_->len(); }
  asio::awaitable<Result<void, StreamSeekError>> seek(std::uint64_t position) const {
    return inner_->seek(position);
  }
  asio::awaitable<Result<std::optional<O>>> get(std::uint64_t index) const {
    AvroDecoder decoder(&output_schema_);
    Result<MaybeRecord> decoded = co_await inner_->get(index, decoder);
    co_return get_record_from_inner<O>(std::move(decoded));
  }
  asio::awaitable<Result<std::optional<O>>> next() const {
    AvroDecoder decoder(&output_schema_);
    Result<MaybeRecord> decoded = co_await inner_->next(decoder);
    co_return get_record_from_inner<O>(std::move(decoded));
  }
  asio::awaitable<Result<std::optional<S>>> get_latest_state() const {
    AvroDecoder decoder(&state_schema_);
    Result<MaybeRecord> decoded = co_await inner_->get_latest_state(decoder);
    co_return get_record_from_inner<S>(std::move(decoded));
  }
  // Appends (state, output), each stored under its expected schema.
  asio::awaitable<Result<void>> push(const S& state, const O& output) const {
    RecordWithSchema<S> state_value{state, state_schema_};
    RecordWithSchema<O> output_value{output, output_schema_};
    AvroSchemaEnvelope state_envelope{state_schema_};
    AvroSchemaEnvelope output_envelope{output_schema_};
    co_return co_await inner_->push(serde::SerRef(state_value), serde::SerRef(state_envelope),
                                    serde::SerRef(output_value), serde::SerRef(output_envelope));
  }

  // OwnedStream { state_schema: <debug>, output_schema: <debug>, .. }
  void debug(std::string& out) const {
    out.append("OwnedStream { state_schema: ");
    state_schema_.debug(out);
    out.append(", output_schema: ");
    output_schema_.debug(out);
    out.append(", .. }");
  }

 private:
  AvroSchema state_schema_;
  AvroSchema output_schema_;
  OwnedAnyStreamPtr inner_;
};

}  // namespace vando::storage
