// A native object that a Python object of the storage classes (StorageProvider, Stream,
// OwnedStream) shares with the awaitables it has handed out, behind an asynchronous read-write
// lock. Every awaitable holds its own reference, so the native object lives until the last
// operation on it has finished, whatever happens to the Python object.
#pragma once

#include <Python.h>

#include <asio/awaitable.hpp>
#include <memory>
#include <type_traits>
#include <utility>

#include "py/boundary/py_ref.h"
#include "vando/async/async_rw_lock.h"
#include "vando/error/error.h"

namespace vando::py {

template <class T>
struct Guarded {
  template <class... Args>
  explicit Guarded(Args&&... args) : value(std::forward<Args>(args)...) {}

  async::AsyncRwLock lock;  // shared for reads that change nothing, exclusive for the others
  T value;
};

template <class T>
using SharedGuarded = std::shared_ptr<Guarded<T>>;

// A new guarded object. Whichever thread lets go of it last destroys it; a thread that holds the
// interpreter lock then releases the lock meanwhile, since closing a store may wait for the
// store's own worker thread, which may be waiting for the lock.
template <class T, class... Args>
SharedGuarded<T> make_guarded(Args&&... args) {
  return SharedGuarded<T>(new Guarded<T>(std::forward<Args>(args)...), [](Guarded<T>* guarded) {
    if (PyGILState_Check()) {
      GilRelease unlocked;
      delete guarded;
    } else {
      delete guarded;
    }
  });
}

// How an operation holds the lock of a guarded object: shared with other readers, or alone.
enum class Access { Shared, Exclusive };

// Takes the lock of `shared` as `access` says, then awaits `operation(value)` and returns what
// it returns, holding the lock until then. The operation's result is a Result<X, E>; a lock wait
// that was cancelled fails with `cancelled(error)` (by default E made from the error).
template <Access access, class T, class Operation, class Cancelled,
          class R = typename std::invoke_result_t<Operation&, T&>::value_type>
asio::awaitable<R> locked(SharedGuarded<T> shared, Operation operation, Cancelled cancelled) {
  auto take = [&] {
    if constexpr (access == Access::Shared) {
      return shared->lock.lock_shared();
    } else {
      return shared->lock.lock();
    }
  };
  auto guard = co_await take();
  if (!guard) co_return std::unexpected(cancelled(std::move(guard).error()));
  // Named before it is awaited (a g++ 12 coroutine fault with owning temporaries).
  auto awaited = operation(shared->value);
  co_return co_await std::move(awaited);
}

template <Access access, class T, class Operation,
          class R = typename std::invoke_result_t<Operation&, T&>::value_type>
asio::awaitable<R> locked(SharedGuarded<T> shared, Operation operation) {
  using E = typename R::error_type;
  return locked<access>(std::move(shared), std::move(operation),
                        [](VANDOError error) { return E(std::move(error)); });
}

}  // namespace vando::py
