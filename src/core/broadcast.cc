/*
 * Spreads records among peers, sending whole records over eager links and bare ids over lazy ones,
 * and fetches what was announced but did not arrive. Both broadcast and receive keep new gossip in
 * received_ and fan it out through push; an unknown announced id waits in missing_ until its
 * gossip arrives or tick asks for it. Sending is left to the caller, who delivers each returned
 * outbox and has to keep calling tick, since repair and forgetting happen there.
 */
#include "core/broadcast.h"

#include <algorithm>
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
  // An entry whose list becomes empty stays here until the next tick drops it.
  for (MissingEntry& entry : missing_) std::erase(entry.announcers, node);
}

BroadcastOutbox Broadcast::broadcast(Record record, double now) {
  Gossip gossip{MessageId{own_, ++sequence_}, std::move(record)};
  BroadcastOutbox outbox = push(gossip, own_);
  // The key needs its own copy: a reference to gossip.id would be read after gossip has been moved
  // from.
  MessageId id = gossip.id;
  received_.emplace(std::move(id), Received{std::move(gossip), now});
  return outbox;
}

BroadcastReceipt Broadcast::receive(const NodeId& sender, const BroadcastMessage& message,
                                    double now) {
  BroadcastReceipt receipt;
  if (const auto* gossip = std::get_if<Gossip>(&message)) {
    std::erase_if(missing_, [&](const MissingEntry& entry) { return entry.id == gossip->id; });
    if (received_.contains(gossip->id)) {
      // A second copy shows that the link is redundant: this side stops pushing whole records to
      // the sender, and the Prune asks the same of the other side.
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
    const auto entry = std::find_if(missing_.begin(), missing_.end(),
                                    [&](const MissingEntry& e) { return e.id == announced->id; });
    if (entry == missing_.end()) {
      // With graft_after_ at 0.5, an id announced at 10.0 is first asked for by a tick at 10.5 or
      // later; further announcers do not move either time.
      missing_.push_back({announced->id, {sender}, now, now + graft_after_});
    } else if (std::find(entry->announcers.begin(), entry->announcers.end(), sender) ==
               entry->announcers.end()) {
      entry->announcers.push_back(sender);
    }
  } else if (const auto* graft = std::get_if<Graft>(&message)) {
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
  // Runs before the graft loop because rotating an empty announcer list would step past its end.
  std::erase_if(missing_, [&](const MissingEntry& entry) {
    return entry.announcers.empty() || now - entry.announced_at >= kForgetAfter;
  });
  BroadcastOutbox outbox;
  for (MissingEntry& entry : missing_) {
    if (now < entry.graft_at) continue;
    // The first announcer moves to the back and is asked, so retries take turns: [A, B] asks A,
    // then B, then A.
    std::rotate(entry.announcers.begin(), entry.announcers.begin() + 1, entry.announcers.end());
    entry.graft_at = now + graft_after_;
    outbox.push_back({entry.announcers.back(), Graft{entry.id}});
  }
  for (const auto& graft : outbox) mark(graft.to, true);
  // After its id is forgotten, a late copy counts as new and is delivered again.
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
  if (peer != peers_.end()) peer->eager = eager;
}

}  // namespace quorl
