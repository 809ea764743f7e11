// What RunLocal and RunRemote share: running a service's main routine to its end on the calling
// thread, with the platform context the executor chose.
#pragma once

#include "vando/error/result.h"
#include "vando/service/dyn_service.h"
#include "vando/service/platform_context.h"
#include "vando/service/service_completion.h"
#include "vando/types/service_configuration.h"

namespace vando::executor {

// Builds an asynchronous runtime for this call, runs the service's main routine on the calling
// thread until it has finished, and drops the runtime before returning. On success prints
// "<client-project-service> finished successfully: <completion>\n" to standard output and
// returns the completion; an error is returned unchanged, and nothing is printed.
//
// The routine's blocking work runs on threads of its own (a database connection's worker, an
// HTTPS request's thread), which answer the routine through the runtime. The calling thread
// must not be a thread of any asynchronous runtime.
Result<service::ServiceCompletion> run_service(types::ServiceConfiguration configuration,
                                               service::DynService service,
                                               service::DynPlatformContext platform_context);

}  // namespace vando::executor
