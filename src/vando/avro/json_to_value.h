// The one conversion from JSON to an Avro value under a schema. Both JSON forms of a datum go
// through it: a record field's default as written in a declaration (default_value.h, and the
// parser's check of every default), and the Avro JSON encoding (json_encoding.h).
//
// Both forms write null, booleans and strings as themselves; int and long and the logical types on
// them as JSON integers in range; float and double as JSON numbers; bytes, fixed and the logical
// types on them as strings of code points U+0000-U+00FF (byte_string.h), a fixed (and so a uuid
// or duration on one) of exactly its size; a uuid on a string as its text, which must be a
// well-formed uuid; an enum as one of its symbols; an array as an array; a map as an object; a
// record as an object of its fields, a field absent from the object taking its own default. The
// forms differ in three places, chosen by JsonForm:
//  - a union: a field default is a value of the union's first branch; the encoding writes null
//    for the union's null branch and any other value as an object of one member whose key names
//    the branch (the full name of a named type, else the Avro type name; a logical type goes by
//    its underlying type);
//  - members of a record object that name no field: ignored in a default, refused by the
//    encoding;
//  - float and double: the encoding also takes the strings "NaN", "Infinity" and "-Infinity"; a
//    default has JSON numbers only.
// The result is shaped by the schema (record fields in schema order, every union value a Union,
// enums with their index, logical types as their logical kinds), so it encodes exactly as
// decode.h would give it back. Arrays, maps, records and unions nested deeper than
// kMaxValueDepth (validate.h) are refused.
//
// A field's default that fills in an absent field is converted as the default on its own (the
// same conversion the parser checked it with, whatever the surrounding datum), and with two
// limits beyond the depth, which a declaration cannot otherwise escape:
//  - it may not contain itself: a record field left out of its own default (directly or through
//    further defaults) would need a value without end;
//  - the fields it leaves out, filled in with their defaults (and theirs, recursively), may add
//    at most kMaxDefaultFill values: a few nested records can otherwise make a default grow
//    exponentially with the size of its declaration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vando/avro/json_value.h"
#include "vando/avro/named_types.h"
#include "vando/avro/schema.h"
#include "vando/avro/value.h"
#include "vando/error/result.h"

namespace vando::avro {

// Which JSON form a datum is in (see above).
enum class JsonForm : std::uint8_t { FieldDefault, Encoding };

// The strings that stand for the floating-point values JSON has no number for, in the encoding.
inline constexpr std::string_view kJsonNaN = "NaN";
inline constexpr std::string_view kJsonInfinity = "Infinity";
inline constexpr std::string_view kJsonMinusInfinity = "-Infinity";

// The key that names the union branch `branch` in the encoding: its full name when it is a named
// type (or a reference to one), else its Avro type name ("int", "array", ...).
std::string_view json_branch_key(const Schema& branch) noexcept;

// The most values that filling in the fields left out of one default may add.
inline constexpr std::size_t kMaxDefaultFill = 10000;

// Why a JSON datum is not a value of its schema. The callers put it into their own error and
// words: "invalid default: <reason>" (default_value.h), "invalid default for field 'a' of record
// 'R': <reason>" (the parser), "JSON datum does not match schema at '<path>': <reason>"
// (json_encoding.h).
struct JsonMismatch {
  // Where, from the top: record fields joined by '.', array indexes as "[2]", map keys as
  // "[\"k\"]" (as in "items[2].name"); empty at the top.
  std::string path;
  // Why, in the wording of the form: for a default "expected an int, found string \"x\"", for
  // the encoding "expected int, found string \"x\"".
  std::string reason;
};

// The value `json` (a datum in the form `form`) stands for under `schema`. `types` are the named
// types of the whole schema `schema` belongs to; references are followed through it.
Result<AvroValue, JsonMismatch> json_to_value(const JsonValue& json, const Schema& schema,
                                              const NamedTypes& types, JsonForm form);

}  // namespace vando::avro
