/*
 * Turns the executor name in an environment variable into a record from a constant table.
 * get_current reads the variable and looks the value up in the index that executors() builds over
 * the table. It returns a pointer to the matching record, or an error that holds either the failed
 * lookup or the unmatched name.
 */
#include "vando/executor/registry.h"

#include <utility>

#include "vando/executor/print_config.h"
#include "vando/executor/run_local.h"
#include "vando/executor/run_remote.h"

namespace vando::executor {

namespace {

// Every executor, by the name VANDO_RUNTIME gives it: "PrintConfig", "RunLocal", "RunRemote".
constexpr ExecutorMetadata kExecutors[] = {
    executor_registration<PrintConfig>("PrintConfig"),
    executor_registration<RunLocal>("RunLocal"),
    executor_registration<RunRemote>("RunRemote"),
};

}  // namespace

ExecutorRegistry::ExecutorRegistry(std::span<const ExecutorMetadata> records) {
  // The index copies neither names nor records: its keys view the names and its values point into
  // the span, so the table must outlive the registry.
  for (const ExecutorMetadata& record : records) by_name_.insert_or_assign(record.name, &record);
}

const ExecutorMetadata* ExecutorRegistry::by_name(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

const ExecutorRegistry& executors() {
  // Initialisation of a function-local static is thread-safe, so concurrent first callers share
  // one index.
  static const ExecutorRegistry registry(kExecutors);
  return registry;
}

void GetCurrentExecutorError::display(std::string& out) const {
  if (const auto* e = std::get_if<VarError>(&kind_)) {
    out.append("error with environment variable '");
    out.append(kRuntimeVariable);
    display_cause(out, "': ", e->error);
  } else {
    out.append("environment variable '");
    out.append(kRuntimeVariable);
    out.append("' indicates unknown executor '");
    out.append(std::get<UnknownExecutor>(kind_).value);
    out.push_back('\'');
  }
}

void GetCurrentExecutorError::debug(std::string& out) const {
  if (const auto* e = std::get_if<VarError>(&kind_)) {
    out.append("VarError(");
    e->error.debug(out);
    out.push_back(')');
  } else {
    out.append("UnknownExecutor(");
    debug_quoted(out, std::get<UnknownExecutor>(kind_).value);
    out.push_back(')');
  }
}

const StdError* GetCurrentExecutorError::source() const noexcept {
  const auto* e = std::get_if<VarError>(&kind_);
  // The pointer leads into this error object and is valid no longer than the error itself.
  return e ? &e->error : nullptr;
}

Result<const ExecutorMetadata*, GetCurrentExecutorError> get_current() {
  Result<std::string, sys::EnvVarError> value = sys::env_var(kRuntimeVariable);
  if (!value) {
    return std::unexpected(
        GetCurrentExecutorError(GetCurrentExecutorError::VarError{std::move(value).error()}));
  }
  const ExecutorMetadata* executor = executors().by_name(*value);
  if (executor == nullptr) {
    // The value is moved out after the lookup has finished with it, so a setting of "runlocal" is
    // reported back exactly as written.
    return std::unexpected(
        GetCurrentExecutorError(GetCurrentExecutorError::UnknownExecutor{std::move(*value)}));
  }
  return executor;
}

}  // namespace vando::executor
