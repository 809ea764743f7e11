#include "bridge/bridge.h"

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution_context.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/boxed.h"
#include "util/trampoline.h"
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

PyMethodDef deliver_def = {
    "deliver", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trampoline<deliver>)),
    METH_FASTCALL, nullptr};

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

PyMethodDef drain_def = {
    "drain", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trampoline<drain>)), METH_O,
    nullptr};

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

PyMethodDef on_future_done_def = {
    "on_future_done",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trampoline<on_future_done>)), METH_O,
    nullptr};

// The completion of a PythonFuture's operation, on its strand: the outcome goes to the inbox.
struct Deliver {
  std::shared_ptr<Delivery> d;
  void operator()(std::exception_ptr failure, PyOutcomeMaker make) {
    post_outcome(d->locals, Inbox::Entry{std::move(d->future), std::move(d->on_done), failure,
                                         std::move(make)});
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

// Starts `operation` on a strand of its own, on this thread, and returns the asyncio future of
// its outcome. REQUIRES: the interpreter lock is held, on the loop's thread.
PyRef into_asyncio_future(const SharedTaskLocals& locals, PyFutureOperation operation) {
  PyRef future = call_method(locals->event_loop.get(), names().create_future);
  if (!future) return {};
  auto d = std::make_shared<Delivery>(async::InlineStrand(strand_context()), locals);
  d->future = PyRef::borrow(future.get());
  PyRef capsule = PyRef::steal(PyCapsule_New(new std::shared_ptr<Delivery>(d), kDeliveryCapsule,
                                             &delivery_capsule_destructor));
  if (!capsule) return {};
  PyRef callback = PyRef::steal(PyCFunction_New(&on_future_done_def, capsule.get()));
  if (!callback) return {};
  PyRef added = call_method(future.get(), names().add_done_callback, callback.get());
  if (!added) return {};
  d->on_done = std::move(callback);
  auto strand = d->strand;
  auto slot = d->cancel.slot();
  PyObject* const outer = std::exchange(t_starting_on_loop, locals->event_loop.get());
  asio::co_spawn(strand, std::move(operation),
                 asio::bind_cancellation_slot(slot, Deliver{std::move(d)}));
  t_starting_on_loop = outer;
  return future;
}

struct PythonFutureObject {
  PyObject_HEAD std::optional<PyFutureOperation> operation;
  SharedTaskLocals locals;
};

void python_future_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* f = reinterpret_cast<PythonFutureObject*>(self);
  f->operation.~optional();
  f->locals.~SharedTaskLocals();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* python_future_await(PyObject* self) {
  auto* f = reinterpret_cast<PythonFutureObject*>(self);
  if (!f->operation) {
    PyErr_SetString(PyExc_RuntimeError, "already awaited");
    return nullptr;
  }
  PyFutureOperation operation = std::move(*f->operation);
  f->operation.reset();
  PyRef future = into_asyncio_future(f->locals, std::move(operation));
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

PyMethodDef on_task_done_def = {
    "on_task_done",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trampoline<on_task_done>)), METH_O,
    nullptr};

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

PyMethodDef start_task_def = {
    "start_task",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trampoline<start_task>)),
    METH_FASTCALL, nullptr};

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

namespace {
// Lets no native thread enter Python from now on, and waits (with the interpreter lock released)
// until the threads inside have left. REQUIRES: the interpreter lock is held.
void close_bridge() {
  Entries& e = entries();
  Py_BEGIN_ALLOW_THREADS std::unique_lock lock(e.mutex);
  e.closed = true;
  e.left.wait(lock, [&] { return e.inside == 0; });
  Py_END_ALLOW_THREADS
}
}  // namespace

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

PyObject* do_async_pyerr(const ModuleState& state, SharedTaskLocals locals,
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
  if (!python) co_return std::unexpected(PyRef());
  co_return cancelled_error();
}

VANDOError bridge_closed_error() {
  return BasicVANDOError::from_static(
      "the service run needed Python after its event loop had ended");
}

