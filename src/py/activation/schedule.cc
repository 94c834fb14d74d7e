// Schedule: a message a key tells itself at a time, as a handle the body
// holds. Its name, interval and message are fixed when it is made; `due`
// and `cancel` find the schedule again by its id in its activation, and
// find nothing once it is over.
#include "py/activation/activation.h"
#include "py/activation/schedules.h"
#include "py/binding/conversions.h"
#include "py/binding/entry.h"
#include "py/binding/generic_alias.h"
#include "py/system/module_types.h"

namespace quorl::py {
namespace {

// What a handle carries by itself. The list entry in the activation is the schedule proper, and
// `id` is the only link to it, so several handles with one id act on the same schedule, and a
// handle may outlive it. The name, interval and message stay readable after that.
struct ScheduleRecord {
  std::string name;
  std::optional<Duration> interval;
  PyRef activation;
  PyRef message;
  uint64_t id = 0;
};

ScheduleRecord& schedule_of(PyObject* self) { return record_of<ScheduleRecord>(self); }

PyResult<PyRef> schedule_name(PyObject* self, void*) { return new_text(schedule_of(self).name); }

PyResult<PyRef> schedule_message_getter(PyObject* self, void*) {
  return PyRef::borrow(schedule_of(self).message.get());
}

PyResult<PyRef> schedule_interval(PyObject* self, void*) {
  const std::optional<Duration>& interval = schedule_of(self).interval;
  if (!interval) return PyRef::borrow(Py_None);
  QUORL_ASSIGN_OR_RETURN(PyRef timedelta, import_attribute("datetime", "timedelta"));
  // The arguments are days, seconds and microseconds, split so that each stays in timedelta's
  // normal range: 90061 s becomes 1 day and 3661 s. Nanoseconds below a whole microsecond are cut
  // off.
  return checked(PyObject_CallFunction(timedelta.get(), "KKK",
                                       static_cast<unsigned long long>(interval->seconds / 86400),
                                       static_cast<unsigned long long>(interval->seconds % 86400),
                                       static_cast<unsigned long long>(interval->nanos / 1000)));
}

// Asks the activation each time, since a repeating schedule's due time moves with every firing.
PyResult<PyRef> schedule_due_getter(PyObject* self, void*) {
  ScheduleRecord& schedule = schedule_of(self);
  return schedule_due(schedule.activation.get(), schedule.id);
}

PyResult<PyRef> schedule_cancel(PyObject* self, PyObject*) {
  ScheduleRecord& schedule = schedule_of(self);
  return cancel_schedule(schedule.activation.get(), schedule.id);
}

// Reports both references the handle owns, so that the collector can find a cycle through the
// activation or through a message that leads back to the handle.
int schedule_traverse(PyObject* self, visitproc visit, void* arg) {
  ScheduleRecord& schedule = schedule_of(self);
  return visit_all(self, visit, arg, {schedule.activation.get(), schedule.message.get()});
}

// Both references are moved into locals, so the record is already empty when they are dropped at
// the end and code run by their destructors does not meet a half-cleared handle.
PyStatus schedule_clear(PyObject* self) {
  PyRef activation = std::move(schedule_of(self).activation);
  PyRef message = std::move(schedule_of(self).message);
  return {};
}

PyGetSetDef schedule_getters[] = {
    {"name", entry<&schedule_name>, nullptr,
     "What the key calls it: no two of its schedules share a name.", nullptr},
    {"message", entry<&schedule_message_getter>, nullptr, "The message it tells the key.", nullptr},
    {"interval", entry<&schedule_interval>, nullptr,
     "How long after each time it goes off it goes off again. `None` for one that goes off "
     "once.",
     nullptr},
    {"due", entry<&schedule_due_getter>, nullptr,
     "When it goes off next, or `None` once it is over or another of its name took its place.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef schedule_methods[] = {
    {"cancel", method(entry<&schedule_cancel>), METH_NOARGS,
     "cancel($self)\n--\n\nStop it, and return once the replicas no longer have it."},
    class_getitem_method(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot schedule_slots[] = {
    {Py_tp_doc, const_cast<char*>(
         "A message a key tells itself at a time, once or on an interval, which its replicas "
         "keep.")},
    {Py_tp_dealloc, slot(entry<&dealloc_native<ScheduleRecord>>)},
    {Py_tp_traverse, slot(&schedule_traverse)},
    {Py_tp_clear, slot(entry<&schedule_clear>)},
    {Py_tp_getset, schedule_getters},
    {Py_tp_methods, schedule_methods},
    {0, nullptr},
};

// The GC flag goes together with the traverse and clear slots above: without it the collector
// would not track handles, and cycles through them would stay alive.
PyType_Spec schedule_spec = {
    "quorl._quorl.Schedule", sizeof(NativeObject<ScheduleRecord>), 0,
    kFinalClass | Py_TPFLAGS_HAVE_GC, schedule_slots,
};

}  // namespace

TypeCell schedule_type(schedule_spec);

// Makes only the handle. It neither lists the schedule nor arms a timer, so `id` has to come from
// an entry that the caller has put in the activation's list or copied from it.
PyResult<PyRef> create_schedule_object(std::string name, std::optional<Duration> interval,
                                       PyRef activation, PyRef message, uint64_t id) {
  QUORL_ASSIGN_OR_RETURN(PyTypeObject * type, schedule_type.get());
  return allocate(type, ScheduleRecord{std::move(name), interval, std::move(activation),
                                       std::move(message), id});
}

}  // namespace quorl::py
