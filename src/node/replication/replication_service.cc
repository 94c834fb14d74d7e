// The operations of the replication service: activations, writes,
// deletions and releases, and how an owner's steps end them.
#include "node/replication/replication_service.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/base/invariant.h"
#include "core/base/overloaded.h"
#include "core/base/saturating.h"

namespace quorl {
namespace {

WriteFailure failure_of(WriteFailure::Kind kind, const ActorKey& key, std::string_view text) {
  return {kind, fmt::format("{}/{}{}", key.actor, key.key, text)};
}

WriteFailure short_of_quorum(const ActorKey& key, std::string_view what, const OwnerResult& outcome,
                             const Owner* owner) {
  const uint64_t replicas = owner != nullptr ? owner->replicas().size() : 0;
  const std::string shortfall = quorum_shortfall(outcome.reached, replicas, outcome.needed);
  return failure_of(WriteFailure::Kind::Unavailable, key, fmt::format(": {}: {}", what, shortfall));
}

const char* outcome_name(OwnerResult::Kind kind) {
  switch (kind) {
    case OwnerResult::Kind::Activated: return "Activated";
    case OwnerResult::Kind::Missing: return "Missing";
    case OwnerResult::Kind::Saved: return "Saved";
    case OwnerResult::Kind::Fenced: return "Fenced";
    case OwnerResult::Kind::Insufficient: return "Insufficient";
    case OwnerResult::Kind::Failed: return "Failed";
  }
  return "Insufficient";
}

std::string debug_text(const OwnerResult& outcome) {
  if (outcome.kind == OwnerResult::Kind::Failed) return fmt::format("Failed {{ error: {} }}", outcome.error);
  if (outcome.kind != OwnerResult::Kind::Activated) return outcome_name(outcome.kind);
  return fmt::format("Activated {{ state: {} pages, created: {} }}", outcome.state.size(),
                     outcome.created);
}

std::string debug_text(const ReplicationCommand& command) {
  return std::visit(Overloaded{
                        [](const replication_command::Activate& activate) {
                          return fmt::format("Activate {{ initial: {} }}",
                                             activate.initial ? "some" : "none");
                        },
                        [](const replication_command::Commit& commit) {
                          return fmt::format("Commit {{ ending: {} }}", commit.ending);
                        },
                        [](const replication_command::Renew&) { return std::string("Renew"); },
                    },
                    command);
}

ActorKey key_of_answer(const ReplicaAnswer& answer) {
  return std::visit([](const auto& message) { return ActorKey{message.actor, message.key}; },
                    answer);
}

// A wait a replica reported, bounded by the longest a replica grants: a
// peer's number never holds an answer longer than that.
SteadyInstant after_wait(SteadyInstant now, uint64_t nanos) {
  const uint64_t bounded = std::min(nanos, ReplicationService::kGrantTerm.as_nanos());
  return now + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::nanoseconds(bounded));
}

}  // namespace

ReplicationService::ReplicationService(NodeId local, uint64_t part_bytes, Duration write_timeout,
                                       Duration burial_interval,
                                       std::shared_ptr<ReplicationCounters> counters)
    : replica_(local, part_bytes),
      local_(std::move(local)),
      write_timeout_(write_timeout),
      burial_interval_(std::max(burial_interval, kShortestBurialInterval)),
      counters_(std::move(counters)),
      part_bytes_(part_bytes) {
  replica_.set_lease_term(kGrantTerm.as_nanos());
}

const Owner* ReplicationService::owner(const ActorKey& key) const {
  const auto it = owners_.find(key);
  return it == owners_.end() ? nullptr : &it->second;
}

const PendingOperation* ReplicationService::pending(const ActorKey& key) const {
  const auto it = pending_.find(key);
  return it == pending_.end() ? nullptr : &it->second;
}

