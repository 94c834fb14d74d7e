// Durable saves of a system without a node: the store copies of its keys'
// latest states.
//
// The write path (activation/local_writes.h) records every state of a
// durable key in the system's durable-state cache and decides what the
// store is asked: a save now, one delayed save that covers every write
// until its delay runs out, or, after a deletion, the drop of the key one
// `leave_timeout` later. A failed save is reported as WriteFailed and
// tried again after another delay with the state the key has then; a
// failed drop is tried again every `leave_timeout`. Nothing is tried again
// once the system stops, nor when the system has no store at all. A clean
// stop saves every key still waiting for its delayed save and waits for
// the store's answers, for at most `leave_timeout`.
//
// Delays run on the system's deadline clock, which a stopped system drops.
// Loop thread only.
#pragma once

#include <memory>
#include <string_view>

#include "core/replication/ballot.h"
#include "core/base/duration.h"
#include "core/replication/store_records.h"
#include "py/binding/py_result.h"
#include "py/store/store_calls.h"

namespace quorl::py {

class SystemRecord;
struct ActorType;

// How long a store call for the keys of `type` may take: its write_timeout,
// else the system's, in seconds.
double store_timeout_of(const SystemRecord& system, const ActorType& type);

// invoke_store with the system's store, counted among the calls a stopping
// system waits for; without a store, `answer` gets the failure "this system
// has no store, ..." at once.
PyStatus call_store_or_fail(const std::shared_ptr<SystemRecord>& system, std::string_view actor,
                            std::string_view key, const StoreOp& op, double timeout,
                            StoreAnswer answer);

// One save of the key `delay` from now, of whatever state it has then.
PyStatus arm_delayed_save(const std::shared_ptr<SystemRecord>& system, std::string_view actor,
                          std::string_view key, Duration delay, double timeout);

// Saves `snapshot` (SaveState or SaveDeletion) now; a failure marks the
// key again and arms a save `delay` later.
PyStatus save_durable_snapshot(const std::shared_ptr<SystemRecord>& system, std::string_view actor,
                               std::string_view key, const StoreOperation& snapshot, Duration delay,
                               double timeout);

// The drop of the key's deletion `deletion`, one leave_timeout from now;
// nothing without a store.
PyStatus arm_deletion_drop(const std::shared_ptr<SystemRecord>& system, std::string_view actor,
                           std::string_view key, const Stamp& deletion, double timeout);

// A WriteFailed event (reason "unavailable") of a write, or of the read
// that activates the key when `write` is false.
void report_write_failed(SystemRecord& system, std::string_view actor, std::string_view key,
                         bool write, std::string message);

// At a clean stop: saves every key whose delayed save has not run yet, and
// runs `done` once every store call in flight has answered, or after
// leave_timeout, whichever comes first.
PyStatus flush_durable_saves(const std::shared_ptr<SystemRecord>& system,
                             MoveOnlyFunction<PyStatus()> done);

}  // namespace quorl::py
