// Properties of a boxed value's members: one getter and one setter per member, made from the
// member and its two conversions.
//
//   PyGetSetDef getset[] = {field<&Config::client, client_name_to_py, client_name_arg>("client"),
//                           ...};
//
// The getter returns ToPy(state, member): a new object holding a copy. The setter converts with
// Convert(state, value, name) (which sets the Python error, naming the argument `name`, and
// returns an empty optional on failure) and assigns only on success, so a failed set changes
// nothing; deleting the property is refused.
#pragma once

#include <Python.h>

#include <utility>

#include "py/boundary/args.h"
#include "py/boundary/boxed.h"
#include "py/boundary/module_state.h"
#include "py/boundary/trampoline.h"

namespace vando::py {

namespace detail {

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
};

template <auto Field, auto ToPy>
PyObject* get_field(PyObject* self, void*) {
  using C = typename MemberOf<decltype(Field)>::Class;
  return ToPy(state_of(self), unbox<C>(self).*Field);
}

template <auto Field, auto Convert>
int set_field(PyObject* self, PyObject* value, void* name) {
  using C = typename MemberOf<decltype(Field)>::Class;
  if (value == nullptr) return refuse_delete();
  auto converted = Convert(state_of(self), value, static_cast<const char*>(name));
  if (!converted) return -1;
  unbox<C>(self).*Field = std::move(*converted);
  return 0;
}

}  // namespace detail

template <auto Field, auto ToPy, auto Convert>
constexpr PyGetSetDef field(const char* name) {
  return {name, trampoline<detail::get_field<Field, ToPy>>,
          trampoline<detail::set_field<Field, Convert>>, nullptr, const_cast<char*>(name)};
}

}  // namespace vando::py
