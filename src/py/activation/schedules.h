// Schedules: messages a key tells itself later, once or on an interval.
//
// A key's schedules live in its activation as a list in the order they were
// made, are written with every change as the page "@schedules", fire through
// call_later timers on the loop as ordinary tells of the key to itself, and
// are restored with their due times when the key is activated again. Due
// times are wall-clock microseconds since 1970, so a schedule keeps its
// times across activations and nodes; a repeating one keeps a fixed rate
// from its first due time and skips the periods nobody listened to.
//
// Every step that comes back to a schedule finds it again by its id, so one
// removed meanwhile (fired for the last time, cancelled, replaced, deleted)
// is simply not found.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/duration.h"
#include "core/replication/pages.h"
#include "py/activation/activation.h"
#include "py/binding/py_result.h"

namespace quorl::py {

// Context.schedule: lists the schedule (in place of one of its name) and
// writes "@schedules"; the Awaited resolves to the new Schedule once the
// write is confirmed, and the timer is armed then.
PyResult<PyRef> schedule_message(PyObject* activation, PyObject* name, PyObject* delay,
                                 PyObject* interval, PyObject* message);

// Context.schedules: a dict from name to Schedule, in the order made.
PyResult<PyRef> schedules_by_name(PyObject* activation);

// Schedule.due of the schedule `id`: an aware datetime in UTC, or None.
PyResult<PyRef> schedule_due(PyObject* activation, uint64_t id);

// Schedule.cancel of the schedule `id`: an Awaited that resolves once the
// pages no longer hold it.
PyResult<PyRef> cancel_schedule(PyObject* activation, uint64_t id);

// The Schedules record of the key's list, or none when it has none.
std::optional<Bytes> schedules_record(ActivationFields& fields);

// Adds "@schedules" to `pages` when the key has schedules.
void add_schedules_page(ActivationRecord& activation, PageMap& pages);

// Lists and arms the schedules of the key's confirmed pages; a page or an
// entry that does not read is reported as a dropped message and skipped.
PyStatus restore_schedules(PyObject* activation);

// Takes every timer out of the list, the entries staying listed.
std::vector<PyRef> take_schedule_timers(std::vector<ListedSchedule>& schedules);

// Cancels each handle in order; the first failure is returned.
PyStatus cancel_timers(std::vector<PyRef> timers);

// A Schedule object over the schedule `id` of the activation.
PyResult<PyRef> create_schedule_object(std::string name, std::optional<Duration> interval,
                                       PyRef activation, PyRef message, uint64_t id);

}  // namespace quorl::py
