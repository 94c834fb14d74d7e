/*
 * Picks the way out for a letter. send_from_python splits by target: an entity's letter goes to
 * route_letter, and a letter to a request becomes an answer. route_letter then delivers in this
 * process or hands a command::Deliver to the node, and route_message does the same for the other
 * commands after passing a Deliver on to route_letter. A failed node leads to stopped, an
 * oversized message to refused. An ask has to be in pending_answers before it is routed, because
 * note_routed_ask and stopped look it up there by request id and do nothing when it is absent.
 */
#include "py/delivery/sending.h"

#include "node/routing/routing_action.h"
#include "py/activation/activation.h"
#include "py/binding/errors.h"
#include "py/bridge/loop_calls.h"
#include "py/delivery/answers.h"
#include "py/delivery/direct_route.h"
#include "py/delivery/letters.h"
#include "py/delivery/local_delivery.h"
#include "py/delivery/pending_answers.h"
#include "py/system/deadline_clock.h"
#include "py/system/system_record.h"
#include "py/types/type_table.h"

namespace quorl::py {
namespace {

// An ask of this system records the key it went to, and keeps the ask
// itself when its type waits when full.
PyStatus note_routed_ask(SystemRecord& system, std::string_view actor, std::string_view key,
                         Letter& letter, const RequestTarget& reply) {
  // Request ids count from 0 in each system, so the id of another node's ask could match an
  // unrelated entry here.
  if (reply.node != system.local_node_identity()) return {};
  std::shared_ptr<const ActorType> type = resolve_actor_type(system, actor);
  std::optional<command::Deliver> kept;
  // The copy is built before pending_answers is entered, because letter_bytes can fail and its
  // error must return from this function, not from the lambda.
  if (type && type->options.on_full == OnFull::kWait) {
    QUORL_ASSIGN_OR_RETURN(const Bytes* message, letter_bytes(letter));
    kept = command::Deliver{std::string(actor), std::string(key), *message, reply, letter.chain()};
  }
  system.pending_answers.with([&](PendingAnswers& pending) {
    auto found = pending.entries.find(static_cast<uint64_t>(reply.id));
    if (found == pending.entries.end()) return;
    std::shared_ptr<const ActorKey>& asked = found->second.asked;
    // An ask routed again to the same key keeps its ActorKey; a new key gets a new object, so
    // holders of the old pointer still see the old key.
    if (!asked || asked->actor != actor || asked->key != key) {
      asked = std::make_shared<const ActorKey>(ActorKey{std::string(actor), std::string(key)});
    }
    if (kept) found->second.kept = std::make_unique<command::Deliver>(std::move(*kept));
  });
  return {};
}

// A refusal of the node's: an ask is answered TooLarge, anything else
// raises MessageTooLarge.
PyStatus refused(const std::shared_ptr<SystemRecord>& system,
                 const std::optional<RequestTarget>& reply, std::string text) {
  // For an ask the status is that of sending the answer, so the refusal itself does not surface as
  // an error to the sender.
  if (reply) return send_answer(system, *reply, outcome::TooLarge{std::move(text)});
  return raise_module_error(ErrorType::kMessageTooLarge, text);
}

// A request the failed node cannot carry: a tell raises Unavailable, an
// ask's future gets it.
PyStatus stopped(const std::shared_ptr<SystemRecord>& system,
                 const std::optional<RequestTarget>& reply, std::string text) {
  if (!reply) return raise_module_error(ErrorType::kUnavailable, text);
  std::optional<PendingAnswer> entry = take_pending_answer(*system, static_cast<uint64_t>(reply->id));
  if (!entry) return {};
  QUORL_ASSIGN_OR_RETURN(bool done, future_done(entry->future.get()));
  // A future that is already done, cancelled by its asker for example, would raise if given an
  // exception.
  if (done) return {};
  if (entry->timeout) withdraw_deadline(*system, *entry->timeout);
  QUORL_ASSIGN_OR_RETURN(PyRef error, new_error(ErrorType::kUnavailable, text));
  return set_future_exception(entry->future.get(), error.get());
}

// Marks the message the current body handles answered, when `target` is
// its asker.
void note_answered(SystemRecord& system, const RequestTarget& target) {
  std::optional<BodyRun> body = system.task_table.current_activation();
  if (!body) return;
  activation_of(body->activation.get()).fields.with([&](ActivationFields& fields) {
    RunBlock* run = fields.run_if(body->run);
    if (run == nullptr || !run->current_message || !run->current_message->reply_to) return;
    const auto* asker = std::get_if<RequestTarget>(&*run->current_message->reply_to);
    // Answering some other request from inside the body leaves the flag alone, so the body's own
    // message still counts as unanswered.
    if (asker != nullptr && *asker == target) run->answered = true;
  });
}

}  // namespace

PyStatus send_from_python(const std::shared_ptr<SystemRecord>& system,
                          const std::optional<RequestRef>& target, Letter letter,
                          std::optional<RequestTarget> reply, ActivationHint* hint) {
  if (!target) return {};
  if (const auto* entity = std::get_if<EntityRef>(&*target)) {
    // The chain is set here and not in route_letter, which also carries letters from route_message
    // that the current task did not ask.
    if (reply) letter.set_chain(current_ask_chain(*system));
    return route_letter(system, entity->actor, entity->key, std::move(letter), std::move(reply),
                        hint);
  }
  const auto& asker = std::get<RequestTarget>(*target);
  // Marked before answer_may_go decides, so the message counts as answered even when the answer is
  // then dropped.
  note_answered(*system, asker);
  if (!answer_may_go(*system, asker)) return {};
  // With no node the value is handed over as it is; otherwise letter_bytes must run before
  // take_message, so that there are bytes to take.
  if (letter.value && !system->has_node()) {
    return deliver_handed_answer(system, static_cast<uint64_t>(asker.id), std::move(letter));
  }
  QUORL_TRY(letter_bytes(letter));
  return send_answer(system, asker, outcome::Value{letter.take_message()});
}

PyStatus route_letter(const std::shared_ptr<SystemRecord>& system, std::string_view actor,
                      std::string_view key, Letter letter, std::optional<RequestTarget> reply,
                      ActivationHint* hint) {
  // This must come before any delivery below, since the letter is moved away there and the kept
  // copy could no longer be made.
  if (reply) QUORL_TRY(note_routed_ask(*system, actor, key, letter, *reply));
  std::optional<NodeHandle> handle = system->node_handle();
  if (!handle) {
    return deliver_letter(system, actor, key, std::move(letter), std::move(reply), hint);
  }
  if (std::optional<std::string> failure = handle->failure()) {
    return stopped(system, reply, node_failure_text(actor, key, *failure));
  }
  LocalKey local = find_local_key(*system, *handle, actor, key, hint);
  // Even a direct delivery needs the bytes, because check_direct_size holds it to a size limit as
  // the node does for a routed one.
  QUORL_TRY(letter_bytes(letter));
  // A letter this system sends is numbered once: one it routes again
  // keeps its sender's number.
  if (letter.sent == 0 && !letter.sender()) letter.sent = system->next_sent();
  if (local.direct) {
    Result<void, std::string> fits = check_direct_size(*handle, actor, key, letter, reply);
    if (!fits.ok()) return refused(system, reply, std::move(fits).error());
    return deliver_letter(system, actor, key, std::move(letter), std::move(reply), hint);
  }
  std::optional<NodeId> sender = letter.sender();
  // The reply is copied into the command, not moved, because a refusal still has to answer it.
  Result<void, std::string> sent = handle->send_deliver(
      command::Deliver{std::string(actor), std::string(key), letter.take_message(), reply,
                       letter.take_chain(), letter.sent, std::move(sender)});
  if (!sent.ok()) return refused(system, reply, std::move(sent).error());
  note_routed(*handle, local.activation.get());
  return {};
}

PyStatus route_message(const std::shared_ptr<SystemRecord>& system, Command command) {
  if (auto* deliver = std::get_if<command::Deliver>(&command)) {
    // The views of actor and key stay valid through the call, as the command they point into is
    // this function's own parameter.
    return route_letter(system, deliver->actor, deliver->key, take_letter(*deliver),
                        std::move(deliver->reply));
  }
  std::optional<NodeHandle> handle = system->node_handle();
  if (!handle) return deliver_local(system, std::move(command));
  if (std::optional<std::string> failure = handle->failure()) {
    return stopped(system, std::nullopt,
                   node_failure_text(actor_of(command), key_of(command), *failure));
  }
  // These are copies because the command is moved into send_routed, while note_routed still needs
  // both texts afterwards.
  const std::string actor(actor_of(command));
  const std::string key(key_of(command));
  Result<void, std::string> sent = handle->send_routed(std::move(command));
  if (!sent.ok()) return refused(system, std::nullopt, std::move(sent).error());
  note_routed(*system, *handle, actor, key);
  return {};
}

}  // namespace quorl::py
