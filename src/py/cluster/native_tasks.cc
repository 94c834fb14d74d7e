#include "py/cluster/native_tasks.h"

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "net/runtime/clock.h"
#include "net/runtime/oneshot.h"
#include "net/runtime/timer.h"
#include "py/activation/taken.h"
#include "py/binding/errors.h"
#include "py/bridge/future_glue.h"
#include "py/bridge/loop_calls.h"
#include "py/bridge/node_log.h"
#include "py/cluster/cluster_node.h"
#include "py/cluster/system_start.h"
#include "py/delivery/pending_answers.h"
#include "py/system/system_lifecycle.h"
#include "py/system/system_record.h"
#include "py/types/type_table.h"

namespace quorl::py {
namespace {

// How long a leave waits for its handoffs when now plus leave_timeout is
// past what the clock can tell: thirty years.
constexpr Duration kLongestLeaveWait{946080000, 0};
// How long a leave waits for its loop to pass on what its node handed it.
constexpr Duration kLoopCatchUp = Duration::from_millis(1000);

// Records the started node in the system and tells it the types the system
// knows; the entry then resolves with the system object.
PyStatus record_started(ClusterNode& node, SystemRecord& system, StartedNode started,
                        PyObject* entry, PyObject* system_object) {
  const NodeHandle handle = started.handle;
  node.node_task.with([&](std::optional<Task>& held) { held = started.task; });
  node.leave.with([&](std::optional<LeavePart>& held) {
    held = LeavePart{handle, started.task, started.leave_timeout, started.listener};
  });
  std::optional<NodeHandle> replaced = system.node_slot.with(
      [&](std::optional<NodeHandle>& held) { return std::exchange(held, handle); });
  system.set_identity(handle.node());
  std::vector<MemberRow> rows = handle.members().rows();
  std::vector<MemberRow> old_rows = system.members.with(
      [&](std::vector<MemberRow>& members) { return std::exchange(members, std::move(rows)); });
  for (TypeSettings& settings : known_type_names(system)) {
    handle.send(node_command::HostType{std::move(settings)});
  }
  for (std::string& name : failed_type_names(system)) {
    handle.send(node_command::UnhostType{std::move(name)});
  }
  return set_future_result(entry, system_object);
}

PyStatus finish_start(Result<StartedNode, std::string> result, const std::shared_ptr<ClusterNode>& node,
                      const std::shared_ptr<SystemRecord>& system, PyObject* entry,
                      PyObject* system_object) {
  node->start.with([](std::optional<Task>& held) { held.reset(); });
  QUORL_ASSIGN_OR_RETURN(bool done, future_done(entry));
  if (done || system->stopping()) {
    // Nobody waits for this node any more: it must not stay in the cluster.
    if (result.ok()) result.value().task.abort();
    if (done) return {};
    return cancel_handle(entry);
  }
  if (!result.ok()) {
    QUORL_ASSIGN_OR_RETURN(PyRef error, new_error(ErrorType::kRefused, result.error()));
    return set_future_exception(entry, error.get());
  }
  return record_started(*node, *system, std::move(result).value(), entry, system_object);
}

// The outcome of a start on its way to the loop. Dropped untaken, as when
// the loop closed before its job ran, it aborts the node it started: nobody
// would ever stop that node otherwise.
class StartOutcome {
 public:
  explicit StartOutcome(Result<StartedNode, std::string> result) : result_(std::move(result)) {}
  StartOutcome(StartOutcome&& other) noexcept
      : result_(std::move(other.result_)), taken_(std::exchange(other.taken_, true)) {}
  StartOutcome& operator=(StartOutcome&&) = delete;
  ~StartOutcome() {
    if (!taken_ && result_.ok()) result_.value().task.abort();
  }

  Result<StartedNode, std::string> take() {
    taken_ = true;
    return std::move(result_);
  }

