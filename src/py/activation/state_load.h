// The state a key's pages hold, read when its activation takes them.
//
// A state whose type is a frozen dataclass is kept one page per field,
// named after the field; any other state is the one page ".". The load reads
// the pages with the state schema of the type the key runs as, keeps the
// value for the key's State, and starts the key.
#pragma once

#include <memory>

#include "core/replication/pages.h"
#include "py/binding/py_result.h"

namespace quorl::py {

class SystemRecord;
struct ActorType;

// The state value of `pages` read with the type's state schema; SchemaError
// when a page does not read ("{field}: ..." for a dataclass field), for a
// page that holds more than one value, for "missing page '.'" and for a
// missing field without a default.
PyResult<PyRef> read_state(const ActorType& type, const PageMap& pages,
                           const std::shared_ptr<SystemRecord>& system);

// Marks the key loaded, then ends it when its phase reads nothing more,
// hands it to the type its pages name when that is another
// (behavior_change.h), or reads its state and begins it. The reading's
// error is returned.
PyStatus load_state_pages(PyObject* activation);

// The same with the type the key runs as now, whatever its pages name: a
// name that resolves to a type of another name does not loop.
PyStatus load_state_as_running(PyObject* activation);

}  // namespace quorl::py
