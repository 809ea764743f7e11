// RunRemote: runs the service on the platform. For every stream it needs, its own included, it
// asks the platform's storage-provider endpoint which provider serves it.
#pragma once

#include "vando/error/result.h"
#include "vando/service/dyn_service.h"
#include "vando/service/platform_context.h"
#include "vando/service/service_completion.h"
#include "vando/types/fully_qualified_name.h"
#include "vando/types/service_configuration.h"

namespace vando::executor {

// The executor, which is also the platform context of a remote run, for the service `own`.
class RunRemote final : public service::PlatformContext {
 public:
  explicit RunRemote(types::FullyQualifiedName own) : own_(std::move(own)) {}

  // GET https://<VANDO_PLATFORM_API_ADDRESS>/storage-provider/<client>/<project>/<service> with
  // HTTP Basic authentication (user: the running service's client-project-service; password:
  // VANDO_PLATFORM_API_KEY), whatever the status. Prints
  // "Storage provider for '<service>':\n<body>\n" and reads the body as a provider description.
  // Fails with the environment lookup error (the key is not read when the address fails), the
  // HTTPS error, a UTF-8 error, or the JSON reader's error (after the body was printed).
  asio::awaitable<Result<storage::DynamicStorageProvider>> get_storage_provider(
      types::FullyQualifiedName service) const override;

  // Runs the service's main routine with a RunRemote context (see run_service).
  static Result<service::ServiceCompletion> execute(types::ServiceConfiguration configuration,
                                                    service::DynService service);

 private:
  types::FullyQualifiedName own_;
};

}  // namespace vando::executor
