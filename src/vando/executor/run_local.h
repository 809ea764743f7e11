// RunLocal: runs the service on this machine. Its own stream lives in the SQLite file
// ./stream.sqlite3 (relative to the working directory); other services' streams are read from
// the platform's storage endpoint.
#pragma once

#include "vando/error/result.h"
#include "vando/service/dyn_service.h"
#include "vando/service/platform_context.h"
#include "vando/service/service_completion.h"
#include "vando/types/fully_qualified_name.h"
#include "vando/types/service_configuration.h"

namespace vando::executor {

// The platform context of a local run, for the service `own`.
class RunLocalPlatformContext final : public service::PlatformContext {
 public:
  static constexpr const char* kStreamFile = "./stream.sqlite3";

  explicit RunLocalPlatformContext(types::FullyQualifiedName own) : own_(std::move(own)) {}

  // For the running service itself: a FileSystem on ./stream.sqlite3 with pretty JSON for values
  // and schemas. For any other service: a PlatformAPIStorageProvider for it. Nothing is printed,
  // no request is made, and it cannot fail.
  asio::awaitable<Result<storage::DynamicStorageProvider>> get_storage_provider(
      types::FullyQualifiedName service) const override;

 private:
  types::FullyQualifiedName own_;
};

struct RunLocal {
  // Runs the service's main routine with a RunLocalPlatformContext (see run_service).
  static Result<service::ServiceCompletion> execute(types::ServiceConfiguration configuration,
                                                    service::DynService service);
};

}  // namespace vando::executor
