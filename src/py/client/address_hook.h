// The address hook: how a node's dials, which run on worker threads, reach
// the program's `address_map`, a Python callable that runs only on the loop.
#pragma once

#include <memory>

#include "core/duration.h"
#include "net/transport_config.h"
#include "py/binding/python.h"

namespace quorl::py {

class InboxWaker;
class SystemRecord;

inline constexpr Duration kAddressMapWait{5, 0};

// The hook to put into a node's configuration (NodeConfig::address_map) for
// `address_map`, a callable (never None), posting through the system's inbox
// `waker`. An empty hook dials every address as it is.
AddressMap make_address_hook(PyObject* address_map, const std::shared_ptr<SystemRecord>& system,
                             const std::shared_ptr<InboxWaker>& waker,
                             Duration wait = kAddressMapWait);

}  // namespace quorl::py