 private:
  Result<StartedNode, std::string> result_;
  bool taken_ = false;
};

asio::awaitable<void> start_task(std::shared_ptr<ClusterNode> node, NodeStartRequest request,
                                 std::shared_ptr<SystemRecord> system, PyRef entry,
                                 PyRef system_object) {
  StartOutcome outcome(co_await start_node(std::move(request)));
  std::shared_ptr<InboxWaker> waker = node->waker;
  waker->post([outcome = std::move(outcome), node = std::move(node), system = std::move(system),
               entry = std::move(entry), system_object = std::move(system_object)]() mutable {
    return finish_start(outcome.take(), node, system, entry.get(), system_object.get());
  });
}

// On the loop, once the node is left: the system lets go of it, then stops
// or, after an eviction, starts again; `evicted` is the handle of the node
// that ended, when known.
PyStatus resolve_leave_future(const std::shared_ptr<ClusterNode>& node,
                              const std::shared_ptr<SystemRecord>& system, PyObject* exit,
                              bool abort, std::optional<NodeHandle> evicted) {
  node->abort();
  const bool current = system->cluster_node.with([&](std::shared_ptr<ClusterNode>& held) {
    return held == node;
  });
  if (current) {
    std::optional<NodeHandle> handle = system->node_slot.with(
        [](std::optional<NodeHandle>& held) { return std::exchange(held, std::nullopt); });
    std::shared_ptr<ClusterNode> released = system->cluster_node.with(
        [](std::shared_ptr<ClusterNode>& held) { return std::exchange(held, nullptr); });
  }
  if (exit == nullptr) return start_system(system, std::move(evicted));
  const NodeId self = system->local_node_identity();
  if (!abort && self.address) {
    QUORL_TRY(log_node_line(LogLevel::kInfo, log_name(self) + " left the cluster"));
  }
  return mark_stopped(*system, exit);
}

// A node that has stopped, on its way to the loop. Dropped untaken, as when
// the loop closed before its job ran, it still lets the system let go of
// the node, so that the node's threads end.
class LeftNode {
 public:
  LeftNode(std::shared_ptr<ClusterNode> node, std::shared_ptr<SystemRecord> system)
      : node_(std::move(node)), system_(std::move(system)) {}
  LeftNode(LeftNode&& other) noexcept = default;
  LeftNode& operator=(LeftNode&&) = delete;
  ~LeftNode() {
    if (!node_ || !system_) return;
    std::optional<NodeHandle> handle;
    std::shared_ptr<ClusterNode> released = system_->cluster_node.with(
        [&](std::shared_ptr<ClusterNode>& held) {
          return held == node_ ? std::exchange(held, nullptr) : nullptr;
        });
    if (released) {
      handle = system_->node_slot.with(
          [](std::optional<NodeHandle>& held) { return std::exchange(held, std::nullopt); });
    }
  }

  std::pair<std::shared_ptr<ClusterNode>, std::shared_ptr<SystemRecord>> take() {
    return {std::move(node_), std::move(system_)};
  }

