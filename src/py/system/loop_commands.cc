/*
 * Runs on the loop thread what a node has posted, by turning each kind of command into a call on
 * the system or on the activation it names. run_loop_command owns its command, so the cases can
 * move requests, answers and member rows out of it instead of copying them. A failing step returns
 * its status at once and skips the rest of its case. Letting a key go is the one case with choices
 * of its own, made in let_go from the kind of move and from whether the system is stopping.
 */
#include "py/system/loop_commands.h"

#include "core/base/overloaded.h"
#include "node/routing/routing_action.h"
#include "py/activation/activation.h"
#include "py/activation/activation_end.h"
#include "py/activation/activation_start.h"
#include "py/activation/message_inbox.h"
#include "py/cluster/system_start.h"
#include "py/delivery/answers.h"
#include "py/delivery/cancellation.h"
#include "py/delivery/direct_route.h"
#include "py/delivery/local_delivery.h"
#include "py/system/system_record.h"
#include "py/types/type_table.h"

namespace quorl::py {
namespace {

// The one table from a move to what the activation does: a hand-over
// finishes the message in hand; any other move stops the body.
PyStatus let_go(SystemRecord& system, const loop_command::LetGo& let_go) {
  PyRef activation = system.find_activation(let_go.actor, let_go.key);
  // A key with no activation here has nothing to let go, so the command succeeds.
  if (!activation) return {};
  if (hands_over(let_go.move)) return hand_over_activation(activation.get());
  if (!system.stopping()) return stop_activation(activation.get());
  // A leaving system whose key no other member can take lets the body read
  // what its inbox holds, and end.
  activation_of(activation.get()).fields.with(
      [](ActivationFields& fields) { enter_phase(fields.phase, Phase::kClosing); });
  // Called after with() has released the activation's lock, and whatever enter_phase answered.
  return feed_inbox(activation.get());
}

}  // namespace

PyStatus run_loop_command(LoopCommand command, const std::shared_ptr<SystemRecord>& system) {
  using namespace loop_command;
  return std::visit(
      Overloaded{
          [&](loop_command::Deliver& deliver) -> PyStatus {
            if (!deliver.grant) return deliver_local(system, std::move(deliver.request));
            // The names are copied into strings of their own because the request is moved away
            // before the grant is stored under them.
            const std::string actor(actor_of(deliver.request));
            const std::string key(key_of(deliver.request));
            QUORL_TRY(deliver_local(system, std::move(deliver.request)));
            // Reached only when the delivery succeeded: a failed one returns above and its grant
            // is dropped.
            keep_direct_grant(*system, actor, key, *deliver.grant);
            return {};
          },
          [&](Answer& answer) -> PyStatus {
            return deliver_answer(system, answer.request_id, std::move(answer.outcome));
          },
          [&](Members& members) -> PyStatus {
            // The old rows are swapped out under the lock and destroyed when this case returns,
            // after the lock is released.
            std::vector<MemberRow> replaced = system->members.with(
                [&](std::vector<MemberRow>& rows) { return std::exchange(rows, std::move(members.rows)); });
            return {};
          },
          [&](LearnType& learn) -> PyStatus {
            answer_learn_request(*system, learn.name);
            return {};
          },
          [&](Activate& activate) -> PyStatus {
            // A stopping system starts no new activation; the command counts as done.
            if (system->stopping()) return {};
            QUORL_TRY(start_activation(system, activate.actor, activate.key));
            return {};
          },
          [&](LetGo& moved) -> PyStatus { return let_go(*system, moved); },
          [&](Cancel& cancel) -> PyStatus {
            return cancel_request(system, cancel.actor, cancel.key, cancel.target);
          },
          [&](Evicted&) -> PyStatus { return evict_node(system); },
      },
      command);
}

}  // namespace quorl::py
