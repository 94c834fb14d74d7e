// HostBridge: the one way a node reaches the program that hosts it.
//
// A node task never calls Python: everything it has for its system's
// asyncio loop goes through these operations, which the host implements by
// posting a job to the loop and returning at once. The node calls them from
// its own task only and never waits for a job to run. A post to a system
// that is gone is dropped (but for a store request, whose answer the node
// waits for).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/actor/outcome.h"
#include "core/actor/request_ref.h"
#include "node/host/direct_grant.h"
#include "node/host/observer_event.h"
#include "node/host/store_request.h"
#include "node/membership/member_row.h"
#include "node/routing/key_move.h"
#include "node/wire/actors_message.h"

namespace quorl {

// How much a line for the program's log matters.
enum class LogLevel { kInfo, kWarning, kError };

class HostBridge {
 public:
  virtual ~HostBridge() = default;

  // A request for a key of this node: the loop delivers it, starting the
  // key when it has no activation, or refuses it with its outcome. `grant`
  // is given when the node has no message for the key left inside it.
  virtual void deliver(Command request, std::optional<DirectGrant> grant) = 0;
  // The outcome of the ask `request_id` of this system.
  virtual void answer(uint64_t request_id, Outcome outcome) = 0;
  // The member list after a change.
  virtual void set_members(std::vector<MemberRow> rows) = 0;
  // A type this node does not host: the loop resolves it by name and tells
  // the node whether it hosts it now.
  virtual void learn_type(std::string_view name) = 0;
  virtual void activate(std::string_view actor, std::string_view key) = 0;
  // The key leaves this node by `move` (key_move.h): at a hand-over its
  // activation finishes the message in hand, reads no other, and ends; at
  // any other move its body is cut where it stands. Either way the queue
  // goes back with the activation's untrack.
  virtual void let_go(std::string_view actor, std::string_view key, Move move) = 0;
  virtual void cancel(std::string_view actor, std::string_view key, const RequestRef& target) = 0;
  // Once per node: the cluster recorded it as gone while it was not leaving.
  virtual void evicted() = 0;
  // Dropped unless the observer wants the event's kind.
  virtual void observe(ObserverEvent event) = 0;
  // Once per node, from the task that watches it rather than from the node
  // task: the node task or its listener ended without being asked to, for
  // `cause`; the node is gone.
  virtual void node_failed(std::string cause) = 0;
  // A line of the node's own for the program's log: its start, its join, a
  // seed it cannot reach while it joins.
  virtual void log(LogLevel level, std::string text) = 0;
  // A call of the program's store; its result goes to `answer`, at once
  // when the system has no store.
  virtual void store(StoreRequest request, StoreCompletion answer) = 0;
};

}  // namespace quorl
