// Node: the state of a running node and what its node task does with it.
//
// The node task owns the Node outright and calls it one event at a time:
// handle_command for a command, dispatch_inbound for an envelope, tick when
// next_deadline has come, and pump after every event. Nothing here waits,
// locks, reads a clock or reads Python: each call brings the time of its
// event, the node reaches its host through the HostBridge, other nodes
// through the EnvelopeSender it is handed (the transport's context, or a
// simulated network), and its waiters through one-shot channels.
//
// Keys keep their state through the node's replication service (owner
// rounds, the replica store, burial) and move between nodes through its
// handoff service; the node gives them write plans, carries their messages
// and store requests out and hands their events to the host. At a clean
// leave or a join a key changes hands whole (KeyHandovers): the previous
// owner's activation ends before the new owner's starts, and its queue goes
// first.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/actor/actor_key.h"
#include "core/base/bytes.h"
#include "core/base/duration.h"
#include "core/base/result.h"
#include "core/msgpack/msg_reader.h"
#include "core/msgpack/msg_writer.h"
#include "net/envelope_sender.h"
#include "net/runtime/clock.h"
#include "net/runtime/oneshot.h"
#include "node/command/node_command.h"
#include "node/command/node_handle.h"
#include "node/command/type_settings.h"
#include "node/handoff/handoff_service.h"
#include "node/host/host_bridge.h"
#include "node/membership/membership.h"
#include "node/placement/placement_view.h"
#include "node/replication/replication_service.h"
#include "node/replication/write_plan.h"
#include "node/routing/returned_requests.h"
#include "node/routing/key_handovers.h"
#include "node/routing/key_life.h"
#include "node/routing/key_move.h"
#include "node/routing/last_sends.h"
#include "node/routing/owner_retry.h"
#include "node/routing/parked_messages.h"
#include "node/routing/routing_action.h"
#include "node/runtime/member_list.h"
#include "node/runtime/node_config.h"

namespace quorl {

// What the start waits for: success once the node joined, or a seed's
// refusal.
using JoinResult = Result<void, std::string>;
using JoinSignal = std::optional<OneshotSender<JoinResult>>;

class Node {
 public:
  // The most type names the node has asked its loop to learn for its peers
  // and not yet heard back about, and the most names the loop could not
  // resolve that it keeps.
  static constexpr size_t kMaxLearnedNames = 1024;
  // The most owners' requests, and bytes of them, that the node holds for
  // types its loop is learning.
  static constexpr size_t kMaxHeldRequests = 1024;
  static constexpr uint64_t kMaxHeldBytes = 16 * 1024 * 1024;

  // `types` are what the host knew at the start. From `config` the node
  // takes its write timeout (that of a type that sets none), its settle
  // grace (half of dead_after: how long it keeps acting as an owner once
  // its membership is not settled), and what its services run by.
  Node(NodeHandle handle, std::shared_ptr<HostBridge> host, std::unique_ptr<Membership> membership,
       PlacementView placement, const std::vector<TypeSettings>& types, const NodeConfig& config);

  // Carries out what the last event left behind; see pump.cc.
  void pump(const EnvelopeSender& transport, MemberListWriter& members, JoinSignal& join,
            SteadyInstant now);

  // Runs one command; false for Stop, after which the node task ends.
  // `seconds` is `now` on the membership clock.
  bool handle_command(const EnvelopeSender& transport, NodeCommand command, SteadyInstant now,
                      double seconds);

  // One envelope from a peer, or from this node to itself. `peer` is the
  // node the connection's hello named (null for this node's own envelopes):
  // a message that names another node as its sender is dropped.
  void dispatch_inbound(const EnvelopeSender& transport, std::string_view channel, ByteView payload,
                        SteadyInstant now, double seconds, const NodeId* peer);

