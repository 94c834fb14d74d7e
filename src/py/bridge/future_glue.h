// The glue between native results and asyncio futures, on the loop thread:
// done-callbacks that run native closures, copying one future's outcome to
// another, completing a future from what a native task answered, running
// an awaitable beside a body, and chaining an awaitable state update to the
// write of its result.
//
// Native code never completes a future that is already done: a result for
// a cancelled or finished future is dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/actor/actor_key.h"
#include "core/membership/node_id.h"
#include "node/replication/write_failure.h"
#include "py/binding/py_result.h"
#include "py/bridge/callback.h"

namespace quorl::py {

class SystemRecord;

// asyncio.get_running_loop(), or its RuntimeError.
PyResult<PyRef> running_loop();

// future.add_done_callback(Callback(closure)).
PyStatus add_done_callback_with(PyObject* future, LoopClosure closure);

// Copies the outcome of the done `source` to `target`, unless `target` is
// done: its cancellation, exception or result.
PyStatus forward_future_outcome(PyObject* source, PyObject* target);

// What a native task answers for the future of a Python call.
namespace task_answer {
// A write, a deletion or another call that gives nothing back, or the
// node's error.
struct Completion {
  std::optional<WriteFailure> error;
};
// The keys whose state a node keeps.
struct StoredList {
  std::vector<KeyListing> keys;
};
// Where a key goes: its owner, when one is known, and every node keeping it.
struct Placement {
  std::optional<NodeId> owner;
  std::vector<NodeId> nodes;
};
}  // namespace task_answer

using TaskAnswer =
    std::variant<task_answer::Completion, task_answer::StoredList, task_answer::Placement>;

// Completes `future` with the answer, unless it is done: None, a list of
// (actor, key, deleted), a quorl.Placement, or the exception of the node's
// error (Unavailable, Fencing or MessageTooLarge with its text).
PyStatus settle_future(TaskAnswer answer, PyObject* future);

// What an awaitable run beside a body gave.
struct SpawnOutcome {
  bool raised = false;  // `value` is the exception it raised, else its result
  PyRef value;
  bool cut = false;  // cancelled by a leave that stopped waiting for it: nothing came
};
using SpawnReport = MoveOnlyFunction<PyStatus(SpawnOutcome)>;

// Runs `awaitable` as a task on the system's loop, kept in its side tasks
// until it ends; when it ends other than cancelled, or cut by a leave,
// `report` gets what it gave. RuntimeError "the system has not started"
// without a loop.
PyStatus spawn_coroutine(const std::shared_ptr<SystemRecord>& system, PyObject* awaitable,
                         SpawnReport report);

// Starts writing `value` as a key's new state; the write's future.
using StateWrite = MoveOnlyFunction<PyResult<PyRef>(PyObject* value)>;

// Ties the task of an awaitable state change to the future its update
// returned: the change's result is written with `write` and the update's
// future gets the write's outcome; cancelling the update's future cancels
// the change; a change that fails or is cancelled fails or cancels the
// update, unless its future is done already.
PyStatus chain_update(PyObject* change_task, PyObject* update_future, StateWrite write);

}  // namespace quorl::py
