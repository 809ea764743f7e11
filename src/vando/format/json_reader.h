// The JSON reader of the data model: presents one JSON document to a decoding routine.
//
// The reader is self-describing: a request answers from what the text holds (object -> map,
// array -> sequence, string -> str, number -> u64 / i64 / f64 (u128 / i128 for wider integers,
// f64 beyond those), true / false -> bool, null -> unit). Beyond that:
// - option: null is none, anything else is some;
// - enum: a string is a unit variant, an object with exactly one member is variant -> content;
//   anything else is the invalid-type error with the visitor's expectation;
// - struct: an object, or an array of the field values in order;
// - bytes: a string gives its UTF-8 bytes, an array of integers 0-255 gives those bytes in one
//   visit_bytes call; any other array is visited as a sequence;
// - object keys are strings; a key asked for as a number is parsed from its text, so maps with
//   integer keys read back.
// A visitor must take every element of an array and every member of an object it is shown;
// leaving some is an error.
#pragma once

#include <cstdint>
#include <span>

#include "vando/error/result.h"
#include "vando/format/json_error.h"
#include "vando/serde/de.h"
#include "vando/serde/function_ref.h"

namespace vando::format {

// Nesting deeper than this many arrays / objects is refused ("recursion limit exceeded").
inline constexpr int kJsonMaxDepth = 128;

// Reads the JSON document `json` (UTF-8): calls `action` once with a reader positioned at the
// document's value, then requires that the whole document was consumed.
//
// Returns `action`'s error unchanged (the texts of decoding routines pass through), or a
// JsonError: malformed text is reported with its place ("expected value at line 1 column 1",
// "EOF while parsing a list at line 1 column 6", "trailing characters at line 1 column 5"),
// as is nesting deeper than kJsonMaxDepth. `action` is not called when the text cannot be
// indexed at all (empty input, invalid UTF-8, an unclosed string, a raw control character in a
// string). The reader passed to `action` is valid only during the call.
Result<void> with_json_deserializer(std::span<const std::uint8_t> json,
                                    serde::FunctionRef<Result<void>(serde::Deserializer&)> action);

}  // namespace vando::format
