/*
 * Sorts the raw arguments of a call into borrowed slots and reports bad input as Python
 * exceptions. parse_args places objects by position or keyword without looking at their types;
 * str_arg checks one object and words a mismatch through set_conversion_error. No owned reference
 * is handed out, so results last only as long as the caller's objects.
 */
#include "py/boundary/args.h"

#include <cstring>

namespace vando::py {

bool parse_args(const char* function, PyObject* args, PyObject* kwargs,
                std::initializer_list<const char*> names, std::size_t required, PyObject** out) {
  const std::size_t n = names.size();
  const Py_ssize_t given = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
  // Null marks a slot as not given; the duplicate and missing checks below both rely on it.
  for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
  // Must precede the copy loop, which would otherwise write past the n slots of out.
  if (static_cast<std::size_t>(given) > n) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu argument%s (%zd given)", function, n,
                 n == 1 ? "" : "s", given);
    return false;
  }
  for (Py_ssize_t i = 0; i < given; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      const char* key_text = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
      if (key_text == nullptr) {
        // A str key with no UTF-8 form, such as a lone surrogate, leaves an encoding error that
        // the TypeError replaces.
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", function);
        return false;
      }
      std::size_t index = n;
      std::size_t i = 0;
      for (const char* name : names) {
        if (std::strcmp(name, key_text) == 0) index = i;
        ++i;
      }
      if (index == n) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", function,
                     key_text);
        return false;
      }
      // With names {"x"}, f(1, x=2) has already filled slot 0 and fails here.
      if (out[index] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                     key_text);
        return false;
      }
      out[index] = value;
    }
  }
  std::size_t i = 0;
  for (const char* name : names) {
    if (i < required && out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function, name,
                   i + 1);
      return false;
    }
    ++i;
  }
  return true;
}

void set_conversion_error(PyObject* obj, const char* argument, const char* target) {
  PyObject* type_name = PyType_GetName(Py_TYPE(obj));
  // PyType_GetName has set its own error, which then stands in for the TypeError.
  if (type_name == nullptr) return;
  PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object cannot be converted to '%s'", argument,
               type_name, target);
  Py_DECREF(type_name);
}

std::optional<std::string_view> str_arg(PyObject* obj, const char* argument) {
  if (!PyUnicode_Check(obj)) {
    set_conversion_error(obj, argument, "str");
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  // The UTF-8 buffer is cached inside obj, so the returned view is valid only while obj lives.
  const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
  if (text == nullptr) return std::nullopt;
  return std::string_view(text, static_cast<std::size_t>(size));
}

int refuse_delete() noexcept {
  PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
  return -1;
}

}  // namespace vando::py
