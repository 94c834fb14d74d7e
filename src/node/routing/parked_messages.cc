/*
 * Holds a two-part queue for each key: park inserts, take_key drains the ahead part before the
 * behind part, and unpark and take_sent_by_others pull messages out of the middle. Each removal
 * goes through leave, which keeps count_ and bytes_ equal to what the queues hold. A removal that
 * empties a queue also erases its map entry, so contains can take the presence of a key to mean
 * that a message waits.
 */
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

// Scans from the back and stops at the sender's first older message, which relies on the sender's
// numbers already rising within the part. With A3, B9, A7 waiting, A5 passes A7, skips B9 and
// stops at A3: the place is 2, giving A3, B9, A5, A7. Without a newer or equal message of the
// sender the place is the end.
size_t ParkedMessages::place_in(const std::deque<Parked>& part, const NodeId& sender, uint64_t sent, bool& older) {
  size_t place = part.size();
  for (size_t i = part.size(); i > 0; --i) {
    const auto other = numbered(part[i - 1].routed);
    if (!other || *other->first != sender) continue;
    if (other->second < sent) {
      older = true;
      break;
    }
    place = i - 1;
  }
  return place;
}

void ParkedMessages::place(KeyQueue& queue, Parked parked) {
  std::deque<Parked>& part = parked.ahead ? queue.ahead : queue.behind;
  const auto number = numbered(parked.routed);
  if (!number) {
    part.push_back(std::move(parked));
    return;
  }
  // No removal here touches the marks, so they can still count messages that left. The rebuild
  // feeds them what waits in both parts; the new message is in neither yet.
  if (queue.marks.rebuild_due(queue.size())) {
    queue.marks.rebuild([&](auto keep) {
      for (const std::deque<Parked>* each_part : {&queue.ahead, &queue.behind}) {
        for (const Parked& each : *each_part) {
          if (const auto other = numbered(each.routed)) keep(other->first, other->second);
        }
      }
    });
  }
  const NodeId sender = *number->first;
  const uint64_t sent = number->second;
  // The marks cover both parts, so a message that goes last by them needs no scan of either.
  if (queue.marks.goes_last(&sender, sent)) {
    part.push_back(std::move(parked));
    return;
  }
  bool older = false;
  size_t at = place_in(part, sender, sent, older);
  std::deque<Parked>* into = &part;
  if (!parked.ahead && !older) {
    // Behind holds no older message of its sender: a newer one parked
    // ahead goes after it too.
    bool older_ahead = false;
    const size_t ahead_at = place_in(queue.ahead, sender, sent, older_ahead);
    // A place short of the end means that a newer message of the sender waits in ahead. If that is
    // 8 and this one is 6, putting 6 in behind would let 8 leave first.
    if (ahead_at < queue.ahead.size()) {
      into = &queue.ahead;
      at = ahead_at;
    }
  }
  into->insert(into->begin() + static_cast<std::ptrdiff_t>(at), std::move(parked));
}

bool ParkedMessages::over_budget(const RoutedRequest& routed) const {
  return count_ > 0 && bytes_ + weight(routed) > kByteBudget;
}

// Subtracts the weight stored at parking, so bytes_ falls by exactly what the message added, even
// if its request is moved from.
void ParkedMessages::leave(const Parked& parked) {
  --count_;
  bytes_ -= parked.bytes;
}

void ParkedMessages::park(RoutedRequest routed, SteadyInstant now, Duration delay,
                          Duration write_timeout, bool ahead) {
  // Starts the check interval afresh when the first message parks; otherwise next_check would
  // count from an old check, or give nothing before the first one.
  if (count_ == 0) last_check_ = now;
  ActorKey key{actor_of(routed.command), key_of(routed.command)};
  // Weighed before the move below empties the request.
  const uint64_t bytes = weight(routed);
  KeyQueue& queue = queues_.try_emplace(std::move(key), hash_).first->second;
  place(queue, Parked{std::move(routed), instant_after(now, delay), instant_after(now, write_timeout), bytes, ahead});
  ++count_;
  bytes_ += bytes;
}

bool ParkedMessages::contains(const ActorKeyView& key) const {
  return queues_.find(key) != queues_.end();
}

bool ParkedMessages::unpark(const actors::Cancel& cancel) {
  auto queue = queues_.find(ActorKeyView{cancel.actor, cancel.key});
  if (queue == queues_.end()) return false;
  const size_t before = queue->second.size();
  for (std::deque<Parked>* part : {&queue->second.ahead, &queue->second.behind}) {
    // The predicate runs once for each message, so leave is called once for each one removed.
    // Starts and messages without a reply target never match.
    std::erase_if(*part, [&](const Parked& parked) {
      const auto* deliver = std::get_if<command::Deliver>(&parked.routed.command);
      const bool cancelled = deliver && deliver->reply && RequestRef(*deliver->reply) == cancel.request;
      if (cancelled) leave(parked);
      return cancelled;
    });
  }
  const size_t removed = before - queue->second.size();
  if (queue->second.empty()) queues_.erase(queue);
  return removed > 0;
}

// Changes only the due instant, never the place or the expiry: a message made due still waits
// behind a front that stays. The minimum keeps an earlier due instant.
void ParkedMessages::make_due(const ActorKeyView& key, const NodeId& sender, uint64_t below,
                              SteadyInstant now) {
  auto queue = queues_.find(key);
  if (queue == queues_.end()) return;
  for (std::deque<Parked>* part : {&queue->second.ahead, &queue->second.behind}) {
    for (Parked& parked : *part) {
      const auto number = numbered(parked.routed);
      if (number && *number->first == sender && number->second < below) parked.due = std::min(parked.due, now);
    }
  }
}

// Returns copies, so a caller can walk them while take_key erases queues.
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
  KeyQueue& parked = queue->second;
  // The longest wait seen stays with the queue, so a later call without one does not shorten it. A
  // message expiring at 5 s in a key that waited for a 20 s move expires at 25 s, also once the
  // move is over.
  parked.move_wait = std::max(parked.move_wait, move_wait);
  while (!parked.empty()) {
    std::deque<Parked>& part = parked.ahead.empty() ? parked.behind : parked.ahead;
    Parked& front = part.front();
    const bool expired = now >= instant_after(front.expires, parked.move_wait);
    // Expiry lets a message out even while not_yet holds or its delay runs. Otherwise the front
    // blocks the rest: at 20 ms a front due at 30 ms keeps back a second one due at 10 ms.
    if (!expired && (not_yet || front.due > now)) break;
    leave(front);
    taken.push_back(Taken{expired, std::move(front.routed)});
    part.pop_front();
  }
  if (parked.empty()) queues_.erase(queue);
  return taken;
}

std::vector<RoutedRequest> ParkedMessages::take_sent_by_others(const NodeId& self) {
  std::vector<RoutedRequest> taken;
  for (auto queue = queues_.begin(); queue != queues_.end();) {
    for (std::deque<Parked>* part : {&queue->second.ahead, &queue->second.behind}) {
      // Messages are moved out as the predicate meets them, front to back and ahead before behind,
      // which is the order take_key would have given.
      std::erase_if(*part, [&](Parked& parked) {
        if (first_sender(parked.routed) == self) return false;
        leave(parked);
        taken.push_back(std::move(parked.routed));
        return true;
      });
    }
    queue = queue->second.empty() ? queues_.erase(queue) : std::next(queue);
  }
  return taken;
}

std::optional<SteadyInstant> ParkedMessages::next_check() const {
  if (count_ == 0 || !last_check_) return std::nullopt;
  return instant_after(*last_check_, kCheckEvery);
}

}  // namespace quorl
