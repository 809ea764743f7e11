// ValueRenderer: writes a decoded Avro value as one line of JSON for people, guided by the schema
// the value was decoded with.
//
// Forms:
//  - the Python int record (full name "VANDO.Python.int", one field `bytes` of type bytes, a
//    big-endian two's-complement integer) as its decimal number, a JSON number of any length;
//  - timestamp-millis / -micros as ISO 8601 UTC text ("1970-01-01T00:00:00.000Z"), the local
//    timestamps the same without "Z", date as "YYYY-MM-DD", time-millis / -micros as
//    "HH:MM:SS.fff" (a plain number when not within one day), uuid as its text, decimal as its
//    decimal text (a string), duration as {"months":m,"days":d,"millis":ms};
//  - bytes and fixed as base64 strings, strings as JSON strings;
//  - records and maps as objects, arrays as arrays, enums as the symbol, unions as the chosen
//    branch's value (no wrapper); null, booleans and numbers as JSON, NaN and the infinities as
//    the strings "NaN", "Infinity" and "-Infinity".
#pragma once

#include <string>

#include "vando/avro/named_types.h"
#include "vando/avro/schema.h"
#include "vando/avro/value.h"
#include "vando/error/result.h"

namespace vando::stream_tool {

// Values nested deeper than this are refused.
inline constexpr int kMaxRenderDepth = 128;

class ValueRenderer {
 public:
  // `schema` must outlive the renderer and stay where it is.
  explicit ValueRenderer(const avro::Schema& schema)
      : schema_(&schema), types_(avro::collect_named_types(schema)) {}

  // Appends the JSON form of `value` to `out`. Fails (BasicVANDOError, one line) when the value
  // does not have the shape of the schema, nests too deeply, or holds an integer too long to
  // print; `out` may then hold part of the text.
  Result<void> render(const avro::AvroValue& value, std::string& out) const;

 private:
  Result<void> render_node(const avro::AvroValue& value, const avro::Schema& schema,
                           std::string& out, int depth) const;

  const avro::Schema* schema_;
  avro::NamedTypes types_;
};

}  // namespace vando::stream_tool
