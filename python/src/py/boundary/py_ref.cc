#include "py/boundary/py_ref.h"

#include <mutex>
#include <vector>

namespace vando::py {
namespace {

std::mutex& pending_mutex() {
  static std::mutex m;
  return m;
}
// Leaked on purpose: it may be used while the process exits.
std::vector<PyObject*>& pending() {
  static auto* v = new std::vector<PyObject*>();
  return *v;
}

}  // namespace

void release_reference(PyObject* obj) noexcept {
  if (obj == nullptr) return;
  if (PyGILState_Check()) {
    Py_DECREF(obj);
    return;
  }
  try {
    std::lock_guard lock(pending_mutex());
    pending().push_back(obj);
  } catch (...) {
    // Out of memory while queueing: leaking one reference is the only safe choice.
  }
}

void drain_pending_decrefs() noexcept {
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(pending_mutex());
    if (pending().empty()) return;
    batch.swap(pending());
  }
  for (PyObject* obj : batch) Py_DECREF(obj);
}

}  // namespace vando::py
