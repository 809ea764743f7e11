#include "vando/storage/dynamic_provider.h"

namespace vando::storage {

void DynamicStorageProvider::debug(std::string& out) const { provider_->debug(out); }

// The shared glue of both operations: await the concrete provider, box its error as the
// provider error of the operation's own error type.
asio::awaitable<Result<AnyStreamPtr, TryProvideStreamError>>
DynamicStorageProvider::try_provide_any_stream() const {
  Result<AnyStreamPtr> stream = co_await provider_->try_provide_stream();
  if (!stream) co_return std::unexpected(TryProvideStreamError(std::move(stream).error()));
  co_return std::move(*stream);
}

asio::awaitable<Result<OwnedAnyStreamPtr, TryProvideOwnedStreamError>>
DynamicStorageProvider::try_provide_owned_any_stream() const {
  Result<OwnedAnyStreamPtr> stream = co_await provider_->try_provide_owned_stream();
  if (!stream) co_return std::unexpected(TryProvideOwnedStreamError(std::move(stream).error()));
  co_return std::move(*stream);
}

}  // namespace vando::storage
