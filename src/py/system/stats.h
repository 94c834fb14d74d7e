// The statistics a system reports: its activations by type, the answers it
// waits for, and its node's writes and connections.
#pragma once

#include "py/binding/py_result.h"

namespace quorl::py {

class SystemRecord;

// A quorl.Stats of what the system counts now. The counts are read one
// table at a time, so they need not agree with one another to the message.
// RuntimeError "the system has stopped" after the exit, "the system has not
// started" before the entry.
PyResult<PyRef> build_stats(SystemRecord& system);

// The docstring of the `stats` method of ActorSystem and Client.
inline constexpr char kStatsDoc[] =
    "stats($self)\n--\n\nWhat this counts now: the activations of a node by type and the "
    "writes of its keys, the answers it waits for, its connections and what they carried, and "
    "the payloads from peers it dropped.";

}  // namespace quorl::py
