#include "py/delivery/cancellation.h"

#include "py/activation/activation.h"
#include "py/activation/message_inbox.h"
#include "py/bridge/loop_calls.h"
#include "py/system/system_record.h"
#include "py/types/type_table.h"

namespace quorl::py {
namespace {

// What cancelling found at an activation.
enum class Found { kDone, kNotHere };

PyResult<Found> cancel_at_activation(PyObject* activation_object, const RequestRef& reply_to) {
  ActivationRecord& activation = activation_of(activation_object);
  KeyMailbox::RemoveResult removed = activation.fields.with(
      [&](ActivationFields& fields) { return fields.mailbox.remove(reply_to); });
  if (auto* taken = std::get_if<KeyMailbox::Removed>(&removed)) {
    // The freed place lets a sender that waited when full send again.
    QUORL_TRY(release_waiting_senders(activation, std::move(taken->released_waiters)));
    return Found::kDone;
  }
  if (std::holds_alternative<KeyMailbox::RemovedWaiter>(removed)) return Found::kDone;
  struct Handled {
    bool found = false;
    PyRef body_task;
  };
  Handled handled = activation.fields.with([&](ActivationFields& fields) {
    Handled result;
    if (!fields.run || !fields.run->current_message ||
        fields.run->current_message->reply_to != reply_to) {
      return result;
    }
    result.found = true;
    RunBlock& run = *fields.run;
    if (run.answered) return result;
    // The end of the run does not answer a cancelled message.
    run.current_message.reset();
    run.cancelled = true;
    result.body_task = run.body_task.clone();
    return result;
  });
  if (!handled.found) return Found::kNotHere;
  if (handled.body_task) QUORL_TRY(cancel_handle(handled.body_task.get()));
  return Found::kDone;
}

}  // namespace

PyStatus cancel_request(const std::shared_ptr<SystemRecord>& system, std::string_view actor,
                        std::string_view key, const RequestRef& reply_to) {
  if (PyRef activation = system->find_activation(actor, key)) {
    QUORL_ASSIGN_OR_RETURN(Found found, cancel_at_activation(activation.get(), reply_to));
    if (found == Found::kDone) return {};
  }
  // Not arrived yet: the request is dropped when it comes within the time
  // its asker could have waited for it.
  QUORL_ASSIGN_OR_RETURN(double now, system->loop_time());
  std::shared_ptr<const ActorType> type = resolve_actor_type(*system, actor);
  const Duration keep = type && type->options.ask_timeout ? *type->options.ask_timeout
                                                          : system->options().ask_timeout;
  system->cancelled_requests.with([&](CancelledRequests& table) {
    std::erase_if(table, [now](const auto& entry) { return entry.second <= now; });
    table[reply_to] = now + keep.as_seconds();
  });
  return {};
}

}  // namespace quorl::py
