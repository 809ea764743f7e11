/*
 * Parses a Privacy by comparing the input with each value's display text.
 */
#include "vando/types/privacy.h"

#include <string>

#include "vando/types/ascii.h"

namespace vando::types {

Result<Privacy, BasicVANDOError> privacy_from_str(std::string_view s) {
  // A new enumerator must be added here too, or its text is rejected.
  for (Privacy p : {Privacy::Public, Privacy::Client, Privacy::Project}) {
    if (detail::equals_ignoring_ascii_case(s, display(p))) return p;
  }
  return std::unexpected(BasicVANDOError::owned("Unknown privacy: " + std::string(s)));
}

}  // namespace vando::types
