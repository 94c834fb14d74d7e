// Direct routing: a message this system sends to a key whose activation runs
// on its own loop goes into the key's mailbox at once, without the round
// through the node and back, while the node vouches (DirectGrant) that it
// owns the key and holds no earlier message of this system for it.
//
// Every other message goes through the node, and the key's activation notes
// the node's Route count after it: the direct path stays closed until a
// delivery from the node brings a grant that covers that count, so a message
// never overtakes an earlier one still inside the node. A move of the key
// moves the node's ownership epoch first, which ends every grant at once;
// a grant also ends with the key's lease, after which the node renews the
// lease before it delivers again; an activation that stops, closes or ends
// takes nothing directly.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"
#include "node/command/node_handle.h"
#include "node/host/direct_grant.h"
#include "py/activation/activation.h"
#include "py/binding/py_ref.h"
#include "py/system/system_record.h"

namespace quorl::py {

// The key's activation here, when it has one, and whether a message of this
// system may go straight into its mailbox now.
struct LocalKey {
  PyRef activation;
  bool direct = false;
};

// `hint` as deliver_letter takes it: used when still valid, else updated.
LocalKey find_local_key(SystemRecord& system, const NodeHandle& handle, std::string_view actor,
                        std::string_view key, ActivationHint* hint);

// The node's refusal of the letter as a Route would meet it, for a letter
// delivered without the node; the letter carries its bytes.
Result<void, std::string> check_direct_size(const NodeHandle& handle, std::string_view actor,
                                            std::string_view key, Letter& letter,
                                            const std::optional<RequestTarget>& reply);

// The loop has just handed the node a message for the key, whose activation
// here is `activation` (or none).
void note_routed(const NodeHandle& handle, PyObject* activation);
void note_routed(SystemRecord& system, const NodeHandle& handle, std::string_view actor,
                 std::string_view key);

// A delivery from the node for the key came with `grant`.
void keep_direct_grant(SystemRecord& system, std::string_view actor, std::string_view key,
                       const DirectGrant& grant);

}  // namespace quorl::py
