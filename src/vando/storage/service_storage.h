// What a service declares as its storage: NoStorage, or its own stream of states and outputs
// (OwnedStream). StorageTraits<T> gives both the same three operations: the storage kind, how
// the storage is built from a provider, and the latest state (always nothing without storage),
// together with the expected schemas that building needs and the type of the latest state.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "vando/error/result.h"
#include "vando/schema/avro_schema.h"
#include "vando/storage/dynamic_provider.h"
#include "vando/storage/typed_stream.h"
#include "vando/types/storage.h"

namespace vando::storage {

// A service without storage.
struct NoStorage {
  void debug(std::string& out) const { out.append("NoStorage"); }
  friend bool operator==(const NoStorage&, const NoStorage&) noexcept { return true; }
};

template <class T>
struct StorageTraits;

template <>
struct StorageTraits<NoStorage> {
  struct Schemas {};
  // There is no state; the latest state is always nothing.
  using State = std::monostate;
  static constexpr types::Storage storage_type() noexcept { return types::Storage::None; }
  // Always succeeds; the provider is not asked.
  static asio::awaitable<Result<std::optional<NoStorage>>> try_from_provider(
      const DynamicStorageProvider&, Schemas) {
    co_return std::optional<NoStorage>(NoStorage{});
  }
  static asio::awaitable<Result<std::optional<State>>> get_latest_state(const NoStorage&) {
    co_return std::optional<State>();
  }
};

template <class S, class O>
struct StorageTraits<OwnedStream<S, O>> {
  struct Schemas {
    schema::AvroSchema state;
    schema::AvroSchema output;
  };
  using State = S;
  static constexpr types::Storage storage_type() noexcept { return types::Storage::Stream; }
  // The provider's owned stream with the two expected schemas; nothing when it has none.
  static asio::awaitable<Result<std::optional<OwnedStream<S, O>>>> try_from_provider(
      const DynamicStorageProvider& provider, Schemas schemas) {
    auto stream = co_await provider.try_provide_owned_stream<S, O>(std::move(schemas.state),
                                                                   std::move(schemas.output));
    if (!stream) co_return fail(std::move(stream).error());
    co_return std::move(*stream);
  }
  static asio::awaitable<Result<std::optional<S>>> get_latest_state(
      const OwnedStream<S, O>& storage) {
    return storage.get_latest_state();
  }
};

}  // namespace vando::storage
