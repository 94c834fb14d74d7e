/*
 * Remembers which numbered messages are out, each with a deadline, in one vector per sender sorted
 * by number for binary search. note adds a message or extends its deadline, check strikes it off
 * when it comes again and tells whether older ones hold it back, and oldest_out only reads. size_
 * counts the entries of all keys together, so each insertion and removal adjusts it. Ended entries
 * stay until check meets their sender or a full table makes note sweep them.
 */
#include "node/routing/returned_requests.h"

#include <algorithm>
#include <utility>

#include "core/base/saturating.h"

namespace quorl {
namespace {

ActorKeyView key_view(const ActorKey& key) { return ActorKeyView{key.actor, key.key}; }

// The first of `outs` numbered `sent` or above.
template <class Outs>
auto lower_bound_of(Outs& outs, uint64_t sent) {
  return std::lower_bound(outs.begin(), outs.end(), sent,
                          [](const auto& out, uint64_t number) { return out.sent < number; });
}

}  // namespace

void ReturnedRequests::note(const ActorKey& key, const NodeId& sender, uint64_t sent, SteadyInstant now,
                      Duration retry_delay, Duration write_timeout) {
  // The sum saturates rather than wrapping to a short wait. A 10 ms retry delay gives 1010 ms,
  // which a write timeout of 500 ms cuts to 500 ms.
  const Duration wait = Duration::from_nanos(sat_add(retry_delay.as_nanos(), kGrace.as_nanos()));
  const SteadyInstant until = instant_after(now, std::min(wait, write_timeout));
  // A number already kept only has its deadline moved later, which takes no room and so works at
  // capacity too.
  if (SenderOut* entry = find(key_view(key), sender)) {
    auto kept = lower_bound_of(entry->out, sent);
    if (kept != entry->out.end() && kept->sent == sent) {
      kept->until = std::max(kept->until, until);
      return;
    }
  }
  if (size_ >= kCapacity) drop_ended(now);
  if (size_ >= kCapacity) return;
  // Looked up again, as drop_ended may have erased or shifted the sender's entry.
  SenderOut* entry = find(key_view(key), sender);
  if (entry == nullptr) entry = &out_[key].emplace_back(SenderOut{sender, {}});
  entry->out.insert(lower_bound_of(entry->out, sent), Out{sent, until});
  ++size_;
}

ReturnedRequests::Verdict ReturnedRequests::check(const ActorKeyView& key, const NodeId& sender, uint64_t sent,
                                      SteadyInstant now, SteadyInstant& until) {
  auto found = out_.find(key);
  if (found == out_.end()) return Verdict::kDeliver;
  Senders& senders = found->second;
  auto entry = std::find_if(senders.begin(), senders.end(), [&](const SenderOut& each) { return each.sender == sender; });
  if (entry == senders.end()) return Verdict::kDeliver;
  std::vector<Out>& outs = entry->out;
  const size_t before = outs.size();
  // Ended entries go first, so a message that comes again after its own deadline gets kDeliver,
  // not kCameAgain.
  std::erase_if(outs, [&](const Out& out) { return out.until <= now; });
  bool came_again = false;
  if (auto own = lower_bound_of(outs, sent); own != outs.end() && own->sent == sent) {
    outs.erase(own);
    came_again = true;
  }
  size_ -= before - outs.size();
  Verdict verdict = came_again ? Verdict::kCameAgain : Verdict::kDeliver;
  const auto older = lower_bound_of(outs, sent);
  // Older messages outweigh the message's own return. With 4 out until 100 and 6 until 90, message
  // 7 waits until 100, the latest of the two. Its own entry is gone by then, so a later check that
  // finds no older one gives kDeliver.
  if (older != outs.begin()) {
    until = std::max_element(outs.begin(), older, [](const Out& a, const Out& b) { return a.until < b.until; })->until;
    verdict = Verdict::kWait;
  }
  if (outs.empty()) {
    senders.erase(entry);
    if (senders.empty()) out_.erase(found);
  }
  return verdict;
}

uint64_t ReturnedRequests::oldest_out(const ActorKeyView& key, const NodeId& sender, SteadyInstant now) const {
  const SenderOut* entry = find(key, sender);
  if (entry == nullptr) return kNoneOut;
  // Numbers rise, so the first entry not yet ended is the lowest; ended ones are passed over, not
  // removed.
  for (const Out& out : entry->out) {
    if (out.until > now) return out.sent;
  }
  return kNoneOut;
}

const ReturnedRequests::SenderOut* ReturnedRequests::find(const ActorKeyView& key, const NodeId& sender) const {
  const auto found = out_.find(key);
  if (found == out_.end()) return nullptr;
  for (const SenderOut& each : found->second) {
    if (each.sender == sender) return &each;
  }
  return nullptr;
}

ReturnedRequests::SenderOut* ReturnedRequests::find(const ActorKeyView& key, const NodeId& sender) {
  // as_const picks the const overload, without which this would call itself; the cast is sound
  // because this object is not const here.
  return const_cast<SenderOut*>(std::as_const(*this).find(key, sender));
}

void ReturnedRequests::drop_ended(SteadyInstant now) {
  for (auto key = out_.begin(); key != out_.end();) {
    // Removes ended messages, then senders left with none, then keys left with no sender.
    std::erase_if(key->second, [&](SenderOut& entry) {
      const size_t before = entry.out.size();
      std::erase_if(entry.out, [&](const Out& out) { return out.until <= now; });
      size_ -= before - entry.out.size();
      return entry.out.empty();
    });
    key = key->second.empty() ? out_.erase(key) : std::next(key);
  }
}

}  // namespace quorl
