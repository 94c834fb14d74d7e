#include "py/delivery/pending_answers.h"

#include "py/binding/errors.h"
#include "py/bridge/loop_calls.h"
#include "py/delivery/cancellation.h"
#include "py/system/deadline_clock.h"
#include "py/types/type_table.h"

namespace quorl::py {
namespace {

PyStatus fail_entry(SystemRecord& system, PendingAnswer& entry,
                    std::optional<std::string_view> cause = std::nullopt) {
  QUORL_ASSIGN_OR_RETURN(bool done, future_done(entry.future.get()));
  if (done) return {};
  if (entry.timeout) withdraw_deadline(system, *entry.timeout);
  std::string text;
  if (cause) {
    text = entry.asked ? node_failure_text(entry.asked->actor, entry.asked->key, *cause)
                       : fmt::format("this node has stopped: {}", *cause);
  } else {
    text = entry.asked ? fmt::format("the system stopped before {}/{} answered", entry.asked->actor,
                                     entry.asked->key)
                       : "the system stopped before the answer arrived";
  }
  QUORL_ASSIGN_OR_RETURN(PyRef error, new_error(ErrorType::kUnavailable, text));
  return set_future_exception(entry.future.get(), error.get());
}

PyStatus ask_timeout_job(const std::shared_ptr<SystemRecord>& system, uint64_t request_id) {
  std::optional<PendingAnswer> entry = take_pending_answer(*system, request_id);
  if (!entry) return {};
  QUORL_ASSIGN_OR_RETURN(bool done, future_done(entry->future.get()));
  if (!done) {
    QUORL_ASSIGN_OR_RETURN(PyRef error,
                           checked(PyObject_CallFunction(PyExc_TimeoutError, "s",
                                                         "the answer did not arrive in time")));
    QUORL_TRY(set_future_exception(entry->future.get(), error.get()));
  }
  return cancel_ask(system, request_id, *entry);
}

PyResult<ClockKey> schedule_ask_timeout(const std::shared_ptr<SystemRecord>& system,
                                        uint64_t request_id, double seconds) {
  QUORL_ASSIGN_OR_RETURN(double now, system->loop_time());
  return schedule_deadline(system, now + seconds, &ask_timeout_job, request_id);
}

}  // namespace

uint64_t next_request_id(SystemRecord& system) {
  return system.pending_answers.with([](PendingAnswers& pending) { return pending.next_id++; });
}

void register_pending_answer(SystemRecord& system, uint64_t request_id, PyRef future,
                             PyRef schema, NodeIndex answer_row) {
  system.pending_answers.with([&](PendingAnswers& pending) {
    PendingAnswer& entry = pending.entries[request_id];
    entry.future = std::move(future);
    entry.schema = std::move(schema);
    entry.answer_row = answer_row;
  });
}

std::optional<PendingAnswer> take_pending_answer(SystemRecord& system, uint64_t request_id) {
  return system.pending_answers.with([&](PendingAnswers& pending) {
    std::optional<PendingAnswer> taken;
    auto found = pending.entries.find(request_id);
    if (found == pending.entries.end()) return taken;
    PendingAnswers::Entries::node_type node = pending.entries.extract(found);
    taken = std::move(node.mapped());
    // What the move left holds no Python reference.
    node.mapped() = PendingAnswer();
    pending.spare = std::move(node);
    return taken;
  });
}

double ask_timeout_seconds(SystemRecord& system, const RequestRef& target) {
  std::shared_ptr<const ActorType> type;
  if (const auto* entity = std::get_if<EntityRef>(&target)) {
    type = resolve_actor_type(system, entity->actor);
  }
  return ask_timeout_seconds(system, type.get());
}

double ask_timeout_seconds(SystemRecord& system, const ActorType* type) {
  Duration timeout = system.options().ask_timeout;
  if (type != nullptr && type->options.ask_timeout) timeout = *type->options.ask_timeout;
  return timeout.as_seconds();
}

PyStatus register_ask(const std::shared_ptr<SystemRecord>& system, uint64_t request_id,
                      PendingAnswer entry, double seconds) {
  QUORL_ASSIGN_OR_RETURN(entry.timeout, schedule_ask_timeout(system, request_id, seconds));
  system->pending_answers.with([&](PendingAnswers& pending) {
    if (pending.spare) {
      PendingAnswers::Entries::node_type node = std::move(pending.spare);
      node.key() = request_id;
      node.mapped() = std::move(entry);
      auto placed = pending.entries.insert(std::move(node));
      if (!placed.inserted) placed.position->second = std::move(placed.node.mapped());
    } else {
      pending.entries.insert_or_assign(request_id, std::move(entry));
    }
  });
  return {};
}

PyStatus arm_ask_timeout(const std::shared_ptr<SystemRecord>& system, uint64_t request_id,
                         double seconds) {
  QUORL_ASSIGN_OR_RETURN(ClockKey key, schedule_ask_timeout(system, request_id, seconds));
  // An ask answered meanwhile leaves its time-out on the clock, to find
  // nothing.
  system->pending_answers.with([&](PendingAnswers& pending) {
    auto found = pending.entries.find(request_id);
    if (found != pending.entries.end()) found->second.timeout = key;
  });
  return {};
}

PyStatus cancel_ask(const std::shared_ptr<SystemRecord>& system, uint64_t request_id,
                    PendingAnswer& entry) {
  if (entry.timeout) withdraw_deadline(*system, *entry.timeout);
  if (!entry.asked) return {};
  const RequestRef target =
      RequestTarget{system->local_node_identity(), static_cast<int64_t>(request_id)};
  if (std::optional<NodeHandle> handle = system->node_handle()) {
    handle->cancel(entry.asked->actor, entry.asked->key, target);
    return {};
  }
  return cancel_request(system, entry.asked->actor, entry.asked->key, target);
}

void fail_pending_asks(SystemRecord& system) {
  auto entries = system.pending_answers.with(
      [](PendingAnswers& pending) { return std::exchange(pending.entries, {}); });
  for (auto& [id, entry] : entries) {
    if (!fail_entry(system, entry).ok()) PyErr_Clear();
  }
  TaskSet tasks = system.side_tasks.with([](TaskSet& held) { return std::exchange(held, {}); });
  for (auto& [identity, task] : tasks) {
    if (!cancel_handle(task.get()).ok()) PyErr_Clear();
  }
}

void fail_pending_asks_for(SystemRecord& system, std::string_view cause) {
  auto entries = system.pending_answers.with(
      [](PendingAnswers& pending) { return std::exchange(pending.entries, {}); });
  for (auto& [id, entry] : entries) {
    if (!fail_entry(system, entry, cause).ok()) PyErr_Clear();
  }
}

std::string node_failure_text(std::string_view actor, std::string_view key, std::string_view cause) {
  return fmt::format("{}/{}: this node has stopped: {}", actor, key, cause);
}

std::vector<PyRef> snapshot_activations(SystemRecord& system) {
  return system.activations.with([](const ActivationTable& table) {
    std::vector<PyRef> activations;
    activations.reserve(table.size());
    for (const auto& [key, activation] : table) activations.push_back(activation.clone());
    return activations;
  });
}

}  // namespace quorl::py
