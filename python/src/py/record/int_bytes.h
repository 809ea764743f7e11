// A Python int as the bytes of the int record (int_schema.h), and back: big-endian two's
// complement, as int.to_bytes(length, "big", signed=True) and int.from_bytes(b, "big",
// signed=True) give and take them.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "py/boundary/py_ref.h"

namespace vando::py {

// The bytes of the int `x` (an int or a subclass) with length ceil((x.bit_length() + 1) / 8):
// 0 and -1 take one byte, 127 one, 128 and -128 two. Ints of the exact type that fit 64 bits are
// converted here; others through their own bit_length and to_bytes, whose result must be bytes
// (else TypeError "'<type>' object cannot be converted to 'PyBytes'"). Nothing, with the Python
// error set, on failure. REQUIRES: the interpreter lock is held.
std::optional<std::vector<std::uint8_t>> int_record_bytes(PyObject* x);

// The int of the bytes (none: 0); empty with the Python error set on failure.
// REQUIRES: the interpreter lock is held.
PyRef int_from_record_bytes(std::span<const std::uint8_t> bytes);

}  // namespace vando::py
