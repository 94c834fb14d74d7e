/*
 * Keeps a sender's newer messages waiting behind older ones handed back. note counts them in one
 * entry per key and sender; check compares a number with that entry's highest, counts down the
 * older ones, and erases the entry at zero or once its deadline passed. holds repeats only the
 * waiting test.
 */
#include "node/routing/handed_back.h"

#include <algorithm>

namespace quorl {

void HandedBack::note(const ActorKey& key, const NodeId& sender, uint64_t sent, SteadyInstant now,
                      SteadyInstant until) {
  auto found = out_.find(key);
  if (found != out_.end()) {
    for (Out& out : found->second) {
      if (out.sender != sender) continue;
      out.highest = std::max(out.highest, sent);
      ++out.pending;
      out.until = std::max(out.until, until);
      return;
    }
  }
  if (size_ >= kCapacity) drop_ended(now);
  // Without an entry, check answers kDeliver, so this sender's later messages do not wait.
  if (size_ >= kCapacity) return;
  out_[key].push_back(Out{sender, sent, 1, until});
  ++size_;
}

HandedBack::Verdict HandedBack::check(const ActorKeyView& key, const NodeId& sender, uint64_t sent,
                                      SteadyInstant now, SteadyInstant& until) {
  auto found = out_.find(key);
  if (found == out_.end()) return Verdict::kDeliver;
  std::vector<Out>& outs = found->second;
  auto out = std::find_if(outs.begin(), outs.end(), [&](const Out& each) { return each.sender == sender; });
  if (out == outs.end()) return Verdict::kDeliver;
  Verdict verdict = Verdict::kDeliver;
  if (now < out->until) {
    // After notes of 5 and 7, 8 waits; 5 then gives kCameAgain and 7 kLastCameAgain.
    if (sent > out->highest) {
      until = out->until;
      return Verdict::kWait;
    }
    if (--out->pending > 0) return Verdict::kCameAgain;
    verdict = Verdict::kLastCameAgain;
  }
  outs.erase(out);
  --size_;
  if (outs.empty()) out_.erase(found);
  return verdict;
}

bool HandedBack::holds(const ActorKeyView& key, const NodeId& sender, uint64_t sent, SteadyInstant now,
                       SteadyInstant& until) const {
  const auto found = out_.find(key);
  if (found == out_.end()) return false;
  for (const Out& out : found->second) {
    // An entry past its deadline no longer holds anything, but stays for check or drop_ended to
    // erase.
    if (out.sender != sender || now >= out.until || sent <= out.highest) continue;
    until = out.until;
    return true;
  }
  return false;
}

void HandedBack::drop_ended(SteadyInstant now) {
  for (auto key = out_.begin(); key != out_.end();) {
    const size_t before = key->second.size();
    std::erase_if(key->second, [&](const Out& out) { return out.until <= now; });
    // size_ counts entries over all keys, not keys.
    size_ -= before - key->second.size();
    key = key->second.empty() ? out_.erase(key) : std::next(key);
  }
}

}  // namespace quorl
