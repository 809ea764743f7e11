#include "py/bridge/python_future.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "py/boundary/boxed.h"
#include "py/boundary/trampoline.h"
#include "py/bridge/asyncio_calls.h"
#include "vando/async/inline_strand.h"

namespace vando::py {

namespace {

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
  return finished.failure ? failed_operation_outcome(finished.failure) : finished.make();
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
    OnLoopThread on_loop(d->locals->event_loop.get());
    post_outcome(d->locals, Inbox::Entry{std::move(d->future), std::move(d->on_done),
                                         ready->failure, std::move(ready->make)});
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
    OnLoopThread on_loop(loop);
    asio::co_spawn(strand, std::move(operation), asio::bind_cancellation_slot(slot, Deliver{d}));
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
}  // namespace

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

}  // namespace vando::py