Owner& ReplicationService::owner_for(const ActorKey& key, const WritePlan& plan) {
  auto it = owners_.find(key);
  // The new owner's first round lies above every round this node has seen
  // for the key, so that it is not refused by its own replica.
  uint64_t highest = 0;
  if (const auto promised = replica_.promised(key.actor, key.key)) highest = promised->round;
  if (it != owners_.end() && it->second.replicas() == plan.candidates &&
      it->second.durable() == plan.durable && it->second.highest_round() >= highest) {
    return it->second;
  }
  if (it != owners_.end()) highest = std::max(highest, it->second.highest_round());
  // And above the plan's floor. Stores keep a durable key's rows in the
  // order of their stamps, round first. A key that starts on replicas that
  // lost it (the whole cluster restarted) knows no round of its past, and
  // rounds counted from 1 again would order its new writes below a row
  // that an earlier owner left in a store this owner did not read: the next
  // owner that reads that row would go on from it and lose them. Rounds
  // above the wall clock order a later start's writes after an earlier
  // one's, as long as the members' clocks agree better than the time
  // between the two.
  highest = std::max(highest, plan.round_floor);
  Owner owner(key.actor, key.key, plan.candidates, plan.write, plan.durable, part_bytes_, local_,
              highest);
  if (it != owners_.end()) {
    it->second = std::move(owner);
    return it->second;
  }
  return owners_.emplace(key, std::move(owner)).first->second;
}

SteadyInstant ReplicationService::deadline_of(const WritePlan* plan, SteadyInstant now) const {
  const Duration timeout = plan != nullptr && plan->write_timeout ? *plan->write_timeout : write_timeout_;
  return instant_after(now, timeout);
}

void replication_command::Commit::settle(const WriteAnswer& written) {
  for (OneshotSender<WriteAnswer>& earlier : replaced) std::move(earlier).send(written);
  replaced.clear();
  std::move(answer).send(written);
}

// A newer operation replaces the one in flight; dropping the old one closes
// its answer channel without a value, unless the new one carries it on.
void ReplicationService::insert_pending(const ActorKey& key, PendingOperation operation) {
  pending_.insert_or_assign(key, std::move(operation));
}

void ReplicationService::activate(OneshotSender<ActivationAnswer> answer, const std::string& actor,
                                  const std::string& key, std::optional<PageMap> initial,
                                  const WritePlan& plan, SteadyInstant now) {
  const ActorKey id{actor, key};
  PendingOperation operation(replication_command::Activate{initial, std::move(answer)}, now,
                             deadline_of(&plan, now));
  operation.window_end = instant_after(now, kPromiseWindow);
  insert_pending(id, std::move(operation));
  next_token_ = sat_add(next_token_, 1);
  tokens_.insert_or_assign(id, next_token_);
  leases_.erase(id);
  Owner& owner = owner_for(id, plan);
  queue_step(id, owner.activate(std::move(initial), plan.live));
}

bool ReplicationService::admit_commit(const ActorKey& key, uint64_t token,
                                      OneshotSender<WriteAnswer>& answer) {
  std::optional<WriteFailure> failure;
  const auto current = tokens_.find(key);
  if (!owners_.contains(key)) {
    // An activation that another owner fenced keeps its token until released.
    failure = current != tokens_.end() && current->second == token
                  ? failure_of(WriteFailure::Kind::Fenced, key, " moved to another owner")
                  : failure_of(WriteFailure::Kind::Unavailable, key, " is not held by this node");
  } else if (current == tokens_.end() || current->second != token) {
    failure = failure_of(WriteFailure::Kind::Fenced, key,
                         " was taken over by a later activation on this node");
  }
  if (!failure) return true;
  std::move(answer).send(fail(*failure));
  report_failure(key, true, *failure);
  return false;
}

bool ReplicationService::follows_commit_in_flight(const ActorKey& key) const {
  const auto operation = pending_.find(key);
  return operation != pending_.end() &&
         std::holds_alternative<replication_command::Commit>(operation->second.command);
}

void ReplicationService::update_replicas(Owner& owner, const WritePlan* plan) {
  if (plan == nullptr || plan->candidates == owner.replicas()) return;
  owner.set_replicas(plan->candidates, plan->write, plan->live);
}

void ReplicationService::write(const std::string& actor, const std::string& key,
                               OneshotSender<WriteAnswer> answer, PageMap pages, bool keep_active,
                               const WritePlan* plan, uint64_t token, SteadyInstant now) {
  const ActorKey id{actor, key};
  if (!admit_commit(id, token, answer)) return;
  Owner& owner = owners_.at(id);
  update_replicas(owner, plan);
  owner.begin_write(follows_commit_in_flight(id));
  auto step = keep_active ? owner.submit_active(std::move(pages)) : owner.submit(std::move(pages));
  start_commit(id, std::move(step), std::move(answer), keep_active, plan, now);
}

