#include "py/delivery/local_delivery.h"

#include <functional>

#include "py/activation/activation.h"
#include "py/activation/activation_start.h"
#include "py/activation/message_inbox.h"
#include "py/binding/conversions.h"
#include "py/bridge/loop_calls.h"
#include "py/delivery/answers.h"
#include "py/delivery/letters.h"
#include "py/delivery/sending.h"
#include "py/system/system_record.h"

namespace quorl::py {
namespace {

// Whether the ask was cancelled before it came, and its cancellation is
// still in force. The cancellation is forgotten either way.
bool cancelled_before(SystemRecord& system, const RequestRef& reply) {
  std::optional<double> expiry = system.cancelled_requests.with([&](CancelledRequests& table) {
    std::optional<double> taken;
    if (table.empty()) return taken;
    auto found = table.find(reply);
    if (found == table.end()) return taken;
    taken = found->second;
    table.erase(found);
    return taken;
  });
  if (!expiry) return false;
  PyResult<double> now = system.loop_time();
  if (!now.ok()) {
    PyErr_Clear();
    return false;
  }
  return *expiry > now.value();
}

// A refused message: an ask is answered with `outcome`, a tell reported as
// dropped with `reason`.
PyStatus refuse(const std::shared_ptr<SystemRecord>& system, std::string_view actor,
                std::string_view key, const std::optional<RequestTarget>& reply, Outcome outcome,
                std::string_view reason) {
  if (reply) return send_answer(system, *reply, std::move(outcome));
  report_message_dropped(*system, actor, key, reason);
  return {};
}

// A leaving system with a node passes a message for a key that has no
// activation here any more on to its owner, as the node sees it now; true
// when it did. A tell that cannot go on is reported dropped; a start that
// cannot is no message of the program's, and goes unreported.
PyResult<bool> passed_on(const std::shared_ptr<SystemRecord>& system, std::string_view actor,
                         std::string_view key, const std::function<Command()>& command) {
  if (system->find_activation(actor, key)) return false;
  Command passed = command();
  const bool tell = std::holds_alternative<command::Deliver>(passed);
  if (!route_message(system, std::move(passed)).ok()) {
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    QUORL_ASSIGN_OR_RETURN(std::string reason, str_text(exception.get()));
    if (tell) report_message_dropped(*system, actor, key, reason);
  }
  return true;
}

// Queues a letter behind the letters its sender sent to the key before it,
// and ahead of those it sent after: a move can bring a sender's older
// letters after its newer ones.
KeyMailbox::PushResult queue_letter(ActivationFields& fields, QueuedLetter queued) {
  return fields.mailbox.push_numbered(std::move(queued), fields.sender_marks, [](const Letter& letter) {
    const std::optional<NodeId>& sender = letter.sender();
    return std::pair<const NodeId*, uint64_t>(sender ? &*sender : nullptr, letter.sent);
  });
}

bool asked_by_own_body(SystemRecord& system, PyObject* activation) {
  std::optional<BodyRun> body = system.task_table.current_activation();
  return body && body->activation.get() == activation;
}

PyStatus recheck_cycle_job(PyObject* activation_object, const RequestRef& reply,
                           const std::vector<ChainEntry>& chain) {
  ActivationRecord& activation = activation_of(activation_object);
  std::optional<std::string> cycle = activation_cycle_test(activation, chain);
  if (!cycle) return {};
  KeyMailbox::RemoveResult removed = activation.fields.with(
      [&](ActivationFields& fields) { return fields.mailbox.remove(reply); });
  if (std::holds_alternative<KeyMailbox::NotFound>(removed)) return {};
  if (auto* taken = std::get_if<KeyMailbox::Removed>(&removed)) {
    QUORL_TRY(release_waiting_senders(activation, std::move(taken->released_waiters)));
  }
  return send_answer(activation.system, reply, outcome::Cycle{std::move(*cycle)});
}

// Decides one loop turn later on an ask a body made to its own key: by
// then the body waits on the answer (a cycle, and the ask is taken back)
// or it read its inbox.
PyStatus schedule_delivery(PyObject* activation_object, RequestRef reply,
                           std::vector<ChainEntry> chain) {
  QUORL_ASSIGN_OR_RETURN(PyRef loop, activation_of(activation_object).system->system_loop());
  return call_soon(loop.get(), [activation = PyRef::borrow(activation_object),
                                reply = std::move(reply),
                                chain = std::move(chain)](PyObject*) -> PyStatus {
    return recheck_cycle_job(activation.get(), reply, chain);
  });
}

}  // namespace

PyStatus deliver_local(const std::shared_ptr<SystemRecord>& system, Command command) {
  if (auto* deliver = std::get_if<command::Deliver>(&command)) {
    // A letter of this node's own has no sender.
    if (deliver->sender && *deliver->sender == system->local_node_identity()) deliver->sender.reset();
    return deliver_letter(system, deliver->actor, deliver->key, take_letter(*deliver),
                          std::move(deliver->reply));
  }
  // A start that cannot be made is not reported: it is no message of the
  // program's, and each message sent after it is answered or reported.
  auto& start = std::get<command::Start>(command);
  if (system->stopping()) {
    if (!system->node_handle()) return {};
    QUORL_ASSIGN_OR_RETURN(bool passed, passed_on(system, start.actor, start.key, [&] {
      return Command(start);
    }));
    if (passed) return {};
  }
  QUORL_ASSIGN_OR_RETURN(PyRef activation, start_activation(system, start.actor, start.key));
  if (!activation) return {};
  activation_of(activation.get()).fields.with([&](ActivationFields& fields) {
    if (!fields.loaded && !fields.initial_state && start.state) {
      fields.initial_state = std::move(start.state);
    }
  });
  return {};
}

PyStatus deliver_letter(const std::shared_ptr<SystemRecord>& system, std::string_view actor,
                        std::string_view key, Letter letter, std::optional<RequestTarget> reply,
                        ActivationHint* hint) {
  std::optional<RequestRef> target;
  if (reply) {
    target = *reply;
    if (cancelled_before(*system, *target)) return {};
  }
  if (system->stopping()) {
    if (!system->node_handle()) {
      return refuse(system, actor, key, reply, outcome_unreached(actor, key),
                    "the node is shutting down");
    }
    QUORL_TRY(letter_bytes(letter));
    QUORL_ASSIGN_OR_RETURN(bool passed, passed_on(system, actor, key, [&] {
      return Command(command::Deliver{std::string(actor), std::string(key), letter.message(),
                                      reply, letter.chain(), letter.sent, letter.sender()});
    }));
    if (passed) return {};
  }
  PyRef activation_object;
  if (hint != nullptr && hint->activation != nullptr &&
      hint->removals == system->activation_removals()) {
    activation_object = PyRef::borrow(hint->activation);
  } else {
    QUORL_ASSIGN_OR_RETURN(activation_object, start_activation(system, actor, key));
    if (!activation_object) {
      return refuse(system, actor, key, reply, outcome_unknown(actor, key),
                    "this node does not have the type");
    }
    // Counted after the start, which may have ended another key.
    if (hint != nullptr) *hint = {activation_object.get(), system->activation_removals()};
  }
  ActivationRecord& activation = activation_of(activation_object.get());
  std::optional<std::vector<ChainEntry>> deferred_chain;
  if (std::optional<std::string> cycle = activation_cycle_test(activation, letter.chain())) {
    if (!target) return {};
    if (!asked_by_own_body(*system, activation_object.get())) {
      return send_answer(system, *target, outcome::Cycle{std::move(*cycle)});
    }
    deferred_chain = letter.chain();
  }
  // Only a read that waits, or a native key, is fed the message now; a
  // busy body reads it next.
  bool fed = false;
  KeyMailbox::PushResult pushed = activation.fields.with([&](ActivationFields& fields) {
    fed = fields.actor_type->behavior || fields.collection.idle ||
          (fields.run && fields.run->waiter);
    return queue_letter(fields, QueuedLetter{std::move(letter), target});
  });
  if (std::holds_alternative<KeyMailbox::Queued>(pushed)) {
    if (fed) QUORL_TRY(feed_inbox(activation_object.get()));
  } else if (std::holds_alternative<KeyMailbox::Refused>(pushed)) {
    return refuse(system, actor, key, reply, outcome_full(actor, key), "the mailbox is full");
  }
  if (deferred_chain) {
    return schedule_delivery(activation_object.get(), *target, std::move(*deferred_chain));
  }
  return {};
}

std::vector<ChainEntry> current_ask_chain(SystemRecord& system) {
  std::optional<BodyRun> body = system.task_table.current_activation();
  if (!body) return {};
  ActivationRecord& activation = activation_of(body->activation.get());
  return activation.fields.with([&](ActivationFields& fields) -> std::vector<ChainEntry> {
    RunBlock* run = fields.run_if(body->run);
    if (run == nullptr) return {};
    ChainEntry asker{activation.actor, activation.key, run->hold};
    if (!run->current_message || run->answered) return {std::move(asker)};
    return extend_chain(run->current_message->message.chain(), std::move(asker));
  });
}

std::optional<std::string> activation_cycle_test(ActivationRecord& activation,
                                                 const std::vector<ChainEntry>& chain) {
  if (chain.empty()) return std::nullopt;
  std::optional<uint64_t> hold = activation.fields.with([](ActivationFields& fields) {
    std::optional<uint64_t> waiting;
    if (fields.run && fields.run->body_task && !fields.run->waiter) waiting = fields.run->hold;
    // A native key waits while the answer to its follow-up ask is due.
    if (fields.collection.suspended) waiting = fields.collection.hold;
    return waiting;
  });
  if (!hold) return std::nullopt;
  return join_chain(chain, ChainEntry{activation.actor, activation.key, *hold});
}

}  // namespace quorl::py
