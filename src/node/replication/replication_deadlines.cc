// The time limits of the replication service: operation deadlines, the end
// of a round's promise window, and the retries after a fence or an answer
// from a replica still receiving the key. The owners keep no time; these
// are the only places where a round is ended or started again for want of
// answers. A round short of a quorum when its window ends waits on until
// its operation's deadline: a slow network or a busy replica delays the
// key, and only replicas held dead make it unavailable at once.
#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "node/replication/replication_service.h"

namespace quorl {
namespace {

void take_earliest(std::optional<SteadyInstant>& earliest, std::optional<SteadyInstant> instant) {
  if (instant && (!earliest || *instant < *earliest)) earliest = instant;
}

// How far the owner's round or write got, when one is open: ": it reached
// ...", else nothing.
std::string quorum_tally(const Owner& owner) {
  const uint64_t replicas = owner.replicas().size();
  if (const auto* round = std::get_if<Owner::Promising>(&owner.phase())) {
    const auto settled = std::count_if(round->promises.begin(), round->promises.end(),
                                       [](const auto& promise) { return !promise.second.receiving; });
    return ": " + quorum_shortfall(static_cast<uint64_t>(settled), replicas, owner.settled_required());
  }
  if (const auto* writing = std::get_if<Owner::Writing>(&owner.phase())) {
    return ": " + quorum_shortfall(writing->confirmed.size(), replicas, owner.required());
  }
  return {};
}

}  // namespace

std::optional<SteadyInstant> ReplicationService::next_deadline() const {
  std::optional<SteadyInstant> earliest;
  if (!burial_checks_.empty()) take_earliest(earliest, burial_checks_.front().due);
  for (const auto& [key, operation] : pending_) {
    take_earliest(earliest, operation.deadline);
    take_earliest(earliest, operation.window_end);
    take_earliest(earliest, operation.retry_at);
    take_earliest(earliest, operation.hold_until);
  }
  for (const auto& [key, save] : delayed_saves_) take_earliest(earliest, save.due);
  for (const auto& [key, held] : held_promises_) take_earliest(earliest, held.until);
  return earliest;
}

std::vector<ActorKey> ReplicationService::expire(SteadyInstant now) {
  std::vector<ActorKey> expired;
  std::vector<ActorKey> retries;
  std::vector<ActorKey> windows_ended;
  std::vector<ActorKey> held_out;
  for (auto& [key, operation] : pending_) {
    if (operation.deadline <= now) {
      expired.push_back(key);
    } else if (operation.hold_until && *operation.hold_until <= now) {
      held_out.push_back(key);
    } else if (operation.retry_at && *operation.retry_at <= now) {
      // The new round collects promises for a whole window: the one it
      // replaces must not end it before its replicas could answer, and
      // without one (after a fence, or once a replica stopped receiving)
      // it would wait for every live candidate until its deadline.
      operation.retry_at.reset();
      if (operation.window_end || starts_round(key, operation)) {
        operation.window_end = instant_after(now, kPromiseWindow);
      }
      retries.push_back(key);
    } else if (operation.window_end && *operation.window_end <= now) {
      operation.window_end.reset();
      windows_ended.push_back(key);
    }
  }

  for (const ActorKey& key : expired) {
    const auto operation = pending_.find(key);
    if (operation == pending_.end()) continue;
    const char* reason =
        operation->second.waiting_store ? "the store did not answer in time"
        : std::holds_alternative<replication_command::Commit>(operation->second.command)
            ? "the replicas did not confirm in time"
            : "the replicas did not answer in time";
    std::string shortfall;
    if (const Owner* holder = owner(key); holder != nullptr && !operation->second.waiting_store) {
      shortfall = quorum_tally(*holder);
    }
    fail_pending(key, {WriteFailure::Kind::Unavailable,
                       fmt::format("{}/{}: {}{}", key.actor, key.key, reason, shortfall)});
  }

  for (const ActorKey& key : held_out) {
    const auto operation = pending_.find(key);
    if (operation == pending_.end() || retry_fenced(operation->second, now)) continue;
    OwnerResult outcome = std::move(*operation->second.held);
    operation->second.held.reset();
    operation->second.hold_until.reset();
    complete(key, std::move(outcome), now);
  }

  save_due(now);

  for (auto held = held_promises_.begin(); held != held_promises_.end();) {
    if (held->second.until > now) {
      ++held;
      continue;
    }
    for (ReplicationSend& send : held->second.sends) outbox_.push_back(std::move(send));
    held = held_promises_.erase(held);
  }

  const SteadyInstant retry_at = instant_after(now, kRetryDelay);
  for (const ActorKey& key : windows_ended) {
    const auto owner = owners_.find(key);
    if (owner == owners_.end()) continue;
    const auto operation = pending_.find(key);
    if (std::holds_alternative<Owner::Promising>(owner->second.phase())) {
      if (waits_on_receiving(owner->second)) {
        if (operation != pending_.end()) operation->second.retry_at = retry_at;
        continue;
      }
      apply_effects(key, owner->second.on_window_end(), now);
    } else if (std::holds_alternative<Owner::Writing>(owner->second.phase()) &&
               waits_on_receiving(owner->second) && operation != pending_.end()) {
      operation->second.retry_at = retry_at;
    }
  }
  return retries;
}

bool ReplicationService::starts_round(const ActorKey& key, const PendingOperation& operation) const {
  if (std::holds_alternative<replication_command::Activate>(operation.command)) return true;
  const Owner* holder = owner(key);
  return holder != nullptr && std::holds_alternative<Owner::Promising>(holder->phase());
}

void ReplicationService::retry(const ActorKey& key, const WritePlan& plan) {
  const auto operation = pending_.find(key);
  if (operation == pending_.end()) return;
  if (const auto writing = owners_.find(key);
      writing != owners_.end() && std::holds_alternative<Owner::Writing>(writing->second.phase()) &&
      waits_on_receiving(writing->second)) {
    queue_requests(writing->second.write_again_to_receiving());
    return;
  }
  if (auto* activate = std::get_if<replication_command::Activate>(&operation->second.command)) {
    operation->second.waiting_store = false;
    std::optional<PageMap> initial = activate->initial;
    Owner& owner = owner_for(key, plan);
    queue_step(key, owner.activate(std::move(initial), plan.live));
    return;
  }
  // A write goes on with the round it has, unless that round is still
  // claiming the key: then a new round above it carries the write.
  const auto owner = owners_.find(key);
  if (owner == owners_.end()) return;
  const auto* round = std::get_if<Owner::Promising>(&owner->second.phase());
  if (round == nullptr || std::holds_alternative<PendingActivation>(round->pending)) return;
  PendingOp write = round->pending;
  queue_step(key, owner->second.start_round(std::nullopt, plan.live, LoadedState::nothing(), std::move(write)));
}

void ReplicationService::abandon(const ActorKey& key, WriteFailure failure) {
  fail_pending(key, std::move(failure));
}

std::vector<ActorKey> ReplicationService::in_flight() const {
  std::vector<ActorKey> keys;
  keys.reserve(pending_.size());
  for (const auto& [key, operation] : pending_) keys.push_back(key);
  return keys;
}

// A replica that dropped out of the candidates has left the cluster, or
// hands the key on: waiting for its answers could last until the deadline.
void ReplicationService::replan(const ActorKey& key, const WritePlan& plan, SteadyInstant now) {
  const auto operation = pending_.find(key);
  const auto owner = owners_.find(key);
  if (operation == pending_.end() || operation->second.held || owner == owners_.end()) return;
  const std::vector<NodeId>& replicas = owner->second.replicas();
  const bool dropped = std::any_of(replicas.begin(), replicas.end(), [&](const NodeId& replica) {
    return std::find(plan.candidates.begin(), plan.candidates.end(), replica) == plan.candidates.end();
  });
  if (dropped) claim_again(key, operation->second, owner->second, plan, now);
}

// What a node sends on a connection that it finds lost may not have
// reached the peer, nor the peer's answers this node: a round that waits
// for the peer would wait until its deadline. Nothing the peer took is
// undone by a new round, whose epoch fences the old one.
void ReplicationService::send_again_to(const ActorKey& key, const NodeId& peer, const WritePlan& plan,
                                       SteadyInstant now) {
  const auto operation = pending_.find(key);
  const auto owner = owners_.find(key);
  if (operation == pending_.end() || operation->second.held || operation->second.waiting_store ||
      owner == owners_.end() || !owner->second.awaits(peer)) {
    return;
  }
  if (std::holds_alternative<Owner::Promising>(owner->second.phase())) {
    claim_again(key, operation->second, owner->second, plan, now);
    return;
  }
  queue_requests(owner->second.send_again_to(peer));
}

void ReplicationService::claim_again(const ActorKey& key, PendingOperation& operation, Owner& owner,
                                     const WritePlan& plan, SteadyInstant now) {
  if (std::holds_alternative<replication_command::Activate>(operation.command)) {
    operation.retry_at.reset();
    operation.window_end = instant_after(now, kPromiseWindow);
    retry(key, plan);
    return;
  }
  // A write still claiming the key claims it again on the candidates. A
  // write already sent goes on: its replicas may hold it, and a new round
  // would read it back as another owner's.
  const auto* round = std::get_if<Owner::Promising>(&owner.phase());
  if (round == nullptr) return;
  const PendingOp pending = round->pending;
  operation.retry_at.reset();
  operation.window_end = instant_after(now, kPromiseWindow);
  owner.set_replicas(plan.candidates, plan.write, plan.live);
  if (const auto* write = std::get_if<PendingWrite>(&pending)) {
    queue_step(key, owner.submit(write->pages));
  } else if (std::holds_alternative<PendingDelete>(pending)) {
    queue_step(key, owner.delete_key());
  } else if (std::holds_alternative<PendingRenewal>(pending)) {
    queue_step(key, owner.renew(plan.live));
  }
}

}  // namespace quorl
