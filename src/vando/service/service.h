// The Service concept: what a native service type offers so that it can be run by the main
// routine (dyn_service.h).
//
// A service S declares its storage, S::Storage (storage::NoStorage or storage::OwnedStream<St,
// Out>), and owns the expected schemas that building that storage needs. The routine takes the
// schemas once, builds the storage from the service's provider, reads the latest state and then
// consumes the service through its main:
//
//   struct Counter {
//     using Storage = storage::OwnedStream<avro::AvroValue, avro::AvroValue>;
//     storage::StorageTraits<Storage>::Schemas schemas;
//     storage::StorageTraits<Storage>::Schemas take_schemas() { return std::move(schemas); }
//     asio::awaitable<Result<ServiceCompletion>> main(types::ServiceConfiguration, Storage,
//                                                    std::optional<avro::AvroValue>,
//                                                    DynPlatformContext) &&;
//   };
#pragma once

#include <asio/awaitable.hpp>
#include <concepts>
#include <optional>
#include <utility>

#include "vando/error/result.h"
#include "vando/service/platform_context.h"
#include "vando/service/service_completion.h"
#include "vando/storage/service_storage.h"
#include "vando/types/service_configuration.h"

namespace vando::service {

// The storage a service declares, its expected schemas and its latest-state type.
template <class S>
using StorageOf = typename S::Storage;
template <class S>
using SchemasOf = typename storage::StorageTraits<StorageOf<S>>::Schemas;
template <class S>
using StateOf = typename storage::StorageTraits<StorageOf<S>>::State;

// - take_schemas(): hands over the expected schemas; called once, before main.
// - main(configuration, storage, latest state or nothing, platform context) &&: runs the
//   service, consuming it; the result is how it finished, or its error.
// A service is moved between threads, so it must not be tied to the thread that made it.
template <class S>
concept Service =
    std::move_constructible<S> && requires { typename S::Storage; } &&
    requires(S& service, types::ServiceConfiguration configuration, StorageOf<S> storage,
             std::optional<StateOf<S>> latest_state, DynPlatformContext platform_context) {
      { service.take_schemas() } -> std::same_as<SchemasOf<S>>;
      {
        std::move(service).main(std::move(configuration), std::move(storage),
                                std::move(latest_state), std::move(platform_context))
      } -> std::same_as<asio::awaitable<Result<ServiceCompletion>>>;
    };

}  // namespace vando::service
