/*
 * Matches text against the two Storage words; the error keeps no input, so all mismatches compare
 * equal.
 */
#include "vando/types/storage.h"

#include "vando/types/ascii.h"

namespace vando::types {

Result<Storage, ParseStorageError> storage_from_str(std::string_view s) noexcept {
  if (detail::equals_ignoring_ascii_case(s, "none")) return Storage::None;
  if (detail::equals_ignoring_ascii_case(s, "stream")) return Storage::Stream;
  return std::unexpected(ParseStorageError());
}

}  // namespace vando::types
