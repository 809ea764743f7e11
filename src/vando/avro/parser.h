// The parser of Avro schema declarations.
//
// A declaration is a type name (a primitive, or the name of a named type defined earlier), an
// object with "type" and the attributes of that type, or an array (a union). The parser applies
// the Avro rules:
//  - names: every name, namespace part, alias and enum symbol matches [A-Za-z_][A-Za-z0-9_]*; a
//    name with a dot is a full name, one without takes the "namespace" attribute or else the
//    namespace of the enclosing named type; aliases of a named type are relative to its
//    namespace; primitive type names cannot name a type;
//  - a full name is defined once per schema, and a reference must name a type defined before
//    it (a record is defined from its start on, so it can refer to itself). A reference without
//    a dot is looked up in the enclosing namespace, then in the null namespace;
//  - unions: no union directly inside a union, no two branches of one unnamed type or of one
//    full name;
//  - defaults: a field's default must be a value of the field's type (for a union, of its first
//    branch) that converts as default_value.h converts it (so a default of a parsed schema always
//    converts), an enum's default one of its symbols;
//  - logical types are kept on the types the Avro rules allow (decimal on bytes or fixed, uuid on
//    string or a 16-byte fixed, duration on a 12-byte fixed, date and time-millis on int, the
//    other time types on long); an unknown logical type, one on another type, or an invalid one
//    (a decimal whose precision or scale is out of range) leaves the underlying type alone.
// Attributes the model does not keep are ignored. Every failure is a SchemaError with a one-line
// text; the reader's own errors pass through unchanged.
#pragma once

#include <string_view>

#include "vando/avro/json_value.h"
#include "vando/avro/schema.h"
#include "vando/error/result.h"
#include "vando/serde/de.h"

namespace vando::avro {

// Schemas nested deeper than this are refused (SchemaError TooDeep).
inline constexpr int kMaxSchemaDepth = 128;

// Parses a declaration already held as a value.
Result<Schema> parse_schema_value(const JsonValue& declaration);

// Reads one declaration from a self-describing reader (JSON, the in-memory value tree, ...) and
// parses it.
Result<Schema> parse_schema(serde::Deserializer& d);

// Parses a declaration written as JSON text; malformed JSON fails with the JSON reader's error.
Result<Schema> parse_schema_json(std::string_view json);

}  // namespace vando::avro
