#include "py/bridge/inbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "py/boundary/trampoline.h"
#include "py/bridge/asyncio_calls.h"
#include "py/bridge/python_entry.h"

namespace vando::py {

namespace {

// The loop whose thread this is, while a PythonFuture's operation starts on it: an outcome for
// that loop made meanwhile (the operation finished before its first suspension) is handed over
// with the loop's call_soon, which needs no wake-up.
thread_local PyObject* t_starting_on_loop = nullptr;

constexpr const char* kInboxCapsule = "vando.bridge.inbox";

void inbox_capsule_destructor(PyObject* capsule) {
  delete static_cast<SharedTaskLocals*>(PyCapsule_GetPointer(capsule, kInboxCapsule));
  PyErr_Clear();
}

// Hands every outcome in `entries` to its future, unless the future is done (cancelled): then
// the outcome is not made. REQUIRES: the interpreter lock is held, on the loop's thread.
void deliver_all(std::vector<Inbox::Entry>& entries) {
  for (Inbox::Entry& entry : entries) {
    PyObject* future = entry.future.get();
    PyRef done = call_method(future, names().done);
    if (!done) {
      PyErr_Clear();
      continue;
    }
    if (done.get() == Py_True) continue;
    if (entry.on_done && !call_method(future, names().remove_done_callback, entry.on_done.get())) {
      PyErr_Clear();
    }
    PyOutcome outcome = entry.failure ? failed_operation_outcome(entry.failure) : entry.make();
    PyRef set = outcome ? call_method(future, names().set_result, outcome->get())
                        : call_method(future, names().set_exception, outcome.error().get());
    if (!set) PyErr_Clear();
  }
}

// drain(capsule), on the loop's thread: delivers what the inbox of the capsule's task locals
// holds.
PyObject* drain(PyObject*, PyObject* capsule) {
  auto* locals = static_cast<SharedTaskLocals*>(PyCapsule_GetPointer(capsule, kInboxCapsule));
  if (locals == nullptr) return nullptr;
  Inbox& inbox = *(*locals)->inbox;
  std::vector<Inbox::Entry> batch;
  {
    std::lock_guard lock(inbox.mutex);
    batch.swap(inbox.entries);
    inbox.scheduled = false;
  }
  deliver_all(batch);
  Py_RETURN_NONE;
}

PyMethodDef drain_def = {"drain", method<drain>(), METH_O, nullptr};

PyObject* drain_function() {
  static PyObject* kept = nullptr;
  return kept_function(drain_def, kept);
}

// woken(capsule), on the loop's thread when the inbox's eventfd is readable: clears the eventfd,
// then drains. Cleared first: an entry posted after the drain took the entries writes it again.
PyObject* woken(PyObject* self, PyObject* capsule) {
  auto* locals = static_cast<SharedTaskLocals*>(PyCapsule_GetPointer(capsule, kInboxCapsule));
  if (locals == nullptr) return nullptr;
  // Fails with EAGAIN when nothing was written since the last read: the drain then finds
  // nothing, or what a call_soon scheduled meanwhile.
  std::uint64_t count;
  (void)!read((*locals)->inbox->wake_fd, &count, sizeof count);
  return drain(self, capsule);
}

PyMethodDef woken_def = {"woken", method<woken>(), METH_O, nullptr};

PyObject* woken_function() {
  static PyObject* kept = nullptr;
  return kept_function(woken_def, kept);
}

// A capsule holding a reference to `locals`, for the loop's callbacks; null with a Python error.
PyRef locals_capsule(const SharedTaskLocals& locals) {
  auto held = std::make_unique<SharedTaskLocals>(locals);
  PyRef capsule = PyRef::steal(PyCapsule_New(held.get(), kInboxCapsule, &inbox_capsule_destructor));
  if (capsule) held.release();
  return capsule;
}

// Has the loop of `locals` watch a new eventfd of its inbox, which then holds it. When the loop
// cannot (closed, or a loop without add_reader), the inbox keeps none.
void watch_wake_fd(const SharedTaskLocals& locals) {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return;
  PyObject* fn = woken_function();
  PyRef capsule = locals_capsule(locals);
  PyRef number = PyRef::steal(PyLong_FromLong(fd));
  PyRef watched;
  if (fn != nullptr && capsule && number) {
    watched = PyRef::steal(PyObject_CallMethod(locals->event_loop.get(), "add_reader", "OOO",
                                               number.get(), fn, capsule.get()));
  }
  if (!watched) {
    PyErr_Clear();
    close(fd);
    return;
  }
  locals->inbox->wake_fd = fd;
}

}  // namespace

void post_outcome(const SharedTaskLocals& locals, Inbox::Entry entry) {
  Inbox& inbox = *locals->inbox;
  {
    std::lock_guard lock(inbox.mutex);
    inbox.entries.push_back(std::move(entry));
    if (inbox.scheduled) return;
    inbox.scheduled = true;
  }
  PyObject* loop = locals->event_loop.get();
  if (inbox.wake_fd >= 0 && loop != t_starting_on_loop) {
    const std::uint64_t one = 1;
    if (write(inbox.wake_fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return;
  }
  PythonEntry python;
  std::vector<Inbox::Entry> undelivered;
  if (python) {
    PyObject* fn = drain_function();
    PyRef capsule = locals_capsule(locals);
    PyObject* method =
        loop == t_starting_on_loop ? names().call_soon : names().call_soon_threadsafe;
    PyRef scheduled;
    if (fn != nullptr && capsule && method != nullptr) {
      PyObject* args[3] = {loop, fn, capsule.get()};
      scheduled = PyRef::steal(
          PyObject_VectorcallMethod(method, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    if (scheduled) return;
    // A closed loop has nobody left to tell: its outcomes are dropped here, with the lock held.
    PyErr_Clear();
  }
  {
    std::lock_guard lock(inbox.mutex);
    undelivered.swap(inbox.entries);
    inbox.scheduled = false;
  }
  // The interpreter is going away: the outcomes' references are abandoned, not released.
  if (!python) new std::vector<Inbox::Entry>(std::move(undelivered));
}

OnLoopThread::OnLoopThread(PyObject* loop) noexcept
    : outer_(std::exchange(t_starting_on_loop, loop)) {}
OnLoopThread::~OnLoopThread() { t_starting_on_loop = outer_; }

Inbox::~Inbox() {
  if (wake_fd >= 0) close(wake_fd);
  // Outcomes the loop never took (it had stopped): once the process is ending, the interpreter
  // may be gone when this runs, so their references are abandoned, as post_outcome does then.
  if (!entries.empty() && bridge_closed()) new std::vector<Entry>(std::move(entries));
}

SharedTaskLocals task_locals_for(PyObject* loop) {
  auto locals = std::make_shared<const TaskLocals>(
      TaskLocals{PyRef::borrow(loop), PyRef::borrow(Py_None), std::make_shared<Inbox>()});
  watch_wake_fd(locals);
  return locals;
}

}  // namespace vando::py
