// The registry of executors ("VANDO Service Executors") and get_current, which picks the
// executor that the environment variable VANDO_RUNTIME names.
//
// The registry is a constant table of records (registry.cc); its name index is built on first
// lookup and read-only afterwards, so lookups may come from any thread. VANDO_RUNTIME is read
// afresh at every call; there is no default executor.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "vando/error/error.h"
#include "vando/error/kind_error.h"
#include "vando/error/result.h"
#include "vando/executor/executor.h"
#include "vando/sys/env_var.h"

namespace vando::executor {

// The variable that names the executor of a process.
inline constexpr const char* kRuntimeVariable = "VANDO_RUNTIME";

class ExecutorRegistry {
 public:
  static constexpr std::string_view kDisplayName = "VANDO Service Executors";

  // Indexes `records` by name; a later record with a name already seen replaces the earlier.
  explicit ExecutorRegistry(std::span<const ExecutorMetadata> records);

  // The executor registered under exactly `name` (case-sensitive), or null.
  const ExecutorMetadata* by_name(std::string_view name) const;

 private:
  std::unordered_map<std::string_view, const ExecutorMetadata*> by_name_;
};

// The process-wide registry, built on first use.
const ExecutorRegistry& executors();

struct GetCurrentExecutorErrorAlternatives {
  // VANDO_RUNTIME is not set, or its value is not valid UTF-8.
  struct VarError {
    sys::EnvVarError error;
  };
  // VANDO_RUNTIME names no registered executor; its value.
  struct UnknownExecutor {
    std::string value;
  };
  using Kind = std::variant<VarError, UnknownExecutor>;
};

class GetCurrentExecutorError final
    : public KindError<GetCurrentExecutorError, GetCurrentExecutorErrorAlternatives> {
 public:
  static constexpr std::string_view kTypeName =
      "vando_service_executor::registry::GetCurrentExecutorError";

  using KindError::KindError;

  // "error with environment variable 'VANDO_RUNTIME': <cause>" /
  // "environment variable 'VANDO_RUNTIME' indicates unknown executor '<value>'"
  void display(std::string& out) const override;
  // VarError(<debug of the lookup error>) / UnknownExecutor("<value>")
  void debug(std::string& out) const override;
  // The lookup error for VarError; none for UnknownExecutor.
  const StdError* source() const noexcept override;
};

// The executor that VANDO_RUNTIME names, matched byte for byte against the registered names (no
// trimming, no case folding).
Result<const ExecutorMetadata*, GetCurrentExecutorError> get_current();

}  // namespace vando::executor
