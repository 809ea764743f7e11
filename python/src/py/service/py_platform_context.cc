/*
 * Gives Python code an object through which it can await storage providers. Each call of
 * get_storage_provider checks its argument, then wraps a native request in an awaitable whose
 * result is converted to a Python object once the request ends. All awaitables made from one
 * object share its native context and a mutex, which lets one request through at a time.
 */
#include "py/service/py_platform_context.h"

#include <memory>
#include <utility>

#include "py/boundary/args.h"
#include "py/boundary/boxed.h"
#include "py/boundary/trampoline.h"
#include "py/bridge/python_future.h"
#include "py/storage/storage_objects.h"
#include "vando/async/async_mutex.h"

namespace vando::py {

namespace {

// What every awaitable of one PlatformContext shares.
struct Shared {
  explicit Shared(service::DynPlatformContext c) : context(std::move(c)) {}
  service::DynPlatformContext context;
  async::AsyncMutex mutex;
};

// The shared_ptr lets a pending awaitable keep the context and mutex alive after the Python object
// itself has been collected.
struct PlatformContextValue {
  std::shared_ptr<Shared> shared;
  SharedTaskLocals locals;
};

// Both parameters are taken by value, so the coroutine frame owns them however late it is resumed.
asio::awaitable<Result<storage::DynamicStorageProvider>> provider_for(
    std::shared_ptr<Shared> shared, types::FullyQualifiedName service) {
  // The guard lives in the frame until the request has completed, so a second request waits here
  // and does not even call the context before the first has ended.
  auto guard = co_await shared->mutex.lock();
  auto request = shared->context.get_storage_provider(std::move(service));
  co_return co_await std::move(request);
}

PyObject* get_storage_provider(PyObject* self, PyObject* args, PyObject* kwargs) {
  const ModuleState& state = state_of(self);
  PyObject* service = nullptr;
  if (!parse_args("get_storage_provider", args, kwargs, {"service"}, 1, &service)) return nullptr;
  // Only a FullyQualifiedName or a subclass passes; a str is not converted. Without this check
  // unbox would read a foreign object's memory.
  if (!PyObject_TypeCheck(service, state.fully_qualified_name)) {
    set_conversion_error(service, "service", "FullyQualifiedName");
    return nullptr;
  }
  const PlatformContextValue& value = unbox<PlatformContextValue>(self);
  // Copied out of self because the callback below runs later, when self may be gone. The state is
  // captured by reference, so it has to outlive the awaitable.
  const SharedTaskLocals locals = value.locals;
  auto request = provider_for(value.shared, unbox<types::FullyQualifiedName>(service));
  return native_awaitable(state, locals, std::move(request),
                          [&state, locals](storage::DynamicStorageProvider provider) -> PyOutcome {
                            PyObject* obj =
                                storage_provider_to_py(state, std::move(provider), locals);
                            // A failed conversion leaves a Python exception set; it is moved into
                            // the outcome, so the awaiting code receives it.
                            if (obj == nullptr) return take_python_error();
                            return PyRef::steal(obj);
                          });
}

PyMethodDef methods[] = {
    {"get_storage_provider", method<get_storage_provider>(), METH_VARARGS | METH_KEYWORDS,
     "get_storage_provider($self, service)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_methods, methods},
    {Py_tp_dealloc, slot<boxed_dealloc<PlatformContextValue>>()},
    {0, nullptr},
};

// Calling the class from Python raises TypeError, and without Py_TPFLAGS_BASETYPE it cannot be
// subclassed, so instances come from platform_context_to_py.
PyType_Spec spec = {
    "builtins.PlatformContext", sizeof(Boxed<PlatformContextValue>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

}  // namespace

PyTypeObject* create_platform_context_type(PyObject* module) { return make_type(module, &spec); }

PyObject* platform_context_to_py(const ModuleState& state, service::DynPlatformContext context,
                                 SharedTaskLocals locals) {
  return box(state.platform_context,
             PlatformContextValue{
                 std::make_shared<Shared>(service::DynPlatformContext::of(std::move(context))),
                 std::move(locals)});
}

}  // namespace vando::py
