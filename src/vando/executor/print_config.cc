/*
 * Shows a service's configuration as pretty JSON on standard output and destroys the service
 * without starting it.
 */
#include "vando/executor/print_config.h"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "vando/format/json_writer.h"
#include "vando/service/print.h"

namespace vando::executor {

Result<service::ServiceCompletion> PrintConfig::execute(types::ServiceConfiguration configuration,
                                                        service::DynService service) {
  // Both arguments are dropped here, before returning: the service is never run.
  const types::ServiceConfiguration owned_configuration = std::move(configuration);
  {
    // Moving the service into this inner scope runs its destructor at the closing brace, before
    // the JSON is written.
    const service::DynService unrun = std::move(service);
  }

  std::vector<std::uint8_t> json;
  Result<void> written = format::write_json(serde::SerRef(owned_configuration), true, json);
  // Printing waits for this check, so a failed write leaves no partial JSON on standard output.
  if (!written) return std::unexpected(std::move(written).error());
  service::print(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
  return service::ServiceCompletion::Finished;
}

}  // namespace vando::executor
