// De-duplication of named Avro types: the first definition of a record, enum or fixed in
// depth-first order keeps its definition, every later occurrence of the same full name becomes
// a reference to it.
//
// Depth-first order: arrays go into their items, maps into their values, unions into each
// branch in order, records into each field's type in field order (after the record itself).
// A decimal, uuid or duration on a fixed counts as that fixed (its full name, its definition).
// Enums and fixeds have no children; primitives, other logical types and references stop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vando/avro/schema.h"
#include "vando/error/result.h"

namespace vando::avro {

class DeduplicateSchemaError final : public ErrorType<DeduplicateSchemaError> {
 public:
  static constexpr std::string_view kTypeName =
      "vando_storage::record::schema::impls::avro::util::deduplicate::DeduplicateSchemaError";

  enum class Kind : std::uint8_t {
    // Two different definitions under one full name: "multiply-defined schema".
    MultiplyDefined,
    // The tree is nested deeper than the walk allows.
    TooDeep,
  };

  explicit DeduplicateSchemaError(Kind kind, std::string name = {})
      : kind_(kind), name_(std::move(name)) {}

  Kind kind() const noexcept { return kind_; }
  // The full name defined twice (MultiplyDefined).
  const std::string& name() const noexcept { return name_; }

  void display(std::string& out) const override;
  void debug(std::string& out) const override;

 private:
  Kind kind_;
  std::string name_;
};

// Schemas nested deeper than this are refused (TooDeep).
inline constexpr int kMaxDeduplicateDepth = 128;

// `schema` with every repeated definition replaced by a reference to the first one. Fails with
// DeduplicateSchemaError when one full name has two different definitions.
Result<avro::Schema> deduplicate(const avro::Schema& schema);

}  // namespace vando::avro
