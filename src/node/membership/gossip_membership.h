// GossipMembership: the membership of a cluster member.
//
// It keeps the member table, takes part in the partial-view overlay and the
// epidemic broadcast of the core, answers and sends member-table syncs, and
// detects failed members: active neighbours and the member heard from
// longest ago are pinged on every heartbeat, a member silent for
// suspect_after is suspected, and the table ages suspects into dead and
// left members. Every message it queues carries its own record as it stands
// at that moment, so each message also spreads what the sender says of
// itself.
//
// A node joins by sending Join to its seeds; the seed applies the joiner's
// record, sends it its whole table and lets the overlay take it in. The node
// counts as joined once the whole table of a joined member has arrived and
// its own holds another member that has not left, or at once when it has no
// seed but itself. A node that has not joined flags the tables it sends, so
// that no node joins through it: two nodes started together never make a
// cluster of their own beside one that runs. Nodes that are all starting
// found the cluster: once every seed of a node has answered with a flagged
// table, the node whose address comes before those of all its seeds is
// joined, and the others join through it. Once joined, a node sends its
// table to those it answered while it was not, and to those whose flagged
// tables it took meanwhile.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/membership/broadcast.h"
#include "core/membership/member_table.h"
#include "core/membership/overlay.h"
#include "core/base/xorshift.h"
#include "node/membership/membership.h"
#include "node/membership/membership_timings.h"

namespace quorl {

class GossipMembership final : public Membership {
 public:
  // `seeds` less the ones spelled exactly as the local address; the two
  // randoms seed the overlay and the picks of this member.
  GossipMembership(NodeId local, TypeNames types, std::vector<std::string> seeds,
                   const MembershipTimings& timings, OverlaySizes sizes, uint64_t overlay_random,
                   uint64_t pick_random);

  std::vector<MemberRow> members() const override;
  bool is_live_member(const NodeId& node) const override;
  std::optional<uint64_t> incarnation_of(const NodeId& node) const override;
  void stopped(double now) override;
  std::optional<uint64_t> held_dead_through() const override { return held_dead_through_; }
  bool held_dead(const NodeId& node, uint64_t incarnation) const override;
  std::vector<OutgoingMessage> take_outgoing() override;
  MsgResult<void> receive(ByteView payload, double now) override;
  bool take_changed() override;
  void mark_changed() override { changed_ = true; }
  bool joined() const override { return joined_; }
  std::vector<MemberChange> take_events() override { return table_.take_changes(); }
  void start() override;
  void anti_entropy() override;
  // The asks pending on the node wait for its suspicion to be settled.
  void contact(const NodeId& node, double now) override;
  void tell_departure_to(const NodeId& client) override { send(client, table_reply()); }
  bool passes_asks_on(const NodeId& node) const override;
  bool left(const NodeId& node) const override;
  bool evicted() const override { return evicted_; }
  bool settled() const override;
  void heartbeat(double now) override;
  void expire(double now) override;
  void graft_tick(double now) override;
  void shuffle(double now) override;
  void announce_types(const TypeNames& types, double now) override;
  void leave(double now) override;
  void depart(double now) override;
  bool departure_known() const override;
  std::vector<NodeId> departure_unknown_to() const override;
  bool out_of_reach(const NodeId& node) const override { return out_of_reach_.contains(node); }
  void heard_from(const NodeId& node, double now) override;
  void roster_lookup(const NodeId&) override {}
  void resync() override {}
  bool seed_refused(std::string_view address, std::string_view reason) override;

  // What the member holds, for inspection.
  const MemberTable& table() const { return table_; }
  const Overlay& overlay() const { return overlay_; }
  const std::vector<std::string>& seeds() const { return seeds_; }

