#include "py/bridge/bridge.h"

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "py/boundary/boxed.h"
#include "py/boundary/trampoline.h"
#include "vando/async/inline_strand.h"
#include "vando/async/reply.h"
#include "vando/error/basic_error.h"
#include "vando/error/exception_error.h"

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

// Gives up the references of `outcome` without releasing them (the interpreter is going away).
void abandon(PyOutcome& outcome) noexcept {
  if (outcome) {
    (void)outcome->release();
  } else {
    (void)outcome.error().release();
  }
}

// deliver(future, ok, value): sets the asyncio future's result (ok) or exception, unless it is
// done already (cancelled: the outcome is dropped). Runs on the event-loop thread.
PyObject* deliver(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "deliver() takes 3 arguments");
    return nullptr;
  }
  PyRef done = PyRef::steal(PyObject_CallMethod(args[0], "done", nullptr));
  if (!done) return nullptr;
  if (PyObject_IsTrue(done.get())) Py_RETURN_NONE;
  const char* method = PyObject_IsTrue(args[1]) ? "set_result" : "set_exception";
  return PyObject_CallMethod(args[0], method, "O", args[2]);
}

PyMethodDef deliver_def = {"deliver", method<deliver>(), METH_FASTCALL, nullptr};

// The function object of `def`, made once and kept for the life of the process (every outcome
// passes through one of these). REQUIRES: the interpreter lock is held.
PyObject* kept_function(PyMethodDef& def, PyObject*& kept) {
  if (kept == nullptr) kept = PyCFunction_New(&def, nullptr);
  return kept;
}

PyObject* deliver_function() {
  static PyObject* kept = nullptr;
  return kept_function(deliver_def, kept);
}

// Hands `outcome` to `future` on its loop's thread. REQUIRES: the interpreter lock is held.
void hand_to_loop(PyObject* loop, PyObject* future, PyOutcome outcome) {
  PyObject* fn = deliver_function();
  PyObject* ok = outcome ? Py_True : Py_False;
  PyObject* value = outcome ? outcome->get() : outcome.error().get();
  PyRef r;
  if (fn != nullptr) {
    r = PyRef::steal(PyObject_CallMethod(loop, "call_soon_threadsafe", "OOOO", fn, future, ok,
                                         value ? value : Py_None));
  }
  // A closed loop has nobody left to tell.
  if (!r) PyErr_Clear();
}

PyOutcome bridge_failure(std::exception_ptr failure) {
  const std::string text = error_from_exception("native operation failed: ", failure).to_string();
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  return take_python_error();
}

// The names of the asyncio methods the bridge calls for every outcome, interned once (null when
// the interpreter could not make one: a call then fails as if the method were missing).
// REQUIRES: the interpreter lock is held.
struct MethodNames {
  PyObject* done = PyUnicode_InternFromString("done");
  PyObject* cancelled = PyUnicode_InternFromString("cancelled");
  PyObject* set_result = PyUnicode_InternFromString("set_result");
  PyObject* set_exception = PyUnicode_InternFromString("set_exception");
  PyObject* create_future = PyUnicode_InternFromString("create_future");
  PyObject* add_done_callback = PyUnicode_InternFromString("add_done_callback");
  PyObject* remove_done_callback = PyUnicode_InternFromString("remove_done_callback");
  PyObject* call_soon = PyUnicode_InternFromString("call_soon");
  PyObject* call_soon_threadsafe = PyUnicode_InternFromString("call_soon_threadsafe");
};
const MethodNames& names() {
  static const MethodNames* kept = new MethodNames;  // kept for the life of the process
  return *kept;
}

// The loop whose thread this is, while a PythonFuture's operation starts on it: an outcome for
// that loop made meanwhile (the operation finished before its first suspension) is handed over
// with the loop's call_soon, which needs no wake-up.
thread_local PyObject* t_starting_on_loop = nullptr;

