// Owning references to Python objects and interpreter-lock guards.
//
// PyRef owns one strong reference and releases it when destroyed. Releasing needs the
// interpreter lock: a PyRef dropped on a thread that does not hold it hands its reference to a
// process-wide pending queue, which is drained the next time a GilGuard is taken (or
// drain_pending_decrefs() is called with the lock held).
#pragma once

#include <Python.h>

#include <utility>

namespace vando::py {

// Releases `obj` now when the calling thread holds the interpreter lock, else later (see above).
// Null is ignored.
void release_reference(PyObject* obj) noexcept;

// Releases every reference queued by release_reference. REQUIRES: the interpreter lock is held.
void drain_pending_decrefs() noexcept;

class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes over a new (owned) reference; null is allowed (an empty PyRef).
  static PyRef steal(PyObject* obj) noexcept { return PyRef(obj); }
  // Adds a reference to a borrowed object. REQUIRES: the interpreter lock is held.
  static PyRef borrow(PyObject* obj) noexcept {
    Py_XINCREF(obj);
    return PyRef(obj);
  }

  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      release_reference(obj_);
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  ~PyRef() { release_reference(obj_); }

  PyObject* get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }
  // Gives the reference to the caller (for returning it to the interpreter).
  PyObject* release() noexcept { return std::exchange(obj_, nullptr); }

 private:
  explicit PyRef(PyObject* obj) noexcept : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

// Holds the interpreter lock for its lifetime (from any thread) and drains the pending queue.
// A native thread that may still run while the process ends takes the lock through the bridge's
// PythonEntry (bridge/python_entry.h) instead, which knows when Python may no longer be entered.
class GilGuard {
 public:
  GilGuard() noexcept : state_(PyGILState_Ensure()) { drain_pending_decrefs(); }
  ~GilGuard() { PyGILState_Release(state_); }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
};

// Releases the interpreter lock for its lifetime. REQUIRES: the lock is held on construction.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace vando::py
