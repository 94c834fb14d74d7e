/*
 * Drives keys whose type is a built-in collection rather than a Python body. The pump takes one
 * input at a time, a queued message or a due deadline, and gives it to the collection's handle,
 * whose outcome is then applied: timers armed, a follow-up asked, pages written or answers sent.
 * When a write or a follow-up is left in flight the pump returns, and the callback on its future
 * applies the result and starts the pump again. With an empty mailbox the key waits until a wake,
 * its deadline or its idle timer. All of this state lives in the activation's fields.collection,
 * so a step that goes in flight must record itself there before its callback can run.
 */
#include "py/activation/collection_runner.h"

#include <algorithm>

#include "collections/collection.h"
#include "py/activation/activation.h"
#include "py/activation/activation_end.h"
#include "py/activation/message_inbox.h"
#include "py/activation/page_writes.h"
#include "py/bridge/future_glue.h"
#include "py/bridge/loop_calls.h"
#include "py/bridge/node_log.h"
#include "py/delivery/answers.h"
#include "py/delivery/letters.h"
#include "py/delivery/pending_answers.h"
#include "py/delivery/sending.h"
#include "py/system/system_record.h"

namespace quorl::py {
namespace {

// Returns a shared reference, so the behaviour outlives a change of actor_type made while a caller
// is still using it. It is null when the type is not a collection, and callers check for that.
std::shared_ptr<const CollectionBehavior> behavior_of(ActivationRecord& activation) {
  return activation.fields.with(
      [](ActivationFields& fields) { return fields.actor_type->behavior; });
}

// The view owns nothing: `bytes` must stay alive and unchanged for as long as the collection reads
// it.
ByteView view_of(const Bytes& bytes) { return {bytes.data(), bytes.size()}; }

// Declared ahead because the timers and futures set up below call these jobs, and the jobs lead
// back into the functions that set them up.
PyStatus collection_deadline_job(PyObject* activation_object);
PyStatus collection_idle_job(PyObject* activation_object);
PyStatus collection_write_done(PyObject* activation_object, PyObject* write);
PyStatus collection_answer_job(PyObject* activation_object, PyObject* answer);

// Fails the message being handled: ActivationFailed, and its asker gets
// ActorFailed.
PyStatus fail_current_message(PyObject* activation_object, PyObject* exception) {
  ActivationRecord& activation = activation_of(activation_object);
  // The message leaves the field before it is failed, so the next pump does not find it still in
  // hand. It may be empty, as when a write that came from a deadline fails.
  std::optional<QueuedLetter> message = activation.fields.with([](ActivationFields& fields) {
    return std::exchange(fields.collection.message, std::nullopt);
  });
  return fail_handled_message(activation_object, std::move(message), exception);
}

// Sends go out in order, and the first failure leaves the rest unsent. An entity gets a fresh
// letter with an empty chain and no reply target; any other target is answered with a value.
PyStatus send_collection_outcome(ActivationRecord& activation, std::vector<CollectionSend> sends) {
  for (CollectionSend& send : sends) {
    if (const auto* entity = std::get_if<EntityRef>(&send.target)) {
      QUORL_TRY(route_letter(activation.system, entity->actor, entity->key,
                             Letter{std::move(send.body), {}}, std::nullopt));
    } else {
      QUORL_TRY(send_answer(activation.system, send.target, outcome::Value{std::move(send.body)}));
    }
  }
  return {};
}

// Asks the follow-up's target; the message waits for the answer, which
// collection_answer_job hands to the collection. A request target is sent
// nothing: the ask's time-out fails the message.
PyStatus send_follow_up(PyObject* activation_object, FollowUp follow_up, const Bytes& message) {
  ActivationRecord& activation = activation_of(activation_object);
  const std::shared_ptr<SystemRecord>& system = activation.system;
  QUORL_ASSIGN_OR_RETURN(PyRef future, system->new_loop_future());
  const uint64_t request_id = next_request_id(*system);
  // The pending entry, its time-out and the callback are all in place before the letter is routed,
  // so an answer that comes at once already finds its request.
  register_pending_answer(*system, request_id, future.clone(), PyRef(), 0);
  const RequestTarget reply{system->local_node_identity(), static_cast<int64_t>(request_id)};
  QUORL_TRY(arm_ask_timeout(system, request_id, ask_timeout_seconds(*system, follow_up.target)));
  QUORL_TRY(add_done_callback_with(
      future.get(), [activation = PyRef::borrow(activation_object)](PyObject* args) -> PyStatus {
        return collection_answer_job(activation.get(), PyTuple_GetItem(args, 0));
      }));
  std::vector<ChainEntry> chain = activation.fields.with([&](ActivationFields& fields) {
    CollectionState& collection = fields.collection;
    // collection_answer_job does nothing when this field is empty, so it is set before the letter
    // leaves. The bytes are copied because `message` belongs to the caller, which may return long
    // before the answer arrives.
    collection.suspended = SuspendedMessage{message, request_id};
    // The ask carries the chain of the message in hand, extended by this key and the hold number
    // the pump gave that message. Without a message in hand the chain starts at this key.
    ChainEntry asker{activation.actor, activation.key, collection.hold};
    if (!collection.message) return std::vector<ChainEntry>{std::move(asker)};
    return extend_chain(collection.message->message.chain(), std::move(asker));
  });
  const auto* entity = std::get_if<EntityRef>(&follow_up.target);
  if (entity == nullptr) return {};
  Bytes asked = follow_up.encode(RequestRef(reply));
  return route_letter(system, entity->actor, entity->key, Letter{std::move(asked), std::move(chain)},
                      reply);
}

// Applies what the collection made of an input (`message` is none for a
// deadline): true when nothing is left in flight and the pump goes on.
PyResult<bool> apply_collection_outcome(PyObject* activation_object,
                                        const CollectionBehavior& behavior,
                                        CollectionOutcome outcome, const Bytes* message) {
  ActivationRecord& activation = activation_of(activation_object);
  // Each applied outcome replaces the deadline as a whole: the old timer is cancelled even when
  // the outcome sets none, which leaves the key without a deadline.
  PyRef old_deadline = activation.fields.with(
      [](ActivationFields& fields) { return std::move(fields.collection.deadline_timer); });
  if (old_deadline) QUORL_TRY(cancel_handle(old_deadline.get()));
  if (outcome.deadline) {
    QUORL_ASSIGN_OR_RETURN(double now, wall_clock_now());
    QUORL_ASSIGN_OR_RETURN(PyRef loop, activation.system->system_loop());
    QUORL_ASSIGN_OR_RETURN(
        PyRef timer,
        call_later(loop.get(), std::max(*outcome.deadline - now, 0.0),
                   [activation = PyRef::borrow(activation_object)](PyObject*) -> PyStatus {
                     return collection_deadline_job(activation.get());
                   }));
    activation.fields.with(
        [&](ActivationFields& fields) { fields.collection.deadline_timer = std::move(timer); });
  }
  // A follow-up is looked at first and returns on both paths, so pages and sends in the same
  // outcome are not used. The collection decides anew once it is handed the answer.
  if (outcome.follow_up) {
    // A deadline has no message to suspend: its follow-up is dropped.
    if (message == nullptr) return true;
    QUORL_TRY(send_follow_up(activation_object, std::move(*outcome.follow_up), *message));
    return false;
  }
  if (outcome.reset || outcome.pages) {
    // A reset takes precedence over pages. The write itself then deletes and carries no pages,
    // while the initial pages are kept aside to become the key's state in memory once the deletion
    // has landed.
    PageMap pages = outcome.reset ? behavior.initial_pages() : std::move(*outcome.pages);
    const uint64_t token =
        activation.fields.with([](ActivationFields& fields) { return fields.release_token; });
    PageWrite write = outcome.reset
                          ? PageWrite{PageWriteKind::kDeleting, std::nullopt, {}, token, true}
                          : PageWrite{PageWriteKind::kWriting, std::nullopt, pages, token, true};
    PyResult<PyRef> written =
        submit_write(activation.system, activation.actor, activation.key, std::move(write));
    // A write refused on submission has no future to wait for. The message fails here, the
    // outcome's sends are dropped with it, and true lets the pump take the next input.
    if (!written.ok()) {
      PyRef exception = PyRef::steal(PyErr_GetRaisedException());
      QUORL_TRY(fail_current_message(activation_object, exception.get()));
      return true;
    }
    // The sends wait for the write, so nobody is answered on the strength of state that was not
    // stored. Setting pending_pages also marks the key as busy, which makes a deadline that fires
    // meanwhile wait.
    activation.fields.with([&](ActivationFields& fields) {
      fields.collection.deferred_sends = std::move(outcome.sends);
      fields.collection.pending_pages = std::move(pages);
      fields.collection.reset_pending = outcome.reset;
    });
    QUORL_TRY(add_done_callback_with(
        written.value().get(),
        [activation = PyRef::borrow(activation_object)](PyObject* args) -> PyStatus {
          return collection_write_done(activation.get(), PyTuple_GetItem(args, 0));
        }));
    return false;
  }
  QUORL_TRY(send_collection_outcome(activation, std::move(outcome.sends)));
  // Nothing was written, so the input is finished once its sends are out. The letter is moved into
  // a local so that it is released after the callback, not inside it.
  std::optional<QueuedLetter> handled = activation.fields.with([](ActivationFields& fields) {
    return std::exchange(fields.collection.message, std::nullopt);
  });
  return true;
}

// Hands the collection one input with a copy of the key's pages. An input
// it cannot handle changes nothing, not even the armed deadline: one bad
// message must not leave the waiters of a barrier or a semaphore without
// their time limits. Its asker's own time-out ends the wait.
PyResult<bool> handle_input(PyObject* activation_object, const CollectionBehavior& behavior,
                            const CollectionInput& input, const Bytes* message) {
  ActivationRecord& activation = activation_of(activation_object);
  // Works from the pages last confirmed, not from ones still being written. The pump does not
  // reach this point with a write in flight, because it stops when handle_input returns false.
  PageMap pages =
      activation.fields.with([](ActivationFields& fields) { return fields.written_pages; });
  QUORL_ASSIGN_OR_RETURN(double now, wall_clock_now());
  std::optional<CollectionOutcome> outcome = behavior.handle(pages, input, now);
  if (outcome && !outcome->notice.empty() && activation.system->first_notice()) {
    QUORL_TRY(log_activation_line(
        LogLevel::kInfo, activation.actor + "/" + activation.key + ": " + outcome->notice));
  }
  if (!outcome) {
    // Returning before apply_collection_outcome is what keeps the armed deadline, since that
    // function starts by cancelling it.
    std::optional<QueuedLetter> unhandled = activation.fields.with([](ActivationFields& fields) {
      return std::exchange(fields.collection.message, std::nullopt);
    });
    return true;
  }
  return apply_collection_outcome(activation_object, behavior, std::move(*outcome), message);
}

// The key's mailbox is empty: it waits for a message, for its deadline
// when its collection keeps deadlines and one is set, else for its idle
// timer.
PyStatus wait_idle(PyObject* activation_object, const CollectionBehavior& behavior) {
  ActivationRecord& activation = activation_of(activation_object);
  const bool deadline_set = activation.fields.with([](ActivationFields& fields) {
    // This flag is what wake_idle_key and collection_idle_job test; without it a new message would
    // not restart the pump.
    fields.collection.idle = true;
    return static_cast<bool>(fields.collection.deadline_timer);
  });
  // No idle timer is armed here, so the key is not released for idleness while it still has a
  // deadline to serve.
  if (deadline_set && behavior.has_deadlines()) return {};
  const double idle = idle_after_of(activation).idle_after.as_seconds();
  QUORL_ASSIGN_OR_RETURN(PyRef loop, activation.system->system_loop());
  QUORL_ASSIGN_OR_RETURN(PyRef timer,
                         call_later(loop.get(), idle,
                                    [activation = PyRef::borrow(activation_object)](
                                        PyObject*) -> PyStatus {
                                      return collection_idle_job(activation.get());
                                    }));
  QUORL_ASSIGN_OR_RETURN(double now, activation.system->loop_time());
  PyRef replaced = activation.fields.with([&](ActivationFields& fields) {
    // The deadline is kept in the loop's time, not wall-clock time: at loop time 50 with an idle
    // period of 30 it is 80. A timer left from an earlier wait is swapped out and cancelled below,
    // so one idle timer at most stays armed.
    fields.collection.idle_deadline = now + idle;
    return std::exchange(fields.collection.idle_timer, std::move(timer));
  });
  if (replaced) return cancel_handle(replaced.get());
  return {};
}

PyStatus collection_write_done(PyObject* activation_object, PyObject* write) {
  ActivationRecord& activation = activation_of(activation_object);
  struct Landed {
    std::vector<CollectionSend> sends;
    std::optional<PageMap> pages;
    bool reset = false;
  };
  // All three fields are cleared before the result is looked at, so the key stops counting as busy
  // whether the write succeeded or failed.
  Landed landed = activation.fields.with([](ActivationFields& fields) {
    CollectionState& collection = fields.collection;
    return Landed{std::exchange(collection.deferred_sends, {}),
                  std::exchange(collection.pending_pages, std::nullopt),
                  std::exchange(collection.reset_pending, false)};
  });
  if (future_result(write).ok()) {
    activation.fields.with([&](ActivationFields& fields) {
      // Memory catches up with the store before any answer goes out and before the pump takes the
      // next input, which must see these pages. After a reset, `pages` holds the collection's
      // initial pages and `deleted` becomes true.
      fields.written_pages = std::move(landed.pages).value_or(PageMap{});
      fields.deleted = landed.reset;
    });
    QUORL_TRY(send_collection_outcome(activation, std::move(landed.sends)));
    std::optional<QueuedLetter> handled = activation.fields.with([](ActivationFields& fields) {
      return std::exchange(fields.collection.message, std::nullopt);
    });
    return run_collection(activation_object);
  }
  PyRef exception = PyRef::steal(PyErr_GetRaisedException());
  // On failure the new pages and sends are dropped and written_pages stays as it was. A fencing
  // error stops the activation and takes no further input; other errors fail the message in hand
  // and the pump goes on.
  QUORL_ASSIGN_OR_RETURN(bool fenced, is_fencing(exception.get()));
  if (fenced) return stop_activation(activation_object);
  QUORL_TRY(fail_current_message(activation_object, exception.get()));
  return run_collection(activation_object);
}

// An answer is bytes; anything else counts as none.
Bytes answer_bytes(PyObject* answer) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  // The size is asked for explicitly, so zero bytes inside the answer are kept. The result is a
  // copy and does not depend on the Python object staying alive.
  if (PyBytes_Check(answer) && PyBytes_AsStringAndSize(answer, &data, &size) == 0) {
    return Bytes(data, data + size);
  }
  if (PyByteArray_Check(answer)) {
    data = PyByteArray_AsString(answer);
    return Bytes(data, data + PyByteArray_Size(answer));
  }
  // Falling through means the answer counts as empty, so an error the call above may have set must
  // not stay pending for later Python calls.
  PyErr_Clear();
  return Bytes();
}

PyStatus collection_answer_job(PyObject* activation_object, PyObject* answer) {
  ActivationRecord& activation = activation_of(activation_object);
  // Taking the suspended message makes this job act once: a further call finds nothing and
  // returns.
  std::optional<SuspendedMessage> suspended = activation.fields.with([](ActivationFields& fields) {
    return std::exchange(fields.collection.suspended, std::nullopt);
  });
  if (!suspended) return {};
  std::shared_ptr<const CollectionBehavior> behavior = behavior_of(activation);
  if (!behavior) return {};
  PyResult<PyRef> result = future_result(answer);
  // The follow-up failed or timed out, so the message that caused it fails with the same exception
  // and the pump moves on.
  if (!result.ok()) {
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    QUORL_TRY(fail_current_message(activation_object, exception.get()));
    return run_collection(activation_object);
  }
  const Bytes answered = answer_bytes(result.value().get());
  // The collection sees its original message again together with the answer. Passing that message
  // on as well lets the outcome ask another follow-up, which suspends it anew. Both byte buffers
  // are locals that outlive the call, as the views need.
  QUORL_ASSIGN_OR_RETURN(
      bool pump_on,
      handle_input(activation_object, *behavior,
                   collection_input::Answered{view_of(suspended->message), view_of(answered)},
                   &suspended->message));
  if (pump_on) return run_collection(activation_object);
  return {};
}

PyStatus handle_deadline(PyObject* activation_object, const CollectionBehavior& behavior) {
  QUORL_ASSIGN_OR_RETURN(bool pump_on, handle_input(activation_object, behavior,
                                                    collection_input::Deadline{}, nullptr));
  if (pump_on) return run_collection(activation_object);
  return {};
}

PyStatus collection_deadline_job(PyObject* activation_object) {
  ActivationRecord& activation = activation_of(activation_object);
  struct Fired {
    PyRef timer;
    bool busy = false;
  };
  Fired fired = activation.fields.with([](ActivationFields& fields) {
    CollectionState& collection = fields.collection;
    collection.idle = false;
    // Pages being written, or an answer awaited, would be overtaken by an
    // outcome computed now: the deadline is handled once they are done.
    const bool busy = collection.suspended || collection.pending_pages;
    if (busy) collection.deadline_due = true;
    // The fired timer is taken out in either case, so wait_idle does not mistake it for one still
    // armed.
    return Fired{std::move(collection.deadline_timer), busy};
  });
  // Whoever ends the wait, collection_write_done or collection_answer_job, leads back to the pump,
  // which looks at deadline_due before it takes a message.
  if (fired.busy) return {};
  std::shared_ptr<const CollectionBehavior> behavior = behavior_of(activation);
  if (!behavior) return {};
  return handle_deadline(activation_object, *behavior);
}

PyStatus collection_idle_job(PyObject* activation_object) {
  ActivationRecord& activation = activation_of(activation_object);
  struct Idle {
    PyRef timer;
    bool waiting = false;
    bool queued = false;
  };
  Idle idle = activation.fields.with([](ActivationFields& fields) {
    CollectionState& collection = fields.collection;
    // The members are filled from left to right, so `waiting` records the flag as it was before it
    // is cleared below.
    Idle taken{std::move(collection.idle_timer), collection.idle, fields.mailbox.size() > 0};
    collection.idle_deadline.reset();
    collection.idle = false;
    return taken;
  });
  // A key that stopped waiting before this job ran is left alone. One with a message in its
  // mailbox is pumped instead of released.
  if (!idle.waiting) return {};
  if (idle.queued) return run_collection(activation_object);
  return release_activation(activation_object);
}

// An idle key for which `wakes` holds stops waiting and pumps.
template <class Predicate>
PyStatus wake_idle_key(PyObject* activation_object, Predicate wakes) {
  ActivationRecord& activation = activation_of(activation_object);
  // The result has three cases: no value means the key was not waiting or `wakes` refused; a value
  // holding an empty reference means it waited without an idle timer, as with a deadline set;
  // otherwise there is a timer to cancel. Test and change share one callback, so a second wake
  // finds idle already false.
  std::optional<PyRef> idle_timer = activation.fields.with([&](ActivationFields& fields) {
    CollectionState& collection = fields.collection;
    std::optional<PyRef> taken;
    if (!collection.idle || !wakes(fields)) return taken;
    collection.idle = false;
    collection.idle_deadline.reset();
    taken = std::move(collection.idle_timer);
    return taken;
  });
  if (!idle_timer) return {};
  if (*idle_timer) QUORL_TRY(cancel_handle(idle_timer->get()));
  return run_collection(activation_object);
}

PyStatus pump_collection(PyObject* activation_object, const CollectionBehavior& behavior) {
  ActivationRecord& activation = activation_of(activation_object);
  // The phase is read again on every turn, so a key that starts closing between two inputs is
  // noticed before the next message is taken.
  while (true) {
    // A key closing because its system leaves handles what is queued, then
    // closes; one handed over to another member, or stopped, closes after
    // the input in hand. A released key ends at once: its deadlines stay in
    // its pages, and its queued messages go to the next activation.
    enum class Next { kHandle, kDrain, kDeadline, kEnd };
    Phase phase = Phase::kRunning;
    const Next next = activation.fields.with([&](ActivationFields& fields) {
      CollectionState& collection = fields.collection;
      phase = fields.phase;
      const Reads reads = reads_in(phase);
      if (reads == Reads::kNone) return Next::kEnd;
      collection.idle = false;
      // A deadline that came while the key was busy is handled first.
      if (std::exchange(collection.deadline_due, false)) return Next::kDeadline;
      return reads == Reads::kQueued ? Next::kDrain : Next::kHandle;
    });
    if (next == Next::kEnd) return end_without_run(activation_object, phase);
    if (next == Next::kDeadline) {
      QUORL_ASSIGN_OR_RETURN(bool pump_on, handle_input(activation_object, behavior,
                                                        collection_input::Deadline{}, nullptr));
      if (!pump_on) return {};
      // The deadline left nothing in flight. Going round again re-reads the phase before the
      // mailbox is touched.
      continue;
    }
    // A key whose process was stopped waits, its queue untouched, until
    // its node has come back.
    if (activation.fields.with([](ActivationFields& fields) { return fields.reads_held(); })) {
      return wait_idle(activation_object, behavior);
    }
    QUORL_ASSIGN_OR_RETURN(std::optional<QueuedLetter> letter, pop_mailbox(activation));
    // Draining ends when the mailbox is empty, and the key then closes instead of waiting for
    // more.
    if (!letter && next == Next::kDrain) return close_activation(activation_object);
    if (!letter) return wait_idle(activation_object, behavior);
    const uint64_t hold = activation.system->next_hold();
    QUORL_ASSIGN_OR_RETURN(const Bytes* written, letter_bytes(letter->message));
    // `written` points into the letter, which is moved into the fields just below and may be
    // dropped from there while the input is still being handled. The copy keeps the bytes alive
    // for the view and for a follow-up.
    Bytes message = *written;
    activation.fields.with([&](ActivationFields& fields) {
      // Stored before the collection sees the input, because failing the message and building a
      // follow-up's chain both read it from here.
      fields.collection.message = std::move(letter);
      fields.collection.hold = hold;
    });
    QUORL_ASSIGN_OR_RETURN(bool pump_on,
                           handle_input(activation_object, behavior,
                                        collection_input::Message{view_of(message)}, &message));
    // A write or an answer is awaited. Taking another message now would handle it against pages
    // about to be replaced.
    if (!pump_on) return {};
  }
}

}  // namespace

