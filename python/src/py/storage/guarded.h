// A native object that a Python object of the storage classes (StorageProvider, Stream,
// OwnedStream) shares with the awaitables it has handed out, behind an asynchronous read-write
// lock. Every awaitable holds its own reference, so the native object lives until the last
// operation on it has finished, whatever happens to the Python object.
#pragma once

#include <Python.h>

#include <memory>
#include <utility>

#include "py/boundary/py_ref.h"
#include "vando/async/async_rw_lock.h"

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

}  // namespace vando::py
