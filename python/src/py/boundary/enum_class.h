// The shape shared by the module's enumeration classes (Privacy, Storage, ServiceCompletion): no
// constructor, one class attribute per variant, __repr__ ("Class.Variant"), __int__ (the index),
// == and != with instances and ints, no ordering and no hash.
//
// Each class chooses which ints it compares with (IntRule) and may add __str__ (the native
// display text), from_string (a static method reading the native text) and methods of its own.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py/boundary/args.h"
#include "py/boundary/boxed.h"
#include "py/boundary/py_error.h"
#include "py/boundary/trampoline.h"

namespace vando::py::enum_class {

// Which objects other than instances of its class an instance compares with.
enum class IntRule : unsigned char {
  // Ints (and bools) only. An int too large to be an index is unequal; anything else is
  // NotImplemented (so unequal too, by Python's fallback).
  IntOnly,
  // Any object with __index__; one whose index does not fit is NotImplemented.
  Index,
};

// Traits, required:
//   `Value`       an enum with indices 0..N-1;
//   `kClassName`  the class name shown by __repr__;
//   `kVariants`   the Python names of the variants, by index (each one a class attribute);
//   `kIntRule`    the ints an instance compares with.
// Optional:
//   `display(Value)`  the text of __str__ (without it, str() is repr());
//   `parse(std::string_view)` returning a Result, with `kClass` (the class's ModuleState member):
//                     the static method from_string(string);
//   `methods`         a null-terminated PyMethodDef array of instance methods.
template <class Traits>
struct EnumClass {
  using Value = typename Traits::Value;

  static Value& value_of(PyObject* self) { return unbox<Value>(self); }

  static PyObject* str(PyObject* self) { return to_py_str(Traits::display(value_of(self))); }

  static PyObject* repr(PyObject* self) {
    std::string text(Traits::kClassName);
    text.push_back('.');
    text.append(Traits::kVariants[static_cast<std::size_t>(value_of(self))]);
    return to_py_str(text);
  }

  static PyObject* as_int(PyObject* self) {
    return PyLong_FromLong(static_cast<long>(value_of(self)));
  }

  static PyObject* richcompare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    long long mine = static_cast<long long>(value_of(self));
    long long theirs;
    if (Py_IS_TYPE(other, Py_TYPE(self))) {
      theirs = static_cast<long long>(value_of(other));
    } else if (Traits::kIntRule == IntRule::Index || PyLong_Check(other)) {
      std::optional<long long> i = comparable_int(other);
      if (!i) {
        if (Traits::kIntRule == IntRule::Index) Py_RETURN_NOTIMPLEMENTED;
        return PyBool_FromLong(op == Py_NE);  // an int this large is no index
      }
      theirs = *i;
    } else {
      Py_RETURN_NOTIMPLEMENTED;
    }
    return PyBool_FromLong((mine == theirs) == (op == Py_EQ));
  }

  static PyObject* from_string(PyObject* module, PyObject* args, PyObject* kwargs) {
    const ModuleState& state = state_of_module(module);
    PyObject* argv[1];
    if (!parse_args("from_string", args, kwargs, {"string"}, 1, argv)) return nullptr;
    std::optional<std::string_view> text = str_arg(argv[0], "string");
    if (!text) return nullptr;
    auto parsed = Traits::parse(*text);
    if (!parsed) return raise_native_error(state, parsed.error());
    return box(state.*Traits::kClass, *parsed);
  }

  // The class holds its instances (its variants) and each instance holds its class: the
  // collector must see both edges to free the class, and with it the module, once unused.
  static int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return 0;
  }

  static constexpr bool kHasStr = requires(Value v) { Traits::display(v); };
  static constexpr bool kHasFromString = requires(std::string_view s) { Traits::parse(s); };
  static constexpr bool kHasMethods = requires { Traits::methods; };

  static inline PyMethodDef static_methods[] = {
      {"from_string", method<from_string>(), METH_VARARGS | METH_KEYWORDS,
       "from_string(string)\n--\n\n"},
      {nullptr, nullptr, 0, nullptr},
  };

  static PyTypeObject* create(PyObject* module, const char* qualified_name, const char* doc) {
    static std::vector<PyType_Slot> slots = [doc] {
      std::vector<PyType_Slot> s = {
          {Py_tp_doc, const_cast<char*>(doc)},
          {Py_tp_dealloc, slot<boxed_gc_dealloc<Value>>()},
          {Py_tp_traverse, slot<traverse>()},
          {Py_tp_repr, slot<repr>()},
          {Py_tp_richcompare, slot<richcompare>()},
          {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
          {Py_nb_int, slot<as_int>()},
      };
      if constexpr (kHasStr) s.push_back({Py_tp_str, slot<str>()});
      if constexpr (kHasMethods) s.push_back({Py_tp_methods, Traits::methods});
      s.push_back({0, nullptr});
      return s;
    }();
    static PyType_Spec spec = {qualified_name, sizeof(Boxed<Value>), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                                   Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               slots.data()};
    PyTypeObject* type = make_type(module, &spec);
    if (type == nullptr) return nullptr;
    if constexpr (kHasFromString) {
      if (add_static_methods(type, static_methods) < 0) {
        Py_DECREF(type);
        return nullptr;
      }
    }
    for (std::size_t i = 0; i < Traits::kVariants.size(); ++i) {
      std::string name(Traits::kVariants[i]);
      if (add_class_attribute(type, name.c_str(), box(type, static_cast<Value>(i))) < 0) {
        Py_DECREF(type);
        return nullptr;
      }
    }
    return type;
  }
};

}  // namespace vando::py::enum_class
