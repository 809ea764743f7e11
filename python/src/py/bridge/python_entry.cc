#include "py/bridge/python_entry.h"

#include <condition_variable>
#include <mutex>

#include "vando/error/basic_error.h"

namespace vando::py {

namespace {

// Native threads inside Python through a PythonEntry, and whether the bridge is closed.
struct Entries {
  std::mutex mutex;
  std::condition_variable left;
  int inside = 0;
  bool closed = false;
};
Entries& entries() {
  static Entries* e = new Entries;  // never destroyed: used until the very end
  return *e;
}

// Whether the interpreter is shutting down: no native thread may take the interpreter lock then.
bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}
}  // namespace

PythonEntry::PythonEntry() {
  Entries& e = entries();
  {
    std::lock_guard lock(e.mutex);
    if (e.closed || finalizing()) return;
    ++e.inside;
  }
  gil_.emplace();
}

PythonEntry::~PythonEntry() {
  if (!gil_) return;
  gil_.reset();
  Entries& e = entries();
  std::lock_guard lock(e.mutex);
  if (--e.inside == 0) e.left.notify_all();
}

void close_bridge() {
  Entries& e = entries();
  Py_BEGIN_ALLOW_THREADS std::unique_lock lock(e.mutex);
  e.closed = true;
  e.left.wait(lock, [&] { return e.inside == 0; });
  Py_END_ALLOW_THREADS
}
VANDOError bridge_closed_error() {
  return BasicVANDOError::from_static(
      "the service run needed Python after its event loop had ended");
}

}  // namespace vando::py
