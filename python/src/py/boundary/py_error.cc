/*
 * Defines the Python exception class for native errors and moves errors across the boundary both
 * ways. Going out, a native error is reduced to its text and type name, and the class stored in
 * the module state is called with them, so that class must exist before anything is raised. Coming
 * in, the raised exception is taken from the interpreter, which clears it there, and is wrapped
 * with a text computed at once. Everything here calls the interpreter and needs its lock, except
 * reading that finished text.
 */
#include "py/boundary/py_error.h"

#include <string>

#include "py/boundary/args.h"
#include "py/boundary/boxed.h"
#include "py/boundary/trampoline.h"

#if PY_VERSION_HEX >= 0x030C0000
#define VANDO_T_OBJECT Py_T_OBJECT_EX
#define VANDO_READONLY Py_READONLY
#else
#include <structmember.h>
#define VANDO_T_OBJECT T_OBJECT_EX
#define VANDO_READONLY READONLY
#endif

namespace vando::py {
namespace {

// The base struct must come first, because BaseException's own functions treat the same pointer as
// a PyBaseExceptionObject. Both added fields are owned references, and are null before error_new
// fills them and after error_clear.
struct VANDOPyErrorObject {
  PyBaseExceptionObject base;
  PyObject* message;     // str
  PyObject* error_type;  // str or None
};

VANDOPyErrorObject* as_error(PyObject* self) noexcept {
  return reinterpret_cast<VANDOPyErrorObject*>(self);
}

// All checks run before the object is allocated, so a rejected argument leaves nothing to undo. An
// omitted error_type and an explicit None give the same result: VANDOPyError("x") and
// VANDOPyError("x", None) both have args ("x",).
PyObject* error_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* argv[2];
  if (!parse_args("VANDOPyError", args, kwargs, {"message", "error_type"}, 1, argv)) {
    return nullptr;
  }
  PyObject* message = argv[0];
  PyObject* error_type = argv[1] == nullptr ? Py_None : argv[1];
  if (!PyUnicode_Check(message)) {
    set_conversion_error(message, "message", "str");
    return nullptr;
  }
  if (error_type != Py_None && !PyUnicode_Check(error_type)) {
    set_conversion_error(error_type, "error_type", "str");
    return nullptr;
  }
  // The exception's args are what repr and pickling show: (message,) or (message, error_type).
  PyRef exc_args = PyRef::steal(error_type == Py_None ? PyTuple_Pack(1, message)
                                                      : PyTuple_Pack(2, message, error_type));
  if (!exc_args) return nullptr;
  // BaseException's tp_new allocates for `type`, which may be a Python subclass, and stores
  // exc_args as the args.
  PyObject* self =
      reinterpret_cast<PyTypeObject*>(PyExc_BaseException)->tp_new(type, exc_args.get(), nullptr);
  if (self == nullptr) return nullptr;
  VANDOPyErrorObject* err = as_error(self);
  // `message` is borrowed from the caller's arguments, so the object needs a reference of its own.
  Py_INCREF(message);
  err->message = message;
  Py_INCREF(error_type);
  err->error_type = error_type;
  return self;
}

// Everything was done by __new__; this only stops BaseException.__init__ from refusing the
// keyword argument error_type.
int error_init(PyObject*, PyObject*, PyObject*) { return 0; }

// With message "m" and error_type "a::B" this gives "a::B: m"; without an error_type it gives just
// "m". A null message, as left by error_clear, gives an empty string.
PyObject* error_str(PyObject* self) {
  VANDOPyErrorObject* err = as_error(self);
  if (err->message == nullptr) return PyUnicode_FromString("");
  if (err->error_type == nullptr || err->error_type == Py_None) {
    return Py_NewRef(err->message);
  }
  return PyUnicode_FromFormat("%U: %U", err->error_type, err->message);
}

int error_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(as_error(self)->message);
  Py_VISIT(as_error(self)->error_type);
  return reinterpret_cast<PyTypeObject*>(PyExc_BaseException)->tp_traverse(self, visit, arg);
}

int error_clear(PyObject* self) {
  Py_CLEAR(as_error(self)->message);
  Py_CLEAR(as_error(self)->error_type);
  return reinterpret_cast<PyTypeObject*>(PyExc_BaseException)->tp_clear(self);
}

