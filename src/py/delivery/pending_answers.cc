#include "py/delivery/pending_answers.h"

#include "py/binding/conversions.h"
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

// "the answer did not arrive in time", then whom the ask waited for and
// how long.
std::string timeout_text(const PendingAnswer& entry) {
  if (!entry.asked) {
    return fmt::format("the answer did not arrive in time: no answer within {:g} s", entry.waits);
  }
  return fmt::format("the answer did not arrive in time: {}/{} did not answer within {:g} s",
                     entry.asked->actor, entry.asked->key, entry.waits);
}

PyStatus ask_timeout_job(const std::shared_ptr<SystemRecord>& system, uint64_t request_id) {
  std::optional<PendingAnswer> entry = take_pending_answer(*system, request_id);
  if (!entry) return {};
  QUORL_ASSIGN_OR_RETURN(bool done, future_done(entry->future.get()));
  if (!done) {
    QUORL_ASSIGN_OR_RETURN(PyRef text, new_text(timeout_text(*entry)));
    QUORL_ASSIGN_OR_RETURN(
        PyRef error,
        checked(PyObject_CallFunctionObjArgs(PyExc_TimeoutError, text.get(), nullptr)));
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
    if (pending.spares.size() < PendingAnswers::kSpareLimit) {
      pending.spares.push_back(std::move(node));
    }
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

namespace {

// Drops the time-outs at the front of the queue whose asks left the
// pending answers, and the queue's every such time-out once it holds more
// than twice as many as there are entries: each pass over the queue
// follows as many asks as it looks at, so every ask pays for a bounded
// share of them.
void drop_left_timeouts(PendingAnswers& pending) {
  std::deque<QueuedTimeout>& queue = pending.timeouts;
  while (!queue.empty() && !pending.entries.contains(queue.front().request_id)) {
    queue.pop_front();
  }
  if (queue.size() > 2 * pending.entries.size() + 64) {
    std::erase_if(queue, [&](const QueuedTimeout& timeout) {
      return !pending.entries.contains(timeout.request_id);
    });
  }
}

PyStatus arm_queued_timeouts(const std::shared_ptr<SystemRecord>& system, double at,
                             uint64_t job);

// The clock job of the queued time-outs: each ask at the front whose time
// has come times out, in the order they were made, and the job is armed
// again for the next one.
PyStatus queued_timeouts_job(const std::shared_ptr<SystemRecord>& system, uint64_t job) {
  QUORL_ASSIGN_OR_RETURN(double now, system->loop_time());
  std::vector<uint64_t> due;
  uint64_t next_job = 0;
  std::optional<double> next = system->pending_answers.with([&](PendingAnswers& pending) {
    std::optional<double> later;
    if (pending.timeouts_job != job) return later;
    std::deque<QueuedTimeout>& queue = pending.timeouts;
    while (!queue.empty()) {
      const QueuedTimeout front = queue.front();
      if (pending.entries.contains(front.request_id)) {
        if (front.at > now) {
          later = front.at;
          break;
        }
        due.push_back(front.request_id);
      }
      queue.pop_front();
    }
    pending.timeouts_job = later ? ++pending.timeouts_jobs_made : 0;
    if (later) pending.timeouts_job_at = *later;
    next_job = pending.timeouts_job;
    return later;
  });
  PyRef failure;
  for (uint64_t request_id : due) {
    if (!ask_timeout_job(system, request_id).ok() && !failure) {
      failure = PyRef::steal(PyErr_GetRaisedException());
    }
  }
  PyStatus armed = next ? arm_queued_timeouts(system, *next, next_job) : PyStatus();
  if (failure) {
    if (!armed.ok()) PyErr_Clear();
    PyErr_SetRaisedException(failure.release());
    return raised();
  }
  return armed;
}

// Files the queue's clock job numbered `job` at `at`; when that fails, the
// queue is left without one, and the next ask arms it again.
PyStatus arm_queued_timeouts(const std::shared_ptr<SystemRecord>& system, double at,
                             uint64_t job) {
  if (schedule_deadline(system, at, &queued_timeouts_job, job).ok()) return {};
  system->pending_answers.with([&](PendingAnswers& pending) {
    if (pending.timeouts_job == job) pending.timeouts_job = 0;
  });
  return raised();
}

// Takes out the entry of an ask whose time-out could not be armed, keeping
// the error raised.
Failure<PyErrorSet> drop_unarmed_ask(SystemRecord& system, uint64_t request_id) {
  PyRef failure = PyRef::steal(PyErr_GetRaisedException());
  std::optional<PendingAnswer> entry = take_pending_answer(system, request_id);
  if (entry && entry->timeout) withdraw_deadline(system, *entry->timeout);
  entry.reset();
  PyErr_SetRaisedException(failure.release());
  return raised();
}

}  // namespace

PyStatus register_ask(const std::shared_ptr<SystemRecord>& system, uint64_t request_id,
                      PendingAnswer entry, double seconds) {
  QUORL_ASSIGN_OR_RETURN(double now, system->loop_time());
  const double at = now + seconds;
  entry.waits = seconds;
  // Whether the time-out is queued, and the queue's job to arm for its
  // front when none is armed (number 0 when one is); a time-out due before
  // the last one queued, or before the queue's job, goes on the clock
  // alone.
  bool queued = false;
  uint64_t job = 0;
  double job_at = 0;
  system->pending_answers.with([&](PendingAnswers& pending) {
    drop_left_timeouts(pending);
    const bool in_order = pending.timeouts.empty() || pending.timeouts.back().at <= at;
    if (in_order && (pending.timeouts_job == 0 || pending.timeouts_job_at <= at)) {
      pending.timeouts.push_back(QueuedTimeout{at, request_id});
      queued = true;
      if (pending.timeouts_job == 0) {
        job = pending.timeouts_job = ++pending.timeouts_jobs_made;
        job_at = pending.timeouts_job_at = pending.timeouts.front().at;
      }
    }
    if (!pending.spares.empty()) {
      PendingAnswers::Entries::node_type node = std::move(pending.spares.back());
      pending.spares.pop_back();
      node.key() = request_id;
      node.mapped() = std::move(entry);
      auto placed = pending.entries.insert(std::move(node));
      if (!placed.inserted) placed.position->second = std::move(placed.node.mapped());
    } else {
      pending.entries.insert_or_assign(request_id, std::move(entry));
    }
  });
  if (queued && job == 0) return {};
  PyStatus armed = queued ? arm_queued_timeouts(system, job_at, job)
                          : arm_ask_timeout(system, request_id, seconds);
  if (!armed.ok()) return drop_unarmed_ask(*system, request_id);
  return {};
}

PyStatus arm_ask_timeout(const std::shared_ptr<SystemRecord>& system, uint64_t request_id,
                         double seconds) {
  QUORL_ASSIGN_OR_RETURN(ClockKey key, schedule_ask_timeout(system, request_id, seconds));
  // An ask answered meanwhile leaves its time-out on the clock, to find
  // nothing.
  system->pending_answers.with([&](PendingAnswers& pending) {
    auto found = pending.entries.find(request_id);
    if (found == pending.entries.end()) return;
    found->second.timeout = key;
    found->second.waits = seconds;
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
  auto entries = system.pending_answers.with([](PendingAnswers& pending) {
    pending.timeouts.clear();
    pending.timeouts_job = 0;
    return std::exchange(pending.entries, {});
  });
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
