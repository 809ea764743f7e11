// Trampolines: every function handed to the interpreter is wrapped so that no C++ exception can
// reach it. A caught exception becomes a Python exception and the function returns its failure
// value (null, -1).
#pragma once

#include <Python.h>

#include <type_traits>

namespace vando::py {

// Sets the Python error for the C++ exception being handled. Call only inside a catch block.
void set_error_from_current_exception() noexcept;

namespace detail {

template <class R>
constexpr R failure_value() noexcept {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(-1);
  }
}

template <auto F>
struct Trampoline;

template <class R, class... A, R (*F)(A...)>
struct Trampoline<F> {
  static R call(A... args) noexcept {
    try {
      return F(args...);
    } catch (...) {
      set_error_from_current_exception();
      if constexpr (!std::is_void_v<R>) return failure_value<R>();
    }
  }
};

}  // namespace detail

// `trampoline<f>` is a noexcept function with the signature of `f`.
template <auto F>
inline constexpr auto trampoline = &detail::Trampoline<F>::call;

// Casts a trampoline to the untyped slot pointer of PyType_Slot / PyMethodDef.
template <auto F>
void* slot() noexcept {
  return reinterpret_cast<void*>(trampoline<F>);
}
template <auto F>
PyCFunction method() noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trampoline<F>));
}

}  // namespace vando::py
