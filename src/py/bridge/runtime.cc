// Runtime: the worker threads that carry the transport, shared by the
// systems and clients given the same object. The threads start when the
// object is made and end when nothing holds the pool any more.
#include "py/bridge/runtime.h"

#include "net/runtime/worker_pool.h"
#include "py/binding/arguments.h"
#include "py/binding/conversions.h"
#include "py/binding/entry.h"
#include "py/system/module_types.h"

namespace quorl::py {
namespace {

// The native state inside a Python `Runtime`. It holds a C++ pointer and no Python references, so
// the type below needs neither traverse nor clear.
struct RuntimeRecord {
  // Set before the Python object exists: `runtime_new` returns early when the pool cannot be
  // built, so the methods use it unchecked.
  std::shared_ptr<WorkerPool> pool;
};

// The order here gives the index in `BoundArguments`: `threads` is `bound[0]`.
constexpr Parameter kRuntimeParameters[] = {{"threads", kKeywordOnly, kRequired}};
constexpr Signature kRuntimeSignature{"Runtime", kRuntimeParameters};

PyResult<PyRef> runtime_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  BoundArguments bound;
  QUORL_TRY(bind_arguments(kRuntimeSignature, args, kwargs, bound));
  QUORL_ASSIGN_OR_RETURN(uint64_t threads, read_u64("threads", bound[0]));
  // Refused before `build_runtime`, so a zero count gives ValueError, while a pool that fails to
  // start gives RuntimeError.
  if (threads == 0) return raise_error(PyExc_ValueError, "{}", WorkerPool::kNoThreads);
  QUORL_ASSIGN_OR_RETURN(std::shared_ptr<WorkerPool> pool, build_runtime(threads));
  return allocate(type, RuntimeRecord{std::move(pool)});
}

PyResult<PyRef> runtime_tasks(PyObject* self, PyObject*) {
  return checked(PyLong_FromUnsignedLongLong(record_of<RuntimeRecord>(self).pool->alive_tasks()));
}

// The signature line and `--` at the head of the docstring are what CPython turns into
// `__text_signature__`; the null entry ends the table.
PyMethodDef runtime_methods[] = {
    {"_tasks", method(entry<&runtime_tasks>), METH_NOARGS,
     "_tasks($self)\n--\n\nHow many tasks are alive on these threads, for a test that looks at "
     "what a system left behind."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot runtime_slots[] = {
    {Py_tp_doc, const_cast<char*>(
         "Runtime(*, threads)\n--\n\nThreads for the transport of the systems and clients given "
         "it.\n\nWithout one, each `ActorSystem` in a cluster and each `Client` starts a thread "
         "per core the process may run on\n(its CPU affinity) of its own. A node and its "
         "connections run on one of the threads; given the same\n`Runtime`, systems share its "
         "threads, their nodes taking them in turn, and a system that ends stops\nonly its "
         "node, its listener and its connections; the threads go when nothing holds the "
         "runtime any more.\n\nA thread that has just done some work polls for more for up to 100 "
         "microseconds before it sleeps,\nso that a burst of asks finds it awake; between polls it "
         "yields its core, so that in a process\nthat may run on one core only, the loop's thread "
         "runs whenever it has work.\n\nParameters\n----------\nthreads\n    How many "
         "threads carry the transport. Zero raises `ValueError`.")},
    {Py_tp_new, slot(entry<&runtime_new>)},
    {Py_tp_dealloc, slot(entry<&dealloc_native<RuntimeRecord>>)},
    {Py_tp_methods, runtime_methods},
    {0, nullptr},
};

// Without `Py_TPFLAGS_BASETYPE` Python code cannot subclass Runtime, so instances have exactly the
// size given here.
PyType_Spec runtime_spec = {
    "quorl._quorl.Runtime", sizeof(NativeObject<RuntimeRecord>), 0, Py_TPFLAGS_DEFAULT,
    runtime_slots,
};

}  // namespace

TypeCell runtime_type(runtime_spec);

PyResult<std::shared_ptr<WorkerPool>> build_runtime(std::optional<size_t> threads) {
  auto pool = WorkerPool::start(threads);
  // `start` reports failure as a value, with no Python exception set; it becomes one here, as
  // callers of a `PyResult` expect.
  if (!pool.ok()) {
    return raise_error(PyExc_RuntimeError, "the transport did not start: {}", pool.error());
  }
  return std::move(pool).value();
}

PyResult<std::shared_ptr<WorkerPool>> runtime_pool(const char* name, PyObject* runtime) {
  // This check must stay ahead of `record_of` below, which reads the object as a `RuntimeRecord`.
  if (!runtime_type.contains(runtime)) {
    return raise_error(PyExc_TypeError, "{} must be a Runtime, not {}", name, type_name(runtime));
  }
  // Returns a copy of the shared pointer, so the caller's share keeps the pool alive even after
  // the Python `Runtime` object is deallocated.
  return record_of<RuntimeRecord>(runtime).pool;
}

}  // namespace quorl::py