// The type is read first because `self` is gone after tp_free, and it is released last because an
// instance of a heap type owns a reference to it. Untracking comes before clearing so that the
// collector never visits a half-dismantled object.
void error_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  error_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMemberDef error_members[] = {
    {"message", VANDO_T_OBJECT, offsetof(VANDOPyErrorObject, message), VANDO_READONLY,
     "The error's message content"},
    {"error_type", VANDO_T_OBJECT, offsetof(VANDOPyErrorObject, error_type), VANDO_READONLY,
     "The fully-qualified type name of the native error this was made from, or None when it is "
     "not known."},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot error_slots[] = {
    {Py_tp_doc, const_cast<char*>("VANDOPyError(message, error_type=None)\n--\n\n"
                                  "Representation of VANDO errors in Python.")},
    {Py_tp_new, slot<error_new>()},
    {Py_tp_init, slot<error_init>()},
    {Py_tp_str, slot<error_str>()},
    {Py_tp_traverse, slot<error_traverse>()},
    {Py_tp_clear, slot<error_clear>()},
    {Py_tp_dealloc, slot<error_dealloc>()},
    {Py_tp_members, error_members},
    {0, nullptr},
};

PyType_Spec error_spec = {
    "vando_error_py.VANDOPyError",
    sizeof(VANDOPyErrorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    error_slots,
};

// The one place that builds a VANDOPyError from native texts.
PyObject* raise_vando_py_error(const ModuleState& state, const std::string& message,
                               std::string_view type_name) {
  PyRef py_message = PyRef::steal(to_py_str(message));
  if (!py_message) return nullptr;
  PyRef py_type = type_name.empty() ? PyRef::borrow(Py_None) : PyRef::steal(to_py_str(type_name));
  if (!py_type) return nullptr;
  // Calling the class runs error_new, so native errors get the same checks and args as those made
  // in Python. If the call fails, that failure stays set as the raised exception instead.
  PyRef exc = PyRef::steal(
      PyObject_CallFunctionObjArgs(state.vando_py_error, py_message.get(), py_type.get(), nullptr));
  if (!exc) return nullptr;
  PyErr_SetObject(state.vando_py_error, exc.get());
  return nullptr;
}

}  // namespace

// The base is BaseException, not Exception, so a plain `except Exception` does not catch this
// class.
PyObject* create_vando_py_error_type(PyObject* module) {
  PyObject* bases = PyTuple_Pack(1, PyExc_BaseException);
  if (bases == nullptr) return nullptr;
  PyObject* type = PyType_FromModuleAndSpec(module, &error_spec, bases);
  Py_DECREF(bases);
  return type;
}

PyObject* raise_native_error(const ModuleState& state, const StdError& error) {
  return raise_vando_py_error(state, error.to_string(), error.type_name());
}

PyObject* raise_native_error(const ModuleState& state, const VANDOError& error) {
  return raise_vando_py_error(state, error.to_string(), {});
}

// The text is built now because str() runs Python code and needs the lock, while display() may be
// called later without it. ValueError("bad") becomes "ValueError: bad". A failing name or str() is
// replaced by a placeholder and its error cleared, so construction leaves no new Python error set.
PythonException::PythonException(PyRef exception) : exception_(std::move(exception)) {
  PyObject* exc = exception_.get();
  PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(exc)));
  // `name` points into the storage of `qualname`, which must stay alive until the text is copied
  // below.
  const char* name = qualname ? PyUnicode_AsUTF8(qualname.get()) : nullptr;
  if (name == nullptr) {
    PyErr_Clear();
    name = "<unknown exception type>";
  }
  text_ = name;
  text_.append(": ");
  PyRef str = PyRef::steal(PyObject_Str(exc));
  Py_ssize_t size = 0;
  const char* utf8 = str ? PyUnicode_AsUTF8AndSize(str.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    text_.append("<exception str() failed>");
  } else {
    text_.append(utf8, static_cast<std::size_t>(size));
  }
}

void PythonException::debug(std::string& out) const {
  out.append("PythonException(");
  debug_quoted(out, text_);
  out.push_back(')');
}

PyRef take_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Before 3.12 the fetched value may not yet be an exception instance; normalising makes it one,
  // and the traceback, held separately, is then attached to it. The reference to `value` passes to
  // the returned PyRef.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return PyRef::steal(value);
#endif
}

void raise_exception(PyRef exception) {
#if PY_VERSION_HEX >= 0x030C0000
  // This call steals the reference, hence release(); PyErr_SetObject in the other branch takes its
  // own, and `exception` drops its reference on return.
  PyErr_SetRaisedException(exception.release());
#else
  PyObject* e = exception.get();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e)), e);
#endif
}

VANDOError error_from_python() {
  PyRef exc = take_raised_exception();
  // With nothing raised, a SystemError instance stands in, so PythonException always receives a
  // real object.
  if (!exc) {
    exc = PyRef::steal(PyObject_CallFunction(PyExc_SystemError, "s",
                                             "error_from_python called without an exception set"));
    if (!exc) return error_from_python();  // the failure to build it is now the raised exception
  }
  return VANDOError(PythonException(std::move(exc)));
}

}  // namespace vando::py