  // A replication envelope from `peer` of `size` bytes, decoded apart from
  // the node task (`read`), as dispatch_inbound would have decoded it.
  void dispatch_read_replication(MsgResult<ReplicationMessage> read, size_t size, SteadyInstant now,
                                 const NodeId* peer);

  // The start of a turn of the node task, before it handles anything. A
  // turn that comes as long after the one before as the others take to
  // suspect a silent member, or to hold a suspect dead, follows a stop of
  // the process (SIGSTOP, a debugger, a suspended machine) that the others
  // may have taken for its death (see came_back).
  void turn(const EnvelopeSender& transport, SteadyInstant now, double seconds);

  // The node task ended: its loop's bodies wait for no turn of it.
  void end_turns() { handle_.turns()->end(); }

  // When deadline work is due next, if any.
  std::optional<SteadyInstant> next_deadline() const;
  // The deadline work.
  void tick(const EnvelopeSender& transport, SteadyInstant now);

  Membership& membership() { return *membership_; }
  // The asks sent to other nodes that wait for their answer, for inspection.
  size_t remembered_asks() const { return pending_asks_.size(); }
  // The messages parked for their keys, and their bytes, for inspection.
  const ParkedMessages& parked() const { return parked_; }
  HostBridge& host() { return *host_; }
  const NodeId& self() const { return handle_.node(); }

  // Where a key's messages go now.
  RouteTarget route(std::string_view actor, std::string_view key) const {
    return route_of(actor, key, key_state(actor, key));
  }
  // Where the key stands on this node now: every decision about the key
  // here reads it.
  KeyLife key_state(std::string_view actor, std::string_view key) const;
  KeyLife key_state(const ActorKey& key) const { return key_state(key.actor, key.key); }
  // Where the key's messages go, from where the key stands.
  RouteTarget route_of(std::string_view actor, std::string_view key, const KeyLife& life) const;
  const KeyHandovers& handovers() const { return handovers_; }
  // Whether this node owns the key now: its messages come here, once the
  // lease of its activation allows.
  bool owns(std::string_view actor, std::string_view key) const {
    return current_owner(actor, key) == self();
  }

  // What a round for the key needs: its candidates (none: no plan), how
  // many of them are not dead, and its type's settings.
  std::optional<WritePlan> write_plan(std::string_view actor, std::string_view key) const;

 private:
  // An ask this node sent on "actors" and the node that holds it: the owner
  // it went to, or the one that owner passed it on to.
  struct PendingAsk {
    NodeId owner;
    Outcome failure;  // Unreached, prepared when the ask is sent
  };

