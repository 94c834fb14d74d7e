// Handing keys to new replicas: a node that holds keys it no longer
// replicates sends them to their new replicas until each live one has
// taken them, then drops them, unless a key was written in the meantime,
// which sends it again.
#include <algorithm>

#include "node/handoff/handoff_service.h"

namespace quorl {

namespace {

// The pump lists the keys in key order; the keys of `keys` in key order,
// each once: of a key listed twice, the last counts.
std::vector<HandedKey*> in_key_order(std::vector<HandedKey>& keys) {
  std::vector<HandedKey*> order;
  order.reserve(keys.size());
  for (HandedKey& key : keys) order.push_back(&key);
  const auto by_key = [](const HandedKey* a, const HandedKey* b) { return ActorKeyLess{}(*a, *b); };
  if (!std::is_sorted(order.begin(), order.end(), by_key)) std::stable_sort(order.begin(), order.end(), by_key);
  size_t kept = 0;
  for (HandedKey* key : order) {
    if (kept > 0 && !by_key(order[kept - 1], key)) {
      order[kept - 1] = key;
    } else {
      order[kept++] = key;
    }
  }
  order.resize(kept);
  return order;
}

// Keys of one ring stretch share their targets: most comparisons end at
// the pointer.
bool same_nodes(const NodeSet& a, const NodeSet& b) { return &a == &b || a == b; }

}  // namespace

void HandoffService::plan(std::vector<HandedKey> keys, const Replica& replica,
                          SteadyInstant now) {
  dirty_ = true;
  // One merge of the listed keys with the outgoing keys in place of a map
  // of them.
  auto held = outgoing_.begin();
  Replica::InOrder stored(replica);
  // A key that goes to the same targets as the key opened before it opens
  // no handover anew: the same ones are open.
  const std::string* opened_actor = nullptr;
  const NodeSet* opened_targets = nullptr;
  for (HandedKey* listed : in_key_order(keys)) {
    HandedKey& key = *listed;
    const NodeSet& targets = *key.targets;
    // A key no longer listed stays in the store; nothing more is sent of it.
    while (held != outgoing_.end() && ActorKeyLess{}(held->first, key)) held = outgoing_.erase(held);
    const bool planned = held != outgoing_.end() && !ActorKeyLess{}(key, held->first);
    if (planned && same_nodes(*held->second.targets, targets)) {
      ++held;
      continue;
    }
    const bool opens =
        opened_actor == nullptr || *opened_actor != key.actor || !same_nodes(*opened_targets, targets);
    if (opens) {
      for (const NodeId& target : targets) {
        handovers_.try_emplace(SenderKey{key.actor, target}, Resend{now, first_delay()});
      }
    }
    OutgoingKey outgoing{stored.accepted(key.actor, key.key), std::move(key.targets), {}, next_stream_ + 1};
    auto placed = held;
    if (planned) {
      held->second = std::move(outgoing);
      ++held;
    } else {
      // The listed key is not read again: its strings move into the map.
      // It goes just before `held`, which stays the next outgoing key: no
      // step past the new node, which from the map's last node climbs the
      // whole tree.
      placed = outgoing_.emplace_hint(held, ActorKey{std::move(key.actor), std::move(key.key)}, std::move(outgoing));
    }
    if (opens) {
      opened_actor = &placed->first.actor;
      opened_targets = placed->second.targets.get();
    }
  }
  outgoing_.erase(held, outgoing_.end());
}

void HandoffService::plan_keys(const std::vector<ActorKey>& examined, std::vector<HandedKey> keys,
                               const Replica& replica, SteadyInstant now) {
  dirty_ = true;
  const std::vector<HandedKey*> planned = in_key_order(keys);
  const auto listed = [&](const ActorKey& key) {
    return std::binary_search(planned.begin(), planned.end(), &key, [](const auto* a, const auto* b) {
      return ActorKeyLess{}(*a, *b);
    });
  };
  for (const ActorKey& key : examined) {
    if (!listed(key)) outgoing_.erase(key);
  }
  for (HandedKey* key : planned) plan_key(std::move(*key), replica, now);
}

void HandoffService::plan_key(HandedKey&& key, const Replica& replica, SteadyInstant now) {
  const auto held = outgoing_.find(ActorKeyView{key.actor, key.key});
  if (held != outgoing_.end() && same_nodes(*held->second.targets, *key.targets)) return;
  for (const NodeId& target : *key.targets) {
    handovers_.try_emplace(SenderKey{key.actor, target}, Resend{now, first_delay()});
  }
  OutgoingKey outgoing{replica.accepted(key.actor, key.key), std::move(key.targets), {}, next_stream_ + 1};
  if (held != outgoing_.end()) {
    held->second = std::move(outgoing);
  } else {
    outgoing_.emplace(ActorKey{std::move(key.actor), std::move(key.key)}, std::move(outgoing));
  }
}

void HandoffService::tick_handovers(SteadyInstant now) {
  for (auto handover = handovers_.begin(); handover != handovers_.end();) {
    // Names of their own, not a structured binding: clang 14 lets no
    // lambda capture one.
    const std::string& actor = handover->first.first;
    const NodeId& target = handover->first.second;
    const std::string after_actor = actor + '\0';
    const auto first = outgoing_.lower_bound(ActorKeyView{actor, ""});
    const auto last = outgoing_.lower_bound(ActorKeyView{after_actor, ""});
    const auto untaken = [&](const auto& key) {
      return key.second.targets->contains(target) && !key.second.took.contains(target);
    };
    // A target that left is not waited for; a later plan with new targets
    // makes new handovers.
    if (!members_.contains(target) || std::none_of(first, last, untaken)) {
      handover = handovers_.erase(handover);
      continue;
    }
    Resend& resend = handover->second;
    if (resend.deadline > now) {
      ++handover;
      continue;
    }
    const auto sending = [&](const Outflow& outflow) {
      return !outflow.range && outflow.target == target && outflow.actor == actor;
    };
    if (std::any_of(outflows_.begin(), outflows_.end(), sending)) {
      // The pass still goes out: its answers are waited for from its end.
      resend.deadline = instant_after(now, resend.delay);
    } else {
      advance(resend.deadline, resend.delay, now);
      std::vector<std::string> keys;
      for (auto it = first; it != last; ++it) {
        if (untaken(*it)) keys.push_back(it->first.key);
      }
      Outflow pass;
      pass.target = target;
      pass.actor = actor;
      pass.stream = ++next_stream_;
      pass.keys = std::move(keys);
      outflows_.push_back(std::move(pass));
    }
    ++handover;
  }
}

void HandoffService::on_hand_keys(HandKeys message, Replica& replica) {
  // Clients never replicate, and only an addressed node can be answered.
  if (!message.node.address) return;
  const SenderKey sender{message.actor, message.node};
  IntakeState stream;
  if (const auto kept = handed_.find(sender); kept != handed_.end()) {
    stream = std::move(kept->second);
    handed_.erase(kept);
  }
  std::vector<std::string> taken;
  taken.reserve(message.keys.size());
  replica.take_handed(stream, message.actor, message.stream, message.part, message.keys, &taken);
  if (!message.final) handed_.insert_or_assign(sender, std::move(stream));
  if (taken.empty()) return;
  for (const std::string& key : taken) handed_in_.push_back({message.actor, key});
  outbox_.push_back({message.node, TookKeys{message.actor, local_, std::move(taken), message.stream}, {}});
}

void HandoffService::on_took_keys(const TookKeys& took, Replica& replica, SteadyInstant now) {
  std::vector<ActorKey> changed;
  // The keys come in the order they were handed, which is key order: each
  // is looked for first just after the one before.
  auto next = outgoing_.end();
  Replica::InOrder stored(replica);
  for (const std::string& key : took.keys) {
    auto outgoing = next;
    if (outgoing == outgoing_.end() || outgoing->first.actor != took.actor || outgoing->first.key != key) {
      outgoing = outgoing_.find(ActorKeyView{took.actor, key});
      if (outgoing == outgoing_.end()) continue;
    }
    next = std::next(outgoing);
    if (took.stream < outgoing->second.since_stream) continue;
    // The replica's confirmation is kept only while the key waits for
    // another target: otherwise the key leaves the map, or its
    // confirmations start anew below.
    if (is_pending_besides(outgoing->second, took.replica)) {
      outgoing->second.took.insert(took.replica);
      continue;
    }
    const ReplicaEntry* held = stored.find(took.actor, key);
    const std::optional<Stamp> current = held == nullptr ? std::nullopt : held->accepted;
    if (outgoing->second.stamp == current) {
      next = outgoing_.erase(outgoing);
      // The entry just found, removed without a second descent.
      stored.remove_found(replica);
      continue;
    }
    // Written since it was planned: every target gets it again, and only
    // the answers to the passes that carry the new state count.
    outgoing->second.stamp = current;
    outgoing->second.took.clear();
    outgoing->second.since_stream = next_stream_ + 1;
    changed.push_back(outgoing->first);
  }
  for (const ActorKey& key : changed) {
    const auto outgoing = outgoing_.find(key);
    if (outgoing == outgoing_.end()) continue;
    for (const NodeId& target : *outgoing->second.targets) {
      handovers_.insert_or_assign(SenderKey{key.actor, target}, Resend{now, first_delay()});
    }
  }
}

}  // namespace quorl
