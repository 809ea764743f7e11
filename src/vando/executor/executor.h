// The executor interface: an executor decides how a declared service runs (print its
// configuration, run it locally, run it on the platform). An executor is a type with a static,
// synchronous
//
//   static Result<ServiceCompletion> execute(types::ServiceConfiguration, service::DynService);
//
// which owns both arguments from the call on and drops them before it returns, whether it runs
// the service or not. No executor object is ever made; execute carries no state between calls.
// ExecutorMetadata is an executor's record in the registry (registry.h).
#pragma once

#include <concepts>
#include <string_view>
#include <utility>

#include "vando/error/result.h"
#include "vando/service/dyn_service.h"
#include "vando/service/service_completion.h"
#include "vando/types/service_configuration.h"

namespace vando::executor {

using ExecuteFn = Result<service::ServiceCompletion> (*)(types::ServiceConfiguration,
                                                         service::DynService);

template <class E>
concept Executor =
    requires(types::ServiceConfiguration configuration, service::DynService service) {
      {
        E::execute(std::move(configuration), std::move(service))
      } -> std::same_as<Result<service::ServiceCompletion>>;
    };

// One executor type in the registry: the name VANDO_RUNTIME gives it and its execute.
struct ExecutorMetadata {
  std::string_view name;
  // The executor type's execute: meta.execute(configuration, service).
  ExecuteFn execute;
};

// The record of executor type E under `name`.
template <Executor E>
constexpr ExecutorMetadata executor_registration(std::string_view name) {
  return {name, &E::execute};
}

}  // namespace vando::executor
