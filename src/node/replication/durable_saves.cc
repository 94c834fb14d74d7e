// The store work of durable types: loading a key's stored state for an
// activation, saving its writes at once ("write") or one delay after the
// first of a burst of writes, dropping a buried key's record, and matching
// the store's answers with what waits for them.
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "node/replication/replication_service.h"

namespace quorl {
namespace {

// The time from `now` to `deadline`, none when it has passed.
Duration remaining(SteadyInstant deadline, SteadyInstant now) {
  // The fields of Duration are filled through unsigned casts, so a negative difference would wrap
  // into a huge timeout; a deadline at or before `now` gives zero instead.
  if (deadline <= now) return {};
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
  // Splits the count into whole seconds and the rest: 2500000000 ns becomes {2, 500000000}.
  return {static_cast<uint64_t>(nanos / 1000000000), static_cast<uint32_t>(nanos % 1000000000)};
}

WriteFailure store_failure(const ActorKey& key, std::string_view what, std::string_view text) {
  return {WriteFailure::Kind::Unavailable, fmt::format("{}/{}: {}: {}", key.actor, key.key, what, text)};
}

// Copies the pages instead of moving them, because store_save keeps the action in the StoreWait
// for a retry. An action other than SaveState carries no pages, only its stamp.
StoreOp save_op(const StoreOperation& action) {
  if (action.kind == StoreOperation::Kind::SaveState) {
    return {StoreOp::Kind::kSave, action.pages, action.stamp};
  }
  return {StoreOp::Kind::kSave, std::nullopt, action.stamp};
}

}  // namespace

void ReplicationService::start_load(const ActorKey& key, SteadyInstant now) {
  const auto operation = pending_.find(key);
  if (operation == pending_.end()) return;
  // The load gets only what is left of the operation's own deadline, not a fresh timeout.
  const Duration timeout = remaining(operation->second.deadline, now);
  const uint64_t id = start_store_request(key, StoreOp{StoreOp::Kind::kLoad, std::nullopt, {}}, timeout,
                                          StoreWait::load(key));
  // These two fields tie the operation to this request: on_store_answer drops a load answer unless
  // the flag is set and the id matches, so a late answer cannot touch a newer operation on the
  // same key.
  operation->second.waiting_store = true;
  operation->second.store_request = id;
}

// Returns the id of a save that the key's pending operation can wait for, or none when nothing has
// to wait: the type stores nothing, no operation is pending, or the save is a delayed one, whose
// failure is only reported and tried again.
std::optional<uint64_t> ReplicationService::schedule_store(const ActorKey& key, StoreOperation action,
                                                           bool ending, SteadyInstant now) {
  const auto owner = owners_.find(key);
  if (owner == owners_.end() || !owner->second.durable().stores()) return std::nullopt;
  const DurableMode& durable = owner->second.durable();
  const auto operation = pending_.find(key);

  if (durable.kind == DurableMode::Kind::Write) {
    const Duration timeout =
        operation != pending_.end() ? remaining(operation->second.deadline, now) : write_timeout_;
    // Without a delay in its wait, a save that fails is not tried again by on_save_answer.
    const uint64_t id = store_save(key, std::move(action), std::nullopt, timeout);
    if (operation == pending_.end()) return std::nullopt;
    return id;
  }

  const Duration delay = durable.delay;
  if (ending || action.kind == StoreOperation::Kind::SaveDeletion) {
    // This action takes the place of the save still waiting; left in the map, that one would go
    // out later with older state. The delay is still passed on, so that a failure is tried again.
    delayed_saves_.erase(key);
    store_save(key, std::move(action), delay, write_timeout_);
    return std::nullopt;
  }
  // Writes within the delay fold into the save that the first of them set.
  if (const auto save = delayed_saves_.find(key); save != delayed_saves_.end()) {
    // Only the action is replaced and `due` stays, so steady writes cannot push the save back:
    // with a delay of 5 s, writes at 0, 2 and 4 s give one save at 5 s, holding the last state.
    save->second.action = std::move(action);
  } else {
    delayed_saves_.emplace(key, DelayedSave{std::move(action), instant_after(now, delay), delay});
  }
  return std::nullopt;
}

uint64_t ReplicationService::store_save(const ActorKey& key, StoreOperation action,
                                        std::optional<Duration> delay, Duration timeout) {
  // Built before `action` is moved into the wait below.
  StoreOp op = save_op(action);
  return start_store_request(key, std::move(op), timeout,
                             StoreWait::saving(key, std::move(action), delay));
}

// Files the wait and queues the request under one new id, by which on_store_answer pairs them
// again.
uint64_t ReplicationService::start_store_request(const ActorKey& key, StoreOp op, Duration timeout,
                                                 StoreWait wait) {
  ++next_store_request_;
  store_waits_.insert_or_assign(next_store_request_, std::move(wait));
  store_requests_.push_back(StoreRequest{std::move(op), key.actor, key.key, timeout, next_store_request_});
  return next_store_request_;
}

void ReplicationService::save_due(SteadyInstant now) {
  std::vector<std::pair<ActorKey, DelayedSave>> due;
  for (auto it = delayed_saves_.begin(); it != delayed_saves_.end();) {
    if (it->second.due <= now) {
      // The entry leaves the map before its save starts, so a write made while that save runs sets
      // a new entry with a full delay of its own.
      due.emplace_back(it->first, std::move(it->second));
      it = delayed_saves_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [key, save] : due) store_save(key, std::move(save.action), save.delay, write_timeout_);
}

void ReplicationService::on_store_answer(uint64_t id, StoreResult result, SteadyInstant now) {
  const auto found = store_waits_.find(id);
  if (found == store_waits_.end()) return;
  StoreWait wait = std::move(found->second);
  // Erased before anything else happens, so each id is answered at most once; a repeated or
  // unknown id returns above.
  store_waits_.erase(found);
  const ActorKey key = wait.key;

  switch (wait.kind) {
    case StoreWait::Kind::kLoad: {
      const auto operation = pending_.find(key);
      if (operation == pending_.end() || !operation->second.waiting_store ||
          operation->second.store_request != id) {
        return;
      }
      operation->second.waiting_store = false;
      if (!result.ok()) {
        fail_pending(key, store_failure(key, "the store could not be read", result.error()));
        return;
      }
      const auto owner = owners_.find(key);
      if (owner == owners_.end()) return;
      apply_effects(key, owner->second.on_store_answer(std::move(result.value())), now);
      return;
    }
    case StoreWait::Kind::kSave:
      on_save_answer(id, std::move(wait), std::move(result), now);
      return;
    case StoreWait::Kind::kDrop: {
      const auto burial = burials_.find(key);
      // Another stamp means the key has since been buried anew, and this answer concerns the older
      // deletion.
      if (burial == burials_.end() || burial->second.stamp != wait.stamp) return;
      // Cleared on failure too: sync starts no drop while the flag is set, so the next one can try
      // again.
      burial->second.dropping = false;
      if (!result.ok()) {
        report_store_failure(key,
                             store_failure(key, "the store did not forget the deletion", result.error()));
        return;
      }
      // The tombstone goes only once the store has dropped the record; forgetting it first would
      // leave no burial from which to repeat a failed drop.
      forget_tombstone(key);
      return;
    }
  }
}

// Handles two cases: a save that the pending operation waits for decides that operation's answer,
// while the failure of any other save is reported and perhaps tried again.
void ReplicationService::on_save_answer(uint64_t id, StoreWait wait, StoreResult result,
                                        SteadyInstant now) {
  const ActorKey& key = wait.key;
  const auto operation = pending_.find(key);
  if (operation != pending_.end() && operation->second.waiting_store &&
      operation->second.store_request == id) {
    if (!result.ok()) {
      fail_pending(key, store_failure(key, "the replicas confirmed the write and the store did not keep it",
                                      result.error()));
      return;
    }
    if (retry_fenced(operation->second, now)) return;
    operation->second.waiting_store = false;
    std::optional<OwnerResult> held = std::move(operation->second.held);
    // Moving from an optional leaves it engaged, so the reset is what marks the operation as
    // holding no answer.
    operation->second.held.reset();
    if (held) {
      complete(key, std::move(*held), now);
    } else {
      pending_.erase(operation);
    }
    return;
  }

  if (result.ok()) return;
  report_store_failure(key, store_failure(key, "the store did not keep a confirmed write", result.error()));
  // A failed delayed save is tried again one delay later, unless a newer
  // write of the key already waits for its save.
  if (!wait.delay || !wait.save || !owners_.contains(key)) return;
  StoreOperation& failed = *wait.save;
  if (const auto save = delayed_saves_.find(key); save != delayed_saves_.end()) {
    // The later stamp wins, and the waiting entry keeps its due time either way.
    if (save->second.action.stamp.lt(failed.stamp)) save->second.action = std::move(failed);
    return;
  }
  // The delay goes along again, so a save that keeps failing returns here after each attempt while
  // the key has an owner.
  delayed_saves_.emplace(key, DelayedSave{std::move(failed), instant_after(now, *wait.delay), *wait.delay});
}

void ReplicationService::report_store_failure(const ActorKey& key, const WriteFailure& failure) {
  events_.push_back(observer_event::WriteFailed{key.actor, key.key, true, failure.kind, failure.message});
}

void ReplicationService::warn_of(const ActorKey& key, const StoreFinding& finding) {
  // Keyed by type and kind, not by key: a second key of the same type with the same finding is
  // silent, while another kind of finding still warns.
  if (!warned_.emplace(key.actor, finding.kind).second) return;
  const auto writes = [](uint64_t count) { return fmt::format("{} write{}", count, count == 1 ? "" : "s"); };
  std::string seen;
  if (finding.kind == StoreFinding::Kind::kForked) {
    // A forked finding must carry a stored stamp, as it is read here unchecked. The later line may
    // have fewer writes: with 2 in the store and 7 on the replicas, a later store is named first,
    // with "2 writes".
    const bool store_later = older_by_store_order(finding.replicas, *finding.stored);
    const uint64_t stored = finding.stored->version;
    const uint64_t replicated = finding.replicas.version;
    seen = fmt::format(
        "the store and the key's replicas hold states of two lines of writes: the later one, the {} ({}), "
        "started afresh while the other, the {} ({}), existed, so whoever started it did not read the store "
        "that held the other; the key goes on from the later one",
        store_later ? "store's" : "replicas'", writes(store_later ? stored : replicated),
        store_later ? "replicas'" : "store's", writes(store_later ? replicated : stored));
  } else if (finding.stored && finding.stored->version < finding.replicas.version) {
    // The branch's condition keeps this unsigned subtraction from wrapping: version 4 stored and 7
    // replicated reads "3 writes behind".
    seen = fmt::format(
        "the store's state of the key is {} behind the one its replicas hold, writes that the key's owners "
        "saved: they saved them to another store",
        writes(finding.replicas.version - finding.stored->version));
  } else {
    seen = fmt::format(
        "the store has no state of the key, though its replicas hold it after {} that the key's owners saved: "
        "they saved them to another store",
        writes(finding.replicas.version));
  }
  warnings_.push_back(fmt::format(
      "{}/{}: {}. A durable type needs one store that every member reaches (one database): with a store "
      "of its own on each member, a key that starts on another member, or after the whole cluster "
      "restarted, finds only what that member's store holds, and comes back empty or old (said once for "
      "each type on this member)",
      key.actor, key.key, seen));
}

}  // namespace quorl
