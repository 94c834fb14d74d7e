// ClientView: the membership of a Client's node, which follows a cluster
// without joining it.
//
// It never gossips, probes or answers: it keeps a copy of one member's table
// (the roster), asks for a fresh one with Sync (at start, every sync period,
// and after a WrongOwner answer) and applies only SyncReply, from a member
// that has joined (a flagged table would pass for the cluster's). Its first
// request goes to a random seed; a request that follows an answered one
// goes to a random alive member of the roster, one that follows an
// unanswered one to a random seed again. A node the transport could not
// reach shows as dead until a reply from that node, or a roster that lists
// it dead or no longer at all; the changes into and out of that dead are
// marked `unreached`, so that the client reports what it saw, not a verdict
// of the cluster.
//
// A client cannot tell by itself a member that left cleanly, which passed
// on every message that reached it to the keys' new owners, from one that
// died. So the asks pending on a node it could not reach wait for the next
// table, which it asks a live member for at once (as it does for a member
// it knows left, to learn who took the keys over): they fail unless that
// table or an earlier one lists the node leaving, or it comes from the node
// itself. A member that leaves tells the clients that reach it at once, by
// its table; the client answers a member it first sees leaving with a Sync
// that lists it so, after every ask it sent it, and the member stays until
// then to pass those asks on. A member once listed leaving stays leaving in
// the client's view, whatever a table that lags behind lists: the client
// sends it nothing more.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/xorshift.h"
#include "net/wire/handshake.h"
#include "node/membership/membership.h"

namespace quorl {

class ClientView final : public Membership {
 public:
  // `seeds` is not empty; `random` seeds the picks.
  ClientView(std::vector<std::string> seeds, NodeId node, uint64_t random);

  std::vector<MemberRow> members() const override;
  std::optional<uint64_t> incarnation_of(const NodeId& node) const override;
  // A client hosts no key, so nothing waits for it that it could run late.
  void stopped(double) override {}
  std::optional<uint64_t> held_dead_through() const override { return std::nullopt; }
  bool held_dead(const NodeId& node, uint64_t incarnation) const override;
  std::vector<OutgoingMessage> take_outgoing() override;
  MsgResult<void> receive(ByteView payload, double now) override;
  bool take_changed() override;
  void mark_changed() override { changed_ = true; }
  bool joined() const override { return joined_; }
  std::vector<MemberChange> take_events() override;
  void start() override { request_table(); }
  void anti_entropy() override { request_table(); }
  void contact(const NodeId& node, double now) override;
  bool passes_asks_on(const NodeId& node) const override;
  bool evicted() const override { return false; }
  bool settled() const override { return false; }
  void heartbeat(double) override {}
  void expire(double) override {}
  void graft_tick(double) override {}
  void shuffle(double) override {}
  void announce_types(const TypeNames&, double) override {}
  void leave(double) override {}
  void tell_departure_to(const NodeId&) override {}
  void depart(double) override {}
  bool departure_known() const override { return true; }
  void heard_from(const NodeId&, double) override {}
  void roster_lookup(const NodeId& node) override;
  void resync() override { request_table(); }
  // A client has no address of its own, so it never reaches itself.
  // A leaving seed is passed over: the other seeds let the client in.
  bool seed_refused(std::string_view, std::string_view reason) override { return reason != kLeavingNode; }

 private:
  void request_table();
  // A random alive member after an answered request, else a random seed.
  Recipient table_source();
  void send_sync(const Recipient& to);
  void apply_reply(const NodeId& sender, const std::vector<Record>& records);
  void note_held_dead(const NodeId& node, uint64_t incarnation);

  std::vector<std::string> seeds_;
  NodeId node_;
  std::vector<MemberRow> roster_;
  // The incarnation of each member's record in the last table, by node.
  std::map<NodeId, uint64_t, NodeIdLess> incarnations_;
  // The highest incarnation at which the table, or this client's own failed
  // contact, held each listed member dead.
  std::map<NodeId, uint64_t, NodeIdLess> held_dead_at_;
  std::set<NodeId, NodeIdLess> gone_;
  // The unreached nodes whose asks wait for the next table, with the
  // incarnation of their record then.
  std::map<NodeId, uint64_t, NodeIdLess> unconfirmed_;
  // The listed nodes that a table listed leaving: they leave or left
  // cleanly. An incarnation retired by a newer one at its address is
  // listed left too, and never leaving.
  std::set<NodeId, NodeIdLess> departed_;
  // The members seen leaving, which this client told that it knows.
  std::set<NodeId, NodeIdLess> told_leaving_;
  std::vector<OutgoingMessage> outbox_;
  std::vector<MemberChange> events_;
  Xorshift64 rng_;
  bool replied_ = false;
  bool joined_ = false;
  bool changed_ = false;
};

}  // namespace quorl
