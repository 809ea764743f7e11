// Argument parsing for the module's functions, with one wording for every TypeError.
//
// Arity errors name the function ("f() missing required argument 'x' (pos 1)"); conversion
// errors name the argument ("argument 'x': 'int' object cannot be converted to 'str'").
#pragma once

#include <Python.h>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace vando::py {

// Matches the positional `args` (a tuple or null) and keyword `kwargs` (a dict or null) of a
// call of `function` against `names`; the first `required` names are mandatory. Fills `out`
// (names.size() slots) with borrowed references, null for an omitted optional argument.
// Returns false with a TypeError set on a wrong count, an unknown or repeated keyword.
bool parse_args(const char* function, PyObject* args, PyObject* kwargs,
                std::initializer_list<const char*> names, std::size_t required, PyObject** out);

// Sets "argument '<argument>': '<type of obj>' object cannot be converted to '<target>'".
void set_conversion_error(PyObject* obj, const char* argument, const char* target);

// The UTF-8 text of a str argument; sets the conversion error (target "str") and returns nothing
// when `obj` is not a str, or the codec's error when it cannot be encoded.
std::optional<std::string_view> str_arg(PyObject* obj, const char* argument);

// Sets AttributeError "can't delete attribute" and returns -1: the answer of a setter called with
// a null value.
int refuse_delete() noexcept;

}  // namespace vando::py