  void route_request(const EnvelopeSender& transport, Command&& request);
  void cancel_ask(const EnvelopeSender& transport, node_command::CancelAsk cancel);
  void send_actors(const EnvelopeSender& transport, RoutingAction action);
  void send_reply(const EnvelopeSender& transport, const RequestRef& target, Outcome outcome);
  // What a delivery of the key vouches for: none while a message for the
  // key waits inside the node (parked, or on its way back to the node
  // itself), or the node is shutting down.
  std::optional<DirectGrant> direct_grant(std::string_view actor, std::string_view key) const;
  // A request of the key that this node sent itself came in.
  void came_back(std::string_view actor, std::string_view key);
  // The loop's grants end: the node may now own other keys than before.
  void move_ownership_epoch() { handle_.move_ownership_epoch(); }
  // Handles a mark of a handover from `peer` (null: this node itself).
  void dispatch_mark(const EnvelopeSender& transport, ActorsEnvelope mark, const NodeId* peer);
  // The first candidate of the key on this node's ring that is alive,
  // suspect or leaving: its owner before any leave it holds.
  std::optional<NodeId> present_owner(std::string_view actor, std::string_view key) const;
  // The member that owned the key before it moved here: its present
  // owner, or, on a member that joined lately, the first other candidate
  // present.
  std::optional<NodeId> previous_owner(std::string_view actor, std::string_view key) const;
  // Whether `node` is alive, suspect or leaving in this node's view.
  bool holds_present(const NodeId& node) const;
  // Whether `node` is dead or has left in this node's view.
  bool holds_ended(const NodeId& node) const;
  // Whether `node` is leaving in this node's view.
  bool holds_leaving(const NodeId& node) const;
  // Whether this node leaves and can no longer reach `node`: nothing heard
  // from it for suspect_after, a connection that failed, or its Settled
  // overdue (KeyHandovers::kSettleWithin). It passes nothing on to it then.
  bool cut_off(const NodeId& node) const;
  // Whether this node, leaving, holds the key's messages until its new
  // owner said Waiting.
  bool holds_for_successor(std::string_view actor, std::string_view key, const NodeId& owner) const;
  // The one way out of this node for a key: ends its activation here by
  // `move` (key_move.h). The ownership epoch moves first, so that the loop
  // delivers nothing more straight to the activation; a hand-over holds the
  // key's messages until the activation ended, and cuts its message in
  // hand once the move's bound passed.
  void let_go(const ActorKey& key, Move move);
  // How an activation here whose key `successor` owns now leaves: handed
  // over when the successor waits for it (this node leaves, or the key
  // moved to a member that joined lately), else by `otherwise`.
  Move way_out(const std::optional<NodeId>& successor, Move otherwise) const;
  Move way_out(const ActorKey& key, Move otherwise) const { return way_out(key_state(key).owner, otherwise); }
  // The key's activation ended and returned `queue`: it goes ahead of
  // whatever waits for the key here, and everything is routed again.
  void take_back(const EnvelopeSender& transport, const ActorKey& key, std::vector<Command> queue);
  // Answers `node`'s Waiting: what this node held for it goes on, then a
  // Passed.
  void answer_waiting(const EnvelopeSender& transport, const NodeId& node);
  // After a membership change, once the keys that moved were let go:
  // answers each early Waiting of a member this node now holds present.
  void answer_early_waiting(const EnvelopeSender& transport);
  // As this node leaves, after a membership change, once the keys that
  // moved were let go: passes on to each member present it did not tell
  // yet, unasked, what it holds for it, then a Passed.
  void pass_unasked(const EnvelopeSender& transport);
  // Sends `to` the keys still handing, as Passed, in parts that fit.
  void send_passed(const EnvelopeSender& transport, const NodeId& to, bool unasked);
  // After a membership change: once this node joined, waits for every
  // other member present; waits for every member newly leaving; says
  // Waiting to each, and stops waiting for those no longer present.
  void follow_handovers(const EnvelopeSender& transport);
  // After a wait ended: what waited goes on, the held activations start.
  void end_waits(const EnvelopeSender& transport);
  // The handovers' step of a pump: Handed, and Passed again, to the members
  // that take over; while leaving, the departure once the handover is over
  // (or its deadline passed), and the report of what a long leave waits
  // for.
  void step_handovers(const EnvelopeSender& transport);
  // Whether every key here has been handed over, and every member present
  // took what it was handed, or cannot be reached.
  bool handover_over() const;
  // Whether, since this node departed, every member it can reach has shown
  // that it knows.
  bool departure_known() const;
  // What the leave still waits for, as a log line says it.
  std::string leave_waits() const;
  // The membership clock at `instant`.
  double seconds_at(SteadyInstant instant) const;
  // At the node's stop: what it still holds goes on to the key's owner when
  // that is another member, else fails, "the node is shutting down",
  // reported.
  void fail_held(const EnvelopeSender& transport);
  // Notes that `envelope`, sent to `to`, passes another node's ask on: its
  // asker learns the new holder at the end of the step (see ask_holders.cc).
  void note_passed_on(const ActorsEnvelope& envelope, const NodeId& to);
  // Fails the asks of `passed_unsettled_` passed on to members this node is
  // cut off from.
  void fail_passed_unsettled(const EnvelopeSender& transport);
  // A request a peer sent on came in: one of this node's own asks is held
  // here now.
  void came_here(const RoutedRequest& request);
  // Tells each asker the new holders of the asks passed on since the last
  // call.
  void send_held_news(const EnvelopeSender& transport);
  // A peer passed this node's asks on to another holder, or a Client says it
  // learned this node holds its asks.
  void on_held(const EnvelopeSender& transport, actors::Held held);
  // Fails every ask sent to one of the nodes of `reasons` with Unreached,
  // giving its node's reason.
  void fail_pending_asks(const std::map<NodeId, std::string, NodeIdLess>& reasons);
  // Fails every ask sent to a node that `rows` show will not answer it
  // (see why_unanswered), unless the membership holds that node passes its
  // asks on.
  void fail_asks_to_retired(const std::vector<MemberRow>& rows);
  // Routes again, or fails, the parked messages that are due.
  void flush_parked(const EnvelopeSender& transport);
  // What becomes of a message that waited here when its key routes to
  // `target` elsewhere (see OwnerRetry::wrap), for one that the key's
  // activation here returned as well.
  RoutingAction route_on(RoutedRequest routed, const RouteTarget& target) const;
  // The target of another origin's request: a key without an owner marks an
  // origin that leaves or has left (route::NoOwner::origin_gone).
  RouteTarget for_origin(const NodeId& origin, RouteTarget target) const;
  // Where `routed` goes when its key routes to `target`: for a message of
  // this node's own, the node its key's newest one went to while that one
  // may still come back and that node is alive, or held failed only at an
  // older incarnation than the one it went to (see LastSends).
  RouteTarget follow_last_send(const RoutedRequest& routed, RouteTarget target) const;
  // Whether this node's view of `followed`, which the key's newest message
  // went to, is of an older incarnation than the one it went to.
  bool lags_behind_last_send(const ActorKeyView& key, const NodeId& followed) const;
  // The incarnation of `to` that `routed` is addressed to as it goes there.
  std::optional<uint64_t> addressed_incarnation(const RoutedRequest& routed, const NodeId& to) const;
  // Whether the key's parked messages wait for its newest message sent to
  // another node than where the key routes, `target`, to come back.
  bool awaits_last_send(const ActorKeyView& key, const RouteTarget& target) const;
  // Notes the numbered message of this node's own that `routed` carries,
  // sent to `to` or come back from it.
  void note_sent(const RoutedRequest& routed, const NodeId& to);
  void note_came_back(const RoutedRequest& routed, const NodeId& from);
  // Whether `routed`, come back from another node it was sent to, is an ask
  // of this node's own that its asker was answered already (failed as
  // unanswered, or cancelled): sent again, it could be read after the
  // asker's later messages.
  bool answered_already(const RoutedRequest& routed) const;
  Duration write_timeout_of(std::string_view actor) const;
  void dispatch_actors(const EnvelopeSender& transport, ByteView payload, const NodeId* peer);
  // Back from a stop that the others may have taken for its death, this
  // node runs nothing that waited for it from before (see held_dead.cc):
  // the membership refutes at once with a higher incarnation, what is
  // parked from other senders is handed back, and each activation is
  // released, what it had queued from other senders handed back as it
  // comes back.
  void came_back(const EnvelopeSender& transport, double seconds);
  // A member's records told this node that the others held it dead, as
  // the other side of a cut that heals does: it runs nothing that waited
  // for it from before either, as came_back.
  void learned_held_dead(const EnvelopeSender& transport);
  // What came_back and learned_held_dead hand back or release.
  void give_up_what_waited(const EnvelopeSender& transport);
  // Whether a peer sent `routed` to an incarnation of this node that was
  // held dead since, or may have been: its sender may have failed it as
  // unprocessed, or sent its newer messages to another owner.
  bool sent_before_held_dead(const RoutedRequest& routed) const;
  // Hands such a request back to its origin, or to its first sender when
  // it came back from this node's loop.
  void hand_back_held_dead(const EnvelopeSender& transport, RoutedRequest routed);
  // A request of this node's that `peer` handed back as sent to an
  // incarnation this node held dead since: the ask fails as unprocessed
  // (its asker failed it already), the tell is reported dropped. False,
  // leaving `routed` as it was, for any other request handed back, and for
  // an ask still remembered for the peer, which its asker was not told of.
  bool gave_up_held_dead(const EnvelopeSender& transport, RoutedRequest& routed, const NodeId* peer);
  // Parks a numbered request from a peer while older messages of its sender
  // that this node handed back have yet to come again, or when it is one of
  // them; true when it did.
  bool wait_for_returned(const EnvelopeSender& transport, RoutedRequest& request);
  // ReturnedRequests's verdict on a request for a key this node owns; one that
  // came again lets its sender's parked messages go, up to the next one
  // still out. `until` as ReturnedRequests::check sets it.
  ReturnedRequests::Verdict check_returned(const RoutedRequest& request, SteadyInstant& until);
  // Remembers a numbered request this node hands back to its origin.
  void note_returned(const RoutedRequest& routed);
  // Queues a parked request released for a key this node owns.
  void release_here(RoutedRequest routed);
  // Hands the loop the requests released in an earlier step.
  void deliver_released(const EnvelopeSender& transport);
  // The span from the current step to `until`, zero once it has passed.
  Duration wait_until(SteadyInstant until) const;
  void dispatch_replies(ByteView payload);
  void dispatch_replication(ByteView payload, const NodeId* peer);
  void dispatch_replication(MsgResult<ReplicationMessage> read, size_t size, const NodeId* peer);
  // A replica request from a peer, once its type is no longer being learned.
  void on_replica_request(ReplicaRequest request);
  // Hands the held requests of the types the loop has answered for to
  // on_replica_request, as if they arrived now; after the change of the
  // members that hosting a type makes, so that the type is planned and
  // this node answers as receiving the ranges it pulls.
  void answer_held_requests();
  // Before this node answers a pull: fences its writes in flight that the
  // puller would miss, claiming again those of keys it still owns.
  void fence_for_puller(const PullRange& pull);
  // The plan's candidates and live count on the ring without the members
  // this node holds leaving; the plan as it is when none is.
  void plan_without_leavers(const ActorKey& key, WritePlan& plan) const;
  // A payload from a peer that does not decode or fails the node's checks.
  void drop_payload();

