// NodeCommand: everything the binding on the asyncio loop, the host's store
// completions and the transport's peer-event hook ask of a running node. The
// commands travel on the node's command channel, which only the node task
// reads.
//
// The variant's index is the command's tag, 0 to 19 in the order below. A
// command that carries a one-shot sender is answered on it exactly once, or
// the sender is dropped and its receiver sees it closed: that is what a
// waiter sees when the node task has ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/actor/actor_key.h"
#include "core/membership/node_id.h"
#include "core/actor/outcome.h"
#include "core/replication/pages.h"
#include "core/actor/request_ref.h"
#include "core/replication/store_records.h"
#include "net/runtime/oneshot.h"
#include "net/wire/peer_event.h"
#include "node/command/type_settings.h"
#include "node/replication/activation_answer.h"
#include "node/replication/write_failure.h"
#include "node/wire/actors_message.h"

namespace quorl {

// Where a key's messages go: its owner, when one is known and may act, and
// the nodes that keep its state, owner first.
struct PlacementAnswer {
  std::optional<NodeId> owner;
  std::vector<NodeId> candidates;

  friend bool operator==(const PlacementAnswer&, const PlacementAnswer&) = default;
};

namespace node_command {

// A start or a message for a key, to be routed to the key's owner.
struct Route {
  Command request;
};

// The outcome of an ask, for the asker `target` names.
struct Answer {
  Outcome outcome;
  RequestRef target;
};

// The asker of `target` no longer waits for its answer from actor/key.
struct CancelAsk {
  RequestRef target;
  std::string actor;
  std::string key;
};

// The host has this actor type (again, with these settings).
struct HostType {
  TypeSettings settings;
};

// The host could not resolve this actor-type name.
struct UnhostType {
  std::string name;
};

// Opens an activation of the key; `initial` is its state when the replicas
// hold none.
struct ActivateKey {
  OneshotSender<ActivationAnswer> answer;
  std::string actor;
  std::string key;
  std::optional<PageMap> initial;
};

// Writes `pages` as the key's whole state. Without `keep_active` the write
// ends the activation that `token` names.
struct WriteState {
  bool keep_active = true;
  OneshotSender<WriteAnswer> answer;
  PageMap pages;
  uint64_t token = 0;
  std::string actor;
  std::string key;
};

// Replaces the key's state with its tombstone.
struct DeleteKey {
  bool keep_active = true;
  OneshotSender<WriteAnswer> answer;
  uint64_t token = 0;
  std::string actor;
  std::string key;
};

// Drops the key's owner state when `token` still names its activation.
struct ReleaseKey {
  uint64_t token = 0;
  std::string actor;
  std::string key;
};

struct QueryPlacement {
  OneshotSender<PlacementAnswer> answer;
  std::string actor;
  std::string key;
};

// The keys this node's replica store holds.
struct QueryStored {
  OneshotSender<std::vector<KeyListing>> answer;
};

// The host's store answered the store request numbered `operation`.
struct StoreAnswer {
  uint64_t operation = 0;
  StoreResult result;
};

// An activation of the key runs on this node's loop.
struct TrackActivation {
  std::string actor;
  std::string key;
  // The node's come-backs from stops when the activation started
  // (NodeTurns).
  uint64_t comebacks = 0;
};

// The key's activation on this node's loop ended; `queue` holds the
// messages it had not read, in order, which go ahead of whatever the node
// holds for the key.
struct UntrackActivation {
  std::string actor;
  std::string key;
  std::vector<Command> queue;
};

// Answered with the keys not yet handed off, once none is left (an empty
// list), or earlier on ReportHandoffs.
struct AwaitDrained {
  OneshotSender<std::vector<ActorKey>> answer;
};

// Answers the waiting AwaitDrained at once with what is still unfinished.
struct ReportHandoffs {};

struct PeerEvent {
  ::quorl::PeerEvent event;
};

// The node shuts down: it starts leaving the membership and hands its keys
// over to their new owners.
struct Leave {};

// The member announces that it has left, once its keys have been handed
// over (or its leave_timeout passed).
struct Depart {};

// Ends the node task.
struct Stop {};

}  // namespace node_command

using NodeCommand =
    std::variant<node_command::Route, node_command::Answer, node_command::CancelAsk,
                 node_command::HostType, node_command::UnhostType, node_command::ActivateKey,
                 node_command::WriteState, node_command::DeleteKey, node_command::ReleaseKey,
                 node_command::QueryPlacement, node_command::QueryStored, node_command::StoreAnswer,
                 node_command::TrackActivation, node_command::UntrackActivation,
                 node_command::AwaitDrained, node_command::ReportHandoffs, node_command::PeerEvent,
                 node_command::Leave, node_command::Depart, node_command::Stop>;

}  // namespace quorl
