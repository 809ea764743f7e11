// The providers that need no outside resource: InMem keeps a stream in memory, BlackHole
// accepts everything and keeps nothing, Empty has no streams at all. Each is a unit struct in
// the serialisation data model (JSON null), named after its type.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "vando/async/async_mutex.h"
#include "vando/ir/ir.h"
#include "vando/serde/shape.h"
#include "vando/storage/read_schema_cache.h"
#include "vando/storage/stream.h"

namespace vando::storage {

// Shared by the three unit-struct providers: type identity, data form and debug text.
template <class Self>
class UnitStructProvider : public StorageProvider {
 public:
  const std::type_info& type() const noexcept override { return typeid(Self); }
  Result<void> serialize(serde::Serializer& s) const final {
    return s.serialize_unit_struct(Self::kName);
  }
  void debug(std::string& out) const final { out.append(Self::kName); }
  friend bool operator==(const Self&, const Self&) noexcept { return true; }
};

// Hands out a new, empty in-memory stream on every call; keeps nothing itself.
class InMem final : public UnitStructProvider<InMem> {
 public:
  static constexpr std::string_view kName = "InMem";
  asio::awaitable<Result<AnyStreamPtr>> try_provide_stream() const override;
  asio::awaitable<Result<OwnedAnyStreamPtr>> try_provide_owned_stream() const override;
};

// A stream of no elements that accepts and forgets every push; it is its own stream.
class BlackHole final : public UnitStructProvider<BlackHole>, public OwnedAnyStream {
 public:
  static constexpr std::string_view kName = "BlackHole";
  const std::type_info& type() const noexcept override { return typeid(BlackHole); }

  asio::awaitable<Result<AnyStreamPtr>> try_provide_stream() const override;
  asio::awaitable<Result<OwnedAnyStreamPtr>> try_provide_owned_stream() const override;

  asio::awaitable<std::uint64_t> index() const override;
  asio::awaitable<Result<std::uint64_t>> len() const override;
  asio::awaitable<Result<MaybeRecord>> get(std::uint64_t index,
                                           const ValueAndSchemaDeserialiseSeed&) const override;
  asio::awaitable<Result<MaybeRecord>> next(const ValueAndSchemaDeserialiseSeed&) const override;
  asio::awaitable<Result<void, StreamSeekError>> seek(std::uint64_t position) const override;
  asio::awaitable<Result<MaybeRecord>> get_latest_state(
      const ValueAndSchemaDeserialiseSeed&) const override;
  asio::awaitable<Result<void>> push(serde::SerRef, PushedSchema, serde::SerRef,
                                     PushedSchema) const override;
};

// Has no streams: both operations answer nothing.
class Empty final : public UnitStructProvider<Empty> {
 public:
  static constexpr std::string_view kName = "Empty";
  asio::awaitable<Result<AnyStreamPtr>> try_provide_stream() const override;
  asio::awaitable<Result<OwnedAnyStreamPtr>> try_provide_owned_stream() const override;
};

constexpr auto serde_shape(serde::ShapeOf<InMem>) {
  return serde::unit_struct_shape<InMem>("InMem");
}
constexpr auto serde_shape(serde::ShapeOf<BlackHole>) {
  return serde::unit_struct_shape<BlackHole>("BlackHole");
}
constexpr auto serde_shape(serde::ShapeOf<Empty>) {
  return serde::unit_struct_shape<Empty>("Empty");
}

// One element of an in-memory stream: the two values as trees and the indices of their
// schemas in the stream's schema lists.
struct InMemStreamEntry {
  ir::IntermediateRepresentation state;
  ir::IntermediateRepresentation output;
  std::size_t state_schema;
  std::size_t output_schema;
};

struct InMemStreamInner {
  std::vector<InMemStreamEntry> entries;
  // Consecutive repeats of a schema are stored once.
  std::vector<ir::IntermediateRepresentation> state_schemas;
  std::vector<ir::IntermediateRepresentation> output_schemas;
  std::uint64_t cursor = 0;
};

// The stream of InMem. Every operation holds the stream's one asynchronous mutex for its whole
// duration; push serialises its arguments before it takes the mutex.
class InMemStream final : public OwnedAnyStream {
 public:
  const std::type_info& type() const noexcept override { return typeid(InMemStream); }

  asio::awaitable<std::uint64_t> index() const override;
  asio::awaitable<Result<std::uint64_t>> len() const override;
  asio::awaitable<Result<MaybeRecord>> get(
      std::uint64_t index, const ValueAndSchemaDeserialiseSeed& decoder) const override;
  asio::awaitable<Result<MaybeRecord>> next(
      const ValueAndSchemaDeserialiseSeed& decoder) const override;
  asio::awaitable<Result<void, StreamSeekError>> seek(std::uint64_t position) const override;
  asio::awaitable<Result<MaybeRecord>> get_latest_state(
      const ValueAndSchemaDeserialiseSeed& decoder) const override;
  asio::awaitable<Result<void>> push(serde::SerRef state, PushedSchema state_schema,
                                     serde::SerRef output,
                                     PushedSchema output_schema) const override;

  // The schemas that reads have read, by their index in the schema lists: the lists are only
  // ever appended to, so an index names one schema for as long as the stream lives.
  using ReadSchemas = ReadSchemaCache<std::size_t, 32>;

  // For inspection: the stored trees. Call only while no operation runs.
  const InMemStreamInner& unsynchronised_inner() const noexcept { return inner_; }

 private:
  Result<MaybeRecord> get_locked(std::uint64_t index,
                                 const ValueAndSchemaDeserialiseSeed& decoder) const;

  mutable async::AsyncMutex mutex_;
  mutable InMemStreamInner inner_;
  mutable ReadSchemas read_state_schemas_;
  mutable ReadSchemas read_output_schemas_;
};

}  // namespace vando::storage
