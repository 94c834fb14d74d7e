/*
 * Turns a finished body task into what its key does next. `on_run_done` reads the task's outcome
 * and either parks it in the run block behind writes in flight or hands it to `end_run`, which
 * splits by phase and outcome into a close, a failure with a delayed restart, or a return. The run
 * number goes along so that `run_if` can tell the current run from one already replaced. Decisions
 * are made inside `fields.with`, and the calls that act on them follow outside it.
 */
#include "py/activation/run_end.h"

#include <limits>

#include "py/activation/activation.h"
#include "py/activation/activation_end.h"
#include "py/activation/activation_start.h"
#include "py/activation/behavior_change.h"
#include "py/bridge/loop_calls.h"
#include "py/delivery/answers.h"
#include "py/system/system_record.h"

namespace quorl::py {
namespace {

PyStatus restart_job(PyObject* activation_object, uint64_t run_number);

RunEnd run_end_of(ActivationRecord& activation) {
  return activation.fields.with([](ActivationFields& fields) { return run_end_in(fields.phase); });
}

// Decides under the lock and acts on the copied decision. A changed behaviour takes precedence
// over both the next run and the release; without one, `next_run` alone chooses between them.
PyStatus end_returned_run(PyObject* activation_object, uint64_t run_number) {
  ActivationRecord& activation = activation_of(activation_object);
  struct Decision {
    bool next_run = false;
    bool behavior_changed = false;
    std::optional<RunBlock> retired;
  };
  std::optional<Decision> decision = activation.fields.with([&](ActivationFields& fields) {
    std::optional<Decision> made;
    RunBlock* run = fields.run_if(run_number);
    if (run == nullptr) return made;
    made.emplace();
    made->behavior_changed = fields.behavior_changed;
    const bool queued = fields.mailbox.size() > 0;
    run->current_message.reset();
    bool stays;
    if (run_end_in(fields.phase) == RunEnd::kRelease) {
      // A released key gets no next run even with messages queued. Its block stays only for a
      // changed behaviour, since control then goes to `apply_behavior` or `begin_key` and not to
      // `release_activation`.
      stays = fields.behavior_changed;
    } else if (run->cancelled) {
      // A cancelled run goes again whatever it read and whether or not anything is queued.
      made->next_run = stays = true;
    } else {
      // Both are needed: a body that returns without reading would leave the same queue behind and
      // be run again without end. With 3 messages queued and `read` false, the key is released.
      made->next_run = run->read && queued;
      stays = made->next_run || fields.behavior_changed;
    }
    // The block is moved out under the lock but retired after it, so `retire_run` is free to work
    // on it without holding the fields.
    if (!stays) made->retired = std::exchange(fields.run, std::nullopt);
    return made;
  });
  if (!decision) return {};
  if (decision->retired) QUORL_TRY(retire_run(*activation.system, std::move(*decision->retired)));
  if (!decision->behavior_changed) {
    if (decision->next_run) return start_run(activation_object);
    return release_activation(activation_object);
  }
  auto [behavior, type_name] = activation.fields.with([&](ActivationFields& fields) {
    return std::pair(behavior_of_pages(fields.written_pages, activation.actor),
                     fields.actor_type->name);
  });
  // The flag only says that some write changed the behaviour. The written pages say where it
  // ended: if it changed away and back, the names match and the key begins again under the type it
  // has.
  if (behavior != type_name) return apply_behavior(activation_object, behavior);
  return begin_key(activation_object);
}

// A body that failed before it read anything answers the asks waiting for
// it with that failure at once, rather than leave them to their time-outs
// while it restarts, and fails again; its tells wait for a run that reads.
PyStatus fail_waiting_asks(PyObject* activation_object, PyObject* exception) {
  ActivationRecord& activation = activation_of(activation_object);
  // Taking the asks out first means that the next run, should it fail as well, does not find them
  // and answer them twice.
  KeyMailbox::Drained asks =
      activation.fields.with([](ActivationFields& fields) { return fields.mailbox.take_asks(); });
  // Askers come from two places in the drained asks, the plain waiters and the queued entries, and
  // both get the same outcome.
  std::vector<RequestRef> askers = std::move(asks.waiters);
  for (KeyMailbox::Entry& entry : asks.entries) askers.push_back(std::move(*entry.queued.reply_to));
  if (askers.empty()) return {};
  QUORL_ASSIGN_OR_RETURN(Outcome outcome,
                         raised_outcome(activation, exception, outcome::Reach::kNotTaken));
  for (const RequestRef& asker : askers) {
    QUORL_TRY(send_answer(activation.system, asker, outcome, exception));
  }
  return {};
}

// A run that raised: its failures so far, none when it is no longer the
// current run, and whether it read a message.
struct FailedRun {
  std::optional<uint32_t> failures;
  bool read = true;
};

// Counts the run's failure and reports it: ActivationFailed, and to the
// asker of the message in hand, unless the body answered it, what the body
// raised.
PyResult<FailedRun> report_failed_run(PyObject* activation_object, uint64_t run_number,
                                      PyObject* exception) {
  ActivationRecord& activation = activation_of(activation_object);
  FailedRun failed;
  std::optional<QueuedLetter> message;
  activation.fields.with([&](ActivationFields& fields) {
    RunBlock* run = fields.run_if(run_number);
    if (run == nullptr) return;
    // The count stops at its maximum, as wrapping to 0 would make the back-off start over.
    if (run->failures != std::numeric_limits<uint32_t>::max()) ++run->failures;
    failed.failures = run->failures;
    failed.read = run->read;
    // The message leaves the block even when the body has answered it; only an unanswered one is
    // passed on for the failure to be sent to its asker.
    std::optional<QueuedLetter> handled = std::exchange(run->current_message, std::nullopt);
    if (!run->answered) message = std::move(handled);
  });
  if (failed.failures) {
    QUORL_TRY(fail_handled_message(activation_object, std::move(message), exception));
  }
  return failed;
}

PyStatus end_failed_run(PyObject* activation_object, uint64_t run_number, PyRef exception) {
  ActivationRecord& activation = activation_of(activation_object);
  ActivationSettings settings = idle_after_of(activation);
  QUORL_ASSIGN_OR_RETURN(FailedRun failed,
                         report_failed_run(activation_object, run_number, exception.get()));
  if (!failed.read) QUORL_TRY(fail_waiting_asks(activation_object, exception.get()));
  const double delay = restart_delay(settings.backoff, failed.failures.value_or(1));
  // A released key has no run to wait for, so it skips the back-off and ends as after a return.
  if (run_end_of(activation) == RunEnd::kRelease) return end_returned_run(activation_object, run_number);
  QUORL_ASSIGN_OR_RETURN(PyRef loop, activation.system->system_loop());
  // The callback holds its own reference to the activation for the length of the delay. The
  // timer's handle is not kept, so nothing here can call the restart off; `restart_job` looks at
  // the phase again instead.
  QUORL_ASSIGN_OR_RETURN(PyRef timer, call_later(loop.get(), delay,
                                                 [activation = PyRef::borrow(activation_object),
                                                  run_number](PyObject*) -> PyStatus {
                                                   return restart_job(activation.get(), run_number);
                                                 }));
  return {};
}

PyStatus end_run_steps(PyObject* activation_object, uint64_t run_number, PyRef exception) {
  ActivationRecord& activation = activation_of(activation_object);
  if (run_end_of(activation) == RunEnd::kClose) {
    // A body that raised on its key's way out is reported as any failure
    // is; the close then passes the queue on.
    if (exception) QUORL_TRY(report_failed_run(activation_object, run_number, exception.get()));
    return close_activation(activation_object);
  }
  if (exception) return end_failed_run(activation_object, run_number, std::move(exception));
  return end_returned_run(activation_object, run_number);
}

PyStatus restart_job(PyObject* activation_object, uint64_t run_number) {
  ActivationRecord& activation = activation_of(activation_object);
  // The phase may have moved during the back-off. A release goes through `end_run`, and so gets
  // its closing of the key on failure.
  const RunEnd end = run_end_of(activation);
  if (end == RunEnd::kClose) return close_activation(activation_object);
  if (end == RunEnd::kRelease) return end_run(activation_object, run_number, PyRef());
  return start_run(activation_object);
}

}  // namespace

PyStatus on_run_done(PyObject* activation_object, uint64_t run_number, PyObject* task) {
  ActivationRecord& activation = activation_of(activation_object);
  PyRef outcome;
  // This has to come first: asking a cancelled task for its exception raises CancelledError. A
  // cancelled task leaves `outcome` empty, just as a return does.
  QUORL_ASSIGN_OR_RETURN(bool cancelled, future_cancelled(task));
  if (!cancelled) {
    QUORL_ASSIGN_OR_RETURN(PyRef raised_exception, future_exception(task));
    if (raised_exception.get() != Py_None) outcome = std::move(raised_exception);
  }
  struct Done {
    bool parked = false;
    PyRef body_task;
    PyRef reader_task;
    PyRef older_outcome;
  };
  std::optional<Done> done = activation.fields.with([&](ActivationFields& fields) {
    std::optional<Done> made;
    RunBlock* run = fields.run_if(run_number);
    if (run == nullptr) return made;
    made.emplace();
    made->parked = finishes_writes_in_flight(fields.phase) && !fields.writes_in_flight.empty();
    made->body_task = std::move(run->body_task);
    if (made->parked) {
      // Writes made after this point (a schedule firing rewrites its page)
      // do not hold the run's end back.
      run->parked = true;
      // The last write in flight now marks how far the run waits. The list is not empty here, as
      // `parked` requires it.
      run->parked_until = fields.writes_in_flight.back();
      // From here the outcome lives in the block, and this call returns without ending the run.
      // Whatever was parked before is dropped outside the lock, with `done`.
      made->older_outcome = std::exchange(run->parked_outcome, std::move(outcome));
    }
    made->reader_task = std::move(run->reader_task);
    return made;
  });
  if (!done) return {};
  if (done->reader_task) activation.system->task_table.forget_task(done->reader_task.get());
  if (done->parked) return {};
  return end_run(activation_object, run_number, std::move(outcome));
}

PyStatus end_run(PyObject* activation_object, uint64_t run_number, PyRef exception) {
  if (end_run_steps(activation_object, run_number, std::move(exception)).ok()) return {};
  // The first failure is set aside because the close calls into Python and must not start with an
  // exception set. It is put back as the one the caller sees; a failure of the close itself is
  // only written out as unraisable.
  PyRef failure = PyRef::steal(PyErr_GetRaisedException());
  if (!close_activation(activation_object).ok()) PyErr_WriteUnraisable(activation_object);
  PyErr_SetRaisedException(failure.release());
  return raised();
}

}  // namespace quorl::py
