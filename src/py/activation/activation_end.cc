#include "py/activation/activation_end.h"

#include "py/activation/activation.h"
#include "py/activation/collection_runner.h"
#include "py/activation/message_inbox.h"
#include "py/activation/page_writes.h"
#include "py/activation/schedules.h"
#include "py/binding/conversions.h"
#include "py/bridge/future_glue.h"
#include "py/bridge/loop_calls.h"
#include "py/bridge/observer_events.h"
#include "py/delivery/answers.h"
#include "py/delivery/letters.h"
#include "py/delivery/sending.h"
#include "py/system/deadline_clock.h"
#include "py/system/system_lifecycle.h"
#include "py/system/system_record.h"

namespace quorl::py {
namespace {

void untrack_at_node(ActivationRecord& activation) {
  if (std::optional<NodeHandle> handle = activation.system->node_handle()) {
    handle->untrack_activation(activation.actor, activation.key);
  }
}

// Ends a release once its final write is done: a key the program released
// passes on what was queued for it meanwhile, unless another end (a
// hand-over while the write was in flight) finished it first.
PyStatus after_release(PyObject* activation_object, bool released) {
  ActivationRecord& activation = activation_of(activation_object);
  const bool finished = activation.fields.with(
      [](ActivationFields& fields) { return fields.phase == Phase::kFinished; });
  if (released && !finished) QUORL_TRY(pass_queue_on(activation_object));
  return finish_activation(activation_object);
}

// A queued letter as the node routes it: its bytes, its asker, its chain,
// and its sender's number (a letter of this system's own without one gets
// its next).
PyResult<Command> routed_command(ActivationRecord& activation, QueuedLetter queued) {
  Letter& letter = queued.message;
  QUORL_TRY(letter_bytes(letter));
  std::optional<RequestTarget> reply;
  if (queued.reply_to) reply = std::get<RequestTarget>(std::move(*queued.reply_to));
  if (letter.sent == 0 && !letter.sender()) letter.sent = activation.system->next_sent();
  std::optional<NodeId> sender = letter.sender();
  return Command(command::Deliver{activation.actor, activation.key, letter.take_message(), std::move(reply),
                                  letter.take_chain(), letter.sent, std::move(sender)});
}

PyStatus on_release_written(PyObject* activation_object, bool released, PyObject* write) {
  // A final write that failed does not stop the release.
  if (!future_result(write).ok()) PyErr_Clear();
  return after_release(activation_object, released);
}

// Whether a released key of a Python body holds nothing anybody gave it:
// nothing was kept for it when it started, it started from its type's
// default rather than a state its ref gave, and its body submitted no
// write (no state change, no schedule, no change of behaviour). Such a key
// is deleted rather than kept, as its next activation starts from that
// default anyway; a system that addresses millions of keys does not keep
// one entry for each of them. A state a body wrote is kept, even one equal
// to the default, since a later ref's initial state must not replace it.
// A durable type's keys stay as they are, their records being the store's.
bool holds_nothing_given(ActivationRecord& activation) {
  return activation.fields.with([](ActivationFields& fields) {
    return fields.created_at_default && fields.writes_submitted == 0 &&
           !fields.actor_type->options.durable.stores();
  });
}

}  // namespace

PyStatus release_activation(PyObject* activation_object) {
  ActivationRecord& activation = activation_of(activation_object);
  const bool released = activation.fields.with(
      [](ActivationFields& fields) { return fields.phase == Phase::kReleasing; });
  if (!released) {
    remove_activation(activation_object);
    QUORL_TRY(fail_queued_messages(activation_object, outcome_unreached,
                                   "the body ended without reading it"));
  }
  auto [pages, deleted, token, behavior] = activation.fields.with([](ActivationFields& fields) {
    return std::tuple(fields.written_pages, fields.deleted, fields.release_token,
                      fields.actor_type->behavior);
  });
  if (deleted) {
    if (std::optional<NodeHandle> handle = activation.system->node_handle()) {
      handle->release(activation.actor, activation.key, token);
    }
    return after_release(activation_object, released);
  }
  // A key whose pages hold nothing more is deleted rather than kept.
  bool nothing_more = false;
  if (behavior) {
    nothing_more = behavior->holds_nothing_more(pages);
  } else {
    nothing_more = holds_nothing_given(activation);
  }
  PageWrite final_write =
      nothing_more
          ? PageWrite{PageWriteKind::kDeleting, std::nullopt, {}, token, false}
          : PageWrite{PageWriteKind::kWriting, std::nullopt, std::move(pages), token, false};
  QUORL_ASSIGN_OR_RETURN(PyRef written, submit_write(activation.system, activation.actor,
                                                     activation.key, std::move(final_write)));
  return add_done_callback_with(
      written.get(),
      [activation = PyRef::borrow(activation_object), released](PyObject* args) -> PyStatus {
        return on_release_written(activation.get(), released, PyTuple_GetItem(args, 0));
      });
}

PyStatus close_activation(PyObject* activation_object) {
  ActivationRecord& activation = activation_of(activation_object);
  const std::optional<const char*> reason = activation.fields.with([&](ActivationFields& fields) {
    std::optional<const char*> why;
    if (fields.phase == Phase::kFinished || (fields.run && fields.run->body_task)) return why;
    // Whatever ends a key while its system leaves (a drain, a hand-over,
    // a stop at leave_timeout), the node is shutting down; any other close
    // lost the key to another member.
    why = activation.system->stopping() ? "the node is shutting down"
                                        : "the key moved to another node";
    return why;
  });
  if (!reason) return {};
  struct Collected {
    std::optional<QueuedLetter> message;
    PyRef source_task;
  };
  Collected collected = activation.fields.with([](ActivationFields& fields) {
    Collected taken;
    taken.message = std::exchange(fields.collection.message, std::nullopt);
    if (!fields.run) return taken;
    RunBlock& run = *fields.run;
    std::optional<QueuedLetter> message = std::exchange(run.current_message, std::nullopt);
    if (!run.answered) taken.message = std::move(message);
    taken.source_task = std::move(run.source_task);
    run.idle_deadline.reset();
    return taken;
  });
  PyStatus remembered;
  if (collected.source_task) remembered = cancel_handle(collected.source_task.get());
  if (remembered.ok() && collected.message) {
    if (!collected.message->reply_to) {
      report_message_dropped(*activation.system, activation.actor, activation.key, *reason);
    } else {
      remembered = send_answer(activation.system, *collected.message->reply_to,
                               outcome::Unreached{activation.actor, activation.key, *reason,
                                                  outcome::Reach::kTaken});
    }
  }
  if (remembered.ok()) remembered = pass_queue_on(activation_object);
  PyRef failure = remembered.ok() ? PyRef() : PyRef::steal(PyErr_GetRaisedException());
  QUORL_TRY(finish_activation(activation_object));
  if (failure) {
    PyErr_SetRaisedException(failure.release());
    return raised();
  }
  return {};
}

PyStatus end_without_run(PyObject* activation_object, Phase phase) {
  if (run_end_in(phase) == RunEnd::kRelease) return release_activation(activation_object);
  return close_activation(activation_object);
}

PyStatus pass_queue_on(PyObject* activation_object, std::optional<Command> start) {
  ActivationRecord& activation = activation_of(activation_object);
  const bool removed = remove_activation(activation_object, false);
  KeyMailbox::Drained drained =
      activation.fields.with([](ActivationFields& fields) { return fields.mailbox.drain(); });
  const auto dropped = [&] {
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    report_message_dropped(*activation.system, activation.actor, activation.key, printable_text(exception.get()));
  };
  std::optional<NodeHandle> handle = activation.system->node_handle();
  if (removed && handle && !handle->failure()) {
    std::vector<Command> queue;
    if (start) queue.push_back(std::move(*start));
    for (KeyMailbox::Entry& entry : drained.entries) {
      PyResult<Command> command = routed_command(activation, std::move(entry.queued));
      if (command.ok()) {
        queue.push_back(std::move(command).value());
      } else {
        dropped();
      }
    }
    handle->untrack_activation(activation.actor, activation.key, std::move(queue));
    return release_waiting_senders(activation, std::move(drained.waiters));
  }
  if (removed) untrack_at_node(activation);
  if (start) QUORL_TRY(route_message(activation.system, std::move(*start)));
  for (KeyMailbox::Entry& entry : drained.entries) {
    QueuedLetter& queued = entry.queued;
    std::optional<RequestTarget> reply;
    if (queued.reply_to) reply = std::get<RequestTarget>(std::move(*queued.reply_to));
    if (!route_letter(activation.system, activation.actor, activation.key,
                      std::move(queued.message), std::move(reply))
             .ok()) {
      dropped();
    }
  }
  return release_waiting_senders(activation, std::move(drained.waiters));
}

PyStatus hand_over_activation(PyObject* activation_object) {
  ActivationRecord& activation = activation_of(activation_object);
  struct Handed {
    PyRef waiter;
    bool ends_now = false;  // loaded, and no body or input is in hand
  };
  std::optional<Handed> handed = activation.fields.with([](ActivationFields& fields) {
    std::optional<Handed> made;
    // A key handed over, stopped or finished already ends as it does.
    if (!enter_phase(fields.phase, Phase::kHandingOver)) return made;
    made.emplace();
    if (fields.actor_type->behavior) return made;
    if (!fields.run) {
      made->ends_now = fields.loaded;
      return made;
    }
    fields.run->idle_deadline.reset();
    made->ends_now = !fields.run->body_task && !fields.run->parked;
    made->waiter = std::move(fields.run->waiter);
    return made;
  });
  if (!handed) return {};
  if (handed->waiter) {
    QUORL_ASSIGN_OR_RETURN(bool done, future_done(handed->waiter.get()));
    if (!done) {
      QUORL_ASSIGN_OR_RETURN(PyRef stop, new_stop_iteration());
      QUORL_TRY(set_future_exception(handed->waiter.get(), stop.get()));
    }
  }
  if (handed->ends_now) return close_activation(activation_object);
  // A native key waiting idle closes now; a busy one once its input is done.
  return wake_released_collection(activation_object);
}

PyStatus stop_activation(PyObject* activation_object) {
  ActivationRecord& activation = activation_of(activation_object);
  PyRef body_task = activation.fields.with([](ActivationFields& fields) {
    enter_phase(fields.phase, Phase::kStopping);
    return fields.run ? fields.run->body_task.clone() : PyRef();
  });
  if (body_task) return cancel_handle(body_task.get());
  // A native key busy with a write or an ask closes when that completes.
  if (collection_busy(activation_object)) return {};
  return run_collection(activation_object);
}

bool remove_activation(PyObject* activation_object, bool untrack) {
  ActivationRecord& activation = activation_of(activation_object);
  SystemRecord& system = *activation.system;
  PyRef removed = system.activations.with([&](ActivationTable& table) {
    auto found = table.find(ActorKeyView{activation.actor, activation.key});
    if (found == table.end() || found->second.get() != activation_object) return PyRef();
    PyRef held = std::move(found->second);
    table.erase(found);
    system.count_activation_removal();
    return held;
  });
  if (!removed) return false;
  if (untrack) untrack_at_node(activation);
  report_event(system, observer_event::ActivationEnded{activation.actor, activation.key});
  return true;
}

PyStatus finish_activation(PyObject* activation_object) {
  ActivationRecord& activation = activation_of(activation_object);
  std::vector<PyRef> timers;
  std::optional<ClockKey> idle_job;
  std::optional<std::vector<PyRef>> waiters = activation.fields.with([&](ActivationFields& fields) {
    std::optional<std::vector<PyRef>> taken;
    if (!enter_phase(fields.phase, Phase::kFinished)) return taken;
    if (fields.run) idle_job = std::exchange(fields.run->idle_job, std::nullopt);
    for (PyRef* timer : {&fields.collection.idle_timer, &fields.collection.deadline_timer}) {
      if (*timer) timers.push_back(std::move(*timer));
    }
    // The schedules stay in the pages, for the key's next activation.
    std::vector<PyRef> schedule_timers = take_schedule_timers(fields.schedules);
    std::move(schedule_timers.begin(), schedule_timers.end(), std::back_inserter(timers));
    taken = std::move(fields.release_waiters);
    fields.release_waiters.clear();
    return taken;
  });
  if (!waiters) return {};
  SystemRecord& system = *activation.system;
  if (idle_job) withdraw_deadline(system, *idle_job);
  QUORL_TRY(cancel_timers(std::move(timers)));
  QUORL_TRY(settle_drain(system));
  for (PyRef& waiter : *waiters) QUORL_TRY(resolve_unless_done(waiter.get(), Py_True));
  return {};
}

PyStatus end_unstarted(PyObject* activation_object, OutcomeMaker outcome,
                       std::optional<std::string_view> reason, PyObject* cause) {
  ActivationRecord& activation = activation_of(activation_object);
  remove_activation(activation_object);
  std::optional<RunBlock> run = activation.fields.with(
      [](ActivationFields& fields) { return std::exchange(fields.run, std::nullopt); });
  if (run) QUORL_TRY(retire_run(*activation.system, std::move(*run)));
  QUORL_TRY(fail_queued_messages(activation_object, outcome, reason, cause));
  return finish_activation(activation_object);
}

PyStatus end_moved(PyObject* activation_object) {
  ActivationRecord& activation = activation_of(activation_object);
  auto [run, state] = activation.fields.with([](ActivationFields& fields) {
    return std::pair(std::exchange(fields.run, std::nullopt),
                     std::exchange(fields.initial_state, std::nullopt));
  });
  if (run) QUORL_TRY(retire_run(*activation.system, std::move(*run)));
  // The state a Start gave was never written: the new owner creates the key
  // from it, ahead of the messages.
  std::optional<Command> start;
  if (state) start = command::Start{activation.actor, activation.key, std::move(state)};
  QUORL_TRY(pass_queue_on(activation_object, std::move(start)));
  return finish_activation(activation_object);
}

PyStatus abandon_activation(PyObject* activation_object) {
  ActivationRecord& activation = activation_of(activation_object);
  // A KeyboardInterrupt or SystemExit is no failure of the key: it goes on
  // to stop the program.
  const bool exit = exit_requested();
  PyRef exception = PyRef::steal(PyErr_GetRaisedException());
  if (!exit) {
    report_event(*activation.system,
                 observer_event::ActivationFailed{activation.actor, activation.key,
                                                  host_object(exception.clone())});
  }
  // Its asks learn the failure, as its cause.
  QUORL_TRY(end_unstarted(activation_object, outcome_unreached, std::nullopt,
                          exit ? nullptr : exception.get()));
  if (!exit) return {};
  PyErr_SetRaisedException(exception.release());
  return raised();
}

PyStatus arm_idle_timer(PyObject* activation_object, uint64_t run_number) {
  ActivationRecord& activation = activation_of(activation_object);
  const double delay = idle_after_of(activation).idle_after.as_seconds();
  QUORL_ASSIGN_OR_RETURN(double now, activation.system->loop_time());
  // A run keeps one deadline on the idle clock at a time: one that comes
  // while the run waits with a later deadline is put back for it.
  const bool scheduled = activation.fields.with([&](ActivationFields& fields) {
    RunBlock* run = fields.run_if(run_number);
    if (run == nullptr) return true;
    run->idle_deadline = now + delay;
    return std::exchange(run->idle_scheduled, true);
  });
  if (scheduled) return {};
  return schedule_idle_deadline(activation_object, run_number, now + delay);
}

PyStatus on_idle_deadline(PyObject* activation_object, uint64_t run_number, double now) {
  ActivationRecord& activation = activation_of(activation_object);
  std::optional<double> later;
  PyRef waiter = activation.fields.with([&](ActivationFields& fields) {
    RunBlock* run = fields.run_if(run_number);
    if (run == nullptr) return PyRef();
    if (run->idle_deadline && *run->idle_deadline > now) {
      later = run->idle_deadline;
      return PyRef();
    }
    run->idle_scheduled = false;
    run->idle_job.reset();
    if (!run->idle_deadline) return PyRef();
    run->idle_deadline.reset();
    return std::move(run->waiter);
  });
  if (later) return schedule_idle_deadline(activation_object, run_number, *later);
  if (!waiter) return {};
  QUORL_ASSIGN_OR_RETURN(bool done, future_done(waiter.get()));
  if (done) return {};
  QUORL_ASSIGN_OR_RETURN(PyRef stop, new_stop_iteration());
  return set_future_exception(waiter.get(), stop.get());
}

PyStatus schedule_idle_deadline(PyObject* activation_object, uint64_t run_number, double at) {
  ActivationRecord& activation = activation_of(activation_object);
  QUORL_ASSIGN_OR_RETURN(
      ClockKey job, schedule_deadline(activation.system, at,
                                      [activation = PyRef::borrow(activation_object),
                                       run_number](double now) -> PyStatus {
                                        return on_idle_deadline(activation.get(), run_number, now);
                                      }));
  // The job holds the key's activation: a run that ends withdraws it.
  const bool current = activation.fields.with([&](ActivationFields& fields) {
    RunBlock* run = fields.run_if(run_number);
    if (run == nullptr) return false;
    run->idle_job = job;
    return true;
  });
  if (!current) withdraw_deadline(*activation.system, job);
  return {};
}

}  // namespace quorl::py
