/*
 * Decides whether a message can skip the node, from two values kept in the key's ActivationFields:
 * the latest grant and the Route count noted after the last routed message. keep_direct_grant and
 * note_routed write them, and find_local_key compares them. A sender has to note what it routes,
 * or a later message could go direct and overtake it.
 */
#include "py/delivery/direct_route.h"

#include <utility>

namespace quorl::py {

LocalKey find_local_key(SystemRecord& system, const NodeHandle& handle, std::string_view actor,
                        std::string_view key, ActivationHint* hint) {
  LocalKey local;
  if (system.stopping()) return local;
  if (hint != nullptr && hint->activation != nullptr &&
      hint->removals == system.activation_removals()) {
    local.activation = PyRef::borrow(hint->activation);
  } else {
    // Read before the lookup, so a removal in between leaves the hint with an outdated count and
    // it is not used again.
    const uint64_t removals = system.activation_removals();
    local.activation = system.find_activation(actor, key);
    if (!local.activation) return local;
    if (hint != nullptr) *hint = {local.activation.get(), removals};
  }
  const uint64_t epoch = handle.ownership_epoch();
  local.direct = activation_of(local.activation.get()).fields.with([&](ActivationFields& fields) {
    const std::optional<DirectGrant>& grant = fields.direct_grant;
    // With routed_through at 6, a grant whose routes is 5 keeps the path closed; one with 6 can
    // open it.
    return grant && grant->epoch == epoch && grant->routes >= fields.routed_through &&
           takes_direct(fields.phase) && SteadyClock::now() < grant->lease_until;
  });
  return local;
}

Result<void, std::string> check_direct_size(const NodeHandle& handle, std::string_view actor,
                                            std::string_view key, Letter& letter,
                                            const std::optional<RequestTarget>& reply) {
  Command request = command::Deliver{std::string(actor), std::string(key), letter.take_message(),
                                     reply, letter.take_chain(), letter.sent, letter.sender()};
  Result<void, std::string> fits = handle.check_routed(request);
  auto& deliver = std::get<command::Deliver>(request);
  // The command only borrowed the message and chain; they go back even on a refusal, so the caller
  // still holds a whole letter.
  letter.set_message(std::move(deliver.message));
  letter.set_chain(std::move(deliver.chain));
  return fits;
}

void note_routed(const NodeHandle& handle, PyObject* activation) {
  if (activation == nullptr) return;
  const uint64_t routed = handle.routes_sent();
  activation_of(activation).fields.with(
      [&](ActivationFields& fields) { fields.routed_through = routed; });
}

void note_routed(SystemRecord& system, const NodeHandle& handle, std::string_view actor,
                 std::string_view key) {
  PyRef activation = system.find_activation(actor, key);
  note_routed(handle, activation.get());
}

void keep_direct_grant(SystemRecord& system, std::string_view actor, std::string_view key,
                       const DirectGrant& grant) {
  PyRef activation = system.find_activation(actor, key);
  // With no activation there is nowhere to keep the grant, so it is dropped.
  if (!activation) return;
  activation_of(activation.get()).fields.with(
      [&](ActivationFields& fields) { fields.direct_grant = grant; });
}

}  // namespace quorl::py
