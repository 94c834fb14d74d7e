// Membership: the node task's one interface to cluster membership.
//
// A node of an ActorSystem runs a GossipMembership (a full member); the node
// of a Client runs a ClientView (it follows a cluster without joining it).
// The node task owns the object, calls it one operation at a time and never
// looks inside. Everything flows out by pulls: after each event the pump
// takes the queued messages, the changed flag, the member rows and the
// events, and reads the state flags.
//
// Time is the membership clock: seconds since the node task started, as a
// double (MembershipClock). Nothing here reads a clock, sends or blocks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/membership/member_record.h"
#include "core/msgpack/msg_reader.h"
#include "core/membership/node_id.h"
#include "net/send_target.h"
#include "node/membership/member_row.h"
#include "node/wire/membership_message.h"

namespace quorl {

// A member's NodeId, or the bare address of a seed whose NodeId is not known.
using Recipient = SendTarget;

// A message queued for the pump, which writes it with
// write_membership_message and sends it on "membership".
struct OutgoingMessage {
  Recipient to;
  MembershipMessage message;

  friend bool operator==(const OutgoingMessage&, const OutgoingMessage&) = default;
};

class Membership {
 public:
  virtual ~Membership() = default;

  // The members the node places keys on and shows to its host.
  virtual std::vector<MemberRow> members() const = 0;
  // Whether `node` has a row in members() that is not dead; a membership
  // whose rows are costly to copy answers without copying them.
  virtual bool is_live_member(const NodeId& node) const {
    const std::vector<MemberRow> rows = members();
    return std::any_of(rows.begin(), rows.end(), [&](const MemberRow& row) {
      return row.node == node && row.status != MemberStatus::dead;
    });
  }
  // The incarnation of `node`'s member record as this node holds it; none
  // for a node it does not know.
  virtual std::optional<uint64_t> incarnation_of(const NodeId& node) const = 0;
  // This node stopped for long enough that the others may have held it dead
  // meanwhile: what was sent to its incarnation so far counts as sent to a
  // member held dead, and it refutes at once with a higher one.
  virtual void stopped(double now) = 0;
  // The highest incarnation of this node that another member held dead, or
  // may have since it stopped; none while it knows of no such time. What was
  // sent to it at that incarnation or before, its senders may have failed as
  // unprocessed, or followed with newer messages sent to another owner.
  virtual std::optional<uint64_t> held_dead_through() const = 0;
  // Whether this node held `node` dead at `incarnation` of its record or a
  // later one: it failed the asks it had sent it then, and sent its newer
  // messages elsewhere.
  virtual bool held_dead(const NodeId& node, uint64_t incarnation) const = 0;
  // The queued messages, in queue order; leaves the queue empty.
  virtual std::vector<OutgoingMessage> take_outgoing() = 0;
  // Applies one payload of the channel "membership"; a payload that does not
  // decode changes nothing and its error is returned.
  virtual MsgResult<void> receive(ByteView payload, double now) = 0;
  // Reads and clears the changed flag; when it was set the pump reloads
  // members() and takes the events.
  virtual bool take_changed() = 0;
  virtual void mark_changed() = 0;
  // Whether the node has joined its cluster; never turns false.
  virtual bool joined() const = 0;
  // The status changes not yet reported, oldest first.
  virtual std::vector<MemberChange> take_events() = 0;
  // The first contact with the cluster, before the first pump.
  virtual void start() = 0;
  // The periodic member-table sync.
  virtual void anti_entropy() = 0;
  // The transport dropped envelopes for `node` undelivered.
  virtual void contact(const NodeId& node, double now) = 0;
  // Whether the asks pending on `node` wait for their answers whatever its
  // row shows: it leaves, so what reached it goes on to the keys' new
  // owners, and the asker learns which holds each. A Client also waits while
  // it has yet to learn whether a node it could not reach left, and once it
  // left.
  virtual bool passes_asks_on(const NodeId& node) const = 0;
  // Whether `node`'s record shows it left. Before it went it answered every
  // ask that reached it, or passed it on with word to its asker: an ask
  // still pending on it is one that word never reached, or that it lost.
  virtual bool left(const NodeId& node) const {
    (void)node;
    return false;
  }
  // Whether the cluster recorded this node as left while it was not leaving.
  virtual bool evicted() const = 0;
  // Whether more than half of the members that have neither left nor are
  // leaving are alive, and this node is not cut off from the members it
  // checks itself: it has not found many more of them silent than it hears
  // from, and once in doubt it hears from more than half of the members.
  virtual bool settled() const = 0;
  virtual void heartbeat(double now) = 0;
  virtual void expire(double now) = 0;
  virtual void graft_tick(double now) = 0;
  virtual void shuffle(double now) = 0;
  virtual void announce_types(const TypeNames& types, double now) = 0;
  virtual void leave(double now) = 0;
  // While this member leaves: tells `client`, a Client that reaches it, by
  // its table, so that the client sends it nothing more.
  virtual void tell_departure_to(const NodeId& client) = 0;
  virtual void depart(double now) = 0;
  // Whether, since depart(), every member alive or leaving has shown that
  // it holds this node left or leaving: it routes nothing more to it, or is
  // out of reach. True before depart().
  virtual bool departure_known() const = 0;
  // The members departure_known() still waits for.
  virtual std::vector<NodeId> departure_unknown_to() const { return {}; }
  // Whether, while this node leaves, `node` has sent it nothing for
  // suspect_after, or the transport could not reach it since it last did:
  // it can neither be told anything nor send anything here.
  virtual bool out_of_reach(const NodeId&) const { return false; }
  // An envelope came from `node` on a connection that names it.
  virtual void heard_from(const NodeId& node, double now) = 0;
  // The connection to `node` was lost.
  virtual void roster_lookup(const NodeId& node) = 0;
  // A node answered WrongOwner: the view of the cluster may be stale.
  virtual void resync() = 0;
  // A node at `address` refused this node's hello with `reason`. Answers
  // whether the refusal fails the join. A node that reached itself under
  // another spelling of its address ("connection to itself") drops that
  // seed instead, and with no seed left counts as joined.
  virtual bool seed_refused(std::string_view address, std::string_view reason) = 0;
};

}  // namespace quorl
