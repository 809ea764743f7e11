// Entering Python from native threads, and closing that door when the process ends.
#pragma once

#include <Python.h>

#include <optional>

#include "py/boundary/py_error.h"
#include "vando/error/error.h"

namespace vando::py {

// Holds the interpreter lock on a native thread, unless the bridge has been closed (the process is
// ending; see run_until_complete): then the lock is not taken, the guard is false, and the caller
// must leave Python objects alone (their references are abandoned rather than released). Every
// native thread that may still run once the bridge is closed enters Python through this guard,
// never through a bare GilGuard. A thread that Python did not start keeps the Python thread
// state of its first entry until it ends (then given back, if Python can still be entered), so
// that entering again is only taking the lock.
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
// until the threads inside have left. Called by run_until_complete once a run has started and
// its result is in, before the process ends: a thread that took the lock late would otherwise be
// stopped half-way by the interpreter's shutdown. REQUIRES: the interpreter lock is held.
void close_bridge();

// Whether close_bridge has run: Python objects that native code still holds must then be
// abandoned rather than released. Any thread; no interpreter lock needed.
bool bridge_closed() noexcept;

// The error of a service run that needed Python after the bridge was closed.
VANDOError bridge_closed_error();

}  // namespace vando::py
