/*
 * Hands out a stream whose reads each become one request to the platform. len and get wait for the
 * answer, pass a request failure on, and leave the decoding of the document to helpers; next is
 * get plus a cursor step. The state is the atomic cursor and the schemas that get shares between
 * elements.
 */
#include "vando/platform/provider.h"

#include <memory>
#include <optional>

#include "vando/platform/answers.h"
#include "vando/platform/request.h"
#include "vando/serde/impls.h"

namespace vando::platform {

asio::awaitable<Result<storage::AnyStreamPtr>> PlatformAPIStorageProvider::try_provide_stream()
    const {
  co_return std::make_unique<PlatformAPIStream>(service);
}

asio::awaitable<Result<storage::OwnedAnyStreamPtr>>
PlatformAPIStorageProvider::try_provide_owned_stream() const {
  // A null pointer in a successful result means there is no owned stream, which is not an error.
  co_return storage::OwnedAnyStreamPtr();
}

Result<void> PlatformAPIStorageProvider::serialize(serde::Serializer& s) const {
  return serde::Serialize<PlatformAPIStorageProvider>::serialize(*this, s);
}

void PlatformAPIStorageProvider::debug(std::string& out) const {
  out.append("PlatformAPIStorageProvider { service: ");
  service.display(out);
  out.append(" }");
}

asio::awaitable<std::uint64_t> PlatformAPIStream::index() const {
  co_return index_.load(std::memory_order_acquire);
}

asio::awaitable<Result<std::uint64_t>> PlatformAPIStream::len() const {
  Result<BsonResponse, RequestError> response = co_await request(service_, Operation::len());
  if (!response) co_return fail(std::move(response).error());
  co_return length_from_answer(response->document());
}

asio::awaitable<Result<storage::MaybeRecord>> PlatformAPIStream::get(
    std::uint64_t index, const storage::ValueAndSchemaDeserialiseSeed& decoder) const {
  Result<BsonResponse, RequestError> response = co_await request(service_, Operation::get(index));
  if (!response) co_return fail(std::move(response).error());
  co_return element_from_answer(response->document(), decoder, schemas_);
}

asio::awaitable<Result<storage::MaybeRecord>> PlatformAPIStream::next(
    const storage::ValueAndSchemaDeserialiseSeed& decoder) const {
  const std::uint64_t at = index_.load(std::memory_order_acquire);
  Result<storage::MaybeRecord> element = co_await get(at, decoder);
  // Both a failure and an absent element leave the cursor alone, so a later next asks for the same
  // index: at 5, an element moves it to 6, otherwise it stays 5.
  if (element && element->has_value()) {
    // Read again: the cell is advanced from its current value, as the caller left it.
    index_.store(index_.load(std::memory_order_acquire) + 1, std::memory_order_release);
  }
  co_return element;
}

asio::awaitable<Result<void, storage::StreamSeekError>> PlatformAPIStream::seek(
    std::uint64_t position) const {
  // The position is not compared with the length; one past the end shows only in the answer to a
  // later request.
  index_.store(position, std::memory_order_release);
  co_return Result<void, storage::StreamSeekError>();
}

}  // namespace vando::platform
