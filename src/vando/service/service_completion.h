// ServiceCompletion: the ways a service run can end successfully, and their exit codes.
#pragma once

#include <cstdint>
#include <string_view>

namespace vando::service {

enum class ServiceCompletion : std::uint8_t {
  FinishedForNow = 0,
  Finished = 1,
};

constexpr std::string_view display(ServiceCompletion c) noexcept {
  return c == ServiceCompletion::Finished ? "finished" : "finished for now";
}
constexpr std::string_view variant_name(ServiceCompletion c) noexcept {
  return c == ServiceCompletion::Finished ? "Finished" : "FinishedForNow";
}
// The process exit status after a run that ended this way: 0, or 75 (EX_TEMPFAIL) for now.
constexpr int exit_code(ServiceCompletion c) noexcept {
  return c == ServiceCompletion::Finished ? 0 : 75;
}

}  // namespace vando::service
