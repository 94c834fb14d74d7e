#include "py/system/system_lifecycle.h"

#include "py/activation/activation.h"
#include "py/activation/activation_end.h"
#include "py/activation/message_inbox.h"
#include "py/bridge/awaited.h"
#include "py/bridge/future_glue.h"
#include "py/bridge/loop_calls.h"
#include "py/bridge/node_log.h"
#include "py/bridge/observer_events.h"
#include "py/bridge/stock_clock.h"
#include "py/cluster/cluster_node.h"
#include "py/cluster/native_tasks.h"
#include "py/cluster/system_start.h"
#include "py/delivery/pending_answers.h"
#include "py/store/durable_saves.h"
#include "py/system/deadline_clock.h"
#include "py/system/system_record.h"

namespace quorl::py {
namespace {

// Ends the stop of a system once its activations are over: with a node the
// node is left first; without one a clean stop first saves its durable
// keys still waiting for a delayed save, and the system stops once the
// store has answered (for at most leave_timeout).
PyStatus finish_stop(const std::shared_ptr<SystemRecord>& system, PyObject* exit_future,
                     bool aborted) {
  if (system->node_handle()) return spawn_leave_task(system, aborted, PyRef::borrow(exit_future));
  system->set_stopping();
  // A node still starting (again, after an eviction) must not join a
  // system that stops.
  std::shared_ptr<ClusterNode> starting = system->cluster_node.with(
      [](std::shared_ptr<ClusterNode>& held) { return std::exchange(held, nullptr); });
  if (starting) starting->abort();
  if (aborted) return mark_stopped(*system, exit_future);
  return flush_durable_saves(system, [system, exit_future = PyRef::borrow(exit_future)]() {
    return mark_stopped(*system, exit_future.get());
  });
}

// Whether a clean exit hands the keys over to the members that take them:
// its node runs.
bool hands_keys_over(const SystemRecord& system) {
  std::optional<NodeHandle> handle = system.node_handle();
  return handle && !handle->failure();
}

// Cancels the work still running beside bodies when a leave stops waiting
// for it, to be reported dropped as it ends.
void cut_side_work(SystemRecord& system) {
  system.set_side_work_cut();
  std::vector<PyRef> tasks = system.side_tasks.with([](const TaskSet& held) {
    std::vector<PyRef> taken;
    for (const auto& [identity, task] : held) taken.push_back(task.clone());
    return taken;
  });
  for (PyRef& task : tasks) {
    if (!cancel_handle(task.get()).ok()) PyErr_Clear();
  }
}

// Waits, for at most leave_timeout, for the keys to be done; the timer that
// stops them then, or none when there was nothing to wait for. A system
// without a running node lets each key read what is queued for it and end;
// a node hands each key over to the member that takes it (or, when none
// can, lets it drain so), and waits for the work beside its bodies too,
// whose outcomes the node routes to the keys' new owners. Once stopped, a
// key, or work cut, is waited for until its body or task has ended: the
// member that takes the key starts it only then, and what the key had
// queued goes there with its end.
PyResult<PyRef> drain(const std::shared_ptr<SystemRecord>& system, PyObject* loop,
                      PyObject* drained) {
  std::vector<PyRef> activations = snapshot_activations(*system);
  PyRef replaced =
      system->drained_future.with([&](PyRef& held) { return std::exchange(held, PyRef::borrow(drained)); });
  if (!hands_keys_over(*system)) {
    for (PyRef& activation : activations) {
      activation_of(activation.get()).fields.with(
          [](ActivationFields& fields) { enter_phase(fields.phase, Phase::kClosing); });
      QUORL_TRY(feed_inbox(activation.get()));
    }
  }
  QUORL_TRY(settle_drain(*system));
  QUORL_ASSIGN_OR_RETURN(bool done, future_done(drained));
  if (done) return PyRef();
  const double timeout = system->options().leave_timeout.as_seconds();
  QUORL_ASSIGN_OR_RETURN(
      PyRef timer,
      call_later(loop, timeout,
                 [system](PyObject*) -> PyStatus {
                   stop_all_activations(*system);
                   if (hands_keys_over(*system)) cut_side_work(*system);
                   return settle_drain(*system);
                 }));
  return timer;
}

}  // namespace

PyStatus mark_stopped(SystemRecord& system, PyObject* exit_future) {
  system.set_stopping();
  system.set_stopped();
  fail_pending_asks(system);
  stop_deadline_clock(system);
  system.ask_waiters.clear();
  // The system object is held while the system is entered, and no longer.
  PyRef entered = system.system_slot.with([](PyRef& held) { return std::move(held); });
  std::vector<PyRef> waiters =
      system.exit_waiters.with([](std::vector<PyRef>& held) { return std::exchange(held, {}); });
  QUORL_TRY(resolve_unless_done(exit_future, Py_None));
  for (PyRef& waiter : waiters) QUORL_TRY(resolve_unless_done(waiter.get(), Py_None));
  return {};
}

namespace {

// Binds the system to the running loop and calls `start_node` with the loop
// and the entry future: without a node to start (`starts_node` false) the
// entry resolves at once; a start that fails at once unbinds the system.
template <class StartNode>
PyResult<PyRef> enter(const std::shared_ptr<SystemRecord>& system, PyObject* self,
                      bool starts_node, StartNode start_node) {
  if (system->stopping()) return raise_error(PyExc_RuntimeError, "the system has stopped");
  QUORL_ASSIGN_OR_RETURN(PyRef loop, running_loop());
  QUORL_TRY(observer_wants(*system));
  system->set_stock_clock(keeps_stock_clock(loop.get()));
  PyRef old_loop = system->replace_loop(loop.clone());
  PyRef old_self =
      system->system_slot.with([&](PyRef& held) { return std::exchange(held, PyRef::borrow(self)); });
  QUORL_ASSIGN_OR_RETURN(PyRef entered, create_future(loop.get()));
  // A cancellation that reaches the entry once it is over, before the block
  // begins, leaves the system entered with no block to exit it: it exits as
  // a block that raised does.
  UndoResult exit_unentered = [system]() -> PyStatus {
    QUORL_ASSIGN_OR_RETURN(PyRef exited, exit_system(system, true));
    return {};
  };
  if (!starts_node) {
    QUORL_TRY(set_future_result(entered.get(), self));
    return create_awaited_object(std::move(entered), std::move(exit_unentered));
  }
  if (!start_node(loop.get(), entered.get()).ok()) {
    PyRef forgotten_loop = system->replace_loop(PyRef());
    PyRef forgotten_self = system->system_slot.with([](PyRef& held) { return std::move(held); });
    return raised();
  }
  return await_native_future(system, std::move(entered), std::move(exit_unentered));
}

}  // namespace

PyResult<PyRef> enter_system(const std::shared_ptr<SystemRecord>& system, PyObject* self,
                             PyObject* cluster) {
  return enter(system, self, cluster != nullptr, [&](PyObject* loop, PyObject* entry) {
    return start_system_loop(system, cluster, loop, entry, self);
  });
}

PyResult<PyRef> enter_client(const std::shared_ptr<SystemRecord>& system, PyObject* self,
                             const NodeConfig& config, PyObject* address_map) {
  return enter(system, self, true, [&](PyObject* loop, PyObject* entry) {
    return start_node_loop(system, config, address_map, loop, entry, self, false);
  });
}

PyResult<PyRef> exit_system(const std::shared_ptr<SystemRecord>& system, bool aborted) {
  QUORL_ASSIGN_OR_RETURN(PyRef exit_future, system->new_loop_future());
  // A system that has stopped has nothing left to end.
  if (system->stopped()) {
    QUORL_TRY(set_future_result(exit_future.get(), Py_None));
    return create_awaited_object(std::move(exit_future));
  }
  if (aborted) {
    system->set_stopping();
    system->set_stopped();
    stop_all_activations(*system);
    QUORL_TRY(finish_stop(system, exit_future.get(), true));
    return create_awaited_object(std::move(exit_future));
  }
  // A clean exit already under way is joined: draining again would take
  // the drain over from it, which then waits out leave_timeout.
  const bool joined = system->exit_waiters.with([&](std::vector<PyRef>& waiters) {
    const bool under_way = !waiters.empty();
    waiters.push_back(exit_future.clone());
    return under_way;
  });
  if (joined) return create_awaited_object(std::move(exit_future));
  if (std::optional<NodeHandle> handle = system->node_handle()) {
    handle->send(node_command::Leave{});
    if (handle->node().address) {
      QUORL_TRY(log_node_line(LogLevel::kInfo, log_name(handle->node()) + " leaves the cluster"));
    }
  }
  system->set_stopping();
  QUORL_ASSIGN_OR_RETURN(PyRef loop, system->system_loop());
  QUORL_ASSIGN_OR_RETURN(PyRef drained, create_future(loop.get()));
  QUORL_ASSIGN_OR_RETURN(PyRef timer, drain(system, loop.get(), drained.get()));
  QUORL_TRY(add_done_callback_with(
      drained.get(), [system, exit_future = exit_future.clone(),
                      timer = std::move(timer)](PyObject*) -> PyStatus {
        // The timer would otherwise stop the activations of a later entry.
        if (timer) QUORL_TRY(cancel_handle(timer.get()));
        return finish_stop(system, exit_future.get(), false);
      }));
  return create_awaited_object(std::move(exit_future));
}

PyStatus settle_drain(SystemRecord& system) {
  if (!system.stopping()) return {};
  const bool keys_left =
      system.activations.with([](const ActivationTable& table) { return !table.empty(); });
  const bool work_left = hands_keys_over(system) &&
                         system.side_tasks.with([](const TaskSet& tasks) { return !tasks.empty(); });
  if (keys_left || work_left) return {};
  PyRef future = system.drained_future.with([](PyRef& held) { return std::move(held); });
  if (future) return resolve_unless_done(future.get(), Py_None);
  return {};
}

void stop_all_activations(SystemRecord& system) {
  for (PyRef& activation : snapshot_activations(system)) {
    if (!stop_activation(activation.get()).ok()) PyErr_Clear();
  }
}

}  // namespace quorl::py
