// What an ActorSystem shows of itself: its keys active now, its node's
// identity, its members, and the keys whose state it keeps.
#pragma once

#include <memory>

#include "py/binding/py_result.h"

namespace quorl::py {

class SystemRecord;

// quorl.Activation rows of the keys active now, sorted by type name, then
// key.
PyResult<PyRef> activation_list(SystemRecord& system);

// The quorl.NodeId of the system: its first identity, without an address,
// until a node has started.
PyResult<PyRef> node_of(SystemRecord& system);

// quorl.Member rows as the system sees them; a system without a node lists
// itself, alive, with the types it knows.
PyResult<PyRef> list_members(SystemRecord& system);

// The Awaited of every key whose state the system keeps, as (actor, key,
// deleted).
PyResult<PyRef> stored_keys(const std::shared_ptr<SystemRecord>& system);

}  // namespace quorl::py
