#include "node/runtime/node.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/placement/pinned_key.h"
#include "core/placement/ring_point.h"
#include "node/placement/key_points.h"
#include "node/routing/owner_target.h"

namespace quorl {
namespace {

// The bytes one message leaves for the pages or keys it carries, beside its
// envelope.
uint64_t part_budget(const Limits& limits) { return limits.message() - 65536; }

// What may wait to leave for one node before a handoff stream sends on: one
// message. The node task and its connections share a thread, so the parts
// cut in one turn wait for that turn to end before the first of them
// leaves; a window of a few parts keeps the peer busy while the next ones
// are cut, and leaves most of the backlog that closes a connection to the
// other channels.
uint64_t handoff_window(const Limits& limits) { return limits.message(); }

// Whether the placement holds `node` a dead member.
bool placed_dead(const PlacementView& view, const NodeId& node) {
  const auto member = view.members().find(node);
  return member != view.members().end() && member->second.status == MemberStatus::dead;
}

}  // namespace

Duration settle_grace_of(Duration dead_after) {
  return {dead_after.seconds / 2,
          static_cast<uint32_t>(dead_after.seconds % 2 * 500000000 + dead_after.nanos / 2)};
}

Node::Node(NodeHandle handle, std::shared_ptr<HostBridge> host,
           std::unique_ptr<Membership> membership, PlacementView placement,
           const std::vector<TypeSettings>& types, const NodeConfig& config)
    : handle_(std::move(handle)),
      replication_(handle_.node(), part_budget(config.limits), config.write_timeout,
                   config.leave_timeout, handle_.counters()),
      handoff_(handle_.node(), config.backoff, part_budget(config.limits), handoff_window(config.limits)),
      host_(std::move(host)),
      membership_(std::move(membership)),
      placement_(std::move(placement)),
      settle_grace_(settle_grace_of(config.membership.dead_after)),
      stop_after_(std::min(config.membership.suspect_after, config.membership.dead_after)),
      remove_after_(config.membership.remove_after),
      write_timeout_(config.write_timeout),
      leave_timeout_(config.leave_timeout),
      wall_clock_(config.wall_clock),
      retry_(handle_.node()) {
  for (const TypeSettings& settings : types) {
    hosted_[settings.name] = settings.replicas;
    type_settings_[settings.name] = settings;
  }
}

std::optional<NodeId> Node::current_owner(std::string_view actor, std::string_view key) const {
  return current_owner_from(placement_owner(placement_, actor, key, hosted_, handoff_), actor, key);
}

std::optional<NodeId> Node::current_owner_from(const std::optional<NodeId>& placed, std::string_view actor,
                                               std::string_view key) const {
  return unless_claimed(owner_target(placed, key, self(), membership_->joined(), quorate_), actor, key);
}

std::optional<NodeId> Node::unless_claimed(std::optional<NodeId> owner, std::string_view actor,
                                           std::string_view key) const {
  if (owner == self() && !outside_claims_.empty()) {
    if (const NodeId* claimant = outside_claimant(actor, key)) return *claimant;
  }
  return owner;
}

void Node::note_outside_claim(const ActorKey& key, const NodeId& claimant) {
  if (claimant == self() || pinned_address(key.key) || !membership_->joined()) return;
  // A candidate that does not own the key yet keeps the claim too: once it
  // holds the owner before it dead, the key is its own on its ring, which
  // still lacks the claimant.
  const std::vector<NodeId> candidates = ring_candidates(placement_, key.actor, key.key, hosted_);
  const auto here = std::find(candidates.begin(), candidates.end(), self());
  const auto claiming = std::find(candidates.begin(), candidates.end(), claimant);
  if (here == candidates.end()) return;
  const bool held_dead = claiming < here && placed_dead(placement_, claimant);
  if (claiming != candidates.end() && !held_dead) return;
  const OutsideClaim claim{claimant, instant_after(now_, write_timeout_of(key.actor)), held_dead};
  if (auto found = outside_claims_.find(key); found != outside_claims_.end()) {
    found->second = claim;
  } else if (outside_claims_.size() < kMaxOutsideClaims) {
    outside_claims_.emplace(key, claim);
  } else {
    return;
  }
  // The loop delivers no more straight to an activation of the key.
  move_ownership_epoch();
}

const NodeId* Node::outside_claimant(std::string_view actor, std::string_view key) const {
  const auto found = outside_claims_.find(ActorKeyView{actor, key});
  if (found == outside_claims_.end() || now_ >= found->second.until) return nullptr;
  const OutsideClaim& claim = found->second;
  const std::vector<NodeId> candidates = ring_candidates(placement_, actor, key, hosted_);
  const bool candidate = std::find(candidates.begin(), candidates.end(), claim.claimant) != candidates.end();
  if (claim.held_dead ? !candidate || !placed_dead(placement_, claim.claimant) : candidate) return nullptr;
  return &claim.claimant;
}

void Node::drop_settled_claims() {
  if (outside_claims_.empty()) return;
  const std::vector<MemberRow> rows = membership_->members();
  // A claim from among the candidates is of a node held dead: it ends once
  // that node left, or is alive again here.
  const auto gone = [&](const OutsideClaim& claim) {
    return std::any_of(rows.begin(), rows.end(), [&](const MemberRow& row) {
      return row.node == claim.claimant &&
             (row.status == MemberStatus::left || (!claim.held_dead && row.status == MemberStatus::dead));
    });
  };
  std::erase_if(outside_claims_, [&](const auto& entry) {
    return gone(entry.second) || outside_claimant(entry.first.actor, entry.first.key) == nullptr;
  });
}

std::optional<WritePlan> Node::write_plan(std::string_view actor, std::string_view key) const {
  WritePlan plan;
  plan.candidates = placement_candidates(placement_, actor, key, hosted_, handoff_);
  if (plan.candidates.empty()) return std::nullopt;
  uint64_t live = 0;
  for (const NodeId& candidate : plan.candidates) live += membership_->is_live_member(candidate);
  plan.live = std::max<uint64_t>(live, 1);
  if (const auto settings = type_settings_.find(std::string(actor)); settings != type_settings_.end()) {
    plan.write_timeout = settings->second.write_timeout;
    plan.durable = settings->second.durable;
    plan.write = settings->second.write;
  }
  if (plan.durable.stores()) plan.round_floor = static_cast<uint64_t>(wall_clock_());
  return plan;
}

bool Node::in_transit(std::string_view actor, std::string_view key) const {
  if (handoff_.transfers().empty() || pinned_address(key)) return false;
  return in_transit_at(actor, cached_key_point(actor, key));
}

bool Node::in_transit_at(std::string_view actor, Point point) const {
  return std::any_of(handoff_.transfers().begin(), handoff_.transfers().end(),
                     [&](const HandoffService::Transfer& transfer) {
                       return transfer.placement.actor == actor &&
                              transfer.placement.is_short(
                                  point, [&](const NodeId& node) { return membership_->is_live_member(node); });
                     });
}

bool Node::replicates(std::string_view actor, std::string_view key) const {
  if (pinned_address(key)) return true;
  // Until it has joined and planned the type (pulling what it replicates),
  // a node holds nothing it may answer for: it may have been restarted.
  if (!membership_->joined() || !hosted_.contains(actor)) return false;
  return ring_candidate_or_none(placement_, actor, key, hosted_, self());
}

std::optional<SteadyInstant> Node::next_deadline() const {
  if (!released_here_.empty()) return now_;
  std::optional<SteadyInstant> next = parked_.next_check();
  const auto consider = [&](std::optional<SteadyInstant> instant) {
    if (instant && (!next || *instant < *next)) next = instant;
  };
  consider(replication_.next_deadline());
  consider(handoff_.next_deadline());
  consider(handovers_.next_deadline());
  if (quorate_ && unsettled_since_) consider(instant_after(*unsettled_since_, settle_grace_));
  return next;
}

void Node::tick(const EnvelopeSender& transport, SteadyInstant now) {
  now_ = now;
  if (!released_here_.empty()) deliver_released(transport);
  drop_settled_claims();
  for (const ActorKey& key : replication_.expire(now)) {
    // A round started again by a node that no longer owns the key would
    // only fence the owner's rounds; a key handed over finishes the write
    // of its message in hand.
    const KeyLife life = key_state(key);
    if (!life.owned_here() && !(life.phase == KeyPhase::kLeaving && life.move)) {
      replication_.abandon(key, {WriteFailure::Kind::Fenced,
                                 fmt::format("{}/{} moved to another owner", key.actor, key.key)});
      continue;
    }
    if (const auto plan = write_plan(key.actor, key.key)) replication_.retry(key, *plan);
  }
  for (const ActorKey& key : replication_.tick(now)) {
    // A range still being handed in is buried once it has arrived.
    if (in_transit(key.actor, key.key)) continue;
    if (const auto plan = write_plan(key.actor, key.key)) {
      replication_.sync(key, plan->candidates, plan->durable.stores());
    }
  }
  handoff_.tick(now);
  bool waits_ended = false;
  for (const NodeId& leaver : handovers_.take_waiting_due(now, waits_ended)) {
    send_actors(transport, action::Send{actors::Waiting{self()}, leaver});
  }
  if (waits_ended) end_waits(transport);
  const std::optional<SteadyInstant> check = parked_.next_check();
  if (check && *check <= now) flush_parked(transport);
}

}  // namespace quorl
