// The compact binary reader of the data model (the layout is described in
// serde_binary_writer.h).
//
// The format does not describe itself: every request reads what it names, and requests that do
// not name a kind (deserialize_any, deserialize_ignored_any) fail. Structs are presented to the
// visitor as maps whose keys are the field names (visit_str); enum variants are identified by
// name (visit_str) and their content read in the shape the decoding routine asks for.
#pragma once

#include <cstdint>
#include <span>

#include "vando/error/result.h"
#include "vando/format/serde_binary_error.h"
#include "vando/serde/de.h"
#include "vando/serde/function_ref.h"

namespace vando::format {

// Builds a reader over `bytes` (little-endian when `little_endian` is true, else big-endian),
// calls `action` once with it and returns what it returns. The reader reads what the action asks
// for; input it does not ask for is left unread (a routine that stops early, e.g. at a schema kind
// it does not know, still gets its result).
//
// Reading rules:
// - A byte string reads as many bytes as the whole input holds, so it can only be read as the
//   entire input: after anything else, or a second time, it fails ("attempt to read past EOF").
// - An option tag 0x00 is none, any other byte is some. bool must be 0x00 or 0x01; unit, unit
//   struct and unit variant content must be 0x00 (else the "invalid value" error).
// - Strings must be UTF-8 and chars Unicode scalar values.
// - Counts read from the input only bound what accessors report as size hints after being
//   clamped to the bytes that remain; nothing is reserved from them here.
// - Compound values nested deeper than kSerdeBinaryMaxDepth levels are refused.
// - Data-model errors reported by visitors (DeError) pass through unchanged.
//
// Text and byte views handed to visitors point into `bytes`.
Result<void> with_serde_binary_deserializer(
    std::span<const std::uint8_t> bytes, bool little_endian,
    serde::FunctionRef<Result<void>(serde::Deserializer&)> action);

}  // namespace vando::format
