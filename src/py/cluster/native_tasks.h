// The tasks that carry a Python call to the node and back.
//
// A call that needs the node never waits on the loop thread: it spawns a
// task on the worker pool, which sends node commands, waits for the node's
// answer and posts a job to the system's inbox; the job completes the loop
// future the call returned. Each task owns what it captured; the Python
// objects among that only travel to the job. A node that is gone drops the
// commands and closes their answer channels, and every task then answers
// with its default, so no task waits for a node that is gone.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "node/command/node_handle.h"
#include "node/runtime/start_node.h"
#include "py/activation/page_writes.h"
#include "py/binding/py_result.h"

namespace quorl::py {

struct ClusterNode;
class SystemRecord;

// Starts the node of `request` on `node`'s pool; once it has joined, or its
// start failed, its job records the node in the system and completes
// `entry` with `system_object`, or fails it with Refused and the start's
// text. When `entry` is done by then (the entry was given up), the started
// node is aborted and nothing is recorded.
void spawn_start_task(const std::shared_ptr<ClusterNode>& node, NodeStartRequest request,
                      std::shared_ptr<SystemRecord> system, PyRef entry, PyRef system_object);

// Ends the system's node: with `abort`, the node task is aborted and
// nothing is drained; without, the node leaves in order (Leave, Depart, the
// handoffs waited for at most leave_timeout, ReportHandoffs when that wait
// ran out, Stop) and its end is waited for. Then, on the loop, the system
// lets go of the node and, with `exit`, stops: its pending asks fail and
// `exit` resolves; without `exit` (an eviction) the node starts again. A
// node already being left is not left twice: the loop part runs at once.
PyStatus spawn_leave_task(const std::shared_ptr<SystemRecord>& system, bool abort, PyRef exit);

// The node of a system while it runs: where its tasks run and post, and
// its handle.
struct RunningNode {
  std::shared_ptr<ClusterNode> node;
  NodeHandle handle;
};
std::optional<RunningNode> running_node(SystemRecord& system);

// The placement of a key as the node sees it, as a quorl.Placement; a node
// that is gone answers no owner and no nodes.
void spawn_placement_task(const RunningNode& running, std::string actor, std::string key,
                          PyRef future);

// The keys the node's replica store holds, as (actor, key, deleted)
// tuples; a node that is gone answers none.
void spawn_stored_task(const RunningNode& running, PyRef future);

// One page write through the node: an activation (answered with a Taken),
// a write or a deletion (answered with None), or the write's exception; a
// node that is gone fails it with Unavailable "{}/{}: this node has
// stopped".
void spawn_key_request_task(const RunningNode& running, std::string actor, std::string key,
                            PageWrite write, PyRef future);

}  // namespace quorl::py
