// The deadline clock of a system: the time-outs of its asks and the idle
// ends of its keys' waiting reads, in one table ordered by loop time and
// served by one loop timer armed for the earliest.
//
// A loop timer for each would put every one of them into the loop's own
// heap of timers, which orders them by calling Python: an ask or an idle
// wait would pay for that on every message.
#pragma once

#include <memory>

#include "py/binding/py_result.h"
#include "py/system/system_record.h"

namespace quorl::py {

// Runs `job` when the loop's time reaches `at`; the key withdraws it.
PyResult<ClockKey> schedule_deadline(const std::shared_ptr<SystemRecord>& system, double at,
                                     ClockJob job);
// Runs `job(system, number)` then.
PyResult<ClockKey> schedule_deadline(const std::shared_ptr<SystemRecord>& system, double at,
                                     PlainClockJob job, uint64_t number);

// Withdraws the job of `key`; nothing when it ran already or was withdrawn.
void withdraw_deadline(SystemRecord& system, const ClockKey& key);

// Drops every job and the loop timer of a system that has stopped.
void stop_deadline_clock(SystemRecord& system);

}  // namespace quorl::py
