/*
 * Keeps one entry per key. note() replaces it on a higher number and reports the old node only
 * when the destination changed. Ended entries stay in the map until their key is noted or
 * answered, or make_room() runs.
 */
#include "node/routing/last_destinations.h"

#include <utility>

namespace quorl {

std::optional<LastDestinations::Previous> LastDestinations::note(const ActorKey& key, const NodeId& to,
                                                                 uint64_t sent, SteadyInstant now,
                                                                 Duration lasting,
                                                                 std::optional<int64_t> ask) {
  const SteadyInstant until = instant_after(now, lasting);
  auto found = by_key_.find(key);
  // Dropped first, or an ended entry's number could still turn this message down.
  if (found != by_key_.end() && found->second.until <= now) {
    by_key_.erase(found);
    found = by_key_.end();
  }
  if (found == by_key_.end()) {
    if (by_key_.size() >= kCapacity) make_room(now);
    by_key_.emplace(key, Entry{to, sent, until, ask});
    return std::nullopt;
  }
  Entry& entry = found->second;
  if (sent <= entry.sent) return std::nullopt;
  std::optional<Previous> previous;
  // With 5 sent to one node and now 7 to another, this gives the first node and 5.
  if (entry.node != to) previous = Previous{std::exchange(entry.node, to), entry.sent};
  entry.sent = sent;
  entry.until = until;
  entry.ask = ask;
  return previous;
}

void LastDestinations::answered(const ActorKeyView& key, int64_t ask) {
  const auto found = by_key_.find(key);
  if (found != by_key_.end() && found->second.ask == ask) by_key_.erase(found);
}

void LastDestinations::make_room(SteadyInstant now) {
  const size_t before = by_key_.size();
  std::erase_if(by_key_, [&](const auto& entry) { return entry.second.until <= now; });
  // With 65536 entries of which 30000 ended, 35536 stay; twice that exceeds 65536, so all go.
  if (by_key_.size() * 2 > before) by_key_.clear();
}

}  // namespace quorl
