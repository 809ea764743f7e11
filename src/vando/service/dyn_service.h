// DynService, the owning, type-erased holder of one service, and dyn_service_main, the main
// routine that runs a service against its storage.
//
// The routine, for the service's fully-qualified name FQN (client-project-service), printing a
// progress line to standard output before each step:
//
//   Getting storage provider for current service 'FQN' from platform-context...
//     asks the platform context for the service's own storage provider;
//   Getting storage...
//     builds the service's storage from that provider and the service's expected schemas;
//   Got storage from provider:
//   <debug text of the storage>
//   Getting latest state of service from storage...
//     reads the latest state (nothing without storage, or on an empty stream);
//   Running service main...
//     hands configuration, storage, latest state and platform context to the service's main.
//
// Each line is one write to standard output, flushed at once (print.h), so that it is seen when
// it is printed even where standard output is a file or a pipe. Nothing is printed on failure:
//
//   platform context fails             -> its error, unchanged
//   building the storage fails         -> that error
//   the provider has no owned stream   -> BasicVANDOError "failed to get storage from provider"
//   reading the latest state fails     -> that error, unchanged
//   the service's main fails           -> its error, unchanged
//
// The storage provider is kept until the routine ends, whatever the outcome, and is dropped
// after everything else the routine holds.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vando/error/basic_error.h"
#include "vando/error/result.h"
#include "vando/service/platform_context.h"
#include "vando/service/print.h"
#include "vando/service/service.h"
#include "vando/service/service_completion.h"
#include "vando/storage/dynamic_provider.h"
#include "vando/storage/service_storage.h"
#include "vando/types/fully_qualified_name.h"
#include "vando/types/service_configuration.h"

namespace vando::service {

namespace detail {

// "Getting storage provider for current service '<fqn>' from platform-context...\n"
void print_getting_provider(const types::FullyQualifiedName& fqn);

inline constexpr std::string_view kNoStorageFromProvider = "failed to get storage from provider";

// The steps of dyn_service_main; the provider goes into `provider`, which the caller keeps.
template <Service S>
asio::awaitable<Result<ServiceCompletion>> run_service_steps(
    S service, types::ServiceConfiguration configuration, DynPlatformContext platform_context,
    std::optional<storage::DynamicStorageProvider>& provider) {
  using Storage = StorageOf<S>;
  using Traits = storage::StorageTraits<Storage>;

  const types::FullyQualifiedName fqn = configuration.fully_qualified_name();
  print_getting_provider(fqn);
  Result<storage::DynamicStorageProvider> got = co_await platform_context.get_storage_provider(fqn);
  if (!got) co_return std::unexpected(std::move(got).error());
  provider.emplace(std::move(*got));

  print("Getting storage...\n");
  Result<std::optional<Storage>> storage =
      co_await Traits::try_from_provider(*provider, service.take_schemas());
  if (!storage) co_return std::unexpected(std::move(storage).error());
  if (!*storage) co_return fail(BasicVANDOError::from_static(kNoStorageFromProvider));

  std::string got_storage = "Got storage from provider:\n";
  (*storage)->debug(got_storage);
  got_storage.push_back('\n');
  print(got_storage);

  print("Getting latest state of service from storage...\n");
  Result<std::optional<StateOf<S>>> latest_state = co_await Traits::get_latest_state(**storage);
  if (!latest_state) co_return std::unexpected(std::move(latest_state).error());

  print("Running service main...\n");
  co_return co_await std::move(service).main(std::move(configuration), std::move(**storage),
                                             std::move(*latest_state), std::move(platform_context));
}

}  // namespace detail

// Runs `service` against its own storage, as described above. Reached through
// DynService::into_future.
template <Service S>
asio::awaitable<Result<ServiceCompletion>> dyn_service_main(
    S service, types::ServiceConfiguration configuration, DynPlatformContext platform_context) {
  // Outlives the steps' frame, so it is dropped after the storage, the service and the context.
  std::optional<storage::DynamicStorageProvider> provider;
  co_return co_await detail::run_service_steps(std::move(service), std::move(configuration),
                                               std::move(platform_context), provider);
}

// Owns one service of any concrete type and the routine that runs it. Runs at most once:
// into_future consumes it. Dropping it without into_future drops the service unrun. Movable, not
// copyable; it may be moved to and dropped on another thread.
class DynService {
 public:
  using Run = asio::awaitable<Result<ServiceCompletion>>;

  // Takes ownership of `service`.
  template <Service S>
  static DynService of(S service) {
    return DynService(
        Start([service = std::move(service)](types::ServiceConfiguration configuration,
                                             DynPlatformContext platform_context) mutable -> Run {
          return dyn_service_main<S>(std::move(service), std::move(configuration),
                                     std::move(platform_context));
        }));
  }

  DynService(DynService&&) noexcept = default;
  DynService& operator=(DynService&&) noexcept = default;
  DynService(const DynService&) = delete;
  DynService& operator=(const DynService&) = delete;

  // The service's run as one owned operation, holding the service, `configuration` and
  // `platform_context`. Calling this does no work; the routine runs when the operation is
  // awaited, and dropping the operation unawaited drops them all unrun. The DynService must not
  // have been consumed already.
  Run into_future(types::ServiceConfiguration configuration,
                  DynPlatformContext platform_context) &&;

 private:
  using Start = std::move_only_function<Run(types::ServiceConfiguration, DynPlatformContext)>;
  explicit DynService(Start start) noexcept : start_(std::move(start)) {}

  Start start_;
};

}  // namespace vando::service
