// The rounds of the Owner: claiming a key with a new epoch, collecting the
// promises and deciding what the round leads to.
#include "core/replication/owner.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/replication/parts.h"
#include "core/base/saturating.h"

namespace quorl {
namespace {

constexpr uint64_t kLastRound = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kLastVersion = std::numeric_limits<uint64_t>::max();

bool lists_page(const std::vector<PageSize>& sizes, std::string_view name) {
  return std::any_of(sizes.begin(), sizes.end(),
                     [&](const PageSize& size) { return size.name == name; });
}

// Whether the promise carried exactly the pages it listed: the whole state.
bool carries_whole_state(const PromiseEntry& promise) {
  if (promise.pages.size() != promise.sizes.size()) return false;
  return std::all_of(promise.sizes.begin(), promise.sizes.end(),
                     [&](const PageSize& size) { return has_page(promise.pages, size.name); });
}

// Whether `pending` writes again the state `record` wrote.
bool carries_again(const PendingOp& pending, const WriteRecord& record) {
  if (const auto* write = std::get_if<PendingWrite>(&pending)) return write->pages == record.pages;
  return std::holds_alternative<PendingDelete>(pending) && has_page(record.pages, kDeletedPage);
}

// What the store's state and the replicas' latest, `source`, tell of the
// store (see StoreFinding). `stored` is null when the store had nothing.
std::optional<StoreFinding> store_finding(const LoadedState* stored, const std::optional<Stamp>& source,
                                          const std::map<NodeId, PromiseEntry, NodeIdLess>& promises,
                                          const DurableMode& durable) {
  if (!source) return std::nullopt;
  bool deleted = false;
  bool active = false;
  for (const auto& [replica, promise] : promises) {
    if (promise.accepted != source) continue;
    deleted = deleted || lists_page(promise.sizes, kDeletedPage);
    active = active || lists_page(promise.sizes, kActivePage);
  }
  std::optional<Stamp> kept;
  if (stored != nullptr) kept = stored->stamp;
  if (kept && older_by_store_order(*source, *kept)) {
    if (deleted || kept->version > source->version) return std::nullopt;
    return StoreFinding{StoreFinding::Kind::kForked, kept, *source};
  }
  if (kept && !older_by_store_order(*kept, *source)) return std::nullopt;
  const bool kept_state = kept && stored->kind == LoadedState::Kind::State;
  if (kept_state && source->version <= kept->version) {
    return StoreFinding{StoreFinding::Kind::kForked, kept, *source};
  }
  const uint64_t behind = source->version - (kept_state ? kept->version : 0);
  if (durable.kind == DurableMode::Kind::Write && !deleted && behind >= (active ? 3 : 1)) {
    return StoreFinding{StoreFinding::Kind::kLacksSavedState, kept, *source};
  }
  return std::nullopt;
}

// The promises of replicas that hold the key: those that still receive it
// count toward no quorum.
uint64_t settled_promises(const Owner::Promising& round) {
  return std::count_if(round.promises.begin(), round.promises.end(),
                       [](const auto& promise) { return !promise.second.receiving; });
}

}  // namespace

Owner::Owner(std::string actor, std::string key, std::vector<NodeId> replicas, WriteLevel level,
             DurableMode durable, uint64_t budget, NodeId node, uint64_t start_round)
    : actor_(std::move(actor)),
      key_(std::move(key)),
      replicas_(std::move(replicas)),
      epoch_{start_round, std::move(node)},
      durable_(durable),
      budget_(budget),
      required_(required_confirmations(level, replicas_.size())),
      settled_required_(required_settled_promises(level, replicas_.size())),
      highest_round_(start_round),
      round_quorum_(replicas_.size()) {}

void Owner::set_replicas(std::vector<NodeId> replicas, WriteLevel level, uint64_t quorum) {
  replicas_ = std::move(replicas);
  required_ = required_confirmations(level, replicas_.size());
  settled_required_ = required_settled_promises(level, replicas_.size());
  round_request_ = quorum;
}

Result<void, std::string> Owner::check_page_names(const PageMap& pages) const {
  for (const auto& [name, value] : pages) {
    if (sat_add(name.size(), kPieceFraming + 1) > budget_) {
      return fail(fmt::format(
          "{}/{}: the field {} has a name of {} bytes, which leaves no room for its data in the {} "
          "bytes a message has for the state; raise `Limits.message` on every node and client",
          actor_, key_, name, name.size(), budget_));
    }
  }
  return {};
}

// Answers name the replica they come from; one that is not among the key's
// replicas neither counts towards a decision nor fences the owner.
bool Owner::is_replica(const NodeId& node) const {
  return std::find(replicas_.begin(), replicas_.end(), node) != replicas_.end();
}

OwnerStep Owner::end(OwnerResult result) {
  phase_ = Idle{};
  OwnerStep step;
  step.result = std::move(result);
  return step;
}

Result<RequestOutbox, std::string> Owner::start_round(std::optional<PageMap> initial,
                                                     uint64_t quorum, StoreSlot store,
                                                     PendingOp pending) {
  if (highest_round_ == kLastRound) {
    return fail(fmt::format(
        "{}/{}: no round is left to claim the key with on this node: a replica or the store holds "
        "round {}, the largest there is",
        actor_, key_, highest_round_));
  }
  highest_round_ += 1;
  epoch_.round = highest_round_;
  // Every stamp of the new epoch orders above those of the last one, so
  // versions that ran out start again.
  if (version_ == kLastVersion) version_ = 0;
  claimed_ = false;
  round_quorum_ = quorum;
  phase_ = Promising{std::move(initial), std::move(pending), std::move(store), {}, quorum};
  RequestOutbox outbox;
  outbox.reserve(replicas_.size());
  for (const NodeId& replica : replicas_) outbox.push_back({replica, Prepare{actor_, key_, epoch_}});
  return outbox;
}

Result<RequestOutbox, std::string> Owner::activate(std::optional<PageMap> initial, uint64_t quorum) {
  QUORL_TRY(check_page_names(initial ? *initial : PageMap{}));
  round_request_.reset();
  return start_round(std::move(initial), quorum, StoreNotAsked{}, PendingActivation{});
}

Result<RequestOutbox, std::string> Owner::submit(PageMap pages) {
  QUORL_TRY(check_page_names(pages));
  if (const auto quorum = claim_quorum()) {
    return start_round(std::nullopt, *quorum, LoadedState::nothing(), PendingWrite{std::move(pages)});
  }
  return write_now(std::move(pages));
}

Result<RequestOutbox, std::string> Owner::submit_active(PageMap pages) {
  pages.insert_or_assign(std::string(kActivePage), Bytes{});
  return submit(std::move(pages));
}

void Owner::begin_write(bool follows_write_in_flight) {
  // The write in flight is the last one, or the pending write of a round
  // that claims the key again for it: the activation's next write carries
  // that state on only then.
  const auto* round = std::get_if<Promising>(&phase_);
  const bool carries_last =
      last_write_ != nullptr &&
      (std::holds_alternative<Writing>(phase_) ||
       (round != nullptr && (carried_on_ == last_write_ || carries_again(round->pending, *last_write_))));
  if (follows_write_in_flight && carries_last) {
    carried_on_ = last_write_;
  } else {
    carried_on_.reset();
  }
}

Result<RequestOutbox, std::string> Owner::renew(uint64_t quorum) {
  round_request_.reset();
  return start_round(std::nullopt, quorum, LoadedState::nothing(), PendingRenewal{});
}

Result<RequestOutbox, std::string> Owner::delete_key() {
  if (const auto quorum = claim_quorum()) {
    return start_round(std::nullopt, *quorum, LoadedState::nothing(), PendingDelete{});
  }
  return tombstone_write();
}

// A write goes out at once only under an epoch whose round this owner won
// holding the latest state. A round that ended otherwise (too few promises,
// fenced, or cut short by a new operation) leaves the epoch promised on
// some replicas while the held state may be stale: writing under it could
// overwrite a newer write, so the key is claimed again first. Nor does a
// write go out once the epoch's versions ran out: it would carry the last
// write's stamp, and an answer to that write would confirm this one.
std::optional<uint64_t> Owner::claim_quorum() {
  if (auto quorum = std::exchange(round_request_, std::nullopt)) return quorum;
  if (!claimed_ || version_ == kLastVersion) return round_quorum_;
  return std::nullopt;
}

OwnerStep Owner::on_answer(ReplicaAnswer answer) {
  switch (answer.index()) {
    case 0:
      return on_promise(std::get<Promise>(std::move(answer)));
    case 1:
      return on_rejected(std::get<Rejected>(answer));
    case 2:
      return on_pages(std::get<Pages>(std::move(answer)));
    case 3:
      return on_accepted(std::get<Accepted>(answer));
    case 4:
      return on_need_full(std::get<NeedFull>(answer));
    default:
      return {};
  }
}

OwnerStep Owner::on_promise(Promise promise) {
  auto* round = std::get_if<Promising>(&phase_);
  if (round == nullptr || promise.epoch != epoch_ || !is_replica(promise.replica)) return {};
  NodeId replica = promise.replica;
  round->promises.insert_or_assign(
      std::move(replica),
      PromiseEntry{std::move(promise.sizes), std::move(promise.replica), std::move(promise.accepted),
                   std::move(promise.pages), promise.receiving});
  const uint64_t wanted = std::min<uint64_t>(replicas_.size(), round->quorum);
  if (round->window_ended || round->promises.size() >= wanted) return decide();
  return {};
}

OwnerStep Owner::on_rejected(const Rejected& rejected) {
  if (!is_replica(rejected.replica)) return {};
  highest_round_ = std::max(highest_round_, rejected.promised.round);
  if (!std::holds_alternative<Idle>(phase_) && compare_epochs(rejected.promised, epoch_) > 0) {
    return end(OwnerResult::fenced());
  }
  return {};
}

OwnerStep Owner::on_window_end() {
  auto* round = std::get_if<Promising>(&phase_);
  if (round == nullptr) return {};
  round->window_ended = true;
  const uint64_t heard = round->promises.size();
  const uint64_t settled = settled_promises(*round);
  // A replica held dead may still answer, but the round does not wait for
  // one: with too few held alive, the key is unavailable now.
  const uint64_t unheard_alive = round->quorum > heard ? round->quorum - heard : 0;
  if (settled < settled_required_ && settled + unheard_alive < settled_required_) {
    return end(OwnerResult::insufficient(settled, settled_required_));
  }
  return decide();
}

OwnerStep Owner::decide() {
  auto* round = std::get_if<Promising>(&phase_);
  if (round == nullptr) return {};
  const uint64_t count = round->promises.size();
  const uint64_t settled = settled_promises(*round);
  if (settled < settled_required_) {
    const bool no_more_to_come = settled == count && count >= replicas_.size();
    if (no_more_to_come) return end(OwnerResult::insufficient(settled, settled_required_));
    return {};
  }

  std::vector<std::optional<Stamp>> accepted;
  accepted.reserve(round->promises.size());
  for (const auto& [replica, promise] : round->promises) accepted.push_back(promise.accepted);
  const std::optional<Stamp> source = latest_accepted(accepted);

  if (std::holds_alternative<PendingActivation>(round->pending)) {
    return decide_activation(*round, source);
  }
  PendingOp pending = std::move(round->pending);
  return decide_write(std::move(pending), source);
}

OwnerStep Owner::decide_activation(Promising& round, const std::optional<Stamp>& source) {
  if (std::holds_alternative<StoreAsked>(round.store)) return {};
  if (std::holds_alternative<StoreNotAsked>(round.store) && durable_.stores()) {
    round.store = StoreAsked{};
    OwnerStep step;
    step.store = StoreOperation::load();
    return step;
  }
  LoadedState* stored = std::get_if<LoadedState>(&round.store);
  if (stored != nullptr && !stored->has_stamp()) stored = nullptr;
  std::optional<StoreFinding> finding = store_finding(stored, source, round.promises, durable_);
  OwnerStep step = resume_or_create(round, stored, source);
  step.finding = std::move(finding);
  return step;
}

// Goes on from the later of the store's state and the replicas' latest, or
// creates the key when neither holds a state.
OwnerStep Owner::resume_or_create(Promising& round, LoadedState* stored, const std::optional<Stamp>& source) {
  std::optional<PageMap> initial = std::move(round.initial);
  if (stored != nullptr && (!source || older_by_store_order(*source, stored->stamp))) {
    if (stored->kind == LoadedState::Kind::State) {
      return activation_write(std::move(stored->pages), stored->stamp, WriteKind::Resume, false);
    }
    return create_or_missing(std::move(initial), false);
  }

  // Save the state read from the replicas when the store holds an older
  // one, or, in a durable type whose store had nothing, any state at all.
  const bool save =
      stored != nullptr ? older_by_store_order(stored->stamp, *source) : durable_.stores() && source.has_value();
  const auto holds_source = [&](const PromiseEntry& promise) { return promise.accepted == source; };

  bool deleted = !source.has_value();
  for (const auto& [replica, promise] : round.promises) {
    if (holds_source(promise) && lists_page(promise.sizes, kDeletedPage)) deleted = true;
  }
  if (deleted) return create_or_missing(std::move(initial), save);

  PromiseEntry* first_holder = nullptr;
  for (auto& [replica, promise] : round.promises) {
    if (!holds_source(promise)) continue;
    if (carries_whole_state(promise)) {
      return activation_write(std::move(promise.pages), source, WriteKind::Resume, save);
    }
    if (first_holder == nullptr) first_holder = &promise;
  }
  // The source is the stamp of some promise, so a holder was found.
  std::vector<std::string> names;
  names.reserve(first_holder->sizes.size());
  for (PageSize& size : first_holder->sizes) names.push_back(std::move(size.name));
  return OwnerStep::sending(enter_fetching(std::move(names), first_holder->replica, *source, save));
}

// The key has no state, or its latest write deleted it.
OwnerStep Owner::create_or_missing(std::optional<PageMap> initial, bool save) {
  if (!initial) return end(OwnerResult::missing());
  return activation_write(std::move(*initial), std::nullopt, WriteKind::Create, save);
}

// A write, deletion or renewal that waited for a round: another owner wrote
// since this one's held state when a promise shows a newer stamp. This owner's own
// last write, cut short before its confirmations and carried again by this
// round, is no other owner's: read back as the latest state, it is what this
// owner holds, and the same state is written again above it. So is the
// activation's next write, submitted while that one was claimed again,
// which carries its state on.
OwnerStep Owner::decide_write(PendingOp pending, const std::optional<Stamp>& source) {
  const bool carried_on = carried_on_ == last_write_ && !std::holds_alternative<PendingRenewal>(pending);
  if (source && last_write_ != nullptr && *source == last_write_->stamp &&
      (carried_on || carries_again(pending, *last_write_))) {
    held_ = last_write_;
  }
  if (source && (held_ == nullptr || held_->stamp.lt(*source))) return end(OwnerResult::fenced());
  claimed_ = true;
  if (std::holds_alternative<PendingRenewal>(pending)) return end(OwnerResult::saved());
  if (std::holds_alternative<PendingDelete>(pending)) return step_or_failure(delete_key());
  return OwnerStep::sending(write_now(std::move(std::get<PendingWrite>(pending).pages)));
}

OwnerStep Owner::step_or_failure(Result<RequestOutbox, std::string> outbox) {
  if (!outbox.ok()) return end(OwnerResult::failed(std::move(outbox).error()));
  return OwnerStep::sending(std::move(outbox).value());
}

OwnerStep Owner::on_store_answer(LoadedState loaded) {
  auto* round = std::get_if<Promising>(&phase_);
  if (round == nullptr || !std::holds_alternative<StoreAsked>(round->store)) return {};
  if (loaded.has_stamp() && compare_epochs(loaded.stamp.epoch, epoch_) >= 0) {
    highest_round_ = std::max(highest_round_, loaded.stamp.epoch.round);
    std::optional<PageMap> initial = std::move(round->initial);
    PendingOp pending = std::move(round->pending);
    const uint64_t quorum = round->quorum;
    return step_or_failure(
        start_round(std::move(initial), quorum, std::move(loaded), std::move(pending)));
  }
  round->store = std::move(loaded);
  return decide();
}

}  // namespace quorl
