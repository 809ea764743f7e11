// Result<T>: a value or an error. Fallible functions return it; nothing is thrown across a
// function boundary.
#pragma once

#include <expected>
#include <utility>

#include "vando/error/error.h"

namespace vando {

template <class T, class E = VANDOError>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  using std::expected<T, E>::operator=;
};

// An error result, boxed: `return fail(SomeError{...});` in a function returning Result<T>.
template <ConcreteError E>
std::unexpected<VANDOError> fail(E&& error) {
  return std::unexpected<VANDOError>(VANDOError(std::forward<E>(error)));
}
inline std::unexpected<VANDOError> fail(VANDOError error) {
  return std::unexpected<VANDOError>(std::move(error));
}

// Returns the error of `r` from the enclosing function, converting it to that function's error
// type; otherwise evaluates to the value. (GNU statement expression, supported by g++ and clang.)
#define VANDO_TRY(...)                                                     \
  ({                                                                       \
    auto&& vando_try_r_ = (__VA_ARGS__);                                   \
    if (!vando_try_r_) return std::unexpected(std::move(vando_try_r_).error()); \
    std::move(vando_try_r_).value();                                       \
  })

}  // namespace vando