namespace {

// The service run of run_until_complete: the operation until it is started, its result once it
// has finished, and the asyncio future that tells the loop so.
struct ServiceRun {
  std::optional<asio::awaitable<Result<ServiceCompletion>>> operation;
  std::optional<Result<ServiceCompletion>> result;
  PyRef loop;
  PyRef future;
};

constexpr const char* kRunCapsule = "vando.bridge.run";

void run_capsule_destructor(PyObject* capsule) {
  delete static_cast<std::shared_ptr<ServiceRun>*>(PyCapsule_GetPointer(capsule, kRunCapsule));
  PyErr_Clear();
}

// start_run(), on the loop's thread once the loop runs: starts the operation on the bridge's
// runtime; when it has finished, its result is kept and the future is resolved.
PyObject* start_run(PyObject* capsule, PyObject*) {
  auto* kept =
      static_cast<std::shared_ptr<ServiceRun>*>(PyCapsule_GetPointer(capsule, kRunCapsule));
  if (kept == nullptr) return nullptr;
  std::shared_ptr<ServiceRun> run = *kept;
  if (!run->operation) Py_RETURN_NONE;
  auto operation = std::move(*run->operation);
  run->operation.reset();
  asio::co_spawn(bridge_executor(), std::move(operation),
                 [run](std::exception_ptr failure, Result<ServiceCompletion> result) {
                   if (failure) {
                     result = fail(error_from_exception("the service run failed: ", failure));
                   }
                   run->result.emplace(std::move(result));
                   PythonEntry python;
                   if (!python) return;
                   hand_to_loop(run->loop.get(), run->future.get(),
                                PyOutcome(PyRef::borrow(Py_None)));
                   run->loop = PyRef();
                   run->future = PyRef();
                 });
  Py_RETURN_NONE;
}

PyMethodDef start_run_def = {
    "start_run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trampoline<start_run>)),
    METH_NOARGS, nullptr};

}  // namespace

std::expected<Result<ServiceCompletion>, PyRef> run_until_complete(
    PyObject* loop, asio::awaitable<Result<ServiceCompletion>> operation) {
  const auto raised = [] { return std::unexpected(std::move(take_python_error().error())); };
  auto run = std::make_shared<ServiceRun>();
  run->operation.emplace(std::move(operation));
  run->loop = PyRef::borrow(loop);
  run->future = PyRef::steal(PyObject_CallMethod(loop, "create_future", nullptr));
  if (!run->future) return raised();
  PyRef capsule = PyRef::steal(
      PyCapsule_New(new std::shared_ptr<ServiceRun>(run), kRunCapsule, &run_capsule_destructor));
  if (!capsule) return raised();
  PyRef start = PyRef::steal(PyCFunction_New(&start_run_def, capsule.get()));
  if (!start) return raised();
  // The operation starts only once the loop runs it: a loop that cannot run (closed, or already
  // running, inside asyncio.run) raises asyncio's own error here or from run_until_complete,
  // and nothing has started.
  PyRef started = PyRef::steal(PyObject_CallMethod(loop, "call_soon", "O", start.get()));
  if (!started) return raised();
  PyObject* future = run->future.get();
  PyRef ran = PyRef::steal(PyObject_CallMethod(loop, "run_until_complete", "O", future));
  if (!ran && run->operation) {
    // The loop never ran the start (an already-running loop still holds it): withdrawn.
    PyRef failure = std::move(take_python_error().error());
    if (!PyRef::steal(PyObject_CallMethod(started.get(), "cancel", nullptr))) PyErr_Clear();
    run->operation.reset();
    return std::unexpected(std::move(failure));
  }
  std::expected<Result<ServiceCompletion>, PyRef> outcome;
  if (ran) {
    outcome = std::move(*run->result);
  } else {
    // The loop stopped before the run's end (Ctrl-C, or the body stopped it): cancel the loop's
    // tasks (the body's among them), so that the run ends the way a failed body ends it, and let
    // the loop run until it has; then report what stopped the loop.
    outcome = raised();
    if (cancel_all_tasks(loop) &&
        !PyRef::steal(PyObject_CallMethod(loop, "run_until_complete", "O", future))) {
      PyErr_Clear();
    }
  }
  // The process ends next: native threads must stay out of Python from here on.
  close_bridge();
  return outcome;
}

}  // namespace vando::py
