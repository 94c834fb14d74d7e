// `replicas`, the test hook that tells which nodes keep a key.
#include "py/binding/arguments.h"
#include "py/binding/entry.h"
#include "py/system/module_functions.h"

namespace quorl::py {
namespace {

constexpr Parameter kReplicasParameters[] = {
    {"actor", kPositionalOrKeyword, kRequired},
    {"key", kPositionalOrKeyword, kRequired},
    {"nodes", kPositionalOrKeyword, kRequired},
    {"count", kPositionalOrKeyword, kRequired},
};
constexpr Signature kReplicasSignature{"replicas", kReplicasParameters};

PyResult<PyRef> replicas(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  BoundArguments bound;
  QUORL_TRY(bind_arguments(kReplicasSignature, args, nargs, kwnames, bound));
  return raise_error(PyExc_NotImplementedError,
                     "replicas cannot be told yet: this build of quorl has no placement ring");
}

}  // namespace

PyMethodDef replicas_function = {
    "replicas",
    method(entry<&replicas>),
    METH_FASTCALL | METH_KEYWORDS,
    "replicas(actor, key, nodes, count)\n--\n\nThe nodes that keep `key` among `nodes`, the "
    "first being the one the ring gives it to.\n\nA test hook, not part of the API: it is how a "
    "test says which node to take away.",
};

}  // namespace quorl::py
