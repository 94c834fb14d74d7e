// The address hook: how a node's dials, which run on worker threads, reach
// the program's `address_map`, a Python callable that runs only on the loop.
//
// Every dial posts a job to the system's inbox that calls the map with the
// address "host:port" and waits for the text it returns, for at most
// kAddressMapWait. A map that raises or returns anything but a str, an
// answer that does not come in time, and a system that is gone (the hook
// holds it weakly) all leave the dial with the address as given; a gone
// system does so at once. Nothing is cached: each dial asks again.
#pragma once

#include <memory>

#include "core/base/duration.h"
#include "net/transport_config.h"
#include "py/binding/python.h"

namespace quorl::py {

class InboxWaker;
class SystemRecord;

inline constexpr Duration kAddressMapWait{5, 0};

// The hook to put into a node's configuration (NodeConfig::address_map) for
// `address_map`, a callable (never None), posting through the system's inbox
// `waker`. Made on the loop thread; called on any thread. `wait` bounds each
// lookup.
AddressMap make_address_hook(PyObject* address_map, const std::shared_ptr<SystemRecord>& system,
                             const std::shared_ptr<InboxWaker>& waker,
                             Duration wait = kAddressMapWait);

}  // namespace quorl::py
