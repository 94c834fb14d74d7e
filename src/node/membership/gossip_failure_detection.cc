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
// link or a few dead neighbours from unsettling it.
//
// A mid-size minority (a quarter or a third of the cluster) hears from
// about as many companions as it finds silent, and its tables fall below
// half only as its members' suspicions spread among them, which can take
// longer than the others take to hold it dead. So a member in doubt (one it
// waits on has been silent for half of suspect_after, or it found one
// silent) pings, on every heartbeat while the doubt lasts, every present
// member it has not heard from within half a heartbeat. Once it has done so
// for a heartbeat and found a member silent, it is cut off too when the
// members it heard from within suspect_after, itself counted, are no more
// than half of those that have not left: on the minority side of a
// partition it hears from no member of the majority whatever its view
// holds, and on the majority side every member it pings can answer. These
// pings suspect nobody, so every detection time stays as it was.
//
// Once cut off, a member is settled again only when it hears from a
// majority, and keeps its suspicions until their members answer or are
// alive again in the table, since new ones come only one probe per
// heartbeat: else a member of a minority whose first evidence is one
// unanswered probe would be settled again when that member answers. A
// member that others report suspect or dead while this one waits on it (an
// active neighbour or an unanswered probe) is still judged by this one's
// clock: else the suspicions of a cut-off member's companions, spread to it
// first, would take the place of its own.
#include "node/membership/gossip_membership.h"

#include <algorithm>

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
  check_all(targets, now);
  judge_contact(now);
  // A leaving member asks again those it has no word from.
  if (leaving_ || departed_) {
    judge_reach(now);
    tell_departure();
  }
  // An isolated member asks to join again on every tick, and so does a node
  // that has not joined: the seeds it has not reached may answer now.
  if (overlay_.active().empty() || !joined_) start();
  if (!overlay_.active().empty()) sync_peers(overlay_.refill_active(), now);
}

void GossipMembership::expire(double now) {
  on_records_changed(table_.expire(now), nullptr, now);
  std::erase_if(held_dead_at_, [&](const auto& held) { return table_.record(held.first) == nullptr; });
  check_self();
}

void GossipMembership::heard_from(const NodeId& node, double now) {
  if (note_answer(node, now)) retire_earlier_incarnations(node, now);
  // A suspect clears its name only by refuting, with a higher incarnation.
  const Record* record = table_.record(node);
  if (record != nullptr && is_present(record->status)) heard(node, now);
}

void GossipMembership::contact(const NodeId& node, double now) {
  if ((leaving_ || departed_) && node != local_ && out_of_reach_.insert(node).second) changed_ = true;
  const Record* record = table_.record(node);
  if (record != nullptr && record->status == MemberStatus::alive && node != local_) {
    suspect(node, now);
  }
}

// A leaving member counts neither way: it owns no key and takes none back,
// so no side of a partition can own keys through it. Counted as a member
// not alive, it would leave the last member of two owning nothing until the
// leave ends, and the keys it hands over without an owner.
bool GossipMembership::settled() const {
  size_t voters = 0;
  size_t alive = 0;
  for (const auto& [node, entry] : table_.entries()) {
    const MemberStatus status = entry.record.status;
    voters += status != MemberStatus::left && status != MemberStatus::leaving;
    alive += status == MemberStatus::alive;
  }
  return !cut_off_ && 2 * alive > voters;
}

size_t GossipMembership::silent_count(double now) const {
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
  return silent;
}

bool GossipMembership::cut_off(double now) const {
  // Once cut off, it stays so until it hears from a majority, whether or
  // not a member it checks is silent at this moment.
  const size_t silent = silent_count(now);
  if (silent == 0 && !cut_off_) return false;
  size_t heard = 0;
  for (const auto& [node, at] : last_heard_) heard += in_contact(node, now);
  if (silent > 2 * heard) return true;
  if (!checking_all_since_ || now - *checking_all_since_ < heartbeat_) return false;
  size_t reached = 1;
  size_t not_left = 0;
  for (const auto& [node, entry] : table_.entries()) {
    if (entry.record.status == MemberStatus::left) continue;
    ++not_left;
    const auto answered = answered_at_.find(node);
    reached += answered != answered_at_.end() && node != local_ && now - answered->second < suspect_after_;
  }
  return 2 * reached <= not_left;
}

bool GossipMembership::in_doubt(double now) const {
  if (cut_off_ || !silent_since_.empty() || silent_count(now) > 0) return true;
  return std::any_of(last_heard_.begin(), last_heard_.end(), [&](const auto& item) {
    return (is_active(item.first) || unanswered_probes_.contains(item.first)) &&
           now - item.second >= suspect_after_ / 2;
  });
}

void GossipMembership::check_all(const std::vector<NodeId>& pinged, double now) {
  std::erase_if(answered_at_, [&](const auto& item) { return now - item.second >= suspect_after_; });
  if (!in_doubt(now)) {
    checking_all_since_.reset();
    return;
  }
  if (!checking_all_since_) checking_all_since_ = now;
  for (const auto& [node, entry] : table_.entries()) {
    if (!is_present(entry.record.status) || node == local_) continue;
    if (std::find(pinged.begin(), pinged.end(), node) != pinged.end()) continue;
    const auto answered = answered_at_.find(node);
    if (answered == answered_at_.end() || now - answered->second >= heartbeat_ / 2) send(node, Ping{});
  }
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

bool GossipMembership::note_answer(const NodeId& node, double now) {
  if (out_of_reach_.erase(node) > 0) changed_ = true;
  return answered_at_.insert_or_assign(node, now).second;
}

void GossipMembership::retire_earlier_incarnations(const NodeId& node, double now) {
  if (node == local_ || !node.address) return;
  on_records_changed(table_.retire_other_incarnations(node, now), nullptr, now);
}

void GossipMembership::judge_reach(double now) {
  if (now - leave_began_ < suspect_after_) return;
  for (const auto& [node, entry] : table_.entries()) {
    const MemberStatus status = entry.record.status;
    if (node == local_ || status == MemberStatus::dead || status == MemberStatus::left) continue;
    const auto answered = answered_at_.find(node);
    if ((answered == answered_at_.end() || now - answered->second >= suspect_after_) &&
        out_of_reach_.insert(node).second) {
      changed_ = true;
    }
  }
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
