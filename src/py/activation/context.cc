#include "py/activation/context.h"

#include "py/activation/activation.h"
#include "py/activation/message_inbox.h"
#include "py/binding/conversions.h"
#include "py/binding/entry.h"
#include "py/system/generic_alias.h"
#include "py/system/module_types.h"
#include "py/system/system_record.h"

namespace quorl::py {
namespace {

struct ContextRecord {
  PyRef activation;
  std::shared_ptr<SystemRecord> system;
  uint64_t run_number = 0;
};

ContextRecord& context_of(PyObject* self) { return record_of<ContextRecord>(self); }

// Context[S, M]; Context[S] reads as Context[S, Never], a body that takes
// no messages.
PyResult<PyRef> context_class_getitem(PyObject* cls, PyObject* item) {
  if (PyTuple_Check(item)) return generic_alias(cls, item);
  QUORL_ASSIGN_OR_RETURN(PyRef never, import_attribute("typing", "Never"));
  QUORL_ASSIGN_OR_RETURN(PyRef args, checked(PyTuple_Pack(2, item, never.get())));
  return generic_alias(cls, args.get());
}

PyResult<PyRef> context_key(PyObject* self, void*) {
  return new_text(activation_of(context_of(self).activation.get()).key);
}

PyResult<PyRef> context_inbox(PyObject* self, void*) {
  ContextRecord& context = context_of(self);
  return create_inbox_object(context.activation.clone(), context.run_number, PyRef());
}

PyResult<PyRef> context_self(PyObject* self, void*) {
  return activation_self_ref(activation_of(context_of(self).activation.get()));
}

PyResult<PyRef> context_system(PyObject* self, void*) {
  return context_of(self).system->system_object();
}

PyResult<PyRef> context_merge(PyObject* self, PyObject* source) {
  ContextRecord& context = context_of(self);
  PyRef iterator = PyRef::steal(PyObject_CallMethod(source, "__aiter__", nullptr));
  if (!iterator) {
    PyErr_Clear();
    iterator = PyRef::borrow(source);
  }
  return create_inbox_object(context.activation.clone(), context.run_number, std::move(iterator));
}

int context_traverse(PyObject* self, visitproc visit, void* arg) {
  return visit_all(self, visit, arg, {context_of(self).activation.get()});
}

PyStatus context_clear(PyObject* self) {
  PyRef activation = std::move(context_of(self).activation);
  return {};
}

PyGetSetDef context_getters[] = {
    {"key", entry<&context_key>, nullptr, "The key of this activation.", nullptr},
    {"inbox", entry<&context_inbox>, nullptr,
     "Messages in arrival order. Ends after `idle_after` without messages: the type's, or the "
     "system's.",
     nullptr},
    {"self", entry<&context_self>, nullptr, "Reference to this entity, to hand to other actors.",
     nullptr},
    {"system", entry<&context_system>, nullptr,
     "The system of the node where this activation runs.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef context_methods[] = {
    {"__class_getitem__", method(entry<&context_class_getitem>), METH_O | METH_CLASS,
     kClassGetItemDoc},
    {"merge", method(entry<&context_merge>), METH_O,
     "merge($self, source)\n--\n\nMessages and items of `source` in arrival order, until "
     "`source` ends."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot context_slots[] = {
    {Py_tp_doc, const_cast<char*>(
         "The context of one run of the body of an activation: its key, its state, and the "
         "messages that reach it.")},
    {Py_tp_dealloc, slot(entry<&dealloc_native<ContextRecord>>)},
    {Py_tp_traverse, slot(&context_traverse)},
    {Py_tp_clear, slot(entry<&context_clear>)},
    {Py_tp_getset, context_getters},
    {Py_tp_methods, context_methods},
    {0, nullptr},
};

PyType_Spec context_spec = {
    "quorl._quorl.Context", sizeof(NativeObject<ContextRecord>), 0,
    kFinalClass | Py_TPFLAGS_HAVE_GC, context_slots,
};

}  // namespace

TypeCell context_type(context_spec);

PyResult<PyRef> create_context_object(PyRef activation, std::shared_ptr<SystemRecord> system,
                                      uint64_t run_number) {
  QUORL_ASSIGN_OR_RETURN(PyTypeObject * type, context_type.get());
  return allocate(type, ContextRecord{std::move(activation), std::move(system), run_number});
}

}  // namespace quorl::py
