/*
 * Turns outcomes into results or exceptions on the futures of asks, and sends answers to the place
 * the ask came from. send_answer passes an answer for another node to the node handle and a local
 * one to deliver_answer, which takes the pending entry by request id and completes its future.
 * deliver_handed_answer does this for an answer still held as a Python value in a Letter. A
 * handler's exception enters through fail_handled_message, becomes an outcome in raised_outcome
 * and follows the send_answer path. Taking the entry out makes an answer count once: a later one
 * with that id finds nothing.
 */
#include "py/delivery/answers.h"

#include "core/base/overloaded.h"
#include "node/wire/replies_codec.h"
#include "py/binding/conversions.h"
#include "py/binding/errors.h"
#include "py/bridge/loop_calls.h"
#include "py/bridge/observer_events.h"
#include "py/delivery/letters.h"
#include "py/delivery/pending_answers.h"
#include "py/delivery/sending.h"
#include "py/schema/values/value_reader.h"
#include "py/system/deadline_clock.h"
#include "py/system/system_record.h"

namespace quorl::py {
namespace {

// Builds the exception without raising it. For actor cart, key 7 and a ValueError with the text
// bad, it reads "cart/7 raised ValueError: bad".
PyResult<PyRef> actor_failed(const outcome::Failed& failed) {
  QUORL_ASSIGN_OR_RETURN(PyRef error,
                         new_error(ErrorType::kActorFailed,
                                   fmt::format("{}/{} raised {}: {}", failed.actor, failed.key,
                                               failed.error, failed.message)));
  // The parts are also set as attributes, so that a caller can tell failures apart without parsing
  // the text. The table only points into the outcome, which outlives the loop.
  const std::pair<const char*, const std::string*> attributes[] = {
      {"actor", &failed.actor},
      {"key", &failed.key},
      {"error", &failed.error},
      {"message", &failed.message}};
  for (const auto& [name, text] : attributes) {
    QUORL_ASSIGN_OR_RETURN(PyRef value, new_text(*text));
    QUORL_TRY(checked_status(PyObject_SetAttrString(error.get(), name, value.get())));
  }
  return error;
}

// What an asker is told of a message that was not answered.
const char* what_came_of(outcome::Reach reach) {
  switch (reach) {
    case outcome::Reach::kNotTaken:
      return "did not process the message";
    case outcome::Reach::kUnanswered:
      return "did not answer";
    case outcome::Reach::kTaken:
      return "did not finish the message";
  }
  // Reached when the value matches none of the cases, so that the function still returns a text.
  return "did not answer";
}

// The exception an outcome other than Value stands for.
PyResult<PyRef> exception_of(const Outcome& outcome) {
  // A successful result here is an exception object, not a raised error; the caller decides which
  // future gets it. The visitor has no catch-all, so a new kind of outcome does not compile until
  // it has its own case.
  return std::visit(
      Overloaded{
          [](const outcome::Value&) -> PyResult<PyRef> {
            // complete handles a Value before it calls exception_of, so this marks a broken
            // caller, not a failed ask.
            return raise_error(PyExc_RuntimeError, "internal error: a value is no exception");
          },
          [](const outcome::Failed& failed) { return actor_failed(failed); },
          [](const outcome::Missing& missing) {
            return new_error(ErrorType::kNotStarted,
                             fmt::format("{}/{} was not started", missing.actor, missing.key));
          },
          [](const outcome::Full& full) {
            return new_error(ErrorType::kMailboxFull,
                             fmt::format("the mailbox of {}/{} is full", full.actor, full.key));
          },
          [](const outcome::Unreached& unreached) {
            std::string text = fmt::format("{}/{} {}", unreached.actor, unreached.key,
                                           what_came_of(unreached.reach));
            // The reason is appended only when there is one, so the text never ends in a bare
            // colon.
            if (!unreached.reason.empty()) text += ": " + unreached.reason;
            return new_error(ErrorType::kUnavailable, text);
          },
          [](const outcome::Unknown& unknown) {
            return new_error(ErrorType::kUnknownActor,
                             fmt::format("the owner of {}/{} does not have the type {}",
                                         unknown.actor, unknown.key, unknown.actor));
          },
          [](const outcome::TooLarge& too_large) {
            return new_error(ErrorType::kMessageTooLarge, too_large.message);
          },
          [](const outcome::Cycle& cycle) {
            return new_error(ErrorType::kReentrancyError,
                             fmt::format("ask cycle {}: the first key waits for this answer and "
                                         "would never read it",
                                         cycle.message));
          },
      },
      outcome);
}

// Settles the asker's future, which must not be done yet; the callers check that first. A cause,
// when given, becomes the __cause__ of the exception and is not used for a Value.
PyStatus complete(const std::shared_ptr<SystemRecord>& system, const PendingAnswer& entry,
                  const Outcome& outcome, PyObject* cause = nullptr) {
  PyObject* future = entry.future.get();
  if (const auto* value = std::get_if<outcome::Value>(&outcome)) {
    // Without a schema there is nothing to decode with, and the asker gets the bytes of the
    // answer.
    if (!entry.schema) {
      QUORL_ASSIGN_OR_RETURN(PyRef data,
                             checked(PyBytes_FromStringAndSize(
                                 reinterpret_cast<const char*>(value->data.data()),
                                 static_cast<Py_ssize_t>(value->data.size()))));
      return set_future_result(future, data.get());
    }
    // An answer that cannot be decoded fails the ask instead of this function: the Python error is
    // taken, which also clears it, and set on the future. Otherwise the asker would be left
    // without an answer.
    PyResult<PyRef> answer = raise_on_fault(
        decode_with_schema(entry.schema.get(), entry.answer_row, value->data, system));
    if (answer.ok()) return set_future_result(future, answer.value().get());
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    return set_future_exception(future, exception.get());
  }
  QUORL_ASSIGN_OR_RETURN(PyRef exception, exception_of(outcome));
  // PyException_SetCause steals a reference, while the cause is only borrowed from the caller, so
  // a new reference is made for it.
  if (cause != nullptr) PyException_SetCause(exception.get(), Py_NewRef(cause));
  return set_future_exception(future, exception.get());
}

}  // namespace

// Without a node, a system can answer only asks that carry its own identity. Any other answer is
// reported as a dropped message and the result is false, which tells the caller to send nothing.
bool answer_may_go(SystemRecord& system, const RequestTarget& target) {
  if (system.has_node() || target.node == system.local_node_identity()) return true;
  std::string actor, key;
  // The report names the activation whose body is running now, as that is the one answering.
  // Outside a body, actor and key stay empty.
  if (std::optional<BodyRun> body = system.task_table.current_activation()) {
    const ActivationRecord& answering = activation_of(body->activation.get());
    actor = answering.actor;
    key = answering.key;
  }
  report_message_dropped(system, actor, key,
                         "the answer is for an ask of another system, which this one does not "
                         "reach");
  return false;
}

// A target that is not a RequestTarget is ignored without a report. The cause matters only for
// local delivery; an answer to another node carries the outcome alone, so the asker there sees its
// text but no __cause__.
PyStatus send_answer(const std::shared_ptr<SystemRecord>& system, const RequestRef& target,
                     Outcome outcome, PyObject* cause) {
  const auto* request = std::get_if<RequestTarget>(&target);
  if (request == nullptr || !answer_may_go(*system, *request)) return {};
  std::optional<NodeHandle> handle = system->node_handle();
  if (handle && handle->node() != request->node) {
    handle->answer(target, std::move(outcome));
    return {};
  }
  // The limit holds for local answers too, so an ask does not start to fail merely because its
  // actor moved to another node. The bound spares the exact measurement when it already fits. With
  // a limit of 1000, a bound of 900 passes at once; a bound of 1200 leads to measuring, and a size
  // of 990 or exactly 1000 still passes.
  if (handle && reply_size_bound(outcome) > handle->message_limit()) {
    const uint64_t size = reply_size(request->id, outcome);
    if (size > handle->message_limit()) {
      // The asker gets TooLarge in place of the answer, so it learns why instead of waiting for
      // its time-out.
      outcome = outcome::TooLarge{fmt::format(
          "the answer takes {} bytes between two nodes, over limits.message of {}", size,
          handle->message_limit())};
    }
  }
  return deliver_answer(system, static_cast<uint64_t>(request->id), std::move(outcome), cause);
}

// Completes the ask with this id, or sends its message again when the mailbox was full and the
// entry kept a copy. An unknown id, or a future that is already done, as after a cancellation, is
// ignored: setting a done asyncio future raises an error.
PyStatus deliver_answer(const std::shared_ptr<SystemRecord>& system, uint64_t request_id,
                        Outcome outcome, PyObject* cause) {
  std::optional<PendingAnswer> entry = take_pending_answer(*system, request_id);
  if (!entry) return {};
  QUORL_ASSIGN_OR_RETURN(bool done, future_done(entry->future.get()));
  if (done) return {};
  if (std::holds_alternative<outcome::Full>(outcome) && entry->kept) {
    // The time-out keeps running: every resend stays within one ask time-out.
    command::Deliver resend = *entry->kept;
    // The entry goes back under the same id before the message is routed, because an answer to the
    // resend is looked up by that id. The message was copied out first, since the entry is moved
    // from here.
    system->pending_answers.with([&](PendingAnswers& pending) {
      pending.entries.emplace(request_id, std::move(*entry));
    });
    return route_message(system, std::move(resend));
  }
  // Withdrawn only once the ask is really ending; the resend above leaves the deadline in force.
  if (entry->timeout) withdraw_deadline(*system, *entry->timeout);
  return complete(system, *entry, outcome, cause);
}

// Delivers an answer that did not have to be encoded on its way. As in deliver_answer, an unknown
// id or a done future ends it without an error.
PyStatus deliver_handed_answer(const std::shared_ptr<SystemRecord>& system, uint64_t request_id,
                               Letter letter) {
  std::optional<PendingAnswer> entry = take_pending_answer(*system, request_id);
  if (!entry) return {};
  PyObject* future = entry->future.get();
  QUORL_ASSIGN_OR_RETURN(bool done, future_done(future));
  if (done) return {};
  if (entry->timeout) withdraw_deadline(*system, *entry->timeout);
  // The value can be handed over as it is only if it was made for the very schema object and row
  // the asker expects. In any other case, including an asker without a schema, it takes the way
  // through bytes, and complete decodes it by the asker's own schema.
  if (entry->schema && entry->schema.get() == letter.value_schema.get() &&
      entry->answer_row == letter.value_row) {
    return set_future_result(future, letter.value.get());
  }
  // A value that cannot be written fails the ask with that error. Taking the exception also clears
  // it, so none is pending when this function returns.
  PyResult<const Bytes*> written = letter_bytes(letter);
  if (!written.ok()) {
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    return set_future_exception(future, exception.get());
  }
  return complete(system, *entry, outcome::Value{letter.take_message()});
}

// Describes a raised exception as text, in a form that can also travel to another node. The reach
// is used only for Unavailable; for other exceptions the outcome carries the class name instead.
PyResult<Outcome> raised_outcome(const ActivationRecord& activation, PyObject* exception,
                                 outcome::Reach reach) {
  PyRef cls = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exception)),
                                                  "__name__"));
  if (!cls) return raised();
  QUORL_ASSIGN_OR_RETURN(std::string error, str_text(cls.get()));
  QUORL_ASSIGN_OR_RETURN(std::string text, str_text(exception));
  // Matched by class name, so that a handler failing because something it called was unreachable
  // makes its own asker see Unavailable too. With reach kTaken, cart/7 and the text "db/1 did not
  // answer", the asker reads "cart/7 did not finish the message: db/1 did not answer".
  if (error == "Unavailable") {
    return Outcome(
        outcome::Unreached{activation.actor, activation.key, std::move(text), reach});
  }
  return Outcome(
      outcome::Failed{activation.actor, activation.key, std::move(error), std::move(text)});
}

// Observers hear of every failure given here, also when there is no message or its sender expects
// no reply. Only a message with reply_to is answered, and the exception goes along as the cause
// for an asker in this system.
PyStatus fail_handled_message(PyObject* activation_object, std::optional<QueuedLetter> message,
                              PyObject* exception) {
  ActivationRecord& activation = activation_of(activation_object);
  report_event(*activation.system,
               observer_event::ActivationFailed{activation.actor, activation.key,
                                                host_object(PyRef::borrow(exception))});
  if (!message || !message->reply_to) return {};
  QUORL_ASSIGN_OR_RETURN(Outcome outcome, raised_outcome(activation, exception, outcome::Reach::kTaken));
  return send_answer(activation.system, *message->reply_to, std::move(outcome), exception);
}

// The views are copied into the event, so the caller's strings need to live only for the duration
// of the call.
void report_message_dropped(SystemRecord& system, std::string_view actor, std::string_view key,
                            std::string_view reason) {
  report_event(system, observer_event::MessageDropped{std::string(actor), std::string(key),
                                                      std::string(reason)});
}

}  // namespace quorl::py