 private:
  std::shared_ptr<ClusterNode> node_;
  std::shared_ptr<SystemRecord> system_;
};

// Waits for the node's handoffs for at most `limit`; then asks it for what
// is still unfinished and waits for that answer.
asio::awaitable<void> await_drained(const NodeHandle& handle, Duration limit) {
  auto [answer, answered] = make_oneshot<std::vector<ActorKey>>();
  handle.send(node_command::AwaitDrained{std::move(answer)});
  const SteadyInstant now = SteadyClock::now();
  SteadyInstant deadline = instant_after(now, limit);
  if (deadline == SteadyInstant::max()) deadline = instant_after(now, kLongestLeaveWait);
  std::optional<std::optional<std::vector<ActorKey>>> drained =
      co_await with_deadline(deadline, answered.wait());
  if (drained) co_return;
  handle.send(node_command::ReportHandoffs{});
  co_await answered.wait();
}

// Stops the node from the loop, once the loop has run every job posted to
// it before: what the node delivered to it, and what it handed back to the
// node in turn. From then on the program's messages raise, rather than
// follow the Stop into a node that reads no more: the loop sends both, so
// none slips between them. A loop held up in a callback may wait for the
// node to stop: after kLoopCatchUp, the node stops from here.
asio::awaitable<void> stop_from_loop(InboxWaker& waker, const NodeHandle& handle) {
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  const auto stop = [handle, stopped] {
    if (stopped->exchange(true)) return;
    handle.set_failure("it has left the cluster");
    handle.send(node_command::Stop{});
  };
  auto [ran, caught_up] = make_oneshot<bool>();
  waker.post([stop, ran = std::move(ran)]() mutable -> PyStatus {
    stop();
    (void)std::move(ran).send(true);
    return {};
  });
  (void)co_await with_deadline(instant_after(SteadyClock::now(), kLoopCatchUp), caught_up.wait());
  stop();
}

asio::awaitable<void> leave_task(std::shared_ptr<ClusterNode> node, LeavePart part, bool abort,
                                 std::shared_ptr<SystemRecord> system, PyRef exit) {
  if (abort) {
    part.task.abort();
  } else {
    part.handle.send(node_command::Leave{});
    part.handle.send(node_command::Depart{});
    co_await await_drained(part.handle, part.leave_timeout);
    // A message the node delivered to the loop for a key that is no longer
    // here goes back to the node, to be routed on: the node stops only
    // after it, or the message would be lost without a word. A loop that
    // closed drops the job, which ends the wait, and one held up in a
    // callback is waited for kLoopCatchUp at most.
    co_await stop_from_loop(*node->waker, part.handle);
  }
  co_await part.task.join();
  // The system of an evicted node starts a new one on the same port next,
  // which can listen there only once this node's listener has closed.
  if (part.listener) {
    part.listener->abort();
    co_await part.listener->join();
  }
  std::shared_ptr<InboxWaker> waker = node->waker;
  waker->post([left = LeftNode(std::move(node), std::move(system)), exit = std::move(exit), abort,
               handle = std::move(part.handle)]() mutable {
    auto [node, system] = left.take();
    return resolve_leave_future(node, system, exit.get(), abort, std::move(handle));
  });
}

template <class Answer>
void post_answer(const RunningNode& running, Answer answer, PyRef future) {
  running.node->waker->post([answer = std::move(answer), future = std::move(future)]() mutable {
    return settle_future(std::move(answer), future.get());
  });
}

asio::awaitable<void> placement_task(RunningNode running, std::string actor, std::string key,
                                     PyRef future) {
  auto [answer, answered] = make_oneshot<PlacementAnswer>();
  running.handle.send(node_command::QueryPlacement{std::move(answer), std::move(actor), std::move(key)});
  PlacementAnswer placement = (co_await answered.wait()).value_or(PlacementAnswer{});
  post_answer(running,
              task_answer::Placement{std::move(placement.owner), std::move(placement.candidates)},
              std::move(future));
}

asio::awaitable<void> stored_task(RunningNode running, PyRef future) {
  auto [answer, answered] = make_oneshot<std::vector<KeyListing>>();
  running.handle.send(node_command::QueryStored{std::move(answer)});
  std::vector<KeyListing> keys = (co_await answered.wait()).value_or(std::vector<KeyListing>{});
  post_answer(running, task_answer::StoredList{std::move(keys)}, std::move(future));
}

WriteFailure node_stopped(const NodeHandle& handle, std::string_view actor, std::string_view key) {
  if (std::optional<std::string> failure = handle.failure()) {
    return WriteFailure{WriteFailure::Kind::Unavailable, node_failure_text(actor, key, *failure)};
  }
  return WriteFailure{WriteFailure::Kind::Unavailable,
                      fmt::format("{}/{}: this node has stopped", actor, key)};
}

// The future of an activation gets a Taken: the key's pages and the token
// that fences its activation, or nothing for a key that is missing.
PyStatus settle_activation(ActivationAnswer answer, PyObject* future) {
  if (auto* failure = std::get_if<WriteFailure>(&answer)) {
    return settle_future(task_answer::Completion{std::move(*failure)}, future);
  }
  QUORL_ASSIGN_OR_RETURN(bool done, future_done(future));
  if (done) return {};
  std::optional<TakenPages> content;
  if (auto* activated = std::get_if<activation::Activated>(&answer)) {
    content = TakenPages{std::move(activated->state), activated->token, activated->created};
  }
  QUORL_ASSIGN_OR_RETURN(PyRef taken, create_taken_object(std::move(content)));
  return set_future_result(future, taken.get());
}

asio::awaitable<void> key_request_task(RunningNode running, std::string actor, std::string key,
                                       PageWrite write, PyRef future) {
  const NodeHandle& handle = running.handle;
  if (write.kind == PageWriteKind::kActivating) {
    auto [answer, answered] = make_oneshot<ActivationAnswer>();
    handle.send(node_command::ActivateKey{std::move(answer), actor, key, std::move(write.initial)});
    ActivationAnswer activation =
        (co_await answered.wait()).value_or(ActivationAnswer(node_stopped(handle, actor, key)));
    running.node->waker->post(
        [activation = std::move(activation), future = std::move(future)]() mutable {
          return settle_activation(std::move(activation), future.get());
        });
    co_return;
  }
  auto [answer, answered] = make_oneshot<WriteAnswer>();
  if (write.kind == PageWriteKind::kWriting) {
    handle.send(node_command::WriteState{write.active, std::move(answer), std::move(write.pages),
                                         write.token, actor, key});
  } else {
    handle.send(node_command::DeleteKey{write.active, std::move(answer), write.token, actor, key});
  }
  std::optional<WriteAnswer> written = co_await answered.wait();
  task_answer::Completion completion;
  if (!written) {
    completion.error = node_stopped(handle, actor, key);
  } else if (!written->ok()) {
    completion.error = written->error();
  }
  post_answer(running, std::move(completion), std::move(future));
}

}  // namespace

void spawn_start_task(const std::shared_ptr<ClusterNode>& node, NodeStartRequest request,
                      std::shared_ptr<SystemRecord> system, PyRef entry, PyRef system_object) {
  Task task = spawn(node->lane,
                    start_task(node, std::move(request), std::move(system), std::move(entry),
                               std::move(system_object)));
  node->start.with([&](std::optional<Task>& held) { held = std::move(task); });
}

PyStatus spawn_leave_task(const std::shared_ptr<SystemRecord>& system, bool abort, PyRef exit) {
  std::shared_ptr<ClusterNode> node =
      system->cluster_node.with([](std::shared_ptr<ClusterNode>& held) { return held; });
  if (!node) return exit ? mark_stopped(*system, exit.get()) : PyStatus();
  std::optional<LeavePart> part = node->leave.with(
      [](std::optional<LeavePart>& held) { return std::exchange(held, std::nullopt); });
  if (!part) return resolve_leave_future(node, system, exit.get(), abort, std::nullopt);
  std::shared_ptr<WorkerPool> pool = node->pool;
  asio::io_context& lane = node->lane;
  spawn(lane, leave_task(std::move(node), std::move(*part), abort, system, std::move(exit)));
  return {};
}

std::optional<RunningNode> running_node(SystemRecord& system) {
  std::optional<NodeHandle> handle = system.node_handle();
  if (!handle) return std::nullopt;
  std::shared_ptr<ClusterNode> node =
      system.cluster_node.with([](std::shared_ptr<ClusterNode>& held) { return held; });
  if (!node) return std::nullopt;
  return RunningNode{std::move(node), std::move(*handle)};
}

void spawn_placement_task(const RunningNode& running, std::string actor, std::string key,
                          PyRef future) {
  spawn(running.node->lane,
        placement_task(running, std::move(actor), std::move(key), std::move(future)));
}

void spawn_stored_task(const RunningNode& running, PyRef future) {
  spawn(running.node->lane, stored_task(running, std::move(future)));
}

void spawn_key_request_task(const RunningNode& running, std::string actor, std::string key,
                            PageWrite write, PyRef future) {
  spawn(running.node->lane, key_request_task(running, std::move(actor), std::move(key),
                                                        std::move(write), std::move(future)));
}

}  // namespace quorl::py
