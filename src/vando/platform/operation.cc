/*
 * Writes a storage operation as JSON bytes and copies them into a string, passing on a writing
 * failure.
 */
#include "vando/platform/operation.h"

#include "vando/format/json_writer.h"

namespace vando::platform {

Result<std::string> operation_json(const Operation& operation) {
  std::vector<std::uint8_t> out;
  VANDO_TRY(format::write_json(serde::SerRef(operation), false, out));
  return std::string(out.begin(), out.end());
}

}  // namespace vando::platform
