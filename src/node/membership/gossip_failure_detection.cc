// The failure detector of GossipMembership: probes, suspicion, the aging of
// the member table and whether the membership is settled.
//
// A member is heard from by any membership message in the record form, by
// any envelope its connection brings (heard_from) and by entering the
// active view. Active neighbours are pinged on every heartbeat; of the other
// members one at a time is, and its silence counts from that probe: a member
// outside the active view is rarely heard from, and measured from the last
// answer it gave it would be suspected at nearly every probe. One that stays
// silent for suspect_after is suspected on the next heartbeat that checks
// it; the table then ages the suspect into a dead member after dead_after
// and a left one after remove_after, and forgets it 60 s later. Each of
// these changes is broadcast by the member that made it.
#include "node/membership/gossip_membership.h"

namespace quorl {
namespace {

bool is_present(MemberStatus status) {
  return status == MemberStatus::alive || status == MemberStatus::leaving;
}

}  // namespace

void GossipMembership::heartbeat(double now) {
  // Every active neighbour, and of the other present members the one heard
  // from longest ago (never heard counts as time 0).
  std::vector<NodeId> targets = overlay_.active();
  const NodeId* candidate = nullptr;
  double oldest = 0;
  for (const auto& [node, entry] : table_.entries()) {
    if (!is_present(entry.record.status) || node == local_ || is_active(node)) continue;
    const auto heard = last_heard_.find(node);
    const double at = heard == last_heard_.end() ? 0 : heard->second;
    if (candidate == nullptr || at < oldest) {
      candidate = &node;
      oldest = at;
    }
  }
  if (candidate != nullptr) {
    if (unanswered_probes_.insert(*candidate).second) {
      // A new probe: the silence before it is the view's, not the member's.
      last_heard_[*candidate] = now;
    }
    targets.push_back(*candidate);
  }

  for (const NodeId& target : targets) {
    const double heard = last_heard_.try_emplace(target, now).first->second;
    if (now - heard >= suspect_after_) {
      suspect(target, now);
    } else {
      send(target, Ping{});
    }
  }
  // An isolated member asks to join again on every tick.
  if (overlay_.active().empty()) {
    start();
  } else {
    sync_peers(overlay_.refill_active(), now);
  }
}

void GossipMembership::expire(double now) {
  on_records_changed(table_.expire(now), nullptr, now);
  check_self();
}

void GossipMembership::heard_from(const NodeId& node, double now) {
  // A suspect clears its name only by refuting, with a higher incarnation.
  const Record* record = table_.record(node);
  if (record != nullptr && is_present(record->status)) heard(node, now);
}

bool GossipMembership::contact(const NodeId& node, double now) {
  const Record* record = table_.record(node);
  if (record != nullptr && record->status == MemberStatus::alive && node != local_) {
    suspect(node, now);
  }
  // The asks pending on the node wait for its suspicion to be settled.
  return false;
}

bool GossipMembership::settled() const {
  size_t left = 0;
  size_t alive = 0;
  for (const auto& [node, entry] : table_.entries()) {
    left += entry.record.status == MemberStatus::left;
    alive += entry.record.status == MemberStatus::alive;
  }
  return 2 * alive > table_.entries().size() - left;
}

void GossipMembership::suspect(const NodeId& node, double now) {
  forget_heard(node);
  const Record* record = table_.record(node);
  if (record == nullptr) return;
  // The table keeps a dead or left record over this suspicion.
  Record suspected = *record;
  suspected.status = MemberStatus::suspect;
  if (auto applied = table_.apply(std::move(suspected), now)) on_records_changed({*applied}, nullptr, now);
}

bool GossipMembership::in_contact(const NodeId& node, double now) const {
  const auto heard = last_heard_.find(node);
  return heard != last_heard_.end() && !unanswered_probes_.contains(node) &&
         now - heard->second < suspect_after_;
}

void GossipMembership::heard(const NodeId& node, double now) {
  last_heard_[node] = now;
  unanswered_probes_.erase(node);
}

void GossipMembership::forget_heard(const NodeId& node) {
  last_heard_.erase(node);
  unanswered_probes_.erase(node);
}

}  // namespace quorl
