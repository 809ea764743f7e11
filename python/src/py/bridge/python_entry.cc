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
// Counts this thread in, unless Python may no longer be entered; whether it did.
bool enter() {
  Entries& e = entries();
  std::lock_guard lock(e.mutex);
  if (e.closed || finalizing()) return false;
  ++e.inside;
  return true;
}

void leave() {
  Entries& e = entries();
  std::lock_guard lock(e.mutex);
  if (--e.inside == 0) e.left.notify_all();
}

// The Python thread state of a native thread, kept from its first entry until the thread ends.
// Without it, every entry would make a new state (and its frame stack, mapped and unmapped
// anew) and drop it again on leaving: most of what handing one outcome to the loop cost a
// database worker. Given back when the thread ends if Python can still be entered then;
// otherwise the interpreter's shutdown has dropped it, or will.
class KeptThreadState {
 public:
  // Keeps the state of this thread, if entering Python has just made it. REQUIRES: the
  // interpreter lock is held through PyGILState_Ensure.
  void keep_if_new(bool had_state) noexcept {
    if (kept_ || had_state) return;
    PyGILState_Ensure();  // the extra count that keeps the state: released in the destructor
    kept_ = true;
  }
  ~KeptThreadState() {
    if (!kept_ || !enter()) return;
    PyEval_RestoreThread(PyGILState_GetThisThreadState());
    PyGILState_Release(PyGILState_UNLOCKED);  // the last count: the state goes, the lock too
    leave();
  }

 private:
  bool kept_ = false;
};
thread_local KeptThreadState t_kept_state;

}  // namespace

PythonEntry::PythonEntry() {
  if (!enter()) return;
  const bool had_state = PyGILState_GetThisThreadState() != nullptr;
  gil_.emplace();
  t_kept_state.keep_if_new(had_state);
}

PythonEntry::~PythonEntry() {
  if (!gil_) return;
  gil_.reset();
  leave();
}

void close_bridge() {
  Entries& e = entries();
  Py_BEGIN_ALLOW_THREADS std::unique_lock lock(e.mutex);
  e.closed = true;
  e.left.wait(lock, [&] { return e.inside == 0; });
  Py_END_ALLOW_THREADS
}
bool bridge_closed() noexcept {
  Entries& e = entries();
  std::lock_guard lock(e.mutex);
  return e.closed;
}

VANDOError bridge_closed_error() {
  return BasicVANDOError::from_static(
      "the service run needed Python after its event loop had ended");
}

}  // namespace vando::py
