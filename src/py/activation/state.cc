// State: the state of one activation, as the body reads and writes it.
//
// Reading answers the state as the last confirmed write (or the load) left
// it; writing makes the key's pages of a value and writes them through
// save_pages, whose future resolves once the type's write level confirms
// the write. A key that became another behaviour leaves its state to that
// behaviour.
#include "py/activation/state.h"

#include "py/activation/activation.h"
#include "py/activation/activation_start.h"
#include "py/activation/page_writes.h"
#include "py/activation/schedules.h"
#include "py/binding/conversions.h"
#include "py/binding/entry.h"
#include "py/binding/generic_alias.h"
#include "py/bridge/awaited.h"
#include "py/bridge/future_glue.h"
#include "py/system/module_types.h"
#include "py/system/system_record.h"

namespace quorl::py {
namespace {

// The record holds one reference to the activation, which can itself lead back to this State.
// state_traverse shows that reference to the cycle collector and state_clear gives it up, so a new
// Python reference added here has to be handled in both.
struct StateRecord {
  PyRef activation;
};

PyObject* activation_of_state(PyObject* self) {
  return record_of<StateRecord>(self).activation.get();
}

int state_traverse(PyObject* self, visitproc visit, void* arg) {
  return visit_all(self, visit, arg, {record_of<StateRecord>(self).activation.get()});
}

PyStatus state_clear(PyObject* self) {
  // The reference moves into a local, so the field is already empty when the reference is dropped
  // at the end of the function. Dropping it can run other Python code, which must not find a
  // half-released field.
  PyRef activation = std::move(record_of<StateRecord>(self).activation);
  return {};
}

Failure<PyErrorSet> became_error(const ActivationRecord& activation) {
  return raise_error(PyExc_RuntimeError, "{}/{} became another behavior, which owns the state now",
                     activation.actor, activation.key);
}

// The state as last confirmed.
PyResult<PyRef> last_saved_state(ActivationRecord& activation) {
  // Value and flag are taken in one `with` call so that they describe the same moment. The clone
  // gives the caller a reference of its own, which a later write can't take away.
  auto [value, deleted] = activation.fields.with([](ActivationFields& fields) {
    return std::pair(fields.state_value.clone(), fields.deleted);
  });
  // The value is tested before the flag, so a deleted key that has a value again still answers it.
  // The move is spelled out because a structured binding is not moved implicitly on return.
  if (value) return std::move(value);
  if (deleted) {
    return raise_error(PyExc_RuntimeError,
                       "the state of {}/{} was deleted, and its type has no default to go on from",
                       activation.actor, activation.key);
  }
  // With neither a value nor a deletion the load has not stored a state yet; load_pages in
  // state_load.cc stores it before it calls begin_key.
  return raise_error(PyExc_RuntimeError, "the state is read before the body starts");
}

// The type the key runs as, unless it became another behaviour.
PyResult<std::shared_ptr<const ActorType>> writing_type(ActivationRecord& activation) {
  // The shared pointer is copied out with the flag, so the type stays alive while pages are made
  // with it, even if the key changes its type meanwhile.
  auto [changed, type] = activation.fields.with([](ActivationFields& fields) {
    return std::pair(fields.behavior_changed, fields.actor_type);
  });
  if (changed) return became_error(activation);
  return type;
}

// Writes `value` as the key's state; the write's future resolves with None,
// or with `value` when `answer` is set.
PyResult<PyRef> write_state_value(PyObject* activation_object, PyObject* value, bool answer) {
  // The type check and the making of the pages both come before save_pages, so a key that became
  // another behaviour, or a value that does not fit the schema, fails with nothing written.
  ActivationRecord& activation = activation_of(activation_object);
  QUORL_ASSIGN_OR_RETURN(std::shared_ptr<const ActorType> type, writing_type(activation));
  QUORL_ASSIGN_OR_RETURN(PageMap pages, state_pages(activation, *type, value));
  return save_pages(activation_object,
                    StateChange{std::move(pages), PyRef::borrow(value), false, answer, false});
}

// Takes the whole result, so a write that could not be started raises at the call itself and not
// at the await.
PyResult<PyRef> awaited_write(PyResult<PyRef> written) {
  QUORL_ASSIGN_OR_RETURN(PyRef future, std::move(written));
  return create_awaited_object(std::move(future));
}

PyResult<PyRef> state_value(PyObject* self, void*) {
  return last_saved_state(activation_of(activation_of_state(self)));
}

PyResult<PyRef> state_set(PyObject* self, PyObject* state) {
  return awaited_write(write_state_value(activation_of_state(self), state, false));
}

PyResult<PyRef> state_update(PyObject* self, PyObject* change) {
  // `change` gets the last confirmed state, not one still being written. With 5 saved, two
  // increments that both start before either is confirmed each compute 6.
  PyObject* activation_object = activation_of_state(self);
  ActivationRecord& activation = activation_of(activation_object);
  QUORL_ASSIGN_OR_RETURN(PyRef last, last_saved_state(activation));
  QUORL_ASSIGN_OR_RETURN(PyRef changed,
                         checked(PyObject_CallFunctionObjArgs(change, last.get(), nullptr)));
  QUORL_ASSIGN_OR_RETURN(bool awaitable, is_awaitable(changed.get()));
  // A plain result is written at once, with `answer` set so that the Awaited resolves to the new
  // state. The behaviour check sits in write_state_value, so `change` has already run when a key
  // that became another behaviour is refused.
  if (!awaitable) return awaited_write(write_state_value(activation_object, changed.get(), true));
  // The loop is passed by keyword because ensure_future would otherwise look for a current loop
  // itself. A coroutine becomes a task on that loop, while a future comes back as it is.
  QUORL_ASSIGN_OR_RETURN(PyRef loop, activation.system->system_loop());
  QUORL_ASSIGN_OR_RETURN(PyRef ensure_future, import_attribute("asyncio", "ensure_future"));
  QUORL_ASSIGN_OR_RETURN(PyRef arguments, checked(PyTuple_Pack(1, changed.get())));
  QUORL_ASSIGN_OR_RETURN(PyRef keywords, checked(Py_BuildValue("{s:O}", "loop", loop.get())));
  QUORL_ASSIGN_OR_RETURN(
      PyRef task, checked(PyObject_Call(ensure_future.get(), arguments.get(), keywords.get())));
  // The caller awaits this second future and not the task, because the task ends when the new
  // state is computed, which is before it is written.
  QUORL_ASSIGN_OR_RETURN(PyRef update, activation.system->new_loop_future());
  // The callback runs after this function has returned, so it captures a PyRef to the activation
  // and not the bare pointer.
  QUORL_TRY(chain_update(task.get(), update.get(),
                         [activation = PyRef::borrow(activation_object)](PyObject* value) {
                           // The behaviour is checked again here, at the time of the write, so a
                           // key that changed while `change` was awaited does not overwrite the
                           // state of its new behaviour.
                           return write_state_value(activation.get(), value, true);
                         }));
  return create_awaited_object(std::move(update));
}

PyResult<PyRef> state_delete(PyObject* self, PyObject*) {
  PyObject* activation_object = activation_of_state(self);
  ActivationRecord& activation = activation_of(activation_object);
  // Checked before the schedules are touched: a refused delete leaves them listed and armed.
  QUORL_ASSIGN_OR_RETURN(std::shared_ptr<const ActorType> type, writing_type(activation));
  // A deleted key has no schedules: they end now, before the deletion is
  // confirmed.
  std::vector<ListedSchedule> ended = activation.fields.with(
      [](ActivationFields& fields) { return std::exchange(fields.schedules, {}); });
  // The list was swapped out under `with`, but timers are cancelled and entries dropped outside
  // it, since both can run Python code. The timers have to be taken before `ended` is cleared.
  std::vector<PyRef> timers = take_schedule_timers(ended);
  ended.clear();
  // A timer that fails to cancel ends the call here, before the deletion is written.
  QUORL_TRY(cancel_timers(std::move(timers)));
  // A type with a default goes on from it; the write itself is a deletion.
  StateChange change{std::nullopt, PyRef(), false, false, true};
  // With a default, the change carries the default's pages and a reference of its own to the
  // value. Without one both stay empty, the case in which last_saved_state raises its "was
  // deleted" error.
  if (type->initial) {
    QUORL_ASSIGN_OR_RETURN(change.pages, state_pages(activation, *type, type->initial.get()));
    change.value = type->initial.clone();
  }
  return awaited_write(save_pages(activation_object, std::move(change)));
}

// The null setter makes `value` read-only: assigning to it raises AttributeError, so a change has
// to go through the awaitable methods. The entry of nulls ends the table.
PyGetSetDef state_getters[] = {
    {"value", entry<&state_value>, nullptr, "The last saved state.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef state_methods[] = {
    {"set", method(entry<&state_set>), METH_O,
     "set($self, state)\n--\n\nStore `state` on the replicas and return once the type's write "
     "level confirms it."},
    {"update", method(entry<&state_update>), METH_O,
     "update($self, change)\n--\n\nStore what `change` makes of the last saved state, and "
     "answer it once it is confirmed."},
    {"delete", method(entry<&state_delete>), METH_NOARGS,
     "delete($self)\n--\n\nDelete the state from the replicas and return once the type's write "
     "level confirms it."},
    class_getitem_method(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot state_slots[] = {
    {Py_tp_doc, const_cast<char*>("The state of one activation, as the body reads and writes it.")},
    {Py_tp_dealloc, slot(entry<&dealloc_native<StateRecord>>)},
    {Py_tp_traverse, slot(&state_traverse)},
    {Py_tp_clear, slot(entry<&state_clear>)},
    {Py_tp_getset, state_getters},
    {Py_tp_methods, state_methods},
    {0, nullptr},
};

// The collector flag needs the traverse slot above, and without the flag a cycle between a State
// and its activation would not be found.
PyType_Spec state_spec = {
    "quorl._quorl.State", sizeof(NativeObject<StateRecord>), 0, kFinalClass | Py_TPFLAGS_HAVE_GC,
    state_slots,
};

}  // namespace

// Defined outside the unnamed namespace, so it has external linkage and other sources can declare
// it.
TypeCell state_type(state_spec);

PyResult<PyRef> create_state_object(PyRef activation) {
  QUORL_ASSIGN_OR_RETURN(PyTypeObject * type, state_type.get());
  return allocate(type, StateRecord{std::move(activation)});
}

}  // namespace quorl::py
