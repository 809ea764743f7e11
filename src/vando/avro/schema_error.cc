/*
 * Turns a SchemaError into its debug text: a switch maps the kind to a bare word, and the message
 * goes through debug_quoted so that it stands apart from the text around it.
 */
#include "vando/avro/schema_error.h"

namespace vando::avro {

std::string_view schema_error_kind_name(SchemaError::Kind kind) noexcept {
  switch (kind) {
    case SchemaError::Kind::InvalidSchema:
      return "InvalidSchema";
    case SchemaError::Kind::MissingAttribute:
      return "MissingAttribute";
    case SchemaError::Kind::InvalidAttribute:
      return "InvalidAttribute";
    case SchemaError::Kind::InvalidName:
      return "InvalidName";
    case SchemaError::Kind::UndefinedName:
      return "UndefinedName";
    case SchemaError::Kind::Redefinition:
      return "Redefinition";
    case SchemaError::Kind::Duplicate:
      return "Duplicate";
    case SchemaError::Kind::DuplicateUnionBranch:
      return "DuplicateUnionBranch";
    case SchemaError::Kind::NestedUnion:
      return "NestedUnion";
    case SchemaError::Kind::InvalidDefault:
      return "InvalidDefault";
    case SchemaError::Kind::TooDeep:
      return "TooDeep";
  }
  // Reached only when the value is none of the enumerators, as a cast can produce. With no default
  // above, a compiler that checks enum switches can point out a kind left without a name.
  return "Unknown";
}

void SchemaError::debug(std::string& out) const {
  out.append("SchemaError { kind: ").append(schema_error_kind_name(kind_)).append(", message: ");
  debug_quoted(out, message_);
  out.append(" }");
}

}  // namespace vando::avro
