/*
 * Converts Python ints to big-endian two's-complement bytes and back. Each direction handles
 * values of up to 64 bits natively and hands the rest to int's own methods through one shared call
 * helper. An empty result means that a Python error is set.
 */
#include "py/record/int_bytes.h"

#include <bit>
#include <cstddef>

#include "py/record/conversion_error.h"

namespace vando::py {

namespace {

using ByteString = std::vector<std::uint8_t>;

PyRef interned(const char* text) { return PyRef::steal(PyUnicode_InternFromString(text)); }

// Calls `self.<method>(arg, "big", signed=True)`: int.to_bytes and int.from_bytes.
PyRef call_big_signed(PyObject* self, const char* method, PyObject* arg) {
  PyRef name = interned(method);
  PyRef big = interned("big");
  PyRef kwnames = PyRef::steal(Py_BuildValue("(s)", "signed"));
  if (!name || !big || !kwnames) return {};
  // The count of 3 passed below covers self, `arg` and "big"; Py_True follows them as the value of
  // the keyword named in `kwnames`.
  PyObject* args[] = {self, arg, big.get(), Py_True};
  return PyRef::steal(PyObject_VectorcallMethod(name.get(), args, 3, kwnames.get()));
}

// The bytes int.to_bytes gives for `v` with length ceil((bit_length + 1) / 8).
ByteString small_int_bytes(std::int64_t v) {
  const std::uint64_t bits = static_cast<std::uint64_t>(v);
  const std::uint64_t magnitude = v < 0 ? ~bits + 1 : bits;  // |v|, also for the minimum
  const std::size_t bit_length = 64 - static_cast<std::size_t>(std::countl_zero(magnitude));
  // The extra bit is for the sign: 127 has 7 bits and takes 1 byte, 128 has 8 and takes 2, and 0
  // has none and still takes 1.
  const std::size_t length = bit_length / 8 + 1;
  ByteString out(length);
  for (std::size_t k = 0; k < length; ++k) {  // k: byte position from the least significant
    // Only the 64-bit minimum needs a ninth byte; it is pure sign, and shifting by 64 would be
    // undefined.
    out[length - 1 - k] = k < 8 ? static_cast<std::uint8_t>(bits >> (8 * k)) : (v < 0 ? 0xFF : 0);
  }
  return out;
}

}  // namespace

std::optional<ByteString> int_record_bytes(PyObject* x) {
  if (PyLong_CheckExact(x)) {  // the usual case, without calling int's methods
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
    // -1 is also a valid value, so only a raised exception marks failure. Overflow raises none and
    // falls through to int's methods.
    if (v == -1 && PyErr_Occurred()) return std::nullopt;
    if (overflow == 0) return small_int_bytes(v);
  }
  PyRef bit_length = PyRef::steal(PyObject_CallMethod(x, "bit_length", nullptr));
  if (!bit_length) return std::nullopt;
  std::size_t n = PyLong_AsSize_t(bit_length.get());
  if (n == static_cast<std::size_t>(-1) && PyErr_Occurred()) return std::nullopt;
  PyRef length = PyRef::steal(PyLong_FromSize_t(n / 8 + 1));
  if (!length) return std::nullopt;
  PyRef bytes = call_big_signed(x, "to_bytes", length.get());
  if (!bytes) return std::nullopt;
  // A subclass may override to_bytes and return anything.
  if (!PyBytes_Check(bytes.get())) {
    set_object_conversion_error(bytes.get(), "PyBytes");
    return std::nullopt;
  }
  const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes.get()));
  return ByteString(p, p + PyBytes_GET_SIZE(bytes.get()));
}

PyRef int_from_record_bytes(std::span<const std::uint8_t> b) {
  if (b.size() <= 8) {
    // Starting from all ones extends the sign: FF 80 gives -128, while 00 80 gives 128.
    std::uint64_t bits = !b.empty() && (b[0] & 0x80) != 0 ? ~std::uint64_t{0} : 0;
    for (std::uint8_t byte : b) bits = (bits << 8) | byte;
    return PyRef::steal(PyLong_FromLongLong(static_cast<long long>(bits)));
  }
  PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                                       static_cast<Py_ssize_t>(b.size())));
  if (!bytes) return {};
  return call_big_signed(reinterpret_cast<PyObject*>(&PyLong_Type), "from_bytes", bytes.get());
}

}  // namespace vando::py