void ReplicationService::delete_key(const std::string& actor, const std::string& key,
                                    OneshotSender<WriteAnswer> answer, bool keep_active,
                                    const WritePlan* plan, uint64_t token, SteadyInstant now) {
  const ActorKey id{actor, key};
  if (!admit_commit(id, token, answer)) return;
  Owner& owner = owners_.at(id);
  update_replicas(owner, plan);
  owner.begin_write(follows_commit_in_flight(id));
  start_commit(id, owner.delete_key(), std::move(answer), keep_active, plan, now);
}

// A write that first claims the key (under a changed replica set, or when it
// cuts a renewal's round short or follows a round the owner did not win)
// collects promises for a window, as an activation does: a candidate that
// is suspect, or dead and not yet removed, never answers, and the round
// would otherwise wait for it until its deadline. Each later write of the
// activation replaces the operation with a deadline of its own, so it would
// wait for good.
void ReplicationService::start_commit(const ActorKey& key, Result<RequestOutbox, std::string> step,
                                      OneshotSender<WriteAnswer> answer, bool keep_active,
                                      const WritePlan* plan, SteadyInstant now) {
  replication_command::Commit commit{std::move(answer), !keep_active, {}};
  // A write that an activation submits while its earlier one is still in
  // flight holds every page of that one: the earlier write is confirmed, or
  // fails, with it rather than be dropped unanswered.
  if (const auto held = pending_.find(key); held != pending_.end()) {
    if (auto* earlier = std::get_if<replication_command::Commit>(&held->second.command)) {
      commit.replaced = std::move(earlier->replaced);
      commit.replaced.push_back(std::move(earlier->answer));
    }
  }
  PendingOperation operation(std::move(commit), now, deadline_of(plan, now));
  if (std::holds_alternative<Owner::Promising>(owners_.at(key).phase())) {
    operation.window_end = instant_after(now, kPromiseWindow);
  }
  insert_pending(key, std::move(operation));
  queue_step(key, std::move(step));
}

void ReplicationService::release(const std::string& actor, const std::string& key, uint64_t token) {
  const ActorKey id{actor, key};
  const auto current = tokens_.find(id);
  if (current != tokens_.end() && current->second == token) forget(id);
}

bool ReplicationService::lease_lapsed(std::string_view actor, std::string_view key, SteadyInstant now) const {
  const auto lease = leases_.find(ActorKeyView{actor, key});
  return lease != leases_.end() && lease->second <= now;
}

std::optional<SteadyInstant> ReplicationService::lease_end(std::string_view actor, std::string_view key,
                                                         SteadyInstant now) const {
  const auto lease = leases_.find(ActorKeyView{actor, key});
  if (lease == leases_.end() || lease->second <= now) return std::nullopt;
  return lease->second;
}

void ReplicationService::renew(const ActorKey& key, const WritePlan& plan, SteadyInstant now) {
  const auto owner = owners_.find(key);
  if (owner == owners_.end() || pending_.contains(key) || !leases_.contains(key)) return;
  PendingOperation operation(replication_command::Renew{}, now, deadline_of(&plan, now));
  operation.window_end = instant_after(now, kPromiseWindow);
  insert_pending(key, std::move(operation));
  if (owner->second.replicas() != plan.candidates) {
    owner->second.set_replicas(plan.candidates, plan.write, plan.live);
  }
  queue_step(key, owner->second.renew(plan.live));
}

void ReplicationService::extend_lease(const ActorKey& key, const PendingOperation& operation) {
  const auto lease = leases_.find(key);
  if (lease == leases_.end()) return;
  lease->second = std::max(lease->second, instant_after(operation.started, kLeaseTerm));
}

void ReplicationService::lose_lease(const ActorKey& key) {
  if (leases_.erase(key) > 0) lease_lost_.push_back(key);
}

