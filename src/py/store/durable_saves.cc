/*
 * Moves saves and deletion drops between timers, the store and the durable-state cache. Each
 * request goes through call_store_or_fail, which counts it in `store_calls` until its answer
 * handler has run. A failed answer leads back to a timer whose job starts the next request, so a
 * retry is a chain of callbacks, not a loop in one function. A flush takes the waiting saves out
 * of the cache, starts them, then waits on a future that the falling count or a time-out resolves.
 */
#include "py/store/durable_saves.h"

#include <optional>
#include <string>

#include "py/bridge/future_glue.h"
#include "py/bridge/loop_calls.h"
#include "py/bridge/loop_host_bridge.h"
#include "py/bridge/observer_events.h"
#include "py/system/deadline_clock.h"
#include "py/system/system_record.h"
#include "py/types/type_table.h"

namespace quorl::py {
namespace {

// Counts one store call as answered; the last one a stopping system waits
// for resolves its future.
PyStatus finish_store_call(SystemRecord& system) {
  // The future is moved out inside `with` and resolved after it. With two calls in flight, the
  // first answer leaves 1 and yields no future; the second leaves 0 and takes it.
  PyRef waiting = system.store_calls.with([](StoreCalls& calls) {
    if (calls.in_flight > 0) --calls.in_flight;
    return calls.in_flight == 0 ? std::move(calls.all_answered) : PyRef();
  });
  if (!waiting) return {};
  return resolve_unless_done(waiting.get(), Py_None);
}

// Runs `job` `delay` from now on the system's deadline clock.
PyStatus run_after(const std::shared_ptr<SystemRecord>& system, Duration delay, ClockJob job) {
  // The clock takes a point in loop time, not a span: at 100.0 a delay of 2.5 seconds gives 102.5.
  QUORL_ASSIGN_OR_RETURN(double now, system->loop_time());
  QUORL_TRY(schedule_deadline(system, now + delay.as_seconds(), std::move(job)));
  return {};
}

StoreOp save_of(const StoreOperation& snapshot) {
  StoreOp op{StoreOp::Kind::kSave, std::nullopt, snapshot.stamp};
  if (snapshot.kind == StoreOperation::Kind::SaveState) op.state = snapshot.pages;
  return op;
}

// Where a save and its retries go: the key, the delay of its type and the
// time-out of its store calls.
struct SaveJob {
  std::shared_ptr<SystemRecord> system;
  std::string actor;
  std::string key;
  Duration delay;
  double timeout = 0;
};

// Takes the snapshot when the timer fires, not when it was armed, so writes made in between are
// covered by this one save. With nothing left to take, the chain ends here.
PyStatus run_delayed_save(const SaveJob& job) {
  if (job.system->stopped()) return {};
  std::optional<StoreOperation> snapshot = job.system->durable_states.with(
      [&](DurableStates& states) { return states.take_save(job.actor, job.key); });
  if (!snapshot) return {};
  return save_durable_snapshot(job.system, job.actor, job.key, *snapshot, job.delay, job.timeout);
}

PyStatus on_save_answer(const SaveJob& job, const StoreResult& result) {
  if (result.ok()) return {};
  report_write_failed(
      *job.system, job.actor, job.key, true,
      fmt::format("{}/{}: the store did not keep a write: {}", job.actor, job.key, result.error()));
  // Without a store every try would fail the same way, once per delay,
  // for ever.
  if (job.system->store() == nullptr) return {};
  const bool was_clean = job.system->durable_states.with(
      [&](DurableStates& states) { return states.mark_dirty(job.actor, job.key); });
  // A stopping system saves its dirty keys once more before it goes; a
  // clean mark means a newer write has armed a save already.
  if (!was_clean || job.system->stopping()) return {};
  // The delay stays the same, with no growing wait and no limit on tries: with 5 seconds, a
  // failure at 20 is tried again at 25.
  return arm_delayed_save(job.system, job.actor, job.key, job.delay, job.timeout);
}

struct DropJob {
  std::shared_ptr<SystemRecord> system;
  std::string actor;
  std::string key;
  // Kept through the retries, so each try and the final forget_deletion name the same deletion.
  Stamp deletion;
  double timeout = 0;
};

PyStatus on_drop_answer(const DropJob& job, const StoreResult& result) {
  if (result.ok()) {
    job.system->durable_states.with(
        [&](DurableStates& states) { states.forget_deletion(job.actor, job.key, job.deletion); });
    return {};
  }
  report_write_failed(*job.system, job.actor, job.key, true,
                      fmt::format("{}/{}: the store did not forget the deletion: {}", job.actor,
                                  job.key, result.error()));
  if (job.system->stopping()) return {};
  return arm_deletion_drop(job.system, job.actor, job.key, job.deletion, job.timeout);
}

PyStatus run_deletion_drop(DropJob job) {
  if (job.system->stopped()) return {};
  const StoreOp drop{StoreOp::Kind::kDrop, std::nullopt, job.deletion};
  // Copied out first because `job` is moved into the answer below, and the order in which call
  // arguments are evaluated is not fixed: reading `job.actor` there could find an emptied string.
  std::shared_ptr<SystemRecord> system = job.system;
  const std::string actor = job.actor;
  const std::string key = job.key;
  const double timeout = job.timeout;
  return call_store_or_fail(
      system, actor, key, drop, timeout,
      [job = std::move(job)](StoreResult result) { return on_drop_answer(job, result); });
}

// The pending exception, kept when it is the first of several.
void keep_first(PyRef& first) {
  // Fetching also clears the pending exception, so the caller can go on with further Python calls;
  // a later exception is dropped.
  PyRef exception = PyRef::steal(PyErr_GetRaisedException());
  if (!first) first = std::move(exception);
}

}  // namespace

double store_timeout_of(const SystemRecord& system, const ActorType& type) {
  return type.options.write_timeout.value_or(system.options().write_timeout).as_seconds();
}

PyStatus call_store_or_fail(const std::shared_ptr<SystemRecord>& system, std::string_view actor,
                            std::string_view key, const StoreOp& op, double timeout,
                            StoreAnswer answer) {
  PyObject* store = system->store();
  if (store == nullptr) return answer(fail(std::string(kNoStore)));
  // Counted before the call, so that an answer arriving during it already has its count to give
  // back.
  system->store_calls.with([](StoreCalls& calls) { ++calls.in_flight; });
  PyStatus called =
      invoke_store(store, actor, key, op, timeout,
                   [system, answer = std::move(answer)](StoreResult result) mutable -> PyStatus {
                     // The answer runs before the count falls: a store call it starts is counted
                     // first, so the count cannot touch 0 between the two and end a stop's wait
                     // early.
                     PyStatus answered = answer(std::move(result));
                     PyStatus finished = finish_store_call(*system);
                     if (!answered.ok()) return answered;
                     return finished;
                   });
  if (called.ok()) return {};
  // The answer was dropped uncalled: nothing waits for this call.
  PyRef exception = PyRef::steal(PyErr_GetRaisedException());
  // The original exception is set aside while the future is resolved, and an error from that is
  // cleared, so the caller sees why the call itself failed.
  if (!finish_store_call(*system).ok()) PyErr_Clear();
  PyErr_SetRaisedException(exception.release());
  return raised();
}

PyStatus arm_delayed_save(const std::shared_ptr<SystemRecord>& system, std::string_view actor,
                          std::string_view key, Duration delay, double timeout) {
  // The views may end with the caller, so the job owns copies that last until the timer fires.
  SaveJob job{system, std::string(actor), std::string(key), delay, timeout};
  return run_after(system, delay, [job = std::move(job)](double) { return run_delayed_save(job); });
}

PyStatus save_durable_snapshot(const std::shared_ptr<SystemRecord>& system, std::string_view actor,
                               std::string_view key, const StoreOperation& snapshot, Duration delay,
                               double timeout) {
  // The job leaves the snapshot out: a retry takes the key's state anew instead of sending this
  // one again.
  SaveJob job{system, std::string(actor), std::string(key), delay, timeout};
  return call_store_or_fail(
      system, actor, key, save_of(snapshot), timeout,
      [job = std::move(job)](StoreResult result) { return on_save_answer(job, result); });
}

PyStatus arm_deletion_drop(const std::shared_ptr<SystemRecord>& system, std::string_view actor,
                           std::string_view key, const Stamp& deletion, double timeout) {
  if (system->store() == nullptr) return {};
  DropJob job{system, std::string(actor), std::string(key), deletion, timeout};
  return run_after(system, system->options().leave_timeout, [job = std::move(job)](double) mutable {
    return run_deletion_drop(std::move(job));
  });
}

void report_write_failed(SystemRecord& system, std::string_view actor, std::string_view key,
                         bool write, std::string message) {
  report_event(system,
               observer_event::WriteFailed{std::string(actor), std::string(key), write,
                                           WriteFailure::Kind::Unavailable, std::move(message)});
}

PyStatus flush_durable_saves(const std::shared_ptr<SystemRecord>& system,
                             MoveOnlyFunction<PyStatus()> done) {
  std::vector<PendingSave> saves =
      system->durable_states.with([](DurableStates& states) { return states.take_every_save(); });
  PyRef failure;
  for (PendingSave& save : saves) {
    std::shared_ptr<const ActorType> type = resolve_actor_type(*system, save.actor);
    // A key whose type does not resolve is still saved, with the system's time-out and a default
    // Duration.
    Duration delay;
    double timeout = system->options().write_timeout.as_seconds();
    if (type) {
      delay = type->options.durable.delay;
      timeout = store_timeout_of(*system, *type);
    }
    // A save that cannot be started does not hold back the rest; its exception waits in `failure`
    // until the end.
    if (!save_durable_snapshot(system, save.actor, save.key, save.save, delay, timeout).ok()) {
      keep_first(failure);
    }
  }
  PyResult<PyRef> answered = system->new_loop_future();
  PyStatus waiting =
      answered.ok() ? add_done_callback_with(answered.value().get(),
                                             [system, done = std::move(done)](PyObject*) mutable {
                                               // Ended by leave_timeout: calls still in flight
                                               // resolve nothing more.
                                               PyRef unanswered =
                                                   system->store_calls.with([](StoreCalls& calls) {
                                                     return std::move(calls.all_answered);
                                                   });
                                               return done();
                                             })
                    : PyStatus(raised());
  if (!waiting.ok()) {
    // The stop goes on without waiting for the store.
    keep_first(failure);
    if (!done().ok()) keep_first(failure);
  } else {
    PyObject* future = answered.value().get();
    PyRef replaced;
    // The count is read and the future stored in one step, so the last answer cannot fall between
    // them unnoticed. An older future lands in `replaced` and is released outside `with`.
    const bool idle = system->store_calls.with([&](StoreCalls& calls) {
      if (calls.in_flight == 0) return true;
      replaced = std::exchange(calls.all_answered, answered.value().clone());
      return false;
    });
    // With three saves in flight, the answers bring the count to 2, 1 and 0, and the last resolves
    // the future; if one stays out, the timer does. Whichever comes second finds the future done
    // and leaves it.
    PyStatus armed = idle ? set_future_result(future, Py_None)
                          : run_after(system, system->options().leave_timeout,
                                      [answered = answered.value().clone()](double) {
                                        return resolve_unless_done(answered.get(), Py_None);
                                      });
    // Without a timer a silent store could hold the stop for ever, so the future is resolved at
    // once.
    if (!armed.ok()) {
      keep_first(failure);
      if (!resolve_unless_done(future, Py_None).ok()) keep_first(failure);
    }
  }
  if (!failure) return {};
  PyErr_SetRaisedException(failure.release());
  return raised();
}

}  // namespace quorl::py
