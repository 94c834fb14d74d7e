/*
 * Moves each record id from announced to received and adjusts the eager flags in peers_ on the
 * way. An IHave opens or extends an entry in missing_, tick turns a due entry into a Graft, and
 * the arriving Gossip removes the entry, is stored in received_ and goes on through push. The
 * counts in announced_ must match the announcer lists, so announcers leave through
 * forget_announcer or forget, not by a direct erase. Grafts and forgetting depend on the caller
 * running tick repeatedly.
 */
#include "core/membership/broadcast.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace quorl {

Broadcast::Broadcast(NodeId own, double graft_after)
    : own_(std::move(own)), graft_after_(graft_after) {}

void Broadcast::add_peer(const NodeId& node) {
  const bool known = std::any_of(peers_.begin(), peers_.end(),
                                 [&](const BroadcastPeer& peer) { return peer.node == node; });
  if (!known) peers_.push_back({node, true});
}

void Broadcast::remove_peer(const NodeId& node) {
  std::erase_if(peers_, [&](const BroadcastPeer& peer) { return peer.node == node; });
  // Entries left without announcers are not erased here; the next tick drops them.
  for (auto& [id, entry] : missing_) forget_announcer(entry, node);
}

bool Broadcast::is_peer(const NodeId& node) const {
  return std::any_of(peers_.begin(), peers_.end(), [&](const BroadcastPeer& peer) { return peer.node == node; });
}

void Broadcast::forget_announcer(MissingEntry& entry, const NodeId& node) {
  const auto listed = std::find(entry.announcers.begin(), entry.announcers.end(), node);
  if (listed == entry.announcers.end()) return;
  entry.announcers.erase(listed);
  const auto count = announced_.find(node);
  // A count that falls to 0 is erased, so announced_ does not keep nodes that are listed nowhere.
  if (count != announced_.end() && --count->second == 0) announced_.erase(count);
}

Broadcast::Missing::iterator Broadcast::forget(Missing::iterator entry) {
  while (!entry->second.announcers.empty()) {
    // Must be a copy: forget_announcer erases the list element and still needs the id afterwards
    // to find the count.
    const NodeId last = entry->second.announcers.back();
    forget_announcer(entry->second, last);
  }
  return missing_.erase(entry);
}

BroadcastOutbox Broadcast::broadcast(Record record, double now) {
  Gossip gossip{MessageId{own_, ++sequence_}, std::move(record)};
  BroadcastOutbox outbox = push(gossip, own_);
  // Copied because gossip is moved from before the map reads its key.
  MessageId id = gossip.id;
  received_.emplace(std::move(id), Received{std::move(gossip), now});
  return outbox;
}

BroadcastReceipt Broadcast::receive(const NodeId& sender, const BroadcastMessage& message,
                                    double now) {
  BroadcastReceipt receipt;
  // A sender has to be added with add_peer first; until then even a new Gossip from it is dropped
  // undelivered.
  if (!is_peer(sender)) return receipt;
  if (const auto* gossip = std::get_if<Gossip>(&message)) {
    // Done before the duplicate check, so the entry and its announcer counts go whichever way that
    // check turns out.
    if (const auto entry = missing_.find(gossip->id); entry != missing_.end()) forget(entry);
    if (received_.contains(gossip->id)) {
      mark(sender, false);
      receipt.outbox.push_back({sender, Prune{}});
      return receipt;
    }
    received_.emplace(gossip->id, Received{*gossip, now});
    mark(sender, true);
    receipt.outbox = push(*gossip, sender);
    receipt.delivered = gossip->record;
  } else if (const auto* announced = std::get_if<IHave>(&message)) {
    if (received_.contains(announced->id)) return receipt;
    size_t& count = announced_[sender];
    // The limit also covers joining an entry that another peer opened: a sender already listed in
    // 1024 entries is not added as one more source.
    if (count >= kMostMissingPerAnnouncer) return receipt;
    const auto entry = missing_.find(announced->id);
    if (entry == missing_.end()) {
      missing_.emplace(announced->id, MissingEntry{announced->id, {sender}, now, now + graft_after_});
      ++count;
    } else if (std::find(entry->second.announcers.begin(), entry->second.announcers.end(), sender) ==
               entry->second.announcers.end()) {
      entry->second.announcers.push_back(sender);
      ++count;
    }
    if (count == 0) announced_.erase(sender);
  } else if (const auto* graft = std::get_if<Graft>(&message)) {
    // The link turns eager even if the record has been forgotten and cannot be sent.
    mark(sender, true);
    if (const auto it = received_.find(graft->id); it != received_.end()) {
      receipt.outbox.push_back({sender, it->second.gossip});
    }
  } else {
    mark(sender, false);
  }
  return receipt;
}

BroadcastOutbox Broadcast::tick(double now) {
  // The iterator comes from forget because erasing invalidates the current one. Entries without
  // announcers must be gone before the rotation below, which would step past the end of an empty
  // list.
  for (auto entry = missing_.begin(); entry != missing_.end();) {
    const bool stale =
        entry->second.announcers.empty() || now - entry->second.announced_at >= kForgetAfter;
    entry = stale ? forget(entry) : std::next(entry);
  }
  BroadcastOutbox outbox;
  for (auto& [id, entry] : missing_) {
    if (now < entry.graft_at) continue;
    // Puts the announcer being asked at the back, so [A, B, C] asks A now, B after another
    // graft_after_, then C.
    std::rotate(entry.announcers.begin(), entry.announcers.begin() + 1, entry.announcers.end());
    entry.graft_at = now + graft_after_;
    outbox.push_back({entry.announcers.back(), Graft{entry.id}});
  }
  for (const auto& graft : outbox) mark(graft.to, true);
  // Age counts from first receipt, and duplicates do not renew it; a copy that arrives after this
  // is delivered as new.
  std::erase_if(received_, [&](const auto& item) { return now - item.second.at >= kForgetAfter; });
  return outbox;
}

BroadcastOutbox Broadcast::push(const Gossip& gossip, const NodeId& left_out) const {
  BroadcastOutbox outbox;
  outbox.reserve(peers_.size());
  for (const BroadcastPeer& peer : peers_) {
    if (peer.node == left_out) continue;
    if (peer.eager) {
      outbox.push_back({peer.node, gossip});
    } else {
      outbox.push_back({peer.node, IHave{gossip.id}});
    }
  }
  return outbox;
}

void Broadcast::mark(const NodeId& node, bool eager) {
  const auto peer = std::find_if(peers_.begin(), peers_.end(),
                                 [&](const BroadcastPeer& p) { return p.node == node; });
  // A node that is not a peer is ignored, not added.
  if (peer != peers_.end()) peer->eager = eager;
}

}  // namespace quorl
