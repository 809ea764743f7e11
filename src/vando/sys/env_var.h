// Reading an environment variable as text, and EnvVarError, the two ways that can fail.
//
// Variables are read afresh at every call; nothing is cached.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "vando/error/error.h"
#include "vando/error/kind_error.h"
#include "vando/error/result.h"

namespace vando::sys {

struct EnvVarErrorAlternatives {
  // The variable is not set.
  struct NotPresent {};
  // The variable is set, but its value is not valid UTF-8; the raw bytes.
  struct NotUnicode {
    std::string raw;
  };
  using Kind = std::variant<NotPresent, NotUnicode>;
};

class EnvVarError final : public KindError<EnvVarError, EnvVarErrorAlternatives> {
 public:
  static constexpr std::string_view kTypeName = "vando_error::env_var::EnvVarError";

  using KindError::KindError;

  // "environment variable not found" / "environment variable was not valid unicode: " + the
  // raw value's debug text (quoted; bytes that are not UTF-8 as \xNN).
  void display(std::string& out) const override;
  // NotPresent / NotUnicode("...")
  void debug(std::string& out) const override;
};

// The value of the environment variable `name`, which must be valid UTF-8.
Result<std::string, EnvVarError> env_var(const char* name);

}  // namespace vando::sys
