// SchemaError: why an Avro schema declaration (or a schema built in code) is not a valid schema.
//
// One kind per way of failing; the display text is one line naming the offending item, e.g.
// "invalid name '1st'" or "undefined name 'x.Foo'". Errors of the reader that supplied the
// declaration (malformed JSON, nesting too deep) are not SchemaErrors: they pass through as the
// reader reported them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "vando/error/error.h"

namespace vando::avro {

class SchemaError final : public ErrorType<SchemaError> {
 public:
  static constexpr std::string_view kTypeName = "vando_avro::schema::SchemaError";

  enum class Kind : std::uint8_t {
    // The declaration is not a type name, an object or an array where a schema is expected.
    InvalidSchema,
    // A required attribute ("type", "name", "fields", "symbols", "items", "values", "size") is
    // absent.
    MissingAttribute,
    // An attribute has the wrong JSON kind or an unusable value (a negative size, an unknown
    // field order, ...).
    InvalidAttribute,
    // A name, namespace, alias or enum symbol breaks the naming rules, or a type is named after
    // a primitive type.
    InvalidName,
    // A reference to a name that is not defined before that point.
    UndefinedName,
    // A second definition of a full name within one schema.
    Redefinition,
    // Two record fields, or two enum symbols, with one name.
    Duplicate,
    // A union with two branches of the same unnamed type, or of the same full name.
    DuplicateUnionBranch,
    // A union directly inside a union.
    NestedUnion,
    // A field default (or an enum default) that is not a value of its type.
    InvalidDefault,
    // The declaration is nested deeper than the parser allows.
    TooDeep,
  };

  SchemaError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }

  void display(std::string& out) const override { out.append(message_); }
  // SchemaError { kind: InvalidName, message: "invalid name '1st'" }
  void debug(std::string& out) const override;

 private:
  Kind kind_;
  std::string message_;
};

// The name of a kind as it appears in debug texts ("InvalidName").
std::string_view schema_error_kind_name(SchemaError::Kind kind) noexcept;

}  // namespace vando::avro
