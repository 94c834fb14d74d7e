// The replica side of the replication service: answering the owners of
// other nodes from this node's replica store, fencing this node's own
// owners of keys that another owner claims here or that a puller gains, and
// burying deleted keys.
//
// A deletion leaves a tombstone on the replicas instead of removing the
// key, so that an older state cannot come back from a replica that missed
// it. Each replica that accepted a tombstone checks it once a burial
// interval: it asks the key's other candidates to hold it too (Bury), and
// once every one of them has answered Buried, it removes its own copy,
// after dropping the key's record from the store for a durable type.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/base/overloaded.h"
#include "core/placement/pinned_key.h"
#include "core/placement/ring_point.h"
#include "node/replication/replication_service.h"

namespace quorl {
namespace {

// The node a request names as the one to answer.
const NodeId& answer_to(const ReplicaRequest& request) {
  return std::visit(Overloaded{
                        [](const Prepare& prepare) -> const NodeId& { return prepare.epoch.node; },
                        [](const Accept& accept) -> const NodeId& { return accept.stamp.epoch.node; },
                        [](const FetchPages& fetch) -> const NodeId& { return fetch.epoch.node; },
                        [](const Bury& bury) -> const NodeId& { return bury.node; },
                    },
                    request);
}

}  // namespace

void ReplicationService::on_request(ReplicaRequest request, bool receiving, SteadyInstant now) {
  // Only members replicate, and every member has an address: a request
  // naming a node without one would have this node answer a node of the
  // sender's choosing that can never be an owner.
  NodeId target = answer_to(request);
  if (!target.address) return;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::optional<ReplicaAnswer> answer =
      replica_.handle(std::move(request), receiving, static_cast<uint64_t>(std::max<int64_t>(nanos, 0)));
  if (!answer) return;
  if (auto* promise = std::get_if<Promise>(&*answer)) {
    // What is left of the lease of a node that departed after it was
    // leaving holds no owner back (see note_departed): an owner that never
    // saw that node leave, such as its next incarnation, need not wait it out.
    std::erase_if(promise->leases, [&](const LeaseWait& lease) { return departed(lease.holder, now); });
  }
  if (const auto* accepted = std::get_if<Accepted>(&*answer);
      accepted != nullptr && accepted->stamp.epoch.node != local_) {
    accepted_from_others_.push_back({accepted->actor, accepted->key});
    fence_older_owner(ActorKey{accepted->actor, accepted->key}, accepted->stamp.epoch);
  }
  if (const auto* promise = std::get_if<Promise>(&*answer);
      promise != nullptr && promise->epoch.node != local_) {
    ActorKey key{promise->actor, promise->key};
    const bool fenced = fence_older_owner(key, promise->epoch);
    const auto held = held_promises_.find(key);
    if (fenced || held != held_promises_.end()) {
      // The fenced activation may have a message in hand; the promise that
      // lets the other owner answer goes once it has ended.
      HeldPromises& promises =
          held != held_promises_.end()
              ? held->second
              : held_promises_.emplace(std::move(key), HeldPromises{{}, instant_after(now, kGrantTerm)})
                    .first->second;
      promises.sends.push_back({std::move(target), ReplicationMessage(std::move(*answer))});
      return;
    }
  }
  outbox_.push_back({std::move(target), ReplicationMessage(std::move(*answer))});
}

void ReplicationService::let_promises_go(const ActorKey& key) {
  const auto held = held_promises_.find(key);
  if (held == held_promises_.end()) return;
  for (ReplicationSend& send : held->second.sends) outbox_.push_back(std::move(send));
  held_promises_.erase(held);
}

void ReplicationService::answer_unsettled(const Prepare& prepare) {
  if (!prepare.epoch.node.address) return;
  outbox_.push_back({prepare.epoch.node,
                     ReplicationMessage(ReplicaAnswer(Promise{prepare.actor, prepare.key, prepare.epoch, local_,
                                                              std::nullopt, {}, {}, true}))});
}

// This node's replica now refuses every write of an owner here with an
// older epoch: another node claims the key. The activation is released at
// once, before this answer leaves, so that it answers nothing from its
// memory once the other owner may have written. A write in flight goes on:
// confirmed by a majority, it is in what the other owner's round reads.
bool ReplicationService::fence_older_owner(const ActorKey& key, const Epoch& epoch) {
  const auto owner = owners_.find(key);
  if (owner == owners_.end() || compare_epochs(owner->second.epoch(), epoch) >= 0) return false;
  leases_.erase(key);
  const auto operation = pending_.find(key);
  if (operation != pending_.end()) {
    operation->second.fenced = true;
    if (std::holds_alternative<replication_command::Activate>(operation->second.command)) return false;
  } else {
    drop_fenced_owner(key);
  }
  fenced_.push_back(key);
  return true;
}

void ReplicationService::fence_for_puller(
    const std::string& actor, const std::vector<PointRange>& ranges, const NodeId& puller,
    const std::function<std::optional<WritePlan>(const ActorKey&)>& plan_here, SteadyInstant now) {
  std::vector<ActorKey> fenced;
  // Only an owner with an operation in flight is fenced: the operations are
  // few beside the owners of a large store.
  for (auto operation = pending_.lower_bound(ActorKeyView{actor, {}});
       operation != pending_.end() && operation->first.actor == actor; ++operation) {
    const auto owner = owners_.find(operation->first);
    if (owner == owners_.end()) continue;
    const std::vector<NodeId>& replicas = owner->second.replicas();
    if (pinned_address(owner->first.key) || !any_contains(ranges, key_point(actor, owner->first.key)) ||
        std::find(replicas.begin(), replicas.end(), puller) != replicas.end()) {
      continue;
    }
    fenced.push_back(owner->first);
  }
  for (const ActorKey& key : fenced) {
    PendingOperation& operation = pending_.at(key);
    if (std::holds_alternative<replication_command::Activate>(operation.command)) {
      operation.fenced = true;
      continue;
    }
    const std::optional<WritePlan> plan = operation.fenced ? std::nullopt : plan_here(key);
    if (plan && std::find(plan->candidates.begin(), plan->candidates.end(), puller) != plan->candidates.end() &&
        claim_again(key, *plan, now)) {
      continue;
    }
    // A key still planned here did not move: only its replicas changed.
    fail_pending(key, {WriteFailure::Kind::Fenced,
                       plan ? fmt::format("{}/{}: its replicas changed while the write was in flight, and the key "
                                          "did not move; the write may have landed",
                                          key.actor, key.key)
                            : fmt::format("{}/{} moved to another owner", key.actor, key.key)});
    drop_fenced_owner(key);
    fenced_.push_back(key);
  }
}

// The new round reads back whatever of the write the old replicas took as
// this owner's own (see Owner::decide_write), so the same state is written
// again above it, now on replicas that hold the puller. A write the old
// replicas confirmed, whose answer waits for its save or for other owners'
// leases, is written again the same way: the puller's copy may lack it, and
// its answer then comes from the new replicas' confirmation.
bool ReplicationService::claim_again(const ActorKey& key, const WritePlan& plan, SteadyInstant now) {
  Owner& owner = owners_.at(key);
  PendingOperation& operation = pending_.at(key);
  const auto written_again = [](const PageMap& pages) {
    return has_page(pages, kDeletedPage) ? PendingOp(PendingDelete{}) : PendingOp(PendingWrite{pages});
  };
  PendingOp write;
  if (operation.held) {
    if (std::holds_alternative<replication_command::Commit>(operation.command) && owner.held() != nullptr) {
      write = written_again(owner.held()->pages);
    }
  } else if (const auto* round = std::get_if<Owner::Promising>(&owner.phase())) {
    write = round->pending;
  } else if (const auto* writing = std::get_if<Owner::Writing>(&owner.phase())) {
    write = written_again(writing->record->pages);
  }
  if (!std::holds_alternative<PendingWrite>(write) && !std::holds_alternative<PendingDelete>(write)) return false;
  // The save or the lease wait of the confirmed write answers nothing now.
  operation.held.reset();
  operation.hold_until.reset();
  operation.waiting_store = false;
  operation.retry_at.reset();
  operation.window_end = instant_after(now, kPromiseWindow);
  owner.set_replicas(plan.candidates, plan.write, plan.live);
  if (auto* pages = std::get_if<PendingWrite>(&write)) {
    queue_step(key, owner.submit(std::move(pages->pages)));
  } else {
    queue_step(key, owner.delete_key());
  }
  return true;
}

// The token stays until the activation's release, so that its writes until
// then fail as moved.
void ReplicationService::drop_fenced_owner(const ActorKey& key) {
  owners_.erase(key);
  leases_.erase(key);
}

void ReplicationService::on_buried(const Buried& buried) {
  if (buried.receiving) return;
  const auto burial = burials_.find(ActorKeyView{buried.actor, buried.key});
  if (burial == burials_.end() || burial->second.stamp != buried.stamp) return;
  burial->second.buried_by.insert(buried.replica);
}

void ReplicationService::housekeep(SteadyInstant now) {
  for (BuriedKey& tombstone : replica_.take_buried()) {
    ActorKey key{std::move(tombstone.actor), std::move(tombstone.key)};
    const auto burial = burials_.find(key);
    if (burial != burials_.end() && burial->second.stamp == tombstone.stamp) continue;
    burial_checks_.push_back({key, instant_after(now, burial_interval_), tombstone.stamp});
    burials_.insert_or_assign(std::move(key), Burial{std::move(tombstone.stamp), {}, false});
  }
}

std::vector<ActorKey> ReplicationService::tick(SteadyInstant now) {
  std::vector<ActorKey> due_keys;
  std::vector<BurialCheck> again;
  while (!burial_checks_.empty() && burial_checks_.front().due <= now) {
    BurialCheck check = std::move(burial_checks_.front());
    burial_checks_.pop_front();
    const auto burial = burials_.find(check.key);
    if (burial == burials_.end() || burial->second.stamp != check.stamp) continue;
    // A tombstone replaced, handed away or dropped ends its burial.
    if (replica_.tombstone_stamp(check.key.actor, check.key.key) != check.stamp) {
      burials_.erase(burial);
      continue;
    }
    due_keys.push_back(check.key);
    again.push_back({std::move(check.key), instant_after(now, burial_interval_), std::move(check.stamp)});
  }
  for (BurialCheck& check : again) burial_checks_.push_back(std::move(check));
  return due_keys;
}

void ReplicationService::sync(const ActorKey& key, const std::vector<NodeId>& candidates, bool durable) {
  if (std::find(candidates.begin(), candidates.end(), local_) == candidates.end()) return;
  const auto burial = burials_.find(key);
  if (burial == burials_.end()) return;
  std::set<NodeId, NodeIdLess> others(candidates.begin(), candidates.end());
  others.erase(local_);

  bool missing = false;
  for (const NodeId& node : others) {
    if (burial->second.buried_by.contains(node)) continue;
    missing = true;
    outbox_.push_back({node, ReplicationMessage(ReplicaRequest(
                                 Bury{key.actor, key.key, burial->second.stamp, local_}))});
  }
  if (missing) return;

  if (!durable) {
    forget_tombstone(key);
    return;
  }
  if (burial->second.dropping) return;
  burial->second.dropping = true;
  start_store_request(key, StoreOp{StoreOp::Kind::kDrop, std::nullopt, burial->second.stamp},
                      write_timeout_,
                      StoreWait::drop(key, burial->second.stamp));
}

void ReplicationService::forget_tombstone(const ActorKey& key) {
  const auto burial = burials_.find(key);
  if (burial == burials_.end()) return;
  const Stamp stamp = std::move(burial->second.stamp);
  burials_.erase(burial);
  replica_.drop_buried(key.actor, key.key, stamp);
}

}  // namespace quorl
