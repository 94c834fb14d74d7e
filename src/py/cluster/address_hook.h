// The address hook of a node: how a node's dials reach the `address_map`
// callable the program gave, which rewrites each member address before it is
// dialled.
#pragma once

#include <memory>

#include "net/transport_config.h"
#include "py/binding/py_result.h"

namespace quorl::py {

class InboxWaker;
class SystemRecord;

// The hook a node dials through for `address_map`, a callable (None is
// never passed here): its calls are posted to the system's loop through
// `waker`. An empty hook dials every address as it is.
AddressMap make_address_hook(PyObject* address_map, const std::shared_ptr<SystemRecord>& system,
                             const std::shared_ptr<InboxWaker>& waker);

}  // namespace quorl::py