PyStatus run_collection(PyObject* activation_object) {
  // This local reference keeps the behaviour alive for the whole pump, which itself holds a plain
  // reference.
  std::shared_ptr<const CollectionBehavior> behavior =
      behavior_of(activation_of(activation_object));
  if (!behavior) return {};
  return pump_collection(activation_object, *behavior);
}

PyStatus begin_collection(PyObject* activation_object, const CollectionBehavior& behavior) {
  if (behavior.has_deadlines()) {
    activation_of(activation_object).fields.with([](ActivationFields& fields) {
      // A new activation has no timer yet for a deadline kept in its pages. Marking one as due
      // makes Deadline the pump's first input, ahead of queued messages, and the outcome can then
      // arm a timer for what is still to come.
      fields.collection.deadline_due = true;
    });
  }
  return pump_collection(activation_object, behavior);
}

PyStatus wake_collection(PyObject* activation_object) {
  return wake_idle_key(activation_object, [](const ActivationFields& fields) {
    // A message in hand or a follow-up awaited already has a callback that will resume the pump,
    // so a wake must not start a second one beside it.
    return !fields.collection.message && !fields.collection.suspended;
  });
}

PyStatus wake_released_collection(PyObject* activation_object) {
  return wake_idle_key(activation_object, [](const ActivationFields& fields) {
    // Asks merely that the key runs as a collection; wake_idle_key itself checks that it is idle.
    return fields.actor_type->behavior != nullptr;
  });
}

bool collection_busy(PyObject* activation_object) {
  return activation_of(activation_object).fields.with([](ActivationFields& fields) {
    // These are the two states in which the pump has returned with an input unfinished: an answer
    // awaited, or pages being written.
    return fields.collection.suspended || fields.collection.pending_pages;
  });
}

}  // namespace quorl::py
