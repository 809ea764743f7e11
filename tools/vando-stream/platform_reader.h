// PlatformReader: reads another service's stream from the platform, through the platform client
// (PlatformAPIStream: one request to the storage endpoint per length or element, with the
// environment a service uses: VANDO_PLATFORM_API_ADDRESS, VANDO_PLATFORM_API_CA_FILE,
// VANDO_SESSION_ID_COOKIE_NAME and VANDO_SESSION_ID_COOKIE_VALUE).
//
// Each request runs to its end on an io_context that the calling thread drives; given
// StopSignals, a stop signal that comes while a request is under way cancels it.
#pragma once

#include <asio/io_context.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stop_signals.h"
#include "vando/error/result.h"
#include "vando/platform/provider.h"
#include "vando/types/fully_qualified_name.h"

namespace vando::stream_tool {

// "CLIENT/PROJECT/SERVICE" as a service's names. Fails with "expected CLIENT/PROJECT/SERVICE"
// or with "client name: <why>" (project name, service name) for a name that is not valid.
Result<types::FullyQualifiedName> parse_service_path(std::string_view text);

class PlatformReader {
 public:
  explicit PlatformReader(types::FullyQualifiedName service) : stream_(std::move(service)) {}

  // What an operation came to: its result, or nothing when a stop signal came first.
  template <class T>
  using Outcome = std::optional<Result<T>>;

  // The number of elements. Errors are the platform client's texts.
  Outcome<std::uint64_t> len(StopSignals* stop);
  // The JSON text of element `index`'s output, or nothing past the end. Errors are the platform
  // client's texts, and RenderingDecoder's for a value or schema it cannot show.
  Outcome<std::optional<std::string>> output(std::uint64_t index, StopSignals* stop);

 private:
  template <class T>
  Outcome<T> run(asio::awaitable<Result<T>> operation, StopSignals* stop);

  platform::PlatformAPIStream stream_;
  asio::io_context context_;
};

}  // namespace vando::stream_tool
