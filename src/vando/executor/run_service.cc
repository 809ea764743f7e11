#include "vando/executor/run_service.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "vando/error/basic_error.h"
#include "vando/error/exception_error.h"
#include "vando/service/print.h"

namespace vando::executor {

Result<service::ServiceCompletion> run_service(types::ServiceConfiguration configuration,
                                               service::DynService service,
                                               service::DynPlatformContext platform_context) {
  const std::string fqn = configuration.fully_qualified_name().to_string();
  std::optional<Result<service::ServiceCompletion>> outcome;
  try {
    // The runtime of this run: the calling thread drives it until the routine and every
    // answer it waits for are done.
    asio::io_context runtime(1);
    asio::co_spawn(
        runtime,
        std::move(service).into_future(std::move(configuration), std::move(platform_context)),
        [&outcome](std::exception_ptr failure, Result<service::ServiceCompletion> result) {
          if (failure) {
            outcome.emplace(
                fail(error_from_exception("the service's main routine failed: ", failure)));
          } else {
            outcome.emplace(std::move(result));
          }
        });
    runtime.run();
  } catch (const std::exception& e) {
    // The runtime could not be built or run (the system refused its resources).
    if (!outcome) {
      return fail(BasicVANDOError::owned(std::string("couldn't run the asynchronous runtime: ") +
                                         e.what()));
    }
  }
  if (!outcome) {
    return fail(BasicVANDOError::from_static("the service's main routine did not finish"));
  }
  if (*outcome) {
    std::string line = fqn;
    line.append(" finished successfully: ");
    line.append(display(**outcome));
    line.push_back('\n');
    service::print(line);
  }
  return std::move(*outcome);
}

}  // namespace vando::executor