// `method`(self, arg) or `method`(self); null with a Python error. REQUIRES: the lock is held.
PyRef call_method(PyObject* self, PyObject* method, PyObject* arg = nullptr) {
  if (method == nullptr) return {};
  PyObject* args[2] = {self, arg};
  return PyRef::steal(PyObject_VectorcallMethod(
      method, args, (arg == nullptr ? 1 : 2) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace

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
};

namespace {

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
    PyOutcome outcome = entry.failure ? bridge_failure(entry.failure) : entry.make();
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

// Puts `entry` in the inbox of `locals` and, when no drain is scheduled yet, schedules one on the
// loop. Runs on any thread; takes the interpreter lock only to schedule.
void post_outcome(const SharedTaskLocals& locals, Inbox::Entry entry) {
  Inbox& inbox = *locals->inbox;
  {
    std::lock_guard lock(inbox.mutex);
    inbox.entries.push_back(std::move(entry));
    if (inbox.scheduled) return;
    inbox.scheduled = true;
  }
  PythonEntry python;
  std::vector<Inbox::Entry> undelivered;
  if (python) {
    PyObject* fn = drain_function();
    PyRef capsule = PyRef::steal(
        PyCapsule_New(new SharedTaskLocals(locals), kInboxCapsule, &inbox_capsule_destructor));
    PyObject* loop = locals->event_loop.get();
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

// One awaited PythonFuture: the strand its operation runs on, the cancellation of the
// operation, and where its outcome goes. Touched only on its strand once the operation has
// started (the cancellation signal is not thread-safe).
struct Delivery {
  Delivery(async::InlineStrand s, SharedTaskLocals l)
      : strand(std::move(s)), locals(std::move(l)) {}
  async::InlineStrand strand;
  asio::cancellation_signal cancel;
  SharedTaskLocals locals;
  // An operation's end: how to make its outcome, or its failure.
  struct Finished {
    std::exception_ptr failure;
    PyOutcomeMaker make;
  };
  // Guards the fields below, which the awaiting thread sets once the operation has started.
  std::mutex mutex;
  // True while the awaiting thread has not yet decided where the outcome goes: an operation
  // that finishes meanwhile leaves its end in `ready` for that thread to take.
  bool starting = true;
  std::optional<Finished> ready;
  // The asyncio future awaiting the outcome and its cancelling done callback; null when the
  // outcome was taken at once, or when no future could be made (the outcome is then dropped).
  PyRef future;
  PyRef on_done;
};

// Releases a Delivery reference on its strand, after anything running there has finished.
void release_on_strand(std::shared_ptr<Delivery> d) {
  auto strand = d->strand;
  strand.execute([d = std::move(d)]() mutable { d.reset(); });
}

constexpr const char* kDeliveryCapsule = "vando.bridge.delivery";

void delivery_capsule_destructor(PyObject* capsule) {
  auto* d =
      static_cast<std::shared_ptr<Delivery>*>(PyCapsule_GetPointer(capsule, kDeliveryCapsule));
  if (d == nullptr) {
    PyErr_Clear();
    return;
  }
  release_on_strand(std::move(*d));
  delete d;
}

// Done callback of the asyncio future: a cancelled future cancels the native operation.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  PyRef cancelled = call_method(future, names().cancelled);
  if (!cancelled) return nullptr;
  if (PyObject_IsTrue(cancelled.get())) {
    auto* d =
        static_cast<std::shared_ptr<Delivery>*>(PyCapsule_GetPointer(capsule, kDeliveryCapsule));
    if (d == nullptr) return nullptr;
    (*d)->strand.execute([d = *d] { d->cancel.emit(asio::cancellation_type::terminal); });
  }
  Py_RETURN_NONE;
}

PyMethodDef on_future_done_def = {"on_future_done", method<on_future_done>(), METH_O, nullptr};

// The completion of a PythonFuture's operation, on its strand: while the awaiting thread is
// still starting it, the end is left for that thread; afterwards the outcome goes to the inbox.
struct Deliver {
  std::shared_ptr<Delivery> d;
  void operator()(std::exception_ptr failure, PyOutcomeMaker make) {
    PyRef future;
    PyRef on_done;
    {
      std::lock_guard lock(d->mutex);
      if (d->starting) {
        d->ready.emplace(Delivery::Finished{failure, std::move(make)});
      } else {
        future = std::move(d->future);
        on_done = std::move(d->on_done);
      }
    }
    // Without a future (none could be made), nobody awaits the outcome: it is dropped.
    if (future) {
      post_outcome(d->locals,
                   Inbox::Entry{std::move(future), std::move(on_done), failure, std::move(make)});
    }
    release_on_strand(std::move(d));
  }
};

// The execution context the strands of PythonFutures name for asio's queries. Nothing runs on
// it, and it is not the runtime's: awaiting does not start the runtime's threads, and answers to
// awaited operations do not ring the doorbell of a pool they never reach.
asio::execution_context& strand_context() {
  static asio::execution_context* context = new asio::execution_context;  // never destroyed
  return *context;
}

// Whether an outcome ready at its operation's first step may be taken at once, or the loop is
// owed a turn first. Inline completions never give the loop a turn by themselves, so a task
// that only meets them would starve every other task: after inline_run_window() of them without a
// turn, the next outcome goes through an asyncio future, which lets the loop run once. A turn is
// seen through a marker scheduled with call_soon when a run starts.
std::atomic<std::int64_t> g_inline_run_window_us{1000};
thread_local bool t_inline_run = false;
thread_local std::chrono::steady_clock::time_point t_inline_run_start;

// turn_marker(), on the loop's thread: the loop has had a turn since the run started.
PyObject* turn_marker(PyObject*, PyObject*) {
  t_inline_run = false;
  Py_RETURN_NONE;
}

PyMethodDef turn_marker_def = {"turn_marker", method<turn_marker>(), METH_NOARGS, nullptr};

// REQUIRES: the interpreter lock is held, on the loop's thread.
bool may_finish_inline(PyObject* loop) {
  const auto now = std::chrono::steady_clock::now();
  if (t_inline_run) {
    return now - t_inline_run_start <
           std::chrono::microseconds(g_inline_run_window_us.load(std::memory_order_relaxed));
  }
  static PyObject* kept = nullptr;
  PyObject* marker = kept_function(turn_marker_def, kept);
  if (marker == nullptr || !call_method(loop, names().call_soon, marker)) {
    PyErr_Clear();  // no loop to yield to: the outcome goes through a future, which says why
    return false;
  }
  t_inline_run = true;
  t_inline_run_start = now;
  return true;
}

// The outcome of an operation's end. REQUIRES: the interpreter lock is held.
PyOutcome make_outcome(Delivery::Finished& finished) {
  return finished.failure ? bridge_failure(finished.failure) : finished.make();
}

// Makes the asyncio future that the outcome of the operation of `d` (started, not taken at
// once) goes to, and returns it; null with a Python error when it cannot be made (the operation
// is then cancelled and its outcome dropped). REQUIRES: the interpreter lock is held, on the
// loop's thread.
PyRef into_asyncio_future(const std::shared_ptr<Delivery>& d) {
  PyRef future = call_method(d->locals->event_loop.get(), names().create_future);
  PyRef callback;
  if (future) {
    PyRef capsule = PyRef::steal(PyCapsule_New(new std::shared_ptr<Delivery>(d), kDeliveryCapsule,
                                               &delivery_capsule_destructor));
    if (capsule) callback = PyRef::steal(PyCFunction_New(&on_future_done_def, capsule.get()));
    if (callback && !call_method(future.get(), names().add_done_callback, callback.get())) {
      callback = PyRef();
    }
  }
  std::optional<Delivery::Finished> ready;
  {
    std::lock_guard lock(d->mutex);
    d->starting = false;
    ready = std::exchange(d->ready, std::nullopt);
    if (callback) {
      d->future = PyRef::borrow(future.get());
      d->on_done = PyRef::borrow(callback.get());
    }
  }
  if (!callback) {
    if (!ready) d->strand.execute([d] { d->cancel.emit(asio::cancellation_type::terminal); });
    return {};
  }
  // Finished while the future was being made: handed over as if it had finished later.
  if (ready) {
    PyObject* const outer = std::exchange(t_starting_on_loop, d->locals->event_loop.get());
    post_outcome(d->locals, Inbox::Entry{std::move(d->future), std::move(d->on_done),
                                         ready->failure, std::move(ready->make)});
    t_starting_on_loop = outer;
  }
  return future;
}

struct PythonFutureObject {
  PyObject_HEAD std::optional<PyFutureOperation> operation;
  SharedTaskLocals locals;
};

// What awaiting a PythonFuture whose outcome was ready at once yields: an iterator that returns
// the outcome at its first step, without an asyncio future or a turn of the loop.
struct ReadyOutcomeObject {
  PyObject_HEAD std::optional<PyOutcome> outcome;
};

void ready_outcome_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<ReadyOutcomeObject*>(self)->outcome.~optional();
  type->tp_free(self);
  Py_DECREF(type);
}

PySendResult ready_outcome_send(PyObject* self, PyObject*, PyObject** result) {
  auto* r = reinterpret_cast<ReadyOutcomeObject*>(self);
  if (!r->outcome) {
    *result = Py_NewRef(Py_None);
    return PYGEN_RETURN;
  }
  PyOutcome outcome = std::move(*r->outcome);
  r->outcome.reset();
  if (!outcome) {
    raise_exception(std::move(outcome.error()));
    *result = nullptr;
    return PYGEN_ERROR;
  }
  *result = outcome->release();
  return PYGEN_RETURN;
}

// The same for callers that step the iterator with next(): the value travels in StopIteration.
PyObject* ready_outcome_next(PyObject* self) {
  PyObject* value = nullptr;
  if (ready_outcome_send(self, Py_None, &value) == PYGEN_ERROR) return nullptr;
  PyRef stop = PyRef::steal(PyObject_CallOneArg(PyExc_StopIteration, value));
  Py_DECREF(value);
  if (stop) PyErr_SetObject(PyExc_StopIteration, stop.get());
  return nullptr;
}

PyObject* ready_outcome_iter(PyObject* self) { return Py_NewRef(self); }

PyType_Slot ready_outcome_slots[] = {
    {Py_tp_dealloc, slot<ready_outcome_dealloc>()},
    {Py_tp_iter, slot<ready_outcome_iter>()},
    {Py_tp_iternext, slot<ready_outcome_next>()},
    {Py_am_send, slot<ready_outcome_send>()},
    {0, nullptr},
};

PyType_Spec ready_outcome_spec = {
    "builtins.ReadyOutcome", sizeof(ReadyOutcomeObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    ready_outcome_slots};

void python_future_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* f = reinterpret_cast<PythonFutureObject*>(self);
  f->operation.~optional();
  f->locals.~SharedTaskLocals();
  type->tp_free(self);
  Py_DECREF(type);
}

// Starts the operation on a strand of its own, on this thread. When it finishes before its
// first suspension, its outcome is made here and returned by a ReadyOutcome; otherwise it goes
// through an asyncio future.
PyObject* python_future_await(PyObject* self) {
  auto* f = reinterpret_cast<PythonFutureObject*>(self);
  if (!f->operation) {
    PyErr_SetString(PyExc_RuntimeError, "already awaited");
    return nullptr;
  }
  PyFutureOperation operation = std::move(*f->operation);
  f->operation.reset();
  PyObject* loop = f->locals->event_loop.get();
  auto d = std::make_shared<Delivery>(async::InlineStrand(strand_context()), f->locals);
  {
    auto strand = d->strand;
    auto slot = d->cancel.slot();
    PyObject* const outer = std::exchange(t_starting_on_loop, loop);
    asio::co_spawn(strand, std::move(operation), asio::bind_cancellation_slot(slot, Deliver{d}));
    t_starting_on_loop = outer;
  }
  std::optional<Delivery::Finished> ready;
  {
    std::lock_guard lock(d->mutex);
    if (d->ready) {
      ready = std::exchange(d->ready, std::nullopt);
      d->starting = false;
    }
  }
  if (ready) {
    if (may_finish_inline(loop)) {
      PyTypeObject* type = state_of(self).ready_outcome;
      PyObject* r = type->tp_alloc(type, 0);
      if (r == nullptr) return nullptr;
      new (&reinterpret_cast<ReadyOutcomeObject*>(r)->outcome)
          std::optional<PyOutcome>(make_outcome(*ready));
      return r;
    }
    // The loop is owed a turn: the outcome goes through a future after all.
    std::lock_guard lock(d->mutex);
    d->ready = std::move(ready);
    d->starting = true;
  }
  PyRef future = into_asyncio_future(d);
  if (!future) return nullptr;
  PyAsyncMethods* async = Py_TYPE(future.get())->tp_as_async;
  if (async != nullptr && async->am_await != nullptr) return async->am_await(future.get());
  return PyObject_CallMethod(future.get(), "__await__", nullptr);
}

PyType_Slot python_future_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("An awaitable native operation. The usual conversion of a native operation "
                       "into an asyncio future starts the operation at once; this class starts it "
                       "only when it is awaited.")},
    {Py_tp_dealloc, slot<python_future_dealloc>()},
    {Py_am_await, slot<python_future_await>()},
    {0, nullptr},
};

PyType_Spec python_future_spec = {
    "builtins.PythonFuture", sizeof(PythonFutureObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    python_future_slots};

// The native side of a Python task awaited by await_python.
struct TaskWatch {
  async::Reply<PyOutcome> reply;
  PyRef task;
};

constexpr const char* kTaskCapsule = "vando.bridge.task";

void task_capsule_destructor(PyObject* capsule) {
  delete static_cast<TaskWatch*>(PyCapsule_GetPointer(capsule, kTaskCapsule));
  PyErr_Clear();
}

PyOutcome cancelled_error() {
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return take_python_error();
  PyRef cls = PyRef::steal(PyObject_GetAttrString(asyncio.get(), "CancelledError"));
  if (!cls) return take_python_error();
  PyRef error = PyRef::steal(PyObject_CallNoArgs(cls.get()));
  if (!error) return take_python_error();
  return std::unexpected(std::move(error));
}

// Done callback of the task: its outcome goes to the waiting native operation.
PyObject* on_task_done(PyObject* capsule, PyObject* task) {
  auto* watch = static_cast<TaskWatch*>(PyCapsule_GetPointer(capsule, kTaskCapsule));
  if (watch == nullptr) return nullptr;
  watch->task = PyRef();
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(task, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (PyObject_IsTrue(cancelled.get())) {
    watch->reply.send(cancelled_error());
    Py_RETURN_NONE;
  }
  PyRef exception = PyRef::steal(PyObject_CallMethod(task, "exception", nullptr));
  if (!exception) {
    watch->reply.send(take_python_error());
  } else if (exception.get() != Py_None) {
    watch->reply.send(std::unexpected(std::move(exception)));
  } else {
    PyRef result = PyRef::steal(PyObject_CallMethod(task, "result", nullptr));
    watch->reply.send(result ? PyOutcome(std::move(result)) : take_python_error());
  }
  Py_RETURN_NONE;
}

PyMethodDef on_task_done_def = {"on_task_done", method<on_task_done>(), METH_O, nullptr};

// start_task(awaitable, capsule), on the loop's thread: the awaitable as a task, watched.
PyObject* start_task(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "start_task() takes 3 arguments");
    return nullptr;
  }
  PyObject* awaitable = args[0];
  PyObject* capsule = args[1];
  PyObject* loop = args[2];
  auto* watch = static_cast<TaskWatch*>(PyCapsule_GetPointer(capsule, kTaskCapsule));
  if (watch == nullptr) return nullptr;
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  PyRef ensure =
      asyncio ? PyRef::steal(PyObject_GetAttrString(asyncio.get(), "ensure_future")) : PyRef();
  PyRef task;
  if (ensure) {
    PyRef posargs = PyRef::steal(PyTuple_Pack(1, awaitable));
    PyRef kwargs = PyRef::steal(Py_BuildValue("{s:O}", "loop", loop));
    if (posargs && kwargs)
      task = PyRef::steal(PyObject_Call(ensure.get(), posargs.get(), kwargs.get()));
  }
  if (!task) {
    watch->reply.send(take_python_error());
    Py_RETURN_NONE;
  }
  PyRef callback = PyRef::steal(PyCFunction_New(&on_task_done_def, capsule));
  PyRef added =
      callback
          ? PyRef::steal(PyObject_CallMethod(task.get(), "add_done_callback", "O", callback.get()))
          : PyRef();
  if (!added) {
    watch->reply.send(take_python_error());
    Py_RETURN_NONE;
  }
  // Kept until the task is done: the loop itself holds tasks only weakly.
  watch->task = std::move(task);
  Py_RETURN_NONE;
}

PyMethodDef start_task_def = {"start_task", method<start_task>(), METH_FASTCALL, nullptr};

struct StartTask {
  SharedTaskLocals locals;
  PyRef awaitable;
  void operator()(async::Reply<PyOutcome> reply) {
    PythonEntry python;
    if (!python) {
      (void)awaitable.release();
      return;  // the reply is dropped: the operation ends without an outcome
    }
    auto* watch = new TaskWatch{std::move(reply), PyRef()};
    PyRef capsule = PyRef::steal(PyCapsule_New(watch, kTaskCapsule, &task_capsule_destructor));
    if (!capsule) {
      PyOutcome error = take_python_error();
      watch->reply.send(std::move(error));
      delete watch;
      return;
    }
    PyObject* loop = locals->event_loop.get();
    static PyObject* kept = nullptr;
    PyObject* fn = kept_function(start_task_def, kept);
    PyRef scheduled;
    if (fn != nullptr) {
      PyRef call_soon = PyRef::steal(PyObject_GetAttrString(loop, "call_soon_threadsafe"));
      PyRef posargs = PyRef::steal(PyTuple_Pack(4, fn, awaitable.get(), capsule.get(), loop));
      PyRef kwargs = PyRef::steal(PyDict_New());
      if (call_soon && posargs && kwargs &&
          (locals->context.get() == Py_None ||
           PyDict_SetItemString(kwargs.get(), "context", locals->context.get()) == 0)) {
        scheduled = PyRef::steal(PyObject_Call(call_soon.get(), posargs.get(), kwargs.get()));
      }
    }
    if (!scheduled) watch->reply.send(take_python_error());
    awaitable = PyRef();
  }
};

// Cancels every task of `loop` that is not done. False (with no error left set) on failure.
bool cancel_all_tasks(PyObject* loop) {
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  PyRef tasks =
      asyncio ? PyRef::steal(PyObject_CallMethod(asyncio.get(), "all_tasks", "O", loop)) : PyRef();
  PyRef iterator = tasks ? PyRef::steal(PyObject_GetIter(tasks.get())) : PyRef();
  if (!iterator) {
    PyErr_Clear();
    return false;
  }
  while (PyRef task = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (!PyRef::steal(PyObject_CallMethod(task.get(), "cancel", nullptr))) PyErr_Clear();
  }
  PyErr_Clear();
  return true;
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

PyOutcome take_python_error() { return std::unexpected(take_raised_exception()); }

PyObject* give_outcome(PyOutcome outcome) {
  if (outcome) return outcome->release();
  raise_exception(std::move(outcome.error()));
  return nullptr;
}

SharedTaskLocals task_locals_for(PyObject* loop) {
  return std::make_shared<const TaskLocals>(
      TaskLocals{PyRef::borrow(loop), PyRef::borrow(Py_None), std::make_shared<Inbox>()});
}

namespace {
// The number of the bridge's threads: VANDO_BRIDGE_THREADS when it is a number from 1 to 256,
// else the number of processors (at least 2).
std::size_t bridge_threads() {
  if (const char* text = std::getenv("VANDO_BRIDGE_THREADS")) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(text, &end, 10);
    if (end != text && *end == '\0' && n >= 1 && n <= 256) return n;
  }
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}
}  // namespace

async::ThreadPool::executor_type bridge_executor() {
  // Never destroyed: its threads may still be handing back outcomes while the process exits.
  static async::ThreadPool* pool = [] {
    Result<std::unique_ptr<async::ThreadPool>> started = async::ThreadPool::start(bridge_threads());
    // Refused threads: one thread does (more only speed up), and without one nothing can run.
    if (!started) started = async::ThreadPool::start(1);
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().to_string().c_str());
      std::abort();
    }
    return started->release();
  }();
  return pool->get_executor();
}

