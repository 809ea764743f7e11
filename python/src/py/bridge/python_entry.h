// Entering Python from native threads, and closing that door when the process ends.
#pragma once

#include <Python.h>

#include <optional>

#include "py/boundary/py_error.h"

namespace vando::py {

// Holds the interpreter lock on a native thread, unless the bridge has been closed (the process is
// ending): then the lock is not taken, the guard is false, and the caller must leave Python
// objects alone (their references are abandoned rather than released).
class PythonEntry {
 public:
  PythonEntry();
  ~PythonEntry();
  PythonEntry(const PythonEntry&) = delete;
  PythonEntry& operator=(const PythonEntry&) = delete;
  explicit operator bool() const noexcept { return gil_.has_value(); }

 private:
  std::optional<GilGuard> gil_;
};

// Lets no native thread enter Python from now on, and waits (with the interpreter lock released)
// until the threads inside have left. Called once the run's result is in, before the process
// ends: a thread that took the lock late would otherwise be stopped half-way by the interpreter's
// shutdown. REQUIRES: the interpreter lock is held.
void close_bridge();

}  // namespace vando::py
