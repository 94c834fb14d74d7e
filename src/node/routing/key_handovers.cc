/*
 * Tracks, with key sets and timers, which keys are still changing hands, on the giving and on the
 * receiving side. A given key enters handing_ through hand, moves to handed_ through ended and
 * leaves through take_handed, while takers_ records how far each receiving member has come. The
 * receiving side opens an entry in awaited_ through await; note_passed and note_handed then fill
 * and empty its key list until it settles. Time comes from the caller, which learns from
 * next_deadline when to return and then calls the take_ methods, which move or clear what was due.
 */
#include "node/routing/key_handovers.h"

#include <algorithm>
#include <utility>

namespace quorl {

void KeyHandovers::begin_leave(SteadyInstant now, SteadyInstant deadline) {
  if (leave_) return;
  leave_.emplace();
  leave_->deadline = deadline;
  leave_->report_at = instant_after(now, kFirstReport);
  // What a member took at its join does not settle the leave.
  takers_.clear();
}

void KeyHandovers::note_newcomer(const NodeId& node, SteadyInstant now) {
  // Expired entries are pruned here, as the lookup below only ignores them. A node noted again
  // gets a fresh wait.
  std::erase_if(newcomers_, [&](const auto& entry) { return now >= entry.second; });
  newcomers_.insert_or_assign(node, instant_after(now, kJoinWait));
}

bool KeyHandovers::newcomer(const NodeId& node, SteadyInstant now) const {
  const auto found = newcomers_.find(node);
  return found != newcomers_.end() && now < found->second;
}

void KeyHandovers::hand(const ActorKey& key, Move move, SteadyInstant cut_at) {
  // The first call for a key wins: a later one changes neither its move nor its cut, and does not
  // arm again a cut that take_overdue already gave out.
  handing_.try_emplace(key, Handing{move, cut_at});
}

std::optional<Move> KeyHandovers::handing_move(const ActorKeyView& key) const {
  const auto found = handing_.find(key);
  if (found == handing_.end()) return std::nullopt;
  return found->second.move;
}

std::vector<ActorKey> KeyHandovers::handing_keys() const {
  std::vector<ActorKey> keys;
  keys.reserve(handing_.size());
  for (const auto& [key, handing] : handing_) keys.push_back(key);
  return keys;
}

std::vector<ActorKey> KeyHandovers::take_overdue(SteadyInstant now) {
  std::vector<ActorKey> overdue;
  for (auto& [key, handing] : handing_) {
    if (!handing.cut_at || now < *handing.cut_at) continue;
    // Clearing the bound makes the key come out once; the key itself stays in handing_ until its
    // activation ends.
    handing.cut_at.reset();
    overdue.push_back(key);
  }
  return overdue;
}

bool KeyHandovers::ended(const ActorKey& key) {
  if (handing_.erase(key) == 0) return false;
  handed_.insert(key);
  return true;
}

std::vector<ActorKey> KeyHandovers::take_handed(SteadyInstant now) {
  // Only a call that has keys to send extends the time to settle. A member that said Waiting at 0
  // s has until 3 s; a key handed at 2 s moves that to 5 s.
  if (!handed_.empty()) {
    for (auto& [node, taker] : takers_) {
      if (!taker.settled) taker.settle_by = instant_after(now, kSettleWithin);
    }
  }
  std::vector<ActorKey> handed(handed_.begin(), handed_.end());
  handed_.clear();
  return handed;
}

bool KeyHandovers::note_waiting(const NodeId& node, SteadyInstant now) {
  // The entry may already exist from tell, with waiting still false, so the first Waiting of a
  // member told unasked also returns true. A repeated one leaves the timers as they are.
  Taker& taker = takers_[node];
  if (taker.waiting) return false;
  taker.waiting = true;
  taker.passed_again = instant_after(now, kPassedAgain);
  taker.settle_by = instant_after(now, kSettleWithin);
  return true;
}

bool KeyHandovers::tell(const NodeId& node) { return takers_.try_emplace(node).second; }

void KeyHandovers::note_early_waiting(const NodeId& node, SteadyInstant now) {
  early_waiting_.insert_or_assign(node, instant_after(now, kJoinWait));
}

void KeyHandovers::note_settled(const NodeId& node) {
  // A member without an entry is not added, since an entry alone makes takes() true.
  if (auto taker = takers_.find(node); taker != takers_.end()) taker->second.settled = true;
}

bool KeyHandovers::settled(const NodeId& node) const {
  const auto taker = takers_.find(node);
  return taker != takers_.end() && taker->second.settled;
}

bool KeyHandovers::settle_overdue(const NodeId& node, SteadyInstant now) const {
  const auto taker = takers_.find(node);
  return taker != takers_.end() && settle_overdue(taker->second, now);
}

std::vector<NodeId> KeyHandovers::take_settle_overdue(SteadyInstant now) {
  std::vector<NodeId> turned;
  for (auto& [node, taker] : takers_) {
    // The taker's own flag latches, so each entry is reported once, while the function beside it
    // recomputes the state from the timers.
    if (taker.settle_overdue || !settle_overdue(taker, now)) continue;
    taker.settle_overdue = true;
    turned.push_back(node);
  }
  return turned;
}

std::vector<NodeId> KeyHandovers::unsettled() const {
  std::vector<NodeId> nodes;
  for (const auto& [node, taker] : takers_) {
    if (!taker.settled) nodes.push_back(node);
  }
  return nodes;
}

std::vector<NodeId> KeyHandovers::take_passed_due(SteadyInstant now) {
  std::vector<NodeId> due;
  for (auto& [node, taker] : takers_) {
    if (!taker.waiting || taker.settled || taker.passed_again > now) continue;
    // Counted from now rather than from the missed instant, so a late call yields one repeat and
    // not several.
    taker.passed_again = instant_after(now, kPassedAgain);
    due.push_back(node);
  }
  return due;
}

bool KeyHandovers::take_report_due(SteadyInstant now) {
  if (!leave_ || now < leave_->report_at) return false;
  leave_->report_at = instant_after(now, kReportAgain);
  return true;
}

bool KeyHandovers::await(const NodeId& previous, SteadyInstant now, SteadyInstant until, bool joined) {
  const auto found = awaited_.find(previous);
  // A member that answered this node's join has let go of this node's
  // keys: as it leaves, only its own are awaited. One that has not still
  // holds them.
  bool still_joining = joined;
  if (found != awaited_.end()) {
    if (joined || !found->second.joined) return false;
    still_joining = !settled(found->second);
    // The old entry has to go first, as emplace would keep it. Its passed mark and key lists go
    // with it, so the member must answer again for its leave.
    awaited_.erase(found);
  }
  Awaited awaited;
  awaited.until = until;
  awaited.waiting_again = instant_after(now, kWaitingAgain);
  awaited.joined = still_joining;
  awaited_.emplace(previous, std::move(awaited));
  return true;
}

bool KeyHandovers::take_join(SteadyInstant now) {
  if (joined_at_) return false;
  joined_at_ = now;
  return true;
}

bool KeyHandovers::joined_lately() const {
  return std::ranges::any_of(awaited_, [](const auto& entry) { return entry.second.joined && !settled(entry.second); });
}

bool KeyHandovers::awaits(const NodeId& previous, const ActorKeyView& key, bool sent_there) const {
  const auto found = awaited_.find(previous);
  if (found != awaited_.end()) {
    const Awaited& awaited = found->second;
    if (awaited.handing.contains(key)) return true;
    // An unasked Passed is enough only when none of this node's own messages may be at the
    // previous owner. If it listed k1 alone, k1 waits either way, and k2 waits only with
    // sent_there.
    if (!awaited.passed && (sent_there || !awaited.passed_unasked)) return true;
  }
  // A joiner cannot tell which member ran the key, so any member awaited since the join that has
  // not passed it blocks it, whoever `previous` is.
  return std::ranges::any_of(awaited_,
                             [&](const auto& entry) { return entry.second.joined && holds(entry.second, key); });
}

bool KeyHandovers::passes_on(const NodeId& node, const ActorKeyView& key, bool previous) const {
  const auto found = awaited_.find(node);
  // An unasked Passed does not count in holds, so older messages are still expected until the
  // Passed that answers Waiting is complete.
  return found != awaited_.end() && (previous || found->second.joined) && holds(found->second, key);
}

bool KeyHandovers::note_passed(const actors::Passed& passed) {
  const auto found = awaited_.find(passed.node);
  if (found == awaited_.end()) return false;
  Awaited& awaited = found->second;
  if (passed.unasked) {
    // Only the leave's wait takes it: a member that has not answered this
    // node's join may hold keys this node owns whatever their previous owner.
    if (!awaited.passed && !awaited.joined) {
      awaited.handing.insert(passed.handing.begin(), passed.handing.end());
      // Set only by the final part, as an earlier one may leave out keys that still hand. It does
      // not set passed, so the entry cannot settle by this alone.
      awaited.passed_unasked = awaited.passed_unasked || passed.final;
    }
    return settled(awaited);
  }
  if (!awaited.passed) {
    // These keys join those an unasked Passed listed rather than replace them.
    awaited.handing.insert(passed.handing.begin(), passed.handing.end());
    awaited.passed = passed.final;
    return settled(awaited);
  }
  // Said again: a key still waits only while both lists hold it.
  awaited.incoming.insert(passed.handing.begin(), passed.handing.end());
  if (passed.final) {
    // Pruning waits for the final part, or keys named in a later part would be lost. With {a, b}
    // held and {b, c} said again, {b} remains: a has ended, and c is not taken back.
    std::erase_if(awaited.handing, [&](const ActorKey& key) { return !awaited.incoming.contains(key); });
    awaited.incoming.clear();
  }
  return settled(awaited);
}

bool KeyHandovers::note_handed(const actors::Handed& handed) {
  const auto found = awaited_.find(handed.node);
  if (found == awaited_.end()) return false;
  for (const ActorKey& key : handed.keys) found->second.handing.erase(key);
  // Before the final Passed this stays false even with an empty list, since more keys may still be
  // named.
  return settled(found->second);
}

std::vector<NodeId> KeyHandovers::take_waiting_due(SteadyInstant now, bool& ended) {
  // Only members without a complete answer time out, and an unasked Passed is no such answer. One
  // that answered stays while its listed keys hand over.
  ended = std::erase_if(awaited_, [&](const auto& entry) {
            return !entry.second.passed && now >= entry.second.until;
          }) > 0;
  std::vector<NodeId> due;
  for (auto& [leaver, awaited] : awaited_) {
    if (settled(awaited) || awaited.waiting_again > now) continue;
    awaited.waiting_again = instant_after(now, kWaitingAgain);
    due.push_back(leaver);
  }
  return due;
}

std::optional<SteadyInstant> KeyHandovers::next_deadline() const {
  std::optional<SteadyInstant> next;
  const auto consider = [&](SteadyInstant instant) {
    // Keeps the earliest instant. One already past is returned as it is, until the matching take_
    // call or note_departed clears it, so the caller has to act on it before asking again.
    if (!next || instant < *next) next = instant;
  };
  if (leave_) {
    consider(leave_->report_at);
    if (depart_requested_ && !departed_) consider(leave_->deadline);
  }
  for (const auto& [node, taker] : takers_) {
    // A member only told unasked never had its timers set, so they must not be read here.
    if (!taker.waiting || taker.settled) continue;
    consider(taker.passed_again);
    // Matches the conditions of take_settle_overdue; without them an instant that call would not
    // clear could wake the node again and again.
    if (leave_ && !taker.settle_overdue && handing_.empty()) consider(taker.settle_by);
  }
  for (const auto& [key, handing] : handing_) {
    if (handing.cut_at) consider(*handing.cut_at);
  }
  for (const auto& [leaver, awaited] : awaited_) {
    if (!awaited.passed) consider(awaited.until);
    if (!settled(awaited)) consider(awaited.waiting_again);
  }
  return next;
}

}  // namespace quorl
