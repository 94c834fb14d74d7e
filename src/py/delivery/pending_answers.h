// Pending answers: the asks of a system waiting on their loop futures,
// bounded by their time-outs, and failed together when the system stops.
#pragma once

#include <memory>
#include <vector>

#include "py/binding/py_result.h"

namespace quorl::py {

class SystemRecord;

// Fails every waiting ask with Unavailable "the system stopped before
// {}/{} answered" ("... before the answer arrived" for one routed nowhere
// yet), and cancels the tasks running beside bodies. Errors are dropped.
void fail_pending_asks(SystemRecord& system);

// The Activation of every key active on the system, in the table's order.
std::vector<PyRef> snapshot_activations(SystemRecord& system);

}  // namespace quorl::py
