// Runtime: the worker threads that carry the transport.
#include "py/module_types.h"

namespace quorl::py {
namespace {

// Python reads the docstring's first line, up to the "--" line, as the signature, so that layout
// must stay. New slots go before the zero entry, which ends the table.
PyType_Slot runtime_slots[] = {
    {Py_tp_doc, const_cast<char*>(
         "Runtime(*, threads)\n--\n\nThreads for the transport of the systems and clients given "
         "it.\n\nWithout one, each `ActorSystem` in a cluster and each `Client` starts a thread "
         "per core of its own. Given the same\n`Runtime`, they share its threads, and a system "
         "that ends stops only its node, its listener and its connections;\nthe threads go when "
         "nothing holds the runtime any more.\n\nParameters\n----------\nthreads\n    How many "
         "threads carry the transport. Zero raises `ValueError`.")},
    {0, nullptr},
};

// An instance is a bare object header, so a field added to it needs a larger size here.
PyType_Spec runtime_spec = {
    "quorl._quorl.Runtime", sizeof(PyObject), 0, kFinalClass, runtime_slots,
};

}  // namespace

TypeCell runtime_type(runtime_spec);

}  // namespace quorl::py