PyTypeObject* create_python_future_type(PyObject* module) {
  return make_type(module, &python_future_spec);
}

std::chrono::microseconds set_inline_run_window(std::chrono::microseconds window) {
  return std::chrono::microseconds(g_inline_run_window_us.exchange(window.count()));
}

PyTypeObject* create_ready_outcome_type(PyObject* module) {
  return make_type(module, &ready_outcome_spec);
}

PyObject* python_future(const ModuleState& state, SharedTaskLocals locals,
                        PyFutureOperation operation) {
  PyTypeObject* type = state.python_future;
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return nullptr;
  auto* f = reinterpret_cast<PythonFutureObject*>(obj);
  new (&f->operation) std::optional<PyFutureOperation>(std::move(operation));
  new (&f->locals) SharedTaskLocals(std::move(locals));
  return obj;
}

namespace detail {
PyOutcome native_error_outcome(const ModuleState& state, const VANDOError& error) {
  raise_native_error(state, error);
  return take_python_error();
}
PyOutcome native_error_outcome(const ModuleState& state, const StdError& error) {
  raise_native_error(state, error);
  return take_python_error();
}
}  // namespace detail

PyOperation await_python(SharedTaskLocals locals, PyRef awaitable) {
  auto receive =
      async::receive_reply<PyOutcome>(StartTask{std::move(locals), std::move(awaitable)});
  std::optional<PyOutcome> outcome = co_await std::move(receive);
  if (outcome) co_return std::move(*outcome);
  PythonEntry python;
  if (!python) co_return PyOutcome(PyRef());
  co_return cancelled_error();
}

