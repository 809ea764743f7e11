/*
 * Runs a service locally, with a context that picks the storage for each stream by comparing the
 * requested name with the running service's own.
 */
#include "vando/executor/run_local.h"

#include "vando/executor/run_service.h"
#include "vando/format/binary_format.h"
#include "vando/platform/provider.h"
#include "vando/sqlite/file_system.h"

namespace vando::executor {

asio::awaitable<Result<storage::DynamicStorageProvider>>
RunLocalPlatformContext::get_storage_provider(types::FullyQualifiedName service) const {
  if (service == own_) {
    co_return storage::DynamicStorageProvider::of(sqlite::FileSystem(
        kStreamFile, format::AnyBinaryFormat::json(true), format::AnyBinaryFormat::json(true)));
  }
  // The coroutine took the name by value, so it can be moved into the provider.
  co_return storage::DynamicStorageProvider::of(
      platform::PlatformAPIStorageProvider(std::move(service)));
}

Result<service::ServiceCompletion> RunLocal::execute(types::ServiceConfiguration configuration,
                                                     service::DynService service) {
  // The context must be built first, because it takes its name from the configuration that the
  // return statement moves away.
  service::DynPlatformContext context = service::DynPlatformContext::of(
      RunLocalPlatformContext(configuration.fully_qualified_name()));
  return run_service(std::move(configuration), std::move(service), std::move(context));
}

}  // namespace vando::executor