  // The node a key's work goes to now, if one may take it.
  std::optional<NodeId> current_owner(std::string_view actor, std::string_view key) const;
  // The same from the key's placement_owner, `placed`.
  std::optional<NodeId> current_owner_from(const std::optional<NodeId>& placed, std::string_view actor,
                                           std::string_view key) const;
  // Whether the key's activation here may not answer from its memory: its
  // lease ran out.
  bool lease_lapsed(std::string_view actor, std::string_view key) const;
  // Starts the renewal of the key's lapsed lease.
  void renew_lease(const ActorKey& key);
  // Releases the activations whose renewal failed, and routes again the
  // messages held for renewals that ended.
  void end_lapsed_leases(const EnvelopeSender& transport);
  // Why route() finds no owner for the key; `in_minority` when the ring's
  // owner is this node, which owner_target turned down.
  std::string no_owner_reason(std::string_view actor, std::string_view key, bool in_minority) const;
  // What a message parked here waited on when its write timeout ran out,
  // naming its owner, for the text of its failure.
  std::string waited_out_reason(const RoutedRequest& routed) const;
  // Ends the activations of the keys another owner fenced here; returns
  // those keys.
  std::vector<ActorKey> release_fenced();
  // Takes the members of a membership change into the placement and tells
  // the host. Returns the members it made dead or left.
  std::vector<NodeId> on_membership_change(MemberListWriter& members);
  // Sets `quorate_` from the membership; true when it changed.
  bool settle(SteadyInstant now);
  // Whether this node, joined, has just gone unsettled for remove_after:
  // the others may have removed it meanwhile, forgotten it and taken it
  // back as a new member, while its copies missed what they wrote. Once a
  // stretch.
  bool lapsed_past_removal(SteadyInstant now);
  // Activates and releases keys as their owners changed, hands off the keys
  // this node no longer replicates and routes the parked messages again.
  void replace_keys(const EnvelopeSender& transport);
  // The same for only the keys that handed parts just installed, while
  // nothing else changed since the last pass: their owners and ring are as
  // that pass left them, so no other key, activation, round or parked
  // message has anything new to do.
  void replace_taken_keys(std::vector<ActorKey> taken);
  // What a pass finds of a stored key at a point: its owner before outside
  // claims, and, when it goes into `handed` (this node no longer
  // replicates it and it is not arriving here), its candidates, which every
  // handed key of the stretch shares.
  struct PointPlacement {
    bool owned = false;  // by this node, outside claims aside
    SharedNodeSet handed_to;  // null when not handed
  };
  // A pass over stored keys of one type. Once it placed as many keys as the
  // ring has points, it cuts the ring into stretches (see RingStretches)
  // and places each stretch once: nothing it finds of a key but outside
  // claims depends on the key beyond its point. Cutting sorts every point
  // of the type's rings, which costs less than placing that many keys.
  struct StoredKeyPass {
    TypePlacer placer;
    size_t placed_one_by_one = 0;
    size_t cut_after = 0;
    std::optional<RingStretches> stretches;
    std::vector<std::optional<PointPlacement>> placed;  // by stretch
  };
  StoredKeyPass begin_pass(std::string_view actor) const;
  void cut_stretches(StoredKeyPass& pass, std::string_view actor) const;
  PointPlacement place_point(const TypePlacer& placer, std::string_view actor, std::string_view key,
                             Point point) const;
  // Whether this node owns a stored key, as a pass places it; the key goes
  // into `handed` as PointPlacement says.
  bool owns_stored_key(StoredKeyPass& pass, const std::string& actor, const std::string& key,
                       const ReplicaEntry& entry, std::vector<HandedKey>& handed) const;
  // Ends the activations of `released`, keys that moved to other owners;
  // `pending` gives a key's operation in flight, if any.
  template <class Pending>
  void release_moved(const std::vector<ActorKey>& released, Pending&& pending);
  // The held keys still arriving here by a handoff.
  bool in_transit(std::string_view actor, std::string_view key) const;
  // The same for a key that is not pinned, at its ring point.
  bool in_transit_at(std::string_view actor, Point point) const;
  // Whether this node replicates the key on its own current ring, having
  // joined and planned its type: a node that does not refuses owners'
  // rounds for it.
  bool replicates(std::string_view actor, std::string_view key) const;
  // Keeps the claim of a Prepare from a node outside the key's candidates
  // on this node's ring, or from a candidate ahead of this node there that
  // this node holds dead, for a key this node is a candidate of there.
  void note_outside_claim(const ActorKey& key, const NodeId& claimant);
  // The node that claimed the key from outside its candidates, or from
  // among them while held dead here, while that claim holds.
  const NodeId* outside_claimant(std::string_view actor, std::string_view key) const;
  // Whether such a claim of the key holds: a key this node owns by the ring
  // is then the claimant's.
  bool claimed_outside(std::string_view actor, std::string_view key) const {
    return !outside_claims_.empty() && outside_claimant(actor, key) != nullptr;
  }
  // `owner`, or the claimant of the key when `owner` is this node and an
  // outside claim of the key holds.
  std::optional<NodeId> unless_claimed(std::optional<NodeId> owner, std::string_view actor,
                                       std::string_view key) const;
  // Forgets the claims that no longer hold.
  void drop_settled_claims();
  // Sends the services' messages, hands their store requests and events to
  // the host.
  void send_service_output(const EnvelopeSender& transport);
  // Cuts the next parts of the handoff's streams that the window lets go.
  void release_handoff_parts(const EnvelopeSender& transport);
  // Sends the handoff's messages, the parts cut among them.
  void send_handoff_messages(const EnvelopeSender& transport);
  // Answers the drained waiter with the keys still unfinished, reporting them.
  void report_handoffs();

