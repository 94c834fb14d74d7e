// The pump: after every event the node task handles, it carries out what the
// event left queued, in a fixed order: the membership's messages, a change
// of the members (placement, host, observer), the settling of the
// membership, the re-placement of keys and of parked messages, the drained
// waiter, the eviction report and the join.
#include <set>
#include <utility>
#include <vector>

#include "core/overloaded.h"
#include "net/pool.h"
#include "node/runtime/node.h"
#include "node/wire/membership_message.h"

namespace quorl {

void Node::pump(const NodeContext& transport, MemberListWriter& members, JoinSignal& join) {
  for (OutgoingMessage& outgoing : membership_->take_outgoing()) {
    // A message the pool refuses is lost; the membership's periods recover.
    (void)Pool::send(transport, outgoing.to, "membership",
                     write_membership_message(outgoing.message));
  }

  const bool changed = membership_->take_changed();
  if (changed) on_membership_change(members);

  const bool flipped = settle(SteadyClock::now());
  if (changed || flipped) replace_keys(transport);

  // No handoff is ever pending on a node that hands nothing off.
  if (drained_waiter_) {
    (void)std::move(*drained_waiter_).send({});
    drained_waiter_.reset();
  }

  if (membership_->evicted() && !evicted_reported_) {
    evicted_reported_ = true;
    host_->evicted();
  }

  if (join && membership_->joined()) {
    (void)std::move(*join).send(JoinResult{});
    join.reset();
  }
}

void Node::on_membership_change(MemberListWriter& members) {
  std::vector<MemberRow> rows = membership_->members();
  for (const PlacementChange& change : placement_.recompute(rows, hosted_)) {
    // Without a handoff service a change has nothing to transfer.
    placement_.retire(change);
  }
  std::vector<NodeId> dead;
  for (const MemberRow& row : rows) {
    if (row.status == MemberStatus::dead) dead.push_back(row.node);
  }
  fail_pending_asks(dead);
  members.publish(rows);
  host_->set_members(std::move(rows));
  for (MemberChange& event : membership_->take_events()) {
    host_->observe(
        observer_event::MemberChanged{std::move(event.node), event.status, event.previous});
  }
}

bool Node::settle(SteadyInstant now) {
  bool quorate = true;
  if (membership_->settled()) {
    unsettled_since_.reset();
  } else {
    if (!unsettled_since_) unsettled_since_ = now;
    quorate = now < instant_after(*unsettled_since_, settle_grace_);
  }
  const bool flipped = quorate != quorate_;
  quorate_ = quorate;
  return flipped;
}

void Node::replace_keys(const NodeContext& transport) {
  std::vector<ActorKey> released;
  for (const ActorKey& activation : activations_) {
    if (current_owner(activation.actor, activation.key) != self()) released.push_back(activation);
  }
  for (const ActorKey& key : released) host_->release(key.actor, key.key);
  // Owners may have changed.
  flush_parked(transport);
}

}  // namespace quorl
