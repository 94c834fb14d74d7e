#include "node/routing/parked_messages.h"

#include <algorithm>

#include "node/routing/routing_action.h"
#include "node/wire/actors_codec.h"

namespace quorl {
namespace {

uint64_t weight(const RoutedRequest& routed) { return request_size(routed.command, routed.origin); }

// The node that numbered a message, and its number; none for a start or an
// unnumbered message.
std::optional<std::pair<const NodeId*, uint64_t>> numbered(const RoutedRequest& routed) {
  const NodeId* sender = numbered_sender(routed);
  if (sender == nullptr) return std::nullopt;
  return std::pair(sender, std::get<command::Deliver>(routed.command).sent);
}

}  // namespace

size_t ParkedMessages::place_of(KeyQueue& queue, size_t end, const RoutedRequest& routed) {
  const std::deque<Parked>& parked = queue.parked;
  const auto number = numbered(routed);
  if (!number) return end;
  if (queue.marks.rebuild_due(parked.size())) {
    queue.marks.rebuild([&](auto keep) {
      for (const Parked& each : parked) {
        if (const auto other = numbered(each.routed)) keep(other->first, other->second);
      }
    });
  }
  if (queue.marks.goes_last(number->first, number->second)) return end;
  size_t place = end;
  for (size_t i = end; i > 0; --i) {
    const auto other = numbered(parked[i - 1].routed);
    if (!other || *other->first != *number->first) continue;
    if (other->second < number->second) break;
    place = i - 1;
  }
  return place;
}

bool ParkedMessages::over_budget(const RoutedRequest& routed) const {
  return count_ > 0 && bytes_ + weight(routed) > kByteBudget;
}

void ParkedMessages::leave(const Parked& parked) {
  --count_;
  bytes_ -= parked.bytes;
}

void ParkedMessages::park(RoutedRequest routed, SteadyInstant now, Duration delay,
                          Duration write_timeout, bool ahead) {
  if (count_ == 0) last_check_ = now;
  ActorKey key{actor_of(routed.command), key_of(routed.command)};
  const uint64_t bytes = weight(routed);
  KeyQueue& queue = queues_.try_emplace(std::move(key), hash_).first->second;
  size_t end = queue.parked.size();
  if (ahead) {
    while (end > 0 && !queue.parked[end - 1].ahead) --end;
  }
  const size_t place = place_of(queue, end, routed);
  queue.parked.insert(queue.parked.begin() + static_cast<std::ptrdiff_t>(place),
                      Parked{std::move(routed), instant_after(now, delay), instant_after(now, write_timeout),
                             bytes, ahead});
  ++count_;
  bytes_ += bytes;
}

bool ParkedMessages::contains(const ActorKeyView& key) const {
  return queues_.find(key) != queues_.end();
}

bool ParkedMessages::unpark(const actors::Cancel& cancel) {
  auto queue = queues_.find(ActorKeyView{cancel.actor, cancel.key});
  if (queue == queues_.end()) return false;
  const size_t before = queue->second.parked.size();
  std::erase_if(queue->second.parked, [&](const Parked& parked) {
    const auto* deliver = std::get_if<command::Deliver>(&parked.routed.command);
    const bool cancelled = deliver && deliver->reply && RequestRef(*deliver->reply) == cancel.request;
    if (cancelled) leave(parked);
    return cancelled;
  });
  const size_t removed = before - queue->second.parked.size();
  if (queue->second.parked.empty()) queues_.erase(queue);
  return removed > 0;
}

void ParkedMessages::make_due(const ActorKeyView& key, const NodeId& sender, uint64_t below,
                              SteadyInstant now) {
  auto queue = queues_.find(key);
  if (queue == queues_.end()) return;
  for (Parked& parked : queue->second.parked) {
    const auto number = numbered(parked.routed);
    if (number && *number->first == sender && number->second < below) parked.due = std::min(parked.due, now);
  }
}

std::vector<ActorKey> ParkedMessages::keys() const {
  std::vector<ActorKey> keys;
  keys.reserve(queues_.size());
  for (const auto& [key, queue] : queues_) keys.push_back(key);
  return keys;
}

std::vector<ParkedMessages::Taken> ParkedMessages::take_key(const ActorKey& key, bool not_yet,
                                                            SteadyInstant now, Duration move_wait) {
  std::vector<Taken> taken;
  auto queue = queues_.find(key);
  if (queue == queues_.end()) return taken;
  queue->second.move_wait = std::max(queue->second.move_wait, move_wait);
  std::deque<Parked>& parked = queue->second.parked;
  while (!parked.empty()) {
    Parked& front = parked.front();
    const bool expired = now >= instant_after(front.expires, queue->second.move_wait);
    if (!expired && (not_yet || front.due > now)) break;
    leave(front);
    taken.push_back(Taken{expired, std::move(front.routed)});
    parked.pop_front();
  }
  if (parked.empty()) queues_.erase(queue);
  return taken;
}

std::vector<RoutedRequest> ParkedMessages::take_sent_by_others(const NodeId& self) {
  std::vector<RoutedRequest> taken;
  for (auto queue = queues_.begin(); queue != queues_.end();) {
    std::erase_if(queue->second.parked, [&](Parked& parked) {
      if (first_sender(parked.routed) == self) return false;
      leave(parked);
      taken.push_back(std::move(parked.routed));
      return true;
    });
    queue = queue->second.parked.empty() ? queues_.erase(queue) : std::next(queue);
  }
  return taken;
}

std::optional<SteadyInstant> ParkedMessages::next_check() const {
  if (count_ == 0 || !last_check_) return std::nullopt;
  return instant_after(*last_check_, kCheckEvery);
}

}  // namespace quorl
