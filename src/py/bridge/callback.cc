/*
 * Wraps a move-only native closure in a Python callable that passes its positional arguments on as
 * one tuple. create_callback_object stores the closure in the record, and callback_call takes it
 * out again to run it.
 */
#include "py/bridge/callback.h"

#include "py/binding/arguments.h"
#include "py/binding/entry.h"

namespace quorl::py {
namespace {

struct CallbackRecord {
  LoopClosure closure;  // empty once it ran
};

constexpr Signature kCallSignature{"Callback", {}, kCollectsExtra};

PyResult<PyRef> callback_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  BoundArguments bound;
  QUORL_TRY(bind_arguments(kCallSignature, args, kwargs, bound));
  // Moved out before it runs, so a call made from inside the closure finds the record empty and
  // returns None. A closure that fails is used up too: its failure goes to the caller, and a
  // second call does not retry it.
  LoopClosure closure = std::move(record_of<CallbackRecord>(self).closure);
  if (closure) QUORL_TRY(closure(args));
  return PyRef::borrow(Py_None);
}

PyType_Slot callback_slots[] = {
    {Py_tp_doc, const_cast<char*>("A closure the loop calls, with the arguments it passes.")},
    {Py_tp_dealloc, slot(entry<&dealloc_native<CallbackRecord>>)},
    {Py_tp_call, slot(entry<&callback_call>)},
    {0, nullptr},
};

PyType_Spec callback_spec = {
    "quorl._quorl.Callback", sizeof(NativeObject<CallbackRecord>), 0, kFinalClass, callback_slots,
};

TypeCell callback_type(callback_spec);

}  // namespace

PyResult<PyRef> create_callback_object(LoopClosure closure) {
  QUORL_ASSIGN_OR_RETURN(PyTypeObject * type, callback_type.get());
  return allocate(type, CallbackRecord{std::move(closure)});
}

}  // namespace quorl::py
