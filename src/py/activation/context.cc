/*
 * Gives an actor body its view of the key it runs: a Python object whose attributes lead to the
 * key, its state, inbox, schedules and system, and whose methods start work for the entity. It
 * holds only references and the number of the run it was made for; calls are passed on to the
 * activation or the system. `ask` and `to_self` meet in hand_off, which spawns the awaitable
 * beside the body, and complete_side_work later tells the outcome to the entity through its own
 * ref. Work that was cut, an exception without a `failed` callable and a failed tell are reported
 * as dropped messages.
 */
#include "py/activation/context.h"

#include "py/activation/activation.h"
#include "py/activation/behavior_change.h"
#include "py/activation/message_inbox.h"
#include "py/activation/schedules.h"
#include "py/activation/state.h"
#include "py/binding/arguments.h"
#include "py/binding/conversions.h"
#include "py/binding/entry.h"
#include "py/binding/generic_alias.h"
#include "py/bridge/future_glue.h"
#include "py/delivery/answers.h"
#include "py/system/module_types.h"
#include "py/system/ref.h"
#include "py/system/system_handle.h"
#include "py/system/system_record.h"

namespace quorl::py {
namespace {

// The shared system record is not a Python object, so the collector cannot follow it; the handle
// is held beside it to be visited instead. The run number stays that of the run the context was
// made for, so a context kept longer than its run still names the old one.
struct ContextRecord {
  PyRef activation;
  std::shared_ptr<SystemRecord> system;
  uint64_t run_number = 0;
  PyRef system_handle;  // what the collector sees of the system
};

ContextRecord& context_of(PyObject* self) { return record_of<ContextRecord>(self); }

// Context[S, M]; Context[S] reads as Context[S, Never], a body that takes
// no messages.
PyResult<PyRef> context_class_getitem(PyObject* cls, PyObject* item) {
  // Python hands over Context[S, M] as one tuple, which goes on unchanged and uncounted;
  // Context[int] arrives as plain int and becomes (int, Never).
  if (PyTuple_Check(item)) return generic_alias(cls, item);
  QUORL_ASSIGN_OR_RETURN(PyRef never, import_attribute("typing", "Never"));
  QUORL_ASSIGN_OR_RETURN(PyRef args, checked(PyTuple_Pack(2, item, never.get())));
  return generic_alias(cls, args.get());
}

PyResult<PyRef> context_key(PyObject* self, void*) {
  return new_text(activation_of(context_of(self).activation.get()).key);
}

// Every read of the attribute makes a new inbox object for this context's run. The empty last
// argument means that no other source is merged in; context_merge passes an iterator in its place.
PyResult<PyRef> context_inbox(PyObject* self, void*) {
  ContextRecord& context = context_of(self);
  return create_inbox_object(context.activation.clone(), context.run_number, PyRef());
}

PyResult<PyRef> context_state(PyObject* self, void*) {
  return create_state_object(context_of(self).activation.clone());
}

PyResult<PyRef> context_self(PyObject* self, void*) {
  return activation_self_ref(activation_of(context_of(self).activation.get()));
}

PyResult<PyRef> context_system(PyObject* self, void*) {
  return context_of(self).system->system_object();
}

PyResult<PyRef> context_merge(PyObject* self, PyObject* source) {
  ContextRecord& context = context_of(self);
  // An iterable gives its iterator here. When the call fails, for whatever reason, the error is
  // cleared and the source itself serves as the iterator, so an object that can only be stepped is
  // accepted too. The error must be cleared, or it would still be set while the inbox object is
  // made.
  PyRef iterator = PyRef::steal(PyObject_CallMethod(source, "__aiter__", nullptr));
  if (!iterator) {
    PyErr_Clear();
    iterator = PyRef::borrow(source);
  }
  return create_inbox_object(context.activation.clone(), context.run_number, std::move(iterator));
}

// Work a body handed off: what came of it is told to the entity as a
// message, or reported as dropped.
struct SideWork {
  // The work owns all that its completion needs, because the context object may be gone by the
  // time the awaitable ends.
  PyRef activation;
  std::string label;
  PyRef own_ref;
  PyRef mapper;  // empty: the result itself is told
  PyRef failed;  // empty: an exception is reported as dropped
};

// The spare slot before the argument belongs to the vectorcall protocol: with the offset flag set,
// the callee may write there for the length of the call, for instance to put `self` in front
// without copying the arguments. The array must therefore keep its first element, and the pointer
// passed must be args + 1.
PyResult<PyRef> call_with_one(PyObject* callable, PyObject* argument) {
  PyObject* args[] = {nullptr, argument};
  return checked(PyObject_Vectorcall(callable, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Settles on one value to tell: what `failed` makes of an exception, what `mapper` makes of a
// result, or the result itself. A cut is looked at first, so neither callable runs for work that a
// shutdown ended.
PyStatus complete_side_work(SideWork& work, SpawnOutcome outcome) {
  ActivationRecord& activation = activation_of(work.activation.get());
  PyResult<PyRef> value = PyRef();
  if (outcome.cut) {
    report_message_dropped(*activation.system, activation.actor, activation.key,
                           fmt::format("{} was cut: the node is shutting down", work.label));
    return {};
  }
  if (outcome.raised) {
    if (work.failed) {
      value = call_with_one(work.failed.get(), outcome.value.get());
    } else {
      PyRef cls = PyRef::steal(PyObject_GetAttrString(
          reinterpret_cast<PyObject*>(Py_TYPE(outcome.value.get())), "__name__"));
      if (!cls) return raised();
      QUORL_ASSIGN_OR_RETURN(std::string name, str_text(cls.get()));
      QUORL_ASSIGN_OR_RETURN(std::string text, str_text(outcome.value.get()));
      // The text of an exception may be empty, and then the colon is left out: ValueError("bad
      // id") reads "the work handed to to_self raised ValueError: bad id", while a bare
      // TimeoutError() reads "the work handed to to_self raised TimeoutError".
      report_message_dropped(*activation.system, activation.actor, activation.key,
                             text.empty() ? fmt::format("{} raised {}", work.label, name)
                                          : fmt::format("{} raised {}: {}", work.label, name, text));
      return {};
    }
  } else if (work.mapper) {
    value = call_with_one(work.mapper.get(), outcome.value.get());
  } else {
    value = std::move(outcome.value);
  }
  if (value.ok()) {
    PyRef told = PyRef::steal(PyObject_CallMethod(work.own_ref.get(), "tell", "O", value.value().get()));
    if (told) return {};
  }
  // Reached when `mapper` or `failed` raised and when the tell did. Either way the Python error is
  // still set; taking it here clears it, and the drop report stands in for it, so the status
  // returned is a success.
  PyRef exception = PyRef::steal(PyErr_GetRaisedException());
  report_message_dropped(*activation.system, activation.actor, activation.key,
                         printable_text(exception.get()));
  return {};
}

// Runs `awaitable` beside the body. Asked from the body's own task, it
// starts a new handling for ask chains: the asks the body makes from now
// on are not waited on by this work.
PyStatus hand_off(ContextRecord& context, PyObject* awaitable, std::string label, PyObject* mapper,
                  PyObject* failed) {
  ActivationRecord& activation = activation_of(context.activation.get());
  // Only the body's own task, in the run this context belongs to, gets a new hold. A call from
  // another task, or through a context left over from an earlier run, leaves the hold alone, since
  // the body making its asks is then not the one handing off the work.
  std::optional<BodyRun> body = context.system->task_table.current_activation();
  if (body && body->activation.get() == context.activation.get() &&
      body->run == context.run_number) {
    const uint64_t hold = context.system->next_hold();
    activation.fields.with([&](ActivationFields& fields) {
      // The run is looked up again by number, because the activation may no longer have it; in
      // that case there is no hold to replace.
      if (RunBlock* run = fields.run_if(context.run_number)) run->hold = hold;
    });
  }
  // The ref is made before anything is spawned, so a failure here reaches the caller of `ask` or
  // `to_self` and not a completion that has nobody to raise to.
  QUORL_ASSIGN_OR_RETURN(PyRef own_ref, activation_self_ref(activation));
  SideWork work{context.activation.clone(), std::move(label), std::move(own_ref),
                PyRef::borrow(mapper), PyRef::borrow(failed)};
  return spawn_coroutine(context.system, awaitable,
                         [work = std::move(work)](SpawnOutcome outcome) mutable {
                           return complete_side_work(work, std::move(outcome));
                         });
}

// The order of this table fixes the positions in `bound`: 2 is `mapper` and 3 is `failed` in
// context_ask. A parameter added in the middle shifts the numbers used there.
constexpr Parameter kAskParameters[] = {{"target", kPositionalOnly, kRequired},
                                        {"msg", kPositionalOnly, kRequired},
                                        {"mapper", kPositionalOrKeyword, kRequired},
                                        {"failed", kKeywordOnly}};
constexpr Signature kAskSignature{"ask", kAskParameters};

PyResult<PyRef> context_ask(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  BoundArguments bound;
  QUORL_TRY(bind_arguments(kAskSignature, args, nargs, kwnames, bound));
  // Checked before the call below, so that a target which is not a ref fails under its parameter
  // name, and no other object's `ask` method is run.
  QUORL_TRY(downcast_ref("target", bound[0]));
  QUORL_ASSIGN_OR_RETURN(PyRef asked,
                         checked(PyObject_CallMethod(bound[0], "ask", "O", bound[1])));
  QUORL_ASSIGN_OR_RETURN(std::string target, repr_text(bound[0]));
  QUORL_TRY(hand_off(context_of(self), asked.get(), fmt::format("the ask to {}", target),
                     bound.unless_none(2), bound.unless_none(3)));
  return PyRef::borrow(Py_None);
}

// Unlike in `ask`, the mapper may be left out here; complete_side_work then tells the awaited
// result as it is.
constexpr Parameter kToSelfParameters[] = {{"work", kPositionalOnly, kRequired},
                                           {"mapper", kPositionalOnly},
                                           {"failed", kKeywordOnly}};
constexpr Signature kToSelfSignature{"to_self", kToSelfParameters};

PyResult<PyRef> context_to_self(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  BoundArguments bound;
  QUORL_TRY(bind_arguments(kToSelfSignature, args, nargs, kwnames, bound));
  QUORL_TRY(hand_off(context_of(self), bound[0], "the work handed to to_self",
                     bound.unless_none(1), bound.unless_none(2)));
  return PyRef::borrow(Py_None);
}

// All four are required and positional, the interval included, so a call for a single message must
// still fill that place.
constexpr Parameter kScheduleParameters[] = {{"name", kPositionalOnly, kRequired},
                                             {"delay", kPositionalOnly, kRequired},
                                             {"interval", kPositionalOnly, kRequired},
                                             {"message", kPositionalOnly, kRequired}};
constexpr Signature kScheduleSignature{"schedule", kScheduleParameters};

PyResult<PyRef> context_schedule(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  BoundArguments bound;
  QUORL_TRY(bind_arguments(kScheduleSignature, args, nargs, kwnames, bound));
  return schedule_message(context_of(self).activation.get(), bound[0], bound[1], bound[2],
                          bound[3]);
}

constexpr Parameter kBecomeParameters[] = {{"behavior", kPositionalOnly, kRequired},
                                           {"state", kPositionalOnly}};
constexpr Signature kBecomeSignature{"become", kBecomeParameters};

PyResult<PyRef> context_become(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  BoundArguments bound;
  QUORL_TRY(bind_arguments(kBecomeSignature, args, nargs, kwnames, bound));
  // An omitted optional argument is a null slot in `bound`, which must not be passed on as an
  // object; None takes its place, matching the default in the method's signature text.
  return become(context_of(self).activation.get(), bound[0], bound[1] ? bound[1] : Py_None);
}

PyResult<PyRef> context_schedules(PyObject* self, void*) {
  return schedules_by_name(context_of(self).activation.get());
}

// Installed as a bare slot, without the `entry` wrapper around the other functions: the collector
// calls it in the middle of a pass, when no Python code may run and no exception may be raised. A
// Python reference added to the record must be added to this list and to context_clear, or cycles
// through it are never freed.
int context_traverse(PyObject* self, visitproc visit, void* arg) {
  ContextRecord& context = context_of(self);
  return visit_all(self, visit, arg, {context.activation.get(), context.system_handle.get()});
}

PyStatus context_clear(PyObject* self) {
  // Both references are moved out first and dropped when the locals go out of scope. Dropping one
  // can run Python code that comes back to this object, which then finds the fields already empty
  // and not half released.
  PyRef activation = std::move(context_of(self).activation);
  PyRef handle = std::move(context_of(self).system_handle);
  return {};
}

// The null after each getter is the missing setter, which makes the attribute read-only. The row
// of nulls ends the table.
PyGetSetDef context_getters[] = {
    {"key", entry<&context_key>, nullptr, "The key of this activation.", nullptr},
    {"state", entry<&context_state>, nullptr,
     "The state of the key: what was saved last, and the way to save another.", nullptr},
    {"inbox", entry<&context_inbox>, nullptr,
     "Messages in arrival order. Ends after `idle_after` without messages: the type's, or the "
     "system's.",
     nullptr},
    {"self", entry<&context_self>, nullptr, "Reference to this entity, to hand to other actors.",
     nullptr},
    {"system", entry<&context_system>, nullptr,
     "The system of the node where this activation runs.", nullptr},
    {"schedules", entry<&context_schedules>, nullptr,
     "The schedules of the key that are not over, by name, in the order they were made.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The text before the `--` line is what Python shows as the method's signature. Arguments are
// bound by the parameter tables above, so a change to one of them has to be repeated here by hand.
PyMethodDef context_methods[] = {
    {"__class_getitem__", method(entry<&context_class_getitem>), METH_O | METH_CLASS,
     kClassGetItemDoc},
    {"to_self", method(entry<&context_to_self>), METH_FASTCALL | METH_KEYWORDS,
     "to_self($self, work, mapper=None, /, *, failed=None)\n--\n\nAwait `work` beside the "
     "body and tell this entity what it gives, through `mapper` when there is one, or what "
     "`failed` makes of what it raised."},
    {"ask", method(entry<&context_ask>), METH_FASTCALL | METH_KEYWORDS,
     "ask($self, target, msg, /, mapper, *, failed=None)\n--\n\nSend `msg` (an `Askable`) "
     "to `target` and tell this entity what `mapper` makes of the answer, or what `failed` "
     "makes of what the ask raised."},
    {"schedule", method(entry<&context_schedule>), METH_FASTCALL | METH_KEYWORDS,
     "schedule($self, name, delay, interval, message, /)\n--\n\nTell this entity `message` "
     "`delay` from now, and then every `interval`, while the key is active; once, without "
     "`interval`. It takes the place of the schedule named `name`, and resolves to it once the "
     "replicas have it."},
    {"become", method(entry<&context_become>), METH_FASTCALL | METH_KEYWORDS,
     "become($self, behavior, state=None, /)\n--\n\nHand the key to another actor type, which "
     "runs it from the next read of `inbox` or `merge` on."},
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

// The collector flag and the traverse slot go together: CPython refuses to use a collected type
// that cannot be traversed. The size covers the object header along with the record.
PyType_Spec context_spec = {
    "quorl._quorl.Context", sizeof(NativeObject<ContextRecord>), 0,
    kFinalClass | Py_TPFLAGS_HAVE_GC, context_slots,
};

}  // namespace

TypeCell context_type(context_spec);

PyResult<PyRef> create_context_object(PyRef activation, std::shared_ptr<SystemRecord> system,
                                      uint64_t run_number) {
  QUORL_ASSIGN_OR_RETURN(PyTypeObject * type, context_type.get());
  // The handle is made while `system` still holds the record; the return statement moves the
  // pointer away.
  QUORL_ASSIGN_OR_RETURN(PyRef handle, system_handle(system));
  return allocate(type, ContextRecord{std::move(activation), std::move(system), run_number,
                                      std::move(handle)});
}

}  // namespace quorl::py
