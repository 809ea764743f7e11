// DynamicStorageProvider: the one concrete type through which providers of every registered
// kind are handled. It owns a provider of any kind and offers the typed operations on it:
// streams paired with their expected schemas, and the provider's failures wrapped as
// TryProvideStreamError / TryProvideOwnedStreamError.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "vando/error/result.h"
#include "vando/schema/avro_schema.h"
#include "vando/serde/ser.h"
#include "vando/storage/stream.h"
#include "vando/storage/stream_errors.h"
#include "vando/storage/typed_stream.h"

namespace vando::storage {

class DynamicStorageProvider {
 public:
  // Takes ownership of `provider`, a concrete provider value.
  template <class P>
    requires std::is_base_of_v<StorageProvider, P>
  static DynamicStorageProvider of(P provider) {
    return DynamicStorageProvider(std::make_shared<const P>(std::move(provider)));
  }
  explicit DynamicStorageProvider(std::shared_ptr<const StorageProvider> provider) noexcept
      : provider_(std::move(provider)) {}

  const StorageProvider& provider() const noexcept { return *provider_; }
  // The provider as its concrete type, or null.
  template <class P>
  const P* downcast() const noexcept {
    return provider_->type() == typeid(P) ? static_cast<const P*>(provider_.get()) : nullptr;
  }
  // The provider's own data in the serialisation data model.
  Result<void> serialize_data(serde::Serializer& s) const { return provider_->serialize(s); }
  void debug(std::string& out) const;

  // The provider's stream, type-erased; null when it has none.
  asio::awaitable<Result<AnyStreamPtr, TryProvideStreamError>> try_provide_any_stream() const;
  asio::awaitable<Result<OwnedAnyStreamPtr, TryProvideOwnedStreamError>>
  try_provide_owned_any_stream() const;

  // The provider's stream paired with the expected schema of its records; nothing when the
  // provider has none (the schema is dropped).
  template <class R>
  asio::awaitable<Result<std::optional<Stream<R>>, TryProvideStreamError>> try_provide_stream(
      schema::AvroSchema schema) const {
    Result<AnyStreamPtr, TryProvideStreamError> provided = co_await try_provide_any_stream();
    AnyStreamPtr stream = VANDO_CO_TRY(std::move(provided));
    if (stream == nullptr) co_return std::optional<Stream<R>>();
    co_return std::optional<Stream<R>>(std::in_place, std::move(schema), std::move(stream));
  }
  template <class S, class O>
  asio::awaitable<Result<std::optional<OwnedStream<S, O>>, TryProvideOwnedStreamError>>
  try_provide_owned_stream(schema::AvroSchema state_schema,
                           schema::AvroSchema output_schema) const {
    Result<OwnedAnyStreamPtr, TryProvideOwnedStreamError> provided =
        co_await try_provide_owned_any_stream();
    OwnedAnyStreamPtr stream = VANDO_CO_TRY(std::move(provided));
    if (stream == nullptr) co_return std::optional<OwnedStream<S, O>>();
    co_return std::optional<OwnedStream<S, O>>(std::in_place, std::move(state_schema),
                                               std::move(output_schema), std::move(stream));
  }

 private:
  std::shared_ptr<const StorageProvider> provider_;
};

}  // namespace vando::storage