void ReplicationService::note_departed(const NodeId& node, SteadyInstant now) {
  std::erase_if(departed_, [&](const auto& entry) { return entry.second <= now; });
  // A replica grants a lease for kGrantTerm from a write the holder made
  // before it departed; twice that covers the clocks and a late promise.
  departed_.insert_or_assign(node, instant_after(instant_after(now, kGrantTerm), kGrantTerm));
  // An answer held for its lease answers now, unless another holds it.
  for (auto& [key, operation] : pending_) {
    if (!operation.hold_until || *operation.hold_until <= now) continue;
    const auto owner = owners_.find(key);
    if (leases_out(operation, owner != owners_.end() ? owner->second.epoch() : Epoch{}, now) <= now) {
      operation.hold_until = now;
    }
  }
}

void ReplicationService::note_leases(const ActorKey& key, const Promise& promise, SteadyInstant now) {
  const auto owner = owners_.find(key);
  const auto operation = pending_.find(key);
  if (owner == owners_.end() || operation == pending_.end() || promise.epoch != owner->second.epoch()) return;
  PendingOperation& noted = operation->second;
  if (!promise.receiving) noted.settled_from.emplace_back(promise.replica, promise.epoch);
  for (const LeaseWait& lease : promise.leases) {
    noted.lease_ends.emplace_back(lease.holder, after_wait(now, lease.wait));
  }
}

bool ReplicationService::departed(const NodeId& node, SteadyInstant now) const {
  const auto departure = departed_.find(node);
  return departure != departed_.end() && departure->second > now;
}

SteadyInstant ReplicationService::leases_out(const PendingOperation& operation, const Epoch& epoch,
                                           SteadyInstant now) const {
  SteadyInstant out{};
  for (const auto& lease : operation.lease_ends) {
    if (departed(lease.first, now)) continue;
    const bool fenced_itself =
        std::any_of(operation.settled_from.begin(), operation.settled_from.end(), [&](const auto& promised) {
          return promised.first == lease.first && promised.second == epoch;
        });
    if (!fenced_itself) out = std::max(out, lease.second);
  }
  return out;
}

// The operation in flight, if any, stays: it ends at its deadline.
void ReplicationService::forget(const ActorKey& key) {
  owners_.erase(key);
  tokens_.erase(key);
  delayed_saves_.erase(key);
  leases_.erase(key);
}

void ReplicationService::queue_requests(RequestOutbox requests) {
  for (OutgoingRequest& request : requests) {
    outbox_.push_back({std::move(request.target), ReplicationMessage(std::move(request.request))});
  }
}

void ReplicationService::queue_step(const ActorKey& key, Result<RequestOutbox, std::string> step) {
  if (step.ok()) {
    queue_requests(std::move(step.value()));
    return;
  }
  // An owner refuses a state whose page names leave no room in a message,
  // and a round once a replica or the store showed the largest round there
  // is: then the key cannot be claimed here at all.
  const auto owner = owners_.find(key);
  const bool no_round_left = owner != owners_.end() &&
                             owner->second.highest_round() == std::numeric_limits<uint64_t>::max();
  fail_pending(key, WriteFailure{no_round_left ? WriteFailure::Kind::Unavailable : WriteFailure::Kind::TooLarge,
                                 std::move(step.error())});
}

void ReplicationService::on_answer(ReplicaAnswer answer, SteadyInstant now) {
  if (const auto* buried = std::get_if<Buried>(&answer)) {
    on_buried(*buried);
    return;
  }
  const ActorKey key = key_of_answer(answer);
  const auto owner = owners_.find(key);
  if (owner == owners_.end()) return;
  if (const auto* promise = std::get_if<Promise>(&answer)) note_leases(key, *promise, now);
  apply_effects(key, owner->second.on_answer(std::move(answer)), now);
}

bool ReplicationService::waits_on_receiving(const Owner& owner) {
  if (const auto* round = std::get_if<Owner::Promising>(&owner.phase())) {
    return std::any_of(round->promises.begin(), round->promises.end(),
                       [](const auto& promise) { return promise.second.receiving; });
  }
  if (const auto* writing = std::get_if<Owner::Writing>(&owner.phase())) {
    return writing->confirmed.size() < writing->answered.size();
  }
  return false;
}

