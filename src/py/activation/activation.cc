/*
 * Wraps a key's ActivationRecord in a Python object that takes part in garbage collection, and
 * offers the helpers that work from that record or its system. Traversing and clearing share one
 * walk over held references, for_each_object. The record's fields are reached under its lock, and
 * what is taken from them is used or released after the lock is given up. Retiring a run and
 * copying a finished future need only the system, so they work on objects already taken out of the
 * record.
 */
#include "py/activation/activation.h"

#include "py/binding/entry.h"
#include "py/bridge/loop_calls.h"
#include "py/schema/schema_object.h"
#include "py/system/deadline_clock.h"
#include "py/system/ref.h"
#include "py/system/system_handle.h"
#include "py/system/system_record.h"

namespace quorl::py {
namespace {

struct ActivationObject {
  std::unique_ptr<ActivationRecord> record;
  PyRef system_handle;  // what the collector sees of the record's system
};

// The Python objects a record holds, each visited or taken out under its
// lock.
template <class Visit>
void for_each_object(ActivationFields& fields, Visit&& visit) {
  // The collector's traverse and clear both go through this walk, so a reference reported to it is
  // also one that clear takes out.
  visit(fields.state_value);
  visit(fields.given_ref);
  for (PyRef& waiter : fields.release_waiters) visit(waiter);
  visit(fields.collection.deadline_timer);
  visit(fields.collection.idle_timer);
  for (ListedSchedule& schedule : fields.schedules) {
    visit(schedule.message);
    visit(schedule.timer);
  }
  // Points at the run in place, not at a copy, so that clear empties the record's own references;
  // null when no body runs.
  if (RunBlock* run = fields.run ? &*fields.run : nullptr) {
    for (PyRef* held : {&run->parked_outcome, &run->body_task, &run->reader_task, &run->waiter,
                        &run->source_task}) {
      visit(*held);
    }
  }
}

int activation_traverse(PyObject* self, visitproc visit, void* arg) {
  ActivationObject& object = record_of<ActivationObject>(self);
  if (int failed = visit_all(self, visit, arg, {object.system_handle.get()})) return failed;
  ActivationRecord* record = object.record.get();
  if (record == nullptr) return 0;
  return record->fields.with([&](ActivationFields& fields) {
    int failed = 0;
    for_each_object(fields, [&](PyRef& held) {
      // The walk cannot stop early, so after the first nonzero result the remaining objects are
      // passed over and that result is kept.
      if (failed == 0 && held) failed = visit(held.get(), arg);
    });
    return failed;
  });
}

PyStatus activation_clear(PyObject* self) {
  PyRef handle = std::move(record_of<ActivationObject>(self).system_handle);
  ActivationRecord* record = record_of<ActivationObject>(self).record.get();
  if (record == nullptr) return {};
  // The references are moved out under the lock but dropped only when this vector dies at the end
  // of the function. Dropping one can run arbitrary Python code, which could come back to this
  // record and need the lock.
  std::vector<PyRef> taken = record->fields.with([](ActivationFields& fields) {
    std::vector<PyRef> held;
    for_each_object(fields, [&](PyRef& object) {
      if (object) held.push_back(std::move(object));
    });
    fields.release_waiters.clear();
    return held;
  });
  return {};
}

PyType_Slot activation_slots[] = {
    {Py_tp_dealloc, slot(entry<&dealloc_native<ActivationObject>>)},
    {Py_tp_traverse, slot(&activation_traverse)},
    {Py_tp_clear, slot(entry<&activation_clear>)},
    {0, nullptr},
};

// The collector flag is what makes Python use the traverse and clear slots.
PyType_Spec activation_spec = {
    "quorl._quorl.Activation", sizeof(NativeObject<ActivationObject>), 0,
    kFinalClass | Py_TPFLAGS_HAVE_GC, activation_slots,
};

TypeCell activation_type(activation_spec);

ActivationFields new_fields(std::shared_ptr<const ActorType> type, const SeededHash& sender_hash) {
  std::optional<size_t> bound;
  if (type->options.mailbox) bound = static_cast<size_t>(*type->options.mailbox);
  // Braces evaluate their arguments from left to right, so `type->options` is read before `type`
  // is moved away. With parentheses the order would be unspecified and the pointer might already
  // be null. An empty `bound` means the type sets no mailbox size.
  return ActivationFields{KeyMailbox(bound, type->options.on_full == OnFull::kWait),
                          std::move(type), sender_hash};
}

}  // namespace

// `this->system` is needed because the parameter of that name has already been moved from. It also
// relies on `system` being declared before `fields`, since members are initialized in declaration
// order.
ActivationRecord::ActivationRecord(std::string actor, std::string key,
                                   std::shared_ptr<SystemRecord> system, double started_at,
                                   std::shared_ptr<const ActorType> type)
    : actor(std::move(actor)),
      key(std::move(key)),
      system(std::move(system)),
      started_at(started_at),
      fields(new_fields(std::move(type), this->system->sender_hash)) {}

PyResult<PyRef> create_activation_object(std::string actor, std::string key,
                                         std::shared_ptr<SystemRecord> system, double started_at,
                                         std::shared_ptr<const ActorType> type) {
  QUORL_ASSIGN_OR_RETURN(PyTypeObject * cls, activation_type.get());
  // Must come before the record is built, which moves `system` away.
  QUORL_ASSIGN_OR_RETURN(PyRef handle, system_handle(system));
  return allocate(cls, ActivationObject{std::make_unique<ActivationRecord>(
                                            std::move(actor), std::move(key), std::move(system),
                                            started_at, std::move(type)),
                                        std::move(handle)});
}

// Does not check the object's type, and the reference is good only while the Python object lives,
// so the caller keeps hold of it.
ActivationRecord& activation_of(PyObject* activation) {
  return *record_of<ActivationObject>(activation).record;
}

// Copies the type's shared pointer under the lock, so its options stay alive while they are read
// unlocked.
ActivationSettings idle_after_of(ActivationRecord& activation) {
  std::shared_ptr<const ActorType> type =
      activation.fields.with([](ActivationFields& fields) { return fields.actor_type; });
  const SystemOptions& system = activation.system->options();
  const ActorOptions& own = type->options;
  // Each value falls back on its own: a type that sets only idle_after keeps that and takes the
  // system's other durations. The leave timeout has no setting per type.
  return ActivationSettings{own.idle_after.value_or(system.idle_after),
                            own.ask_timeout.value_or(system.ask_timeout),
                            own.write_timeout.value_or(system.write_timeout),
                            system.leave_timeout, own.backoff.value_or(system.backoff)};
}

PyResult<PyRef> activation_self_ref(ActivationRecord& activation) {
  std::shared_ptr<const ActorType> type =
      activation.fields.with([](ActivationFields& fields) { return fields.actor_type; });
  // The root comes from the same schema the ref is given below, as a node index means nothing in
  // another schema.
  const NodeIndex messages = compiled_schema_of(type->message_schema.get())->ir.message_root;
  return create_ref_object(RefRecord{EntityRef{activation.actor, activation.key},
                                     type->message_schema.clone(), activation.system, messages});
}

// Cancelling comes last because it is the one step whose failure is returned; by then the deadline
// and the task table no longer know the run. The run's other references are dropped with the
// parameter.
PyStatus retire_run(SystemRecord& system, RunBlock run) {
  if (run.idle_job) withdraw_deadline(system, *run.idle_job);
  if (run.reader_task) system.task_table.forget_task(run.reader_task.get());
  if (run.source_task) QUORL_TRY(cancel_handle(run.source_task.get()));
  return {};
}

PyResult<PyRef> resolved_future_of(SystemRecord& system, PyObject* source) {
  QUORL_ASSIGN_OR_RETURN(PyRef future, system.new_loop_future());
  PyResult<PyRef> result = future_result(source);
  if (result.ok()) {
    QUORL_TRY(set_future_result(future.get(), result.value().get()));
  } else {
    // Takes the raised exception and clears Python's error indicator. The source's failure becomes
    // the new future's outcome and not an error of this call, which fails only when the future
    // cannot be made or set.
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    QUORL_TRY(set_future_exception(future.get(), exception.get()));
  }
  return future;
}

}  // namespace quorl::py