std::expected<Result<ServiceCompletion>, PyRef> run_until_complete(
    PyObject* loop, asio::awaitable<Result<ServiceCompletion>> operation) {
  PyRef future = PyRef::steal(PyObject_CallMethod(loop, "create_future", nullptr));
  if (!future) return std::unexpected(std::move(take_python_error().error()));
  struct Finished {
    std::optional<Result<ServiceCompletion>> result;
    PyRef loop;
    PyRef future;
  };
  auto finished = std::make_shared<Finished>();
  finished->loop = PyRef::borrow(loop);
  finished->future = PyRef::borrow(future.get());
  asio::co_spawn(bridge_executor(), std::move(operation),
                 [finished](std::exception_ptr failure, Result<ServiceCompletion> result) {
                   if (failure) {
                     result = fail(error_from_exception("the service run failed: ", failure));
                   }
                   finished->result.emplace(std::move(result));
                   PythonEntry python;
                   if (!python) return;
                   hand_to_loop(finished->loop.get(), finished->future.get(),
                                PyOutcome(PyRef::borrow(Py_None)));
                   finished->loop = PyRef();
                   finished->future = PyRef();
                 });
  PyRef ran = PyRef::steal(PyObject_CallMethod(loop, "run_until_complete", "O", future.get()));
  if (ran) return std::move(*finished->result);
  PyRef interrupted = std::move(take_python_error().error());
  if (PyErr_GivenExceptionMatches(interrupted.get(), PyExc_KeyboardInterrupt)) {
    // Ctrl-C: cancel the loop's tasks (the body's among them), so that the run ends the way a
    // failed body ends it, and let the loop run until it has; then report the interruption.
    if (cancel_all_tasks(loop) &&
        !PyRef::steal(PyObject_CallMethod(loop, "run_until_complete", "O", future.get()))) {
      PyErr_Clear();
    }
  }
  return std::unexpected(std::move(interrupted));
}

}  // namespace vando::py
