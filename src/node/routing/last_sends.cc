/*
 * Keeps one record per key, which sent() starts afresh and came_back() marks with the first return
 * and with the newest message's. The queries read these marks through live(), which hides ended
 * records. A key is followed until the first return, then awaited until the newest is back or the
 * grace ends.
 */
#include "node/routing/last_sends.h"

#include <algorithm>

namespace quorl {

void LastSends::sent(const ActorKey& key, const NodeId& to, uint64_t sent, SteadyInstant now,
                     Duration write_timeout, std::optional<uint64_t> incarnation) {
  // Only a new key grows the table. If the last sweep left 100 entries, the next runs once a new
  // key finds 200; if it left 10, once it finds 128.
  if (!last_.contains(key) && last_.size() >= 2 * std::max(kFirstSweep, swept_size_)) sweep(now);
  // The connection keeps the order: once this one comes back, so did
  // everything sent there before it.
  last_.insert_or_assign(key, Last{to, incarnation, sent, instant_after(now, write_timeout), std::nullopt, false});
}

void LastSends::came_back(const ActorKeyView& key, const NodeId& from, uint64_t sent, SteadyInstant now) {
  auto found = last_.find(key);
  if (found == last_.end() || found->second.to != from || found->second.until <= now) return;
  Last& last = found->second;
  // Later returns keep this instant, so they do not prolong the grace.
  if (!last.first_back) last.first_back = now;
  if (sent == last.newest) last.newest_back = true;
}

void LastSends::forget(const ActorKeyView& key) {
  if (auto found = last_.find(key); found != last_.end()) last_.erase(found);
}

const NodeId* LastSends::followed(const ActorKeyView& key, SteadyInstant now) const {
  const Last* last = live(key, now);
  // Points into the map, so it is valid only until the entry is erased.
  return last != nullptr && !last->first_back ? &last->to : nullptr;
}

std::optional<uint64_t> LastSends::followed_incarnation(const ActorKeyView& key, SteadyInstant now) const {
  const Last* last = live(key, now);
  return last != nullptr && !last->first_back ? last->incarnation : std::nullopt;
}

bool LastSends::out_at(const ActorKeyView& key, const NodeId& node, SteadyInstant now) const {
  const Last* last = live(key, now);
  // An older message's return does not change this, unlike followed().
  return last != nullptr && last->to == node && !last->newest_back;
}

bool LastSends::awaits(const ActorKeyView& key, const NodeId& owner, SteadyInstant now) const {
  const Last* last = live(key, now);
  return last != nullptr && last->to != owner && last->first_back && !last->newest_back &&
         now < instant_after(*last->first_back, kGrace);
}

const LastSends::Last* LastSends::live(const ActorKeyView& key, SteadyInstant now) const {
  auto found = last_.find(key);
  return found != last_.end() && found->second.until > now ? &found->second : nullptr;
}

void LastSends::sweep(SteadyInstant now) {
  std::erase_if(last_, [&](const auto& entry) { return entry.second.until <= now; });
  swept_size_ = last_.size();
}

}  // namespace quorl
