/*
 * Starts a system's node on its loop, clears up after a start that failed, and replaces a node the
 * cluster evicted. First starts and restarts both pass through start_system_loop, which turns the
 * cluster object into a NodeConfig, and then start_node_loop, which puts a new ClusterNode into
 * the SystemRecord and spawns the start task. The outcome comes back through the entry future,
 * whose done callback differs: on_start_settled empties the system so it can be entered again,
 * while report_failed_restart ends the node with a cause. The slots of the SystemRecord are the
 * state these steps share.
 */
#include "py/cluster/system_start.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "net/runtime/worker_pool.h"
#include "py/binding/conversions.h"
#include "py/bridge/awaited.h"
#include "py/bridge/future_glue.h"
#include "py/bridge/inbox.h"
#include "py/bridge/loop_calls.h"
#include "py/bridge/loop_host_bridge.h"
#include "py/bridge/node_log.h"
#include "py/bridge/runtime.h"
#include "py/client/address_hook.h"
#include "py/cluster/cluster_node.h"
#include "py/cluster/cluster_options.h"
#include "py/cluster/native_tasks.h"
#include "py/system/system_lifecycle.h"
#include "py/system/system_record.h"
#include "py/types/type_table.h"

namespace quorl::py {
namespace {

// The system's Runtime, else a pool of one thread per core the process may
// run on.
PyResult<std::shared_ptr<WorkerPool>> worker_pool_of(const SystemRecord& system) {
  if (system.runtime()) return system.runtime();
  return build_runtime(std::nullopt);
}

// An entry that failed or was given up: the node it started goes, and the
// system is back to not started.
PyStatus on_start_settled(SystemRecord& system, PyObject* entry) {
  // Cancellation is asked first because a cancelled asyncio future raises CancelledError when
  // asked for its exception. An entry that settled without an exception leaves everything in
  // place.
  QUORL_ASSIGN_OR_RETURN(bool cancelled, future_cancelled(entry));
  if (!cancelled) {
    QUORL_ASSIGN_OR_RETURN(PyRef exception, future_exception(entry));
    if (exception.get() == Py_None) return {};
  }
  // Exchanged with nullopt rather than moved from, since a moved-from optional still counts as
  // holding a value and the slot would look occupied.
  std::optional<NodeHandle> handle = system.node_slot.with(
      [](std::optional<NodeHandle>& held) { return std::exchange(held, std::nullopt); });
  std::shared_ptr<ClusterNode> node = system.cluster_node.with(
      [](std::shared_ptr<ClusterNode>& held) { return std::exchange(held, nullptr); });
  if (node) node->abort();
  // The old loop and system object stay in locals until the return, so their references are
  // dropped after the slot callbacks have ended; dropping a last reference can run Python code.
  PyRef loop = system.replace_loop(PyRef());
  PyRef self = system.system_slot.with([](PyRef& held) { return std::move(held); });
  return {};
}

// Nothing awaits the entry of a restart: its failure is the end of the
// system's node.
PyStatus report_failed_restart(const std::shared_ptr<SystemRecord>& system, PyObject* entry,
                               const std::optional<NodeHandle>& evicted) {
  QUORL_ASSIGN_OR_RETURN(bool cancelled, future_cancelled(entry));
  // A restart that was cancelled, or that fails while the system is stopping, is no news to
  // report.
  if (cancelled || system->stopping()) return {};
  QUORL_ASSIGN_OR_RETURN(PyRef exception, future_exception(entry));
  if (exception.get() == Py_None) return {};
  QUORL_ASSIGN_OR_RETURN(std::string text, str_text(exception.get()));
  const std::string cause =
      fmt::format("it was evicted from its cluster and could not start again: {}", text);
  // The failure is set before the handle goes back into the slot, so whoever finds it there finds
  // the cause too. A handle already in the slot is left alone.
  if (evicted) {
    evicted->set_failure(cause);
    system->node_slot.with([&](std::optional<NodeHandle>& held) {
      if (!held) held = *evicted;
    });
  }
  return report_node_failure(system, cause);
}

}  // namespace

PyStatus start_system_loop(const std::shared_ptr<SystemRecord>& system, PyObject* cluster,
                           PyObject* loop, PyObject* entry, PyObject* system_object,
                           const std::vector<std::string>& known) {
  // A str is caught here to show the right call. For the str node-a, the message quotes it with
  // its repr and suggests cluster=Cluster(bind='node-a').
  if (PyUnicode_Check(cluster)) {
    QUORL_ASSIGN_OR_RETURN(std::string shown, repr_text(cluster));
    return raise_error(PyExc_TypeError,
                       "cluster is {}, a str: the address goes into a Cluster, as in "
                       "cluster=Cluster(bind={})",
                       shown, shown);
  }
  // The cluster object is read in full before the system is touched: an attribute or option that
  // raises leaves the previously kept object and node as they were.
  QUORL_ASSIGN_OR_RETURN(PyRef address_map, attribute(cluster, "address_map"));
  QUORL_ASSIGN_OR_RETURN(NodeConfig config, cluster_options(cluster, system->options()));
  // Known addresses are appended after the configured seeds, without duplicates: seeds a, b with
  // known b, c give a, b, c.
  for (const std::string& address : known) {
    if (std::find(config.seeds.begin(), config.seeds.end(), address) == config.seeds.end()) {
      config.seeds.push_back(address);
    }
  }
  // Kept so that start_system can read the same object again after an eviction. The object it
  // replaces is released only when this function returns, outside the slot's callback.
  PyRef replaced = system->cluster_object.with(
      [&](PyRef& held) { return std::exchange(held, PyRef::borrow(cluster)); });
  return start_node_loop(system, std::move(config), address_map.get(), loop, entry,
                         system_object, true);
}

PyStatus start_node_loop(const std::shared_ptr<SystemRecord>& system, NodeConfig config,
                         PyObject* address_map, PyObject* loop, PyObject* entry,
                         PyObject* system_object, bool member) {
  // One waker serves the address hook, the node and the host bridge, so it is moved only at its
  // last use, in the request below.
  QUORL_ASSIGN_OR_RETURN(std::shared_ptr<InboxWaker> waker, open_inbox(loop));
  QUORL_ASSIGN_OR_RETURN(std::shared_ptr<WorkerPool> pool, worker_pool_of(*system));
  if (address_map != nullptr && address_map != Py_None) {
    config.address_map = make_address_hook(address_map, system, waker);
  }
  auto node = std::make_shared<ClusterNode>(std::move(pool), waker);
  // The node enters its slot before the start task is spawned, so that on_start_settled can find
  // and abort it when the entry is given up during the start. A node still in the slot from an
  // earlier start is aborted.
  std::shared_ptr<ClusterNode> previous = system->cluster_node.with(
      [&](std::shared_ptr<ClusterNode>& held) { return std::exchange(held, node); });
  if (previous) previous->abort();
  NodeStartRequest request{std::move(config), known_type_names(*system),
                           make_host_bridge(system, std::move(waker)), member};
  spawn_start_task(node, std::move(request), system, PyRef::borrow(entry),
                   PyRef::borrow(system_object));
  return {};
}

PyResult<PyRef> await_native_future(const std::shared_ptr<SystemRecord>& system, PyRef entry,
                                    UndoResult undo) {
  // The callback shares ownership of the system, which therefore outlives the entry. Its first
  // argument is the settled future itself, borrowed from the argument tuple.
  QUORL_TRY(add_done_callback_with(entry.get(), [system](PyObject* args) -> PyStatus {
    return on_start_settled(*system, PyTuple_GetItem(args, 0));
  }));
  return create_awaited_object(std::move(entry), std::move(undo));
}

PyStatus start_system(const std::shared_ptr<SystemRecord>& system,
                      std::optional<NodeHandle> evicted) {
  if (system->stopping()) return {};
  // A reference of its own keeps the cluster object alive through the start, during which
  // start_system_loop exchanges the slot's content.
  PyRef cluster = system->cluster_object.with([](PyRef& held) { return held.clone(); });
  if (!cluster) return {};
  PyResult<PyRef> self = system->system_object();
  PyResult<PyRef> loop = system->system_loop();
  // Having no system object or no loop to start on means there is nothing to restart. The Python
  // error is cleared because returning success with one still set would break the next Python
  // call.
  if (!self.ok() || !loop.ok()) {
    PyErr_Clear();
    return {};
  }
  // A restart has no caller waiting for it, so it gets an entry of its own, and the callback below
  // is where its failure is noticed.
  QUORL_ASSIGN_OR_RETURN(PyRef entry, create_future(loop.value().get()));
  QUORL_TRY(add_done_callback_with(
      entry.get(), [system, evicted = std::move(evicted)](PyObject* args) -> PyStatus {
        return report_failed_restart(system, PyTuple_GetItem(args, 0), evicted);
      }));
  // The addresses are copied out so that the start works on its own list. A row without an address
  // has nothing to offer as a seed and is skipped.
  std::vector<std::string> known = system->members.with([](const std::vector<MemberRow>& rows) {
    std::vector<std::string> addresses;
    for (const MemberRow& row : rows) {
      if (row.node.address) addresses.push_back(*row.node.address);
    }
    return addresses;
  });
  return start_system_loop(system, cluster.get(), loop.value().get(), entry.get(),
                           self.value().get(), known);
}

PyStatus evict_node(const std::shared_ptr<SystemRecord>& system) {
  // A system that is stopping ends its node itself and must not get a new one.
  if (system->stopping()) return {};
  QUORL_TRY(log_node_line(LogLevel::kWarning,
                          log_name(system->local_node_identity()) +
                              " was evicted from the cluster: its activations stop, and it "
                              "starts again under a new incarnation"));
  stop_all_activations(*system);
  std::optional<NodeHandle> handle = system->node_slot.with(
      [](std::optional<NodeHandle>& held) { return std::exchange(held, std::nullopt); });
  return spawn_leave_task(system, true, PyRef());
}

}  // namespace quorl::py
