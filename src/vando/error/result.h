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
#define VANDO_TRY(...)                                                          \
  ({                                                                            \
    auto&& vando_try_r_ = (__VA_ARGS__);                                        \
    if (!vando_try_r_) return std::unexpected(std::move(vando_try_r_).error()); \
    std::move(vando_try_r_).value();                                            \
  })

// VANDO_TRY for coroutines: `co_return`s the error of `r` from the enclosing coroutine,
// converting it to that coroutine's error type; otherwise evaluates to the value.
//
// Never put a `co_await` inside the macro: g++ 12 stops with an internal compiler error on a
// `co_await` within a statement expression. Await into a named result first:
//   Result<X> r = co_await op();
//   X x = VANDO_CO_TRY(std::move(r));
#define VANDO_CO_TRY(...)                                                          \
  ({                                                                               \
    auto&& vando_try_r_ = (__VA_ARGS__);                                           \
    if (!vando_try_r_) co_return std::unexpected(std::move(vando_try_r_).error()); \
    std::move(vando_try_r_).value();                                               \
  })

}  // namespace vando
