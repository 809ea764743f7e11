#include "vando/service/dyn_service.h"

#include "vando/service/print.h"

namespace vando::service {

namespace detail {

void print_getting_provider(const types::FullyQualifiedName& fqn) {
  std::string line = "Getting storage provider for current service '";
  fqn.display(line);
  line.append("' from platform-context...\n");
  print(line);
}

}  // namespace detail

DynService::Run DynService::into_future(types::ServiceConfiguration configuration,
                                        DynPlatformContext platform_context) && {
  // The service moves into the routine's frame; what stays here is an empty shell.
  Start start = std::move(start_);
  return start(std::move(configuration), std::move(platform_context));
}

}  // namespace vando::service
