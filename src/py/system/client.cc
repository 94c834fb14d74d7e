// Client: a member of no cluster that sends to the actors of one.
#include "py/binding/generic_alias.h"
#include "py/system/module_types.h"

namespace quorl::py {
namespace {

PyMethodDef client_methods[] = {
    class_getitem_method(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot client_slots[] = {
    {Py_tp_doc, const_cast<char*>(
         "Client(*_extra, seeds, name=\"quorl\", tls=None, compression=None, address_map=None, "
         "limits=None, ask_timeout=None, sync_every=None, observer=None, runtime=None)\n--\n\n"
         "Sends messages to the actors of a cluster, without hosting keys or joining the "
         "membership.\n\n`__aenter__` returns after the first member table is received from a "
         "seed.")},
    {Py_tp_methods, client_methods},
    {0, nullptr},
};

// Subclassable; Python code cannot make one until the class has its
// constructor.
PyType_Spec client_spec = {
    "quorl._quorl.Client", sizeof(PyObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, client_slots,
};

}  // namespace

TypeCell client_type(client_spec);

}  // namespace quorl::py
