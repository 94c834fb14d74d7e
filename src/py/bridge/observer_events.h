// Observer events on the loop: the event mask computed from the observer's
// `wants`, and the delivery of one event as an instance of the package's
// event class, which the observer is called with on a later turn of the
// loop. Nothing about an event ever fails the code that reports it.
#pragma once

#include <memory>

#include "node/host/observer_event.h"
#include "py/binding/py_result.h"

namespace quorl::py {

class SystemRecord;

// Stores the system's event mask: every kind for an observer without
// `wants`, else the kinds whose class `wants` accepts. The first failure of
// asking is returned, and the mask is left as it was.
PyStatus observer_wants(SystemRecord& system);

// Builds the event object and schedules `observer(event)` with the loop's
// call_soon; any failure drops the event silently. The caller has tested
// the event's bit in the mask.
void deliver_event(PyObject* loop, PyObject* observer, ObserverEvent event);

// Delivers the event to the system's observer when its mask has the
// event's bit and the system has a loop; otherwise nothing is made.
void report_event(SystemRecord& system, ObserverEvent event);

// A Python object an event carries (what a body raised), and the object
// back out of it.
std::unique_ptr<HostObject> host_object(PyRef object);
PyObject* host_object_value(const HostObject& object);

}  // namespace quorl::py