void ReplicationService::apply_effects(const ActorKey& key, OwnerStep step, SteadyInstant now) {
  if (step.finding) warn_of(key, *step.finding);
  queue_requests(std::move(step.outbox));
  const auto operation = pending_.find(key);

  if (!step.result) {
    if (step.store && step.store->kind == StoreOperation::Kind::Load) {
      start_load(key, now);
      return;
    }
    const auto owner = owners_.find(key);
    if (operation != pending_.end() && !operation->second.retry_at && owner != owners_.end() &&
        waits_on_receiving(owner->second)) {
      operation->second.retry_at = instant_after(now, kRetryDelay);
    }
    return;
  }

  const bool activating = operation != pending_.end() &&
                          std::holds_alternative<replication_command::Activate>(operation->second.command);
  if (step.result->kind == OwnerResult::Kind::Fenced && activating) {
    // The activation starts again above the epoch that fenced it.
    operation->second.window_end.reset();
    operation->second.retry_at = instant_after(now, kRetryDelay);
    return;
  }
  if (operation != pending_.end() && retry_fenced(operation->second, now)) return;

  const bool saves = step.store && step.store->kind != StoreOperation::Kind::Load;
  if (operation == pending_.end()) {
    if (saves) schedule_store(key, std::move(*step.store), false, now);
    return;
  }
  if (saves) {
    const auto* commit = std::get_if<replication_command::Commit>(&operation->second.command);
    const bool ending = commit != nullptr && commit->ending;
    if (const auto id = schedule_store(key, std::move(*step.store), ending, now)) {
      operation->second.held = std::move(step.result);
      operation->second.waiting_store = true;
      operation->second.store_request = *id;
      return;
    }
  }
  complete(key, std::move(*step.result), now);
}

void ReplicationService::complete(const ActorKey& key, OwnerResult outcome, SteadyInstant now) {
  const auto operation = pending_.find(key);
  if (operation == pending_.end()) return;
  const bool answers =
      outcome.kind == OwnerResult::Kind::Activated || outcome.kind == OwnerResult::Kind::Saved;
  if (answers && !operation->second.lease_ends.empty()) {
    // An answer whose owner was dropped meanwhile waits out every lease.
    const auto owner = owners_.find(key);
    const SteadyInstant out =
        leases_out(operation->second, owner != owners_.end() ? owner->second.epoch() : Epoch{}, now);
    if (out > now) {
      operation->second.held = std::move(outcome);
      operation->second.hold_until = out;
      return;
    }
  }
  PendingOperation finished = std::move(operation->second);
  pending_.erase(operation);
  finish(key, std::move(finished), std::move(outcome), now);
}

bool ReplicationService::retry_fenced(PendingOperation& operation, SteadyInstant now) {
  if (!operation.fenced || !std::holds_alternative<replication_command::Activate>(operation.command)) {
    return false;
  }
  operation.fenced = false;
  operation.held.reset();
  operation.hold_until.reset();
  operation.waiting_store = false;
  operation.retry_at = instant_after(now, kRetryDelay);
  operation.window_end = instant_after(*operation.retry_at, kPromiseWindow);
  return true;
}

