// The idle clock of a system: the deadlines of its keys' waiting inbox
// reads in one heap, served by one loop timer armed for the earliest.
//
// A loop timer for each wait would put every idle key into the loop's own
// heap of timers, which orders them by calling Python; a system with many
// keys waiting would pay for it at every wait.
#pragma once

#include <cstdint>
#include <memory>

#include "py/binding/py_result.h"

namespace quorl::py {

class SystemRecord;

// Holds the deadline `at` (loop time) of a waiting read of the run; when
// it comes, the activation's idle deadline handler runs.
PyStatus schedule_idle_deadline(const std::shared_ptr<SystemRecord>& system, PyObject* activation,
                                uint64_t run_number, double at);

// Drops every deadline and the loop timer of a system that has stopped.
void stop_idle_clock(SystemRecord& system);

}  // namespace quorl::py
