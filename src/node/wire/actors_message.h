// The messages of the "actors" channel: requests on their way to the owner of
// their key, returned by a node that does not own it, or cancelled by their
// asker; and the marks with which a member that leaves hands its keys over
// to their new owners (see node/routing/key_handovers.h).
//
// A request either starts a key with an initial state or delivers one
// message to it. The reply target of a delivered message is a request
// waiting on a node, never an entity: answers go to askers, so the type
// cannot hold anything else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/actor/actor_key.h"
#include "core/actor/ask_chain.h"
#include "core/base/bytes.h"
#include "core/membership/node_id.h"
#include "core/actor/request_ref.h"

namespace quorl {
namespace command {

// Creates the key with `state` (its state value written with the type's
// schema), or with none.
struct Start {
  std::string actor;
  std::string key;
  std::optional<Bytes> state;

  friend bool operator==(const Start&, const Start&) = default;
};

// One message for the key. An ask names its asker in `reply`, a tell has
// none; `chain` lists the bodies waiting on this request, the asking one last.
//
// `sent` numbers the message among all that its sender sent (0: not
// numbered), so that the key reads one sender's messages in the order sent
// even when a move makes older ones arrive later. `sender` names that
// sender when it is not the node the request comes from: a message routed
// again by the key's old owner keeps the node that first sent it.
struct Deliver {
  std::string actor;
  std::string key;
  Bytes message;
  std::optional<RequestTarget> reply;
  std::vector<ChainEntry> chain;
  uint64_t sent = 0;
  std::optional<NodeId> sender = {};

  friend bool operator==(const Deliver&, const Deliver&) = default;
};

}  // namespace command

// What the owner of the key is to do.
using Command = std::variant<command::Start, command::Deliver>;

struct RoutedRequest {
  Command command;
  NodeId origin;         // the node the request was sent from
  uint32_t attempt = 1;  // raised by one at each resend after a WrongOwner
  // The incarnation of the receiver's member record that the node sending
  // it on "actors" held alive then (none: not known, or not sent yet). A
  // member that the others may have held dead after it was sent can tell,
  // once back, what waited for it from before, and hands it back naming
  // that incarnation, for its origin to tell whether it did hold it dead.
  std::optional<uint64_t> to_incarnation = {};

  friend bool operator==(const RoutedRequest&, const RoutedRequest&) = default;
};

namespace actors {

// A request on its way to the owner of its key.
struct Routed {
  RoutedRequest request;
  friend bool operator==(const Routed&, const Routed&) = default;
};

// The receiver does not own the key and hands the request back to its origin.
struct WrongOwner {
  RoutedRequest routed;
  friend bool operator==(const WrongOwner&, const WrongOwner&) = default;
};

// The asker no longer waits for the answer to `request`.
struct Cancel {
  std::string actor;
  std::string key;
  RequestRef request;
  friend bool operator==(const Cancel&, const Cancel&) = default;
};

// The sender, `node`, holds the receiver leaving, or joined itself, and
// waits for the keys it takes over from it: what it sent the receiver
// before came first.
struct Waiting {
  NodeId node;
  friend bool operator==(const Waiting&, const Waiting&) = default;
};

// The sender, `node`, the keys' previous owner, passed on to the receiver
// every message it held for the receiver's keys; of those keys, the ones in
// `handing` still run here, and the receiver waits for them to be Handed. A long list comes
// in parts, the last one `final`. One `unasked` is sent as the sender
// begins to leave, before the receiver's Waiting came: it holds nothing
// the receiver sent the sender after it.
struct Passed {
  NodeId node;
  std::vector<ActorKey> handing;
  bool final = true;
  bool unasked = false;
  friend bool operator==(const Passed&, const Passed&) = default;
};

// The activations of `keys` on the sender, `node`, their previous owner,
// have ended, and their queues went on before this.
struct Handed {
  NodeId node;
  std::vector<ActorKey> keys;
  friend bool operator==(const Handed&, const Handed&) = default;
};

// The sender, `node`, took everything the receiver handed to it.
struct Settled {
  NodeId node;
  friend bool operator==(const Settled&, const Settled&) = default;
};

// The sender, `node`, passed the receiver's asks numbered `asks` on to
// `holder`, which holds them now: the receiver fails them once that holder
// ends. A Client that is told so sends the same word on to the holder,
// naming itself: the holder answers a Client only over a connection the
// Client opened.
struct Held {
  NodeId node;
  NodeId holder;
  std::vector<int64_t> asks;
  friend bool operator==(const Held&, const Held&) = default;
};

}  // namespace actors

using ActorsEnvelope = std::variant<actors::Routed, actors::WrongOwner, actors::Cancel, actors::Waiting,
                                    actors::Passed, actors::Handed, actors::Settled, actors::Held>;

// Whether the envelope is one of the marks of a handover, which name no
// single key.
inline bool is_handover_mark(const ActorsEnvelope& envelope) {
  return std::holds_alternative<actors::Waiting>(envelope) || std::holds_alternative<actors::Passed>(envelope) ||
         std::holds_alternative<actors::Handed>(envelope) || std::holds_alternative<actors::Settled>(envelope);
}

}  // namespace quorl