void ReplicationService::finish(const ActorKey& key, PendingOperation operation, OwnerResult outcome,
                                SteadyInstant now) {
  using Kind = OwnerResult::Kind;
  if (operation.fenced) drop_fenced_owner(key);
  auto* commit = std::get_if<replication_command::Commit>(&operation.command);
  if (commit != nullptr && outcome.kind == Kind::Saved) {
    counters_->writes_confirmed.fetch_add(1, std::memory_order_relaxed);
  }
  const uint64_t token = tokens_.contains(key) ? tokens_.at(key) : 0;
  if (std::holds_alternative<replication_command::Renew>(operation.command)) {
    // A renewal slower than the lease it confirms renews nothing: rather
    // than renew again for ever while the messages wait, the activation
    // ends, and the next one reads the key through its round.
    if (outcome.kind == Kind::Saved && owners_.contains(key) &&
        instant_after(operation.started, kLeaseTerm) > now) {
      extend_lease(key, operation);
      renewed_.push_back(key);
    } else {
      lose_lease(key);
    }
    return;
  }

  std::optional<WriteFailure> failure;
  if (auto* activate = std::get_if<replication_command::Activate>(&operation.command)) {
    switch (outcome.kind) {
      case Kind::Activated:
        if (owners_.contains(key)) {
          leases_.insert_or_assign(key, instant_after(operation.started, kLeaseTerm));
        }
        std::move(activate->answer)
            .send(activation::Activated{std::move(outcome.state), token, outcome.created});
        return;
      case Kind::Missing:
        std::move(activate->answer).send(activation::Missing{});
        return;
      case Kind::Insufficient:
        failure = short_of_quorum(key, "too few replicas answered", outcome, owner(key));
        break;
      case Kind::Fenced:
        // Dropping the operation closes the caller's channel.
        return;
      case Kind::Failed:
        failure = WriteFailure{WriteFailure::Kind::Unavailable, std::move(outcome.error)};
        break;
      case Kind::Saved:
        break;
    }
  } else {
    switch (outcome.kind) {
      case Kind::Saved:
        extend_lease(key, operation);
        commit->settle(WriteAnswer());
        break;
      case Kind::Fenced:
        failure = failure_of(WriteFailure::Kind::Fenced, key, " moved to another owner");
        break;
      case Kind::Insufficient:
        failure = short_of_quorum(key, "too few replicas confirmed the write", outcome, owner(key));
        break;
      case Kind::Failed:
        failure = WriteFailure{WriteFailure::Kind::Unavailable, std::move(outcome.error)};
        break;
      case Kind::Activated:
      case Kind::Missing:
        break;
    }
  }
  if (failure) {
    complete_waiter(operation.command, *failure);
    report_failure(key, commit != nullptr, *failure);
  } else if (commit == nullptr || outcome.kind != Kind::Saved) {
    invariant_broken(fmt::format("{}/{}: {} is not an outcome of {}", key.actor, key.key,
                                 debug_text(outcome), debug_text(operation.command)));
  }
  if (commit != nullptr && commit->ending) forget(key);
}

void ReplicationService::fail_pending(const ActorKey& key, WriteFailure failure) {
  const auto operation = pending_.find(key);
  if (operation == pending_.end()) return;
  PendingOperation failed = std::move(operation->second);
  pending_.erase(operation);
  if (failed.fenced) drop_fenced_owner(key);
  if (std::holds_alternative<replication_command::Renew>(failed.command)) {
    lose_lease(key);
    return;
  }
  complete_waiter(failed.command, failure);
  const auto* commit = std::get_if<replication_command::Commit>(&failed.command);
  // An activation whose key moved failed nothing: its messages go on to the
  // new owner.
  if (commit != nullptr || failure.kind != WriteFailure::Kind::Fenced) {
    report_failure(key, commit != nullptr, failure);
  }
  if (commit != nullptr && commit->ending) forget(key);
}

void ReplicationService::complete_waiter(ReplicationCommand& command, const WriteFailure& failure) {
  std::visit(Overloaded{
                 [&](replication_command::Activate& activate) {
                   std::move(activate.answer).send(failure);
                 },
                 [&](replication_command::Commit& commit) { commit.settle(fail(failure)); },
                 [](replication_command::Renew&) {},
             },
             command);
}

void ReplicationService::report_failure(const ActorKey& key, bool as_write,
                                        const WriteFailure& failure) {
  if (as_write) counters_->writes_failed.fetch_add(1, std::memory_order_relaxed);
  events_.push_back(
      observer_event::WriteFailed{key.actor, key.key, as_write, failure.kind, failure.message});
}

std::vector<ReplicationSend> ReplicationService::take_outbox() { return std::exchange(outbox_, {}); }

std::vector<ActorKey> ReplicationService::take_accepted_from_others() {
  return std::exchange(accepted_from_others_, {});
}

std::vector<ActorKey> ReplicationService::take_fenced() { return std::exchange(fenced_, {}); }

std::vector<ActorKey> ReplicationService::take_renewed() { return std::exchange(renewed_, {}); }

std::vector<ActorKey> ReplicationService::take_lease_lost() { return std::exchange(lease_lost_, {}); }

std::vector<ObserverEvent> ReplicationService::take_events() { return std::exchange(events_, {}); }

std::vector<StoreRequest> ReplicationService::take_store_requests() {
  return std::exchange(store_requests_, {});
}

std::vector<std::string> ReplicationService::take_warnings() { return std::exchange(warnings_, {}); }

}  // namespace quorl
