// PlatformAPIStorageProvider: the provider of another service's stream, read through the
// platform's storage endpoint; and PlatformAPIStream, the read-only stream it hands out.
//
// The stream keeps its cursor, and what it read of the schemas its answers carried (so that a
// schema sent with every element is read once), nothing else: every len, get and next is one
// request (on whatever connection the HTTPS layer has open to the platform; the stream owns
// none), and no length or element is kept. The provider never offers an owned stream.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <string>

#include "vando/platform/answers.h"
#include "vando/serde/shape.h"
#include "vando/storage/stream.h"
#include "vando/types/fully_qualified_name.h"

namespace vando::platform {

class PlatformAPIStorageProvider final : public storage::StorageProvider {
 public:
  static constexpr std::string_view kName = "PlatformAPIStorageProvider";

  explicit PlatformAPIStorageProvider(types::FullyQualifiedName service)
      : service(std::move(service)) {}

  // The service whose stream is read.
  types::FullyQualifiedName service;

  const std::type_info& type() const noexcept override {
    return typeid(PlatformAPIStorageProvider);
  }
  // A new stream on `service` with its cursor at 0; no request, never fails.
  asio::awaitable<Result<storage::AnyStreamPtr>> try_provide_stream() const override;
  // Always nothing; no request.
  asio::awaitable<Result<storage::OwnedAnyStreamPtr>> try_provide_owned_stream() const override;

  Result<void> serialize(serde::Serializer& s) const override;
  // PlatformAPIStorageProvider { service: acme-weather-forecast }
  void debug(std::string& out) const override;

  friend bool operator==(const PlatformAPIStorageProvider& a, const PlatformAPIStorageProvider& b) {
    return a.service == b.service;
  }
};

constexpr auto serde_shape(serde::ShapeOf<PlatformAPIStorageProvider>) {
  return serde::struct_shape("PlatformAPIStorageProvider",
                             serde::field("service", &PlatformAPIStorageProvider::service));
}

class PlatformAPIStream final : public storage::AnyStream {
 public:
  explicit PlatformAPIStream(types::FullyQualifiedName service) : service_(std::move(service)) {}

  const std::type_info& type() const noexcept override { return typeid(PlatformAPIStream); }
  const types::FullyQualifiedName& service() const noexcept { return service_; }

  // The cursor; no request.
  asio::awaitable<std::uint64_t> index() const override;
  // Asks for the length: the answer's "len" entry, which must be a BSON int64.
  asio::awaitable<Result<std::uint64_t>> len() const override;
  // Asks for element `index`: the empty document is nothing; otherwise exactly the entries
  // "value" and "schema", handed to `decoder` (a schema read before is not read again). The
  // cursor does not move.
  asio::awaitable<Result<storage::MaybeRecord>> get(
      std::uint64_t index, const storage::ValueAndSchemaDeserialiseSeed& decoder) const override;
  // get at the cursor; the cursor moves on by one only when an element came back.
  asio::awaitable<Result<storage::MaybeRecord>> next(
      const storage::ValueAndSchemaDeserialiseSeed& decoder) const override;
  // Moves the cursor to any position, without asking for the length; never fails.
  asio::awaitable<Result<void, storage::StreamSeekError>> seek(
      std::uint64_t position) const override;

 private:
  types::FullyQualifiedName service_;
  // The cursor. Cursor-moving operations are issued one at a time by the caller; len and get
  // may run alongside them.
  mutable std::atomic<std::uint64_t> index_{0};
  // The schemas of the elements read so far, as the decoders read them.
  mutable AnswerSchemas schemas_;
};

}  // namespace vando::platform
