// The host bridge of a system: every operation a node calls becomes a job
// on the system's inbox, and returns at once.
//
// The bridge holds its system weakly: a command or an event posted for a
// system that is gone is dropped, while a store request is posted all the
// same, since its node waits for the answer.
#pragma once

#include <memory>
#include <string>

#include "node/host/host_bridge.h"
#include "node/host/loop_command.h"
#include "py/binding/py_result.h"
#include "py/bridge/inbox_waker.h"

namespace quorl::py {

class SystemRecord;

// Posts `command` as a job that runs it on the system's loop, unless the
// system is gone. Any thread.
void wake_inbox(const std::weak_ptr<SystemRecord>& system, InboxWaker& waker, LoopCommand&& command);

// The node of the system has gone without being asked to: the failure is
// logged at ERROR on the "quorl.node" logger, the observer sees this node
// dead, and the asks waiting for answers fail with the cause. Loop thread.
PyStatus report_node_failure(const std::shared_ptr<SystemRecord>& system, const std::string& cause);

// The bridge of `system` over its inbox. Loop thread: it takes the system's
// store.
std::shared_ptr<HostBridge> make_host_bridge(const std::shared_ptr<SystemRecord>& system,
                                             std::shared_ptr<InboxWaker> waker);

// The answer to a store request of a system without a store.
inline constexpr char kNoStore[] =
    "this system has no store, which a durable type needs: pass store= to its ActorSystem";

}  // namespace quorl::py
