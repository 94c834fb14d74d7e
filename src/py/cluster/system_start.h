// Starting and evicting the node of an ActorSystem with a `cluster=`
// object, on the system's loop.
//
// The first start comes from `__aenter__`; an eviction by the cluster ends
// the node at once and starts a new one from the same `cluster=` object,
// which joins under a fresh incarnation while the program goes on using
// the same system.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/command/node_handle.h"
#include "node/runtime/node_config.h"
#include "py/binding/py_result.h"
#include "py/bridge/awaited.h"

namespace quorl::py {

class SystemRecord;

// Reads the cluster object's `address_map` and options, keeps the object,
// opens the system's inbox on `loop` and spawns the start task, which
// completes `entry` with `system_object` once the node has joined. The node
// names `known` among its seeds too.
PyStatus start_system_loop(const std::shared_ptr<SystemRecord>& system, PyObject* cluster,
                           PyObject* loop, PyObject* entry, PyObject* system_object,
                           const std::vector<std::string>& known = {});

// Opens the system's inbox on `loop` and spawns the start task of a node
// from a copy of `config`, with `address_map` (NULL or None: none) as its
// address hook; `member` is false for a Client's node. The task completes
// `entry` with `system_object` once the node has joined.
PyStatus start_node_loop(const std::shared_ptr<SystemRecord>& system, NodeConfig config,
                         PyObject* address_map, PyObject* loop, PyObject* entry,
                         PyObject* system_object, bool member);

// The Awaited `__aenter__` returns over `entry`, undone by `undo` (see
// awaited.h). When the entry fails or is given up, the node it started is
// aborted and the system forgets its loop and its object, so that it may
// be entered again.
PyResult<PyRef> await_native_future(const std::shared_ptr<SystemRecord>& system, PyRef entry,
                                    UndoResult undo);

// Starts the node again after an eviction, from the kept cluster object,
// naming the members the evicted node listed among its seeds: it joins the
// cluster it was in again, even when it had founded it without seeds;
// nothing when the system is stopping or was never entered. A start that
// fails ends the system's node as a node task that fails does: the failure
// is reported (see report_node_failure), and `evicted`, the handle of the
// node that was evicted, becomes the system's again, failed with the cause,
// so that every later call fails with it.
PyStatus start_system(const std::shared_ptr<SystemRecord>& system,
                      std::optional<NodeHandle> evicted = std::nullopt);

// The cluster recorded this node as gone: every activation ends, the node
// is aborted, and a new one starts. Nothing while the system stops.
PyStatus evict_node(const std::shared_ptr<SystemRecord>& system);

}  // namespace quorl::py
