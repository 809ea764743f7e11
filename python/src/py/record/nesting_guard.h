// The nesting guard of the record conversions, which recurse once per level of a value or an
// annotation.
#pragma once

#include <Python.h>

namespace vando::py {

// Python's own recursion check plus a depth limit of our own, which keeps the native stack
// bounded whatever limit the interpreter allows C code (3.13 lets it recurse deeper than these
// conversion frames fit on a thread's stack). False, with RecursionError set, when either is
// exceeded. REQUIRES: the interpreter lock is held.
class NestingGuard {
 public:
  static constexpr int kMaxNesting = 400;

  explicit NestingGuard(const char* where) noexcept {
    if (depth_ >= kMaxNesting) {
      PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
      return;
    }
    if (Py_EnterRecursiveCall(where) != 0) return;
    ++depth_;
    entered_ = true;
  }
  ~NestingGuard() {
    if (!entered_) return;
    --depth_;
    Py_LeaveRecursiveCall();
  }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

  explicit operator bool() const noexcept { return entered_; }

 private:
  static inline thread_local int depth_ = 0;
  bool entered_ = false;
};

}  // namespace vando::py
