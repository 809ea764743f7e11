// A stored value back to Python: a decoded Avro value, guided by the initialiser of the reading
// stream's PythonSchema, becomes the Python object it stands for.
//
// This is one step: the value is checked first, in the order a PythonRecord would be built
// from it, then the objects are made straight from the Avro value (no PythonRecord is built, no
// text or bytes copied twice). So a value that fails a check makes no object and calls no
// dataclass, exactly as when the whole PythonRecord is built before any object.
#pragma once

#include <Python.h>

#include "py/boundary/py_ref.h"
#include "py/record/python_schema_initialiser.h"
#include "vando/avro/value.h"

namespace vando::py {

// The Python object of `value`: None, bool, int (from an Avro int or long, or from the int
// record when the initialiser is Int), float, bytes (bytes, fixed), str (string, enum symbol),
// an aware datetime in UTC (timestamp-millis), a list (array), a dict (map), or the dataclass of
// a Record initialiser called with the record's fields as keyword arguments (so its __init__ and
// __post_init__ run). A union converts as its selected branch. The initialiser decides only
// arrays, maps and records; scalars convert by their own kind.
//
// Fails, returning empty with the Python error set, before any object is made: ValueError
// "schema mismatch" (an array or map where the initialiser has none), ValueError "unrecognised
// record type", TypeError "Unrecognised field '<name>'", ValueError "<ms> out-of-range" for a
// timestamp beyond the supported dates, NotImplementedError naming a logical type this module
// does not convert ("date", "decimal", "time millis", "time micros", "timestamp micros",
// "local timestamp millis", "local timestamp micros", "duration", "uuid"), RecursionError. Then,
// while the objects are made: whatever the dataclass call raises (a missing field without a
// default, __post_init__), or making a str or datetime raises.
// REQUIRES: the interpreter lock is held.
PyRef python_object_from_avro(const avro::AvroValue& value,
                              const PythonSchemaInitialiser& initialiser);

}  // namespace vando::py
