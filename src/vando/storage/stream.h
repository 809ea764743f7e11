// The stream interfaces through which every store offers the stream of one service, and the
// provider interface that hands such streams out.
//
// An element of a stream is a pair of records, the service's state after a step and the output
// of that step, each stored as a value beside the schema that describes it. Elements are
// numbered from 0 in push order and never change. AnyStream is the read view (outputs, as other
// services see them); OwnedAnyStream adds appending and reading back the latest state, for the
// owning service.
//
// Every operation is a lazy asynchronous operation: nothing happens until it is awaited, and it
// may be awaited from any thread. Operations take the stream by shared reference. What a store
// guarantees when operations overlap is its own: the in-memory store runs them one at a time;
// the file store runs each database command atomically, but leaves the operations that move
// the cursor (next, seek) to be issued one at a time by the caller, since each reads the cursor
// and moves it in two steps. The stream and every argument passed by reference must outlive
// the awaiting of the operation.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <typeinfo>
#include <utility>

#include "vando/error/result.h"
#include "vando/format/binary_format.h"
#include "vando/schema/record_ref.h"
#include "vando/serde/de.h"
#include "vando/serde/ser.h"
#include "vando/storage/stream_errors.h"

namespace vando::storage {

// The decoder that a reader hands to a store: given a reader positioned on a stored value and
// one positioned on its stored schema, it returns the decoded record (type-erased; what it holds
// is the decoder's business) or a ValueDeserialiseError, boxed.
class ValueAndSchemaDeserialiseSeed {
 public:
  virtual ~ValueAndSchemaDeserialiseSeed() = default;
  virtual Result<schema::AnyRecord> deserialise_value_and_schema(
      serde::Deserializer& value, serde::Deserializer& schema) const = 0;

  // A stored schema as a decoder has read it, for decoding any number of values stored under
  // it. What it holds is the decoder's business, but it depends on the stored schema alone, so
  // that every decoder of the same class may decode with it. Immutable: shared between threads.
  class ReadSchema {
   public:
    virtual ~ReadSchema() = default;
  };
  using ReadSchemaPtr = std::shared_ptr<const ReadSchema>;

  // For a store that meets the same schema again and again: reads the schema from a reader
  // positioned on it, once, for deserialise_value. Fails as deserialise_value_and_schema fails
  // on the same schema.
  virtual Result<ReadSchemaPtr> read_schema_from(serde::Deserializer& schema) const = 0;

  // A schema as a store keeps it: the bytes, and the format they are in.
  struct StoredSchema {
    std::span<const std::uint8_t> bytes;
    const format::AnyBinaryFormat& format;
  };
  // For a store that keeps each schema once, as bytes, beside the values stored under it:
  // read_schema_from over those bytes, read in their format. A decoder that words the format's
  // own errors as well overrides it.
  virtual Result<ReadSchemaPtr> read_schema(const StoredSchema& schema) const {
    return schema.format.with_deserialiser(
        schema.bytes, [this](serde::Deserializer& reader) { return read_schema_from(reader); });
  }
  // Decodes a value stored under `schema`, which read_schema_from (or read_schema) of a decoder
  // of this same class made: the result and the errors of deserialise_value_and_schema with that
  // schema.
  virtual Result<schema::AnyRecord> deserialise_value(serde::Deserializer& value,
                                                      const ReadSchema& schema) const = 0;
};

// What a decoding read yields: the decoded record, or nothing past the end.
using MaybeRecord = std::optional<schema::AnyRecord>;

class AnyStream {
 public:
  virtual ~AnyStream() = default;

  // The run-time type of the implementing object.
  virtual const std::type_info& type() const noexcept = 0;

  // The cursor: the index that next() reads, from 0 to len() inclusive.
  virtual asio::awaitable<std::uint64_t> index() const = 0;
  // The number of elements.
  virtual asio::awaitable<Result<std::uint64_t>> len() const = 0;
  // The output of element `index`, decoded by `decoder`; nothing when index >= len(). The cursor
  // does not move.
  virtual asio::awaitable<Result<MaybeRecord>> get(
      std::uint64_t index, const ValueAndSchemaDeserialiseSeed& decoder) const = 0;
  // The output at the cursor; the cursor moves on by one only after a successful decode.
  virtual asio::awaitable<Result<MaybeRecord>> next(
      const ValueAndSchemaDeserialiseSeed& decoder) const = 0;
  // Moves the cursor to `position`. A store that knows its length refuses a position beyond it
  // (IndexOutOfRange with the length) and leaves the cursor as it was.
  virtual asio::awaitable<Result<void, StreamSeekError>> seek(std::uint64_t position) const = 0;

  // The object as its concrete type, or null.
  template <class T>
  const T* downcast() const noexcept {
    return type() == typeid(T) ? static_cast<const T*>(this) : nullptr;
  }
};

// A schema handed to push: the envelope that describes itself to the serialisation data model,
// and optionally the immutable object it is made from. While a store holds `source` the object
// can neither change nor go, so the same source comes with the same envelope again: a store may
// keep what it made of the envelope beside the source and reuse it instead of serialising the
// envelope again. Without a source the envelope is serialised on every push.
struct PushedSchema {
  PushedSchema(serde::SerRef envelope) noexcept  // NOLINT(google-explicit-constructor)
      : envelope(envelope) {}
  // `envelope` must be made from `*source` alone.
  PushedSchema(serde::SerRef envelope, std::shared_ptr<const void> source) noexcept
      : envelope(envelope), source(std::move(source)) {}

  serde::SerRef envelope;
  std::shared_ptr<const void> source;
};

class OwnedAnyStream : public AnyStream {
 public:
  // The state of the last element, decoded by `decoder`; nothing when the stream is empty.
  virtual asio::awaitable<Result<MaybeRecord>> get_latest_state(
      const ValueAndSchemaDeserialiseSeed& decoder) const = 0;
  // Appends one element. Each argument describes itself to the serialisation data model: the
  // values write their stored form, the schemas their envelopes. A store that keeps elements
  // serialises all four before it changes anything; a failure leaves the stream unchanged.
  virtual asio::awaitable<Result<void>> push(serde::SerRef state, PushedSchema state_schema,
                                             serde::SerRef output,
                                             PushedSchema output_schema) const = 0;
};

// Provided streams are owned by the caller; a null pointer means the provider has no stream.
using AnyStreamPtr = std::unique_ptr<AnyStream>;
using OwnedAnyStreamPtr = std::unique_ptr<OwnedAnyStream>;

// A provider bound to the stream of one service. A provider is immutable: it may be asked for
// streams any number of times, from any thread. Errors are the provider's own, boxed.
class StorageProvider {
 public:
  virtual ~StorageProvider() = default;
  virtual const std::type_info& type() const noexcept = 0;

  virtual asio::awaitable<Result<AnyStreamPtr>> try_provide_stream() const = 0;
  virtual asio::awaitable<Result<OwnedAnyStreamPtr>> try_provide_owned_stream() const = 0;

  // The provider's own data in the serialisation data model (what a description carries).
  virtual Result<void> serialize(serde::Serializer& s) const = 0;
  virtual void debug(std::string& out) const = 0;
};

}  // namespace vando::storage
