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
//
// The membership is settled while more than half of the members that have
// not left are alive in the table, and this member is not cut off: the
// members it found silent itself outnumber twice those it heard from within
// suspect_after. Silent are the members it suspected within suspect_after,
// and those whose probe has gone unanswered for suspect_after (for the
// suspect_after after that, as if checked then). A member cut off alone or
// with a few others in a large cluster suspects its active neighbours about
// suspect_after after the cut, when they suspect it, yet still holds most of
// the table alive: without this test it would keep its keys long after the
// others hold it dead. A member of the larger side hears from most of its
// neighbours and of the members it probes; the factor of two keeps a lossy
// link or a few dead neighbours from unsettling it. Once cut off, a member
// keeps its suspicions until their members answer or are alive again in
// the table, since new ones come only one probe per heartbeat. A member that
// others report suspect or dead while this one waits on it (an active
// neighbour or an unanswered probe) is still judged by this one's clock:
// else the suspicions of a cut-off member's companions, spread to it first,
// would take the place of its own.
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
  judge_contact(now);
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
  return !cut_off_ && 2 * alive > table_.entries().size() - left;
}

bool GossipMembership::cut_off(double now) const {
  size_t silent = 0;
  for (const auto& [node, at] : suspected_at_) silent += cut_off_ || now - at < suspect_after_;
  // A probe unanswered for suspect_after counts from then on, as if its
  // member had been checked and suspected at that moment.
  for (const NodeId& node : unanswered_probes_) {
    const auto probed = last_heard_.find(node);
    if (probed == last_heard_.end()) continue;
    const double silence = now - probed->second;
    silent += silence >= suspect_after_ && silence < 2 * suspect_after_;
  }
  if (silent == 0) return false;
  size_t heard = 0;
  for (const auto& [node, at] : last_heard_) heard += in_contact(node, now);
  return silent > 2 * heard;
}

void GossipMembership::judge_contact(double now) {
  std::erase_if(silent_since_, [&](const auto& item) {
    if (now - item.second < suspect_after_) return false;
    suspected_at_[item.first] = now;
    return true;
  });
  // While cut off, the suspicions are kept until their members answer or
  // are alive again: new ones come only one probe at a time.
  if (!cut_off_) {
    std::erase_if(suspected_at_, [&](const auto& item) { return now - item.second >= suspect_after_; });
  }
  cut_off_ = cut_off(now);
}

void GossipMembership::clear_suspicion(const NodeId& node) {
  suspected_at_.erase(node);
  silent_since_.erase(node);
}

void GossipMembership::keep_silence(const NodeId& node) {
  if (!is_active(node) && !unanswered_probes_.contains(node)) return;
  const auto heard = last_heard_.find(node);
  if (heard != last_heard_.end()) silent_since_.try_emplace(node, heard->second);
}

void GossipMembership::suspect(const NodeId& node, double now) {
  forget_heard(node);
  suspected_at_[node] = now;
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
  clear_suspicion(node);
  if (cut_off_) cut_off_ = cut_off(now);
}

void GossipMembership::forget_heard(const NodeId& node) {
  last_heard_.erase(node);
  unanswered_probes_.erase(node);
}

}  // namespace quorl
