// Operation: the request body of the platform's storage endpoint.
//
// One variant, Stream, carrying a StreamOperation: Len (the number of elements) or Get (the
// element at a 0-based index). As JSON the two bodies are {"Stream":"Len"} and
// {"Stream":{"Get":{"index":7}}}.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "vando/error/result.h"
#include "vando/serde/shape.h"

namespace vando::platform {

struct StreamOperation {
  struct Len {
    friend bool operator==(const Len&, const Len&) = default;
  };
  struct Get {
    std::uint64_t index = 0;
    friend bool operator==(const Get&, const Get&) = default;
  };
  std::variant<Len, Get> value;
  friend bool operator==(const StreamOperation&, const StreamOperation&) = default;
};

struct Operation {
  std::variant<StreamOperation> value;

  static Operation len() { return {StreamOperation{StreamOperation::Len{}}}; }
  static Operation get(std::uint64_t index) {
    return {StreamOperation{StreamOperation::Get{index}}};
  }
  friend bool operator==(const Operation&, const Operation&) = default;
};

constexpr auto serde_shape(serde::ShapeOf<StreamOperation::Get>) {
  return serde::struct_shape("Get", serde::field("index", &StreamOperation::Get::index));
}
constexpr auto serde_shape(serde::ShapeOf<StreamOperation>) {
  return serde::enum_shape("StreamOperation", &StreamOperation::value, serde::unit_variant("Len"),
                           serde::struct_variant("Get"));
}
constexpr auto serde_shape(serde::ShapeOf<Operation>) {
  return serde::enum_shape("Operation", &Operation::value, serde::newtype_variant("Stream"));
}

// The compact JSON text of `operation`, as the request body.
Result<std::string> operation_json(const Operation& operation);

}  // namespace vando::platform
