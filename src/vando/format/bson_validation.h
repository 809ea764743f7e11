// The validation walk of the BSON reader (bson_reader.cc): the first of its two checks of an
// input, which names the first fault and its place.
//
// It walks the caller's bytes in place, iteratively, with a fixed stack of kBsonMaxDepth frames,
// and checks every length, terminator, key and text: the document length equals the input size,
// every nested length fits its parent and ends with its zero byte, no bytes follow the last
// element of a document, every key and text value is valid UTF-8, booleans are 0 or 1, element
// types are BSON's own, and documents and arrays nest at most kBsonMaxDepth levels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vando/error/result.h"
#include "vando/format/bson_error.h"

namespace vando::format {

// Checks `body` as one BSON document; returns the number of its top-level entries.
Result<std::size_t, BsonError> validate_bson(std::span<const std::uint8_t> body);

}  // namespace vando::format
