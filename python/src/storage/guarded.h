// A native object that a Python object of the storage classes (StorageProvider, Stream,
// OwnedStream) shares with the awaitables it has handed out, behind an asynchronous read-write
// lock. Every awaitable holds its own reference, so the native object lives until the last
// operation on it has finished, whatever happens to the Python object.
#pragma once

#include <Python.h>

#include <memory>
#include <utility>

#include "util/py_ref.h"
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

// Drops a Python object's reference to its native object. When it is the last one, the native
// object is destroyed with the interpreter lock released: closing a store may wait for its own
// worker thread. REQUIRES: the interpreter lock is held.
template <class T>
void drop_guarded(SharedGuarded<T> shared) noexcept {
  // Only awaitables hold other references, and none can be made from here on, so a count of one
  // cannot grow.
  if (shared && shared.use_count() == 1) {
    GilRelease unlocked;
    shared.reset();
  }
}

}  // namespace vando::py
