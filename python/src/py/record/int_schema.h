// The Avro record in which a Python int is stored: "VANDO.Python.int", one field `bytes` holding
// the integer as big-endian two's-complement bytes, so that integers of any size fit.
#pragma once

#include <string_view>

#include "vando/avro/schema.h"

namespace vando::py {

inline constexpr std::string_view kIntRecordNamespace = "VANDO.Python";
inline constexpr std::string_view kIntRecordName = "int";
inline constexpr std::string_view kIntFieldName = "bytes";

// The full definition of the record (every use of `int` in an annotation writes it out; the
// de-duplication of named types turns the later ones into references).
avro::Schema python_int_schema();

}  // namespace vando::py
