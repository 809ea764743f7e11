// Task locals and the inbox: where the outcomes of operations that finished on other threads wait
// for the event loop, which takes them in batches.
#pragma once

#include <Python.h>

#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "py/boundary/py_ref.h"
#include "py/bridge/outcome.h"

namespace vando::py {

// Outcomes finished on other threads, waiting to be handed to the futures of one event loop.
struct Inbox;

struct TaskLocals {
  PyRef event_loop;
  PyRef context;  // a contextvars.Context, or None
  std::shared_ptr<Inbox> inbox;
};
using SharedTaskLocals = std::shared_ptr<const TaskLocals>;

// The task locals of `loop` with the context None, and a new inbox whose eventfd the loop
// watches from now on (until it is closed). REQUIRES: the interpreter lock is held.
SharedTaskLocals task_locals_for(PyObject* loop);

struct Inbox {
  // An outcome on its way to its future: how to make it, or the failure of the operation.
  struct Entry {
    PyRef future;
    // The future's done callback that cancels the operation: taken off before the outcome is
    // set, so that delivering costs the loop no extra callback.
    PyRef on_done;
    std::exception_ptr failure;
    PyOutcomeMaker make;
  };
  std::mutex mutex;
  std::vector<Entry> entries;
  // Whether a drain is scheduled on the loop that has not yet taken the entries.
  bool scheduled = false;
  // An eventfd that the loop watches (add_reader): writing it has a drain run, and needs no
  // interpreter lock, so a worker thread that finishes an operation never waits for the lock nor
  // makes the loop's thread wait for it. -1 when the loop could not watch one: drains are then
  // scheduled with call_soon_threadsafe. Set before the inbox is shared; closed with it.
  int wake_fd = -1;

  Inbox() = default;
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;
  ~Inbox();
};

// Puts `entry` in the inbox of `locals` and, when no drain is scheduled yet, schedules one on the
// loop (with call_soon when this is the loop's thread, inside an OnLoopThread; else by writing
// the inbox's eventfd, or with call_soon_threadsafe when the loop watches none). Runs on any
// thread; takes the interpreter lock only to call the loop.
void post_outcome(const SharedTaskLocals& locals, Inbox::Entry entry);

// Marks this thread, while alive, as the thread of `loop`, where outcomes posted meanwhile need
// no wake-up.
class OnLoopThread {
 public:
  explicit OnLoopThread(PyObject* loop) noexcept;
  ~OnLoopThread();
  OnLoopThread(const OnLoopThread&) = delete;
  OnLoopThread& operator=(const OnLoopThread&) = delete;

 private:
  PyObject* outer_;
};

}  // namespace vando::py