  void host_type(TypeSettings settings, double now);
  void activate_key(node_command::ActivateKey activate);
  void track_activation(ActorKey key);
  void peer_event(const EnvelopeSender& transport, PeerEvent event, double now);
  // Sends this node's requests that the transport dropped undelivered for
  // `to` on to their keys' owners, after a retry delay that keeps them
  // ahead of the later messages of their keys; the other envelopes stay
  // dropped.
  void route_undelivered(const EnvelopeSender& transport, const NodeId& to,
                         std::vector<Undelivered> undelivered);

  // Sends the envelope written into outgoing_ on `channel`; a large one's
  // room is not kept for the small ones that follow.
  void send_outgoing(const EnvelopeSender& transport, const NodeId& to, std::string_view channel);

  // The bytes of the envelope being sent: one buffer serves every request,
  // reply and replication message, up to kKeptOutgoingBytes of room.
  static constexpr size_t kKeptOutgoingBytes = 65536;
  MsgWriter outgoing_;
  // The service's messages to this node itself, taken without a round trip
  // through the inbound channel (see send_service_output).
  std::vector<ReplicationMessage> to_self_;
  // The service's messages being sent, kept for their room.
  std::vector<ReplicationSend> sending_;
  NodeHandle handle_;
  // The time of the event being handled.
  SteadyInstant now_;
  ReplicationService replication_;
  HandoffService handoff_;
  std::shared_ptr<HostBridge> host_;
  std::unique_ptr<Membership> membership_;
  PlacementView placement_;
  // The types this node hosts, with their replica counts; names the host
  // could not resolve have none.
  HostedTypes hosted_;
  std::unordered_map<std::string, TypeSettings> type_settings_;
  // The activations running on this node's loop.
  std::set<ActorKey, ActorKeyLess> activations_;
  // The Clients that sent this node something over a connection not known
  // lost: a leave tells them at once, so that they send it nothing more.
  std::set<NodeId, NodeIdLess> clients_;
  // The Clients this leaving node told of its leave that have not said yet
  // that they know: what they sent before that word comes ahead of it on
  // their connection, so the node stays until then to pass it on.
  std::set<NodeId, NodeIdLess> clients_unaware_;
  std::optional<OneshotSender<std::vector<ActorKey>>> drained_waiter_;
  Duration settle_grace_;
  // The shortest stop that the others may take for this node's death.
  Duration stop_after_;
  // The keys whose activation was released when this node came back:
  // until it ends, what it routes again of other senders' is handed back.
  std::set<ActorKey, ActorKeyLess> held_dead_queues_;
  // The incarnation through which this node was held dead, as it last
  // gave up what waited for it.
  std::optional<uint64_t> gave_up_through_;
  std::optional<SteadyInstant> unsettled_since_;
  // The membership's remove_after, and the last pump that found the
  // membership settled (or the node not yet joined).
  std::optional<Duration> remove_after_;
  std::optional<SteadyInstant> settled_seen_at_;
  bool lapse_taken_ = false;
  bool quorate_ = true;
  bool evicted_reported_ = false;
  Duration write_timeout_;
  Duration leave_timeout_;
  // The floor of a durable key's rounds (WritePlan::round_floor).
  std::function<int64_t()> wall_clock_;
  // The instant and membership time of the last event that brought both.
  SteadyInstant anchor_instant_{};
  double anchor_seconds_ = 0;
  // Shuts down on Leave: from then on requests owned here fail, and those
  // for other owners go on to them.
  OwnerRetry retry_;
  KeyHandovers handovers_;
  ParkedMessages parked_;
  ReturnedRequests returned_;
  LastSends last_sends_;
  // Parked requests released for keys this node owns, handed to the loop at
  // the start of the node's next step, their route decided again: through
  // the node's inbound channel they would come after the envelopes of their
  // key already waiting there, and within the step that released them the
  // key may still be taken from its activation (a fence releases it later
  // in the same step). Counted per key, for the direct path.
  std::deque<RoutedRequest> released_here_;
  std::map<ActorKey, uint32_t, ActorKeyLess> released_keys_;
  std::unordered_map<int64_t, PendingAsk> pending_asks_;
  // The asks of other nodes this node passed on in the current step: by
  // asker, then by new holder.
  std::map<NodeId, std::map<NodeId, std::vector<int64_t>, NodeIdLess>, NodeIdLess> held_news_;
  // The asks of other nodes this leaving node passed on to each member that
  // has not settled: the link to it may be cut, and what went over it lost.
  // They fail once this node counts that member out of reach.
  struct PassedAsk {
    RequestTarget asker;
    Outcome failure;  // Unreached, prepared when the ask is passed on
  };
  std::map<NodeId, std::vector<PassedAsk>, NodeIdLess> passed_unsettled_;
  // The Route commands taken so far, and the requests of each key this node
  // sent itself on "actors" that have not come back in yet.
  uint64_t routes_taken_ = 0;
  std::map<ActorKey, uint32_t, ActorKeyLess> looping_back_;
  // Keys this node is a candidate of on its ring that a node outside their
  // candidates claimed: that node's view holds a change this node has not
  // heard of yet, under which the key is that node's. Until this node's
  // ring shows the claimant among the key's candidates (or the claimant
  // dies, or the type's write timeout passes), this node starts no round of
  // the key, even once it holds the candidates before it dead: its rounds
  // would go to the old replicas and take the key from the claimant's
  // activation, which answers reads from its memory and would never see
  // them.
  //
  // A candidate ahead of this node that this node holds dead and that
  // claims the key shows it alive: a member that went on after a pause the
  // others took for its death, whose refutation has not reached this node
  // yet. Its claim holds until this node holds it alive again (the ring
  // then names it the owner), or it leaves, or the write timeout passes:
  // meanwhile this node starts no round of the key, which would fence the
  // claimant's round, each restarting the other's activation in turn.
  struct OutsideClaim {
    NodeId claimant;
    SteadyInstant until;
    bool held_dead = false;  // the claimant is a candidate held dead here
  };
  static constexpr size_t kMaxOutsideClaims = 4096;
  std::map<ActorKey, OutsideClaim, ActorKeyLess> outside_claims_;
  // The type names of peers' messages this node asked its loop to learn and
  // has no answer for yet (HostType or UnhostType), at most
  // kMaxLearnedNames at once.
  std::set<std::string, std::less<>> learning_;
  // Owners' Prepares and Accepts of the types in learning_: a member that
  // meets a type first through an owner's round answers it once it hosts
  // the type, instead of leaving the round one replica short until its
  // promise window ends. Each with the bytes of the payload it came in.
  struct HeldRequest {
    ReplicaRequest request;
    uint64_t bytes;
  };
  std::vector<HeldRequest> held_requests_;
  // Pulls answered by the turn's pump, once the members' news of the turn
  // is placed: the news that made their pullers pull may come with them.
  std::vector<PullRange> pulls_to_answer_;
  uint64_t held_bytes_ = 0;
  // The names in hosted_ that the loop could not resolve, at most
  // kMaxLearnedNames: peers fill the table only this far.
  std::set<std::string, std::less<>> unresolved_;
};

// Half of `dead_after`: the settle grace of a node.
Duration settle_grace_of(Duration dead_after);

}  // namespace quorl
