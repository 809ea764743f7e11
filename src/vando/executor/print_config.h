// PrintConfig: the executor that shows a service's configuration instead of running it.
#pragma once

#include "vando/error/result.h"
#include "vando/service/dyn_service.h"
#include "vando/service/service_completion.h"
#include "vando/types/service_configuration.h"

namespace vando::executor {

class PrintConfig {
 public:
  // Writes `configuration` as pretty JSON (two spaces per level, one member per line) to
  // standard output, with no line feed after it, drops `service` unrun and returns Finished. If
  // the JSON writer fails, prints nothing and returns its error.
  static Result<service::ServiceCompletion> execute(types::ServiceConfiguration configuration,
                                                    service::DynService service);
};

}  // namespace vando::executor
