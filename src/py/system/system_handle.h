// SystemHandle: the one Python object through which the garbage collector
// sees a SystemRecord.
//
// A record is shared by several Python objects (its ActorSystem, its refs),
// so none of them may report the record's Python references as its own: the
// collector would count each of them once per holder. Instead every Python
// object that holds a record holds the record's handle too, and visits it;
// the handle alone visits what the record holds. A cycle through the record
// (an observer or a store that keeps its system, or a ref to it) is then one
// the collector sees, and clearing the handle breaks it by dropping the
// record's Python references. A native holder that needs those references
// while no Python object holds the record holds the handle as well.
#pragma once

#include <memory>

#include "py/binding/py_result.h"

namespace quorl::py {

class SystemRecord;

// The record's handle: the one that exists, or a new one. Loop thread only.
PyResult<PyRef> system_handle(const std::shared_ptr<SystemRecord>& system);

}  // namespace quorl::py