 private:
  void apply(const MembershipMessage& message, double now);
  void send(const Recipient& to, MembershipBody body);
  void send_broadcast(const BroadcastOutbox& outbox);
  // Sends `body` to one of `nodes` other than this one, picked at random.
  void send_to_random(const std::vector<NodeId>& nodes, MembershipBody body);
  std::vector<Record> all_records() const;
  // This member's whole table, flagged while it has not joined.
  Sync table_sync() const { return Sync{all_records(), !joined_}; }
  SyncReply table_reply() const { return SyncReply{all_records(), !joined_}; }
  // Applies a table `from` sent (see apply_records) and notes whether it
  // is the whole table of a joined member, or that of a seed that has not
  // joined.
  void take_table(const NodeId& from, const std::vector<Record>& records, bool joining,
                  double now);
  // Whether this member founds its cluster: every seed answered as a node
  // that has not joined, and this member's address comes before theirs.
  bool founds() const;
  // The nodes of the table's records whose status `wanted` accepts.
  std::vector<NodeId> nodes_where(bool (*wanted)(MemberStatus)) const;
  // Applies records other members sent. A suspicion or death of a member
  // this one is in contact with is not taken, but passed to its subject; nor
  // is one of a member this one holds present when the sender was cut off
  // from this member (`sender_cut_off`: its records accuse this member).
  void apply_records(std::vector<Record> records, const Record* via, double now,
                     bool sender_cut_off = false);
  // Whether `records` hold this member suspect or dead.
  bool accuses_local(const std::vector<Record>& records) const;
  // Broadcasts the changed records (but the one that arrived by gossip) and
  // moves their nodes in and out of the overlay.
  void on_records_changed(const std::vector<Record>& changed, const Record* via, double now);
  void sync_peers(const OverlayEffects& effects, double now);
  void check_self();
  // Remembers, before this member joined, a node that waits for a cluster.
  void await_join(const NodeId& node);
  // Marks this member joined and sends its table to the nodes that wait
  // for a cluster, as await_join kept them.
  void set_joined();
  void suspect(const NodeId& node, double now);
  // Whether `node` was heard from, not merely probed, within suspect_after:
  // this member's own failure detector holds it alive.
  bool in_contact(const NodeId& node, double now) const;
  bool is_active(const NodeId& node) const;
  bool is_broadcast_peer(const NodeId& node) const;
  // Notes that a message or envelope of `node`'s own came at `now`; true
  // when none had come for suspect_after.
  bool note_answer(const NodeId& node, double now);
  // A node speaking for itself at an address proves that the other
  // incarnations known there have ended: only one process listens on an
  // address at a time, and it is the one that speaks. They are marked left
  // at the node's first word, rather than waited on until the failure
  // detector holds them dead and the table removes them. A late message of
  // an ended incarnation comes within suspect_after of its last one, and so
  // is no first word.
  void retire_earlier_incarnations(const NodeId& node, double now);
  // Notes that `node` was heard from at `now`; forget_heard drops its time.
  void heard(const NodeId& node, double now);
  void forget_heard(const NodeId& node);
  // Asks every member alive or leaving that has not shown it knows this
  // node leaves for its table, which shows it.
  void tell_departure();
  // Whether `node`, a member alive or leaving and not out of reach, has not
  // shown yet that it knows this node leaves.
  bool unaware_of_departure(const NodeId& node, MemberStatus status) const;
  // Notes that `from` holds this node left or leaving in `records`, its table.
  void note_departure_known(const NodeId& from, const std::vector<Record>& records);
  // While leaving, from suspect_after into the leave on: takes the members
  // not heard from within suspect_after out of reach.
  void judge_reach(double now);
  // Whether this member's own failure detector found members silent (or it
  // is cut off already), and they outnumber twice those it is in contact
  // with, or it has checked every member for a heartbeat and heard from no
  // more than half of those that have not left, itself counted;
  // judge_contact keeps the answer in cut_off_ for settled().
  bool cut_off(double now) const;
  // The members this member's own failure detector found silent.
  size_t silent_count(double now) const;
  // Whether it waits on a member (an active neighbour or an unanswered
  // probe) silent for half of suspect_after, or found one silent.
  bool in_doubt(double now) const;
  // While in doubt, pings every present member not in `pinged` that it has
  // not heard from within half a heartbeat; else stops doing so.
  void check_all(const std::vector<NodeId>& pinged, double now);
  void judge_contact(double now);
  // Keeps the time `node` was last heard from, or first probed, when the
  // table takes it down on another member's word.
  void keep_silence(const NodeId& node);
  // Forgets that this member suspected `node`, heard from or alive again.
  void clear_suspicion(const NodeId& node);

  MemberTable table_;
  Overlay overlay_;
  Broadcast broadcast_;
  std::vector<std::string> seeds_;
  std::vector<OutgoingMessage> outbox_;
  NodeId local_;
  double suspect_after_;
  // When each peer was last heard from, or first probed.
  std::map<NodeId, double, NodeIdLess> last_heard_;
  // The members outside the active view that a heartbeat probed and that
  // have not been heard from since.
  std::set<NodeId, NodeIdLess> unanswered_probes_;
  // When this member's own failure detector last suspected each member it
  // has not heard from since (kept while cut off, else for suspect_after).
  std::map<NodeId, double, NodeIdLess> suspected_at_;
  // The members other members took down, with the time this member last
  // heard from them, until it would have suspected them itself.
  std::map<NodeId, double, NodeIdLess> silent_since_;
  bool cut_off_ = false;
  std::optional<uint64_t> held_dead_through_;
  // The highest incarnation at which this member held each other member
  // dead, while the table holds a record of it.
  std::map<NodeId, uint64_t, NodeIdLess> held_dead_at_;
  double heartbeat_;
  // When each member's own messages or envelopes last came, whatever the
  // table and the overlay say of it since; kept for suspect_after.
  std::map<NodeId, double, NodeIdLess> answered_at_;
  // Since when this member has checked every member itself, not only its
  // neighbours and one probe a heartbeat; unset while it is not in doubt.
  std::optional<double> checking_all_since_;
  Xorshift64 rng_;
  bool leaving_ = false;
  double leave_began_ = 0;
  bool departed_ = false;
  // The members whose tables showed this node left or leaving since it
  // began to leave: a node stops only once the members know, since until
  // then they route its keys to it, and what reaches a node that has
  // stopped is lost unseen.
  std::set<NodeId, NodeIdLess> know_departure_;
  // While leaving, the members that sent nothing for suspect_after, or that
  // the transport could not reach, until they are heard from again.
  std::set<NodeId, NodeIdLess> out_of_reach_;
  bool joined_;
  // Whether a joined member's whole table has arrived: a node joins only
  // then, so that it never plans its keys on the few members it heard of
  // first.
  bool synced_ = false;
  // The seeds that answered with the table of a node that has not joined.
  std::set<std::string, std::less<>> unjoined_seeds_;
  // The nodes whose Join this member answered, or whose flagged table it
  // took, before it joined (at most kMaxAwaitingJoin).
  std::set<NodeId, NodeIdLess> awaiting_join_;
  static constexpr size_t kMaxAwaitingJoin = 256;
  bool evicted_ = false;
  bool changed_ = false;
};

}  // namespace quorl
