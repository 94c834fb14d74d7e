// The node's part of the handover of a key that moves from a live member,
// at a clean leave or a join (see key_handovers.h): which keys wait for
// their previous owner, what a leaving node holds for the members that take
// its keys over, the marks both sides send, the departure once the keys
// have been handed over, and what a long leave logs.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/base/overloaded.h"
#include "core/placement/pinned_key.h"
#include "node/runtime/node.h"

namespace quorl {
namespace {

bool is_present(MemberStatus status) {
  return status == MemberStatus::alive || status == MemberStatus::suspect || status == MemberStatus::leaving;
}

// The room the keys of one Passed or Handed take at most: a list this long
// goes in parts.
uint64_t mark_budget(uint64_t message_limit) { return message_limit / 2; }

uint64_t listed_size(const ActorKey& key) { return key.actor.size() + key.key.size() + 16; }

// `keys` cut into lists that each fit `budget`; one empty list for none.
std::vector<std::vector<ActorKey>> cut_keys(std::vector<ActorKey> keys, uint64_t budget) {
  std::vector<std::vector<ActorKey>> parts(1);
  uint64_t used = 0;
  for (ActorKey& key : keys) {
    const uint64_t size = listed_size(key);
    if (used + size > budget && !parts.back().empty()) {
      parts.emplace_back();
      used = 0;
    }
    used += size;
    parts.back().push_back(std::move(key));
  }
  return parts;
}

// The first `limit` keys as a log line names them.
std::string some_keys(const std::set<ActorKey, ActorKeyLess>& keys, size_t limit) {
  std::string names;
  size_t named = 0;
  for (const ActorKey& key : keys) {
    if (named == limit) {
      names += ", ...";
      break;
    }
    names += fmt::format("{}{}/{}", named == 0 ? "" : ", ", key.actor, key.key);
    ++named;
  }
  return names;
}

std::string node_names(const std::vector<NodeId>& nodes) {
  std::string names;
  for (const NodeId& node : nodes) names += (names.empty() ? "" : ", ") + log_name(node);
  return names;
}

}  // namespace

std::optional<NodeId> Node::present_owner(std::string_view actor, std::string_view key) const {
  return first_ring_candidate(placement_, actor, key, hosted_,
                              [&](const NodeId& candidate) { return holds_present(candidate); });
}

std::optional<NodeId> Node::previous_owner(std::string_view actor, std::string_view key) const {
  // A member that joined lately owned none of its keys before.
  const bool joined_lately = handovers_.joined_lately();
  return first_ring_candidate(placement_, actor, key, hosted_, [&](const NodeId& candidate) {
    return !(joined_lately && candidate == self()) && holds_present(candidate);
  });
}

bool Node::holds_present(const NodeId& node) const {
  const auto member = placement_.members().find(node);
  return member != placement_.members().end() && is_present(member->second.status);
}

bool Node::holds_ended(const NodeId& node) const {
  const auto member = placement_.members().find(node);
  return member != placement_.members().end() &&
         (member->second.status == MemberStatus::dead || member->second.status == MemberStatus::left);
}

bool Node::holds_leaving(const NodeId& node) const {
  const auto member = placement_.members().find(node);
  return member != placement_.members().end() && member->second.status == MemberStatus::leaving;
}

bool Node::holds_for_successor(std::string_view actor, std::string_view key, const NodeId& owner) const {
  return handovers_.leaving() && !handovers_.takes(owner) && !cut_off(owner) && present_owner(actor, key) == self();
}

bool Node::cut_off(const NodeId& node) const {
  return handovers_.leaving() && (membership_->out_of_reach(node) || handovers_.settle_overdue(node, now_));
}

void Node::let_go(const ActorKey& key, Move move) {
  // A hand-over under way stands: its own bound cuts the message in hand,
  // and the next owner waits for its end. Only the others' holding this
  // node dead (they have moved the key on) cuts it sooner.
  if (handovers_.handing(ActorKeyView{key.actor, key.key}) && move != Move::kHeldDead) return;
  move_ownership_epoch();
  if (hands_over(move)) {
    handovers_.hand(key, move, instant_after(now_, bounds_of(move, leave_timeout_).message_in_hand));
  }
  host_->let_go(key.actor, key.key, move);
}

Move Node::way_out(const std::optional<NodeId>& successor, Move otherwise) const {
  // A member that joined lately waits for the keys it takes, as does every
  // member for those of a member that leaves.
  if (!successor || *successor == self()) return otherwise;
  if (handovers_.leaving()) return Move::kHandOverAtLeave;
  if (otherwise == Move::kRelease && handovers_.newcomer(*successor, now_)) return Move::kHandOverAtJoin;
  return otherwise;
}

void Node::take_back(const EnvelopeSender& transport, const ActorKey& key, std::vector<Command> queue) {
  const Duration timeout = write_timeout_of(key.actor);
  for (Command& command : queue) {
    parked_.park(RoutedRequest{std::move(command), self(), 1}, now_, Duration{}, timeout, true);
  }
  handovers_.ended(key);
  // What waited for the activation to end goes on now.
  if (parked_.contains(ActorKeyView{key.actor, key.key})) flush_parked(transport);
}

void Node::dispatch_mark(const EnvelopeSender& transport, ActorsEnvelope mark, const NodeId* peer) {
  // Only a peer takes part in a handover.
  if (peer == nullptr) return;
  const auto settle = [&](const NodeId& leaver, bool settled) {
    // A leaver this node no longer waits for has nothing more to hand it.
    if (settled || !handovers_.awaits(leaver)) {
      send_actors(transport, action::Send{actors::Settled{self()}, leaver});
    }
  };
  std::visit(Overloaded{
                 [&](actors::Waiting& waiting) {
                   // A member that joined waits for every member it found
                   // present: one that does not hold it present yet has not
                   // let go of the keys that move to it, and answers once it
                   // has.
                   if (handovers_.leaving() || holds_present(waiting.node)) {
                     answer_waiting(transport, waiting.node);
                   } else if (!holds_ended(waiting.node)) {
                     handovers_.note_early_waiting(waiting.node, now_);
                   }
                 },
                 [&](actors::Passed& passed) {
                   const bool settled = handovers_.note_passed(passed);
                   if (!passed.final) return;
                   end_waits(transport);
                   // An unasked one comes before this node's Waiting is
                   // answered: this node settles only on that answer.
                   if (!passed.unasked) settle(passed.node, settled);
                 },
                 [&](actors::Handed& handed) {
                   const bool settled = handovers_.note_handed(handed);
                   end_waits(transport);
                   settle(handed.node, settled);
                 },
                 [&](actors::Settled& settled) {
                   handovers_.note_settled(settled.node);
                   passed_unsettled_.erase(settled.node);
                 },
                 [](auto&) {},
             },
             mark);
}

void Node::answer_waiting(const EnvelopeSender& transport, const NodeId& node) {
  // What this node held for the member goes on to it first.
  if (handovers_.note_waiting(node, now_) && parked_.count() > 0) flush_parked(transport);
  send_passed(transport, node, false);
}

void Node::answer_early_waiting(const EnvelopeSender& transport) {
  const auto present = [&](const NodeId& node) { return holds_present(node); };
  const auto ended = [&](const NodeId& node) { return holds_ended(node); };
  for (const NodeId& node : handovers_.take_early_waiting(now_, present, ended)) answer_waiting(transport, node);
}

void Node::pass_unasked(const EnvelopeSender& transport) {
  if (handovers_.departed()) return;
  std::vector<NodeId> told;
  for (const auto& [node, row] : placement_.members()) {
    if (node == self() || !is_present(row.status) || cut_off(node)) continue;
    if (handovers_.tell(node)) told.push_back(node);
  }
  if (told.empty()) return;
  // What this node held for them goes on to them first.
  if (parked_.count() > 0) flush_parked(transport);
  for (const NodeId& node : told) send_passed(transport, node, true);
}

void Node::send_passed(const EnvelopeSender& transport, const NodeId& to, bool unasked) {
  std::vector<std::vector<ActorKey>> parts =
      cut_keys(handovers_.handing_keys(), mark_budget(handle_.message_limit()));
  for (size_t part = 0; part < parts.size(); ++part) {
    actors::Passed passed{self(), std::move(parts[part]), part + 1 == parts.size(), unasked};
    send_actors(transport, action::Send{std::move(passed), to});
  }
}

void Node::follow_handovers(const EnvelopeSender& transport) {
  const PlacementView::Members& members = placement_.members();
  const auto wait_for = [&](const NodeId& node, Duration bound, bool joined) {
    if (handovers_.await(node, now_, instant_after(now_, bound), joined)) {
      send_actors(transport, action::Send{actors::Waiting{self()}, node});
    }
  };
  // A member that joined takes its keys from the members present.
  if (membership_->joined() && holds_present(self()) && handovers_.take_join(now_)) {
    for (const auto& [node, row] : members) {
      if (node != self() && is_present(row.status)) wait_for(node, KeyHandovers::kJoinWait, true);
    }
  }
  for (const auto& [node, row] : members) {
    if (row.status == MemberStatus::leaving && node != self()) wait_for(node, leave_timeout_, false);
  }
  if (handovers_.forget_absent([&](const NodeId& node) { return holds_present(node); })) end_waits(transport);
}

void Node::end_waits(const EnvelopeSender& transport) {
  if (parked_.count() > 0) flush_parked(transport);
  // Each starts, or waits again while its key still does.
  for (node_command::ActivateKey& activate : handovers_.take_deferred()) activate_key(std::move(activate));
}

void Node::step_handovers(const EnvelopeSender& transport) {
  // A message in hand that ran past its hand-over's bound is cut; the key
  // still goes to its next owner once its activation ended.
  for (const ActorKey& key : handovers_.take_overdue(now_)) {
    if (activations_.contains(key)) host_->let_go(key.actor, key.key, Move::kRelease);
  }
  std::vector<ActorKey> handed = handovers_.take_handed(now_);
  if (!handed.empty()) {
    const std::vector<NodeId> takers = handovers_.unsettled();
    for (std::vector<ActorKey>& keys : cut_keys(std::move(handed), mark_budget(handle_.message_limit()))) {
      for (const NodeId& taker : takers) send_actors(transport, action::Send{actors::Handed{self(), keys}, taker});
    }
  }
  for (const NodeId& taker : handovers_.take_passed_due(now_)) send_passed(transport, taker, false);
  if (!handovers_.leaving()) return;
  // What waited here for a member this node no longer reaches goes back to
  // its senders.
  if (!handovers_.take_settle_overdue(now_).empty() && parked_.count() > 0) flush_parked(transport);
  if (!passed_unsettled_.empty()) fail_passed_unsettled(transport);
  if (handovers_.depart_requested() && !handovers_.departed() &&
      (handover_over() || handovers_.past_deadline(now_))) {
    membership_->depart(seconds_at(now_));
    handovers_.note_departed();
  }
  if (handovers_.take_report_due(now_)) {
    const std::string waits = leave_waits();
    if (!waits.empty()) {
      host_->log(LogLevel::kInfo, fmt::format("{} leaves the cluster and still waits for {}", log_name(self()), waits));
    }
  }
}

bool Node::departure_known() const {
  if (membership_->departure_known()) return true;
  const std::vector<NodeId> unaware = membership_->departure_unknown_to();
  return std::all_of(unaware.begin(), unaware.end(), [&](const NodeId& node) { return cut_off(node); });
}

bool Node::handover_over() const {
  if (!activations_.empty()) return false;
  if (handovers_.any_handing()) return false;
  for (const auto& [node, row] : placement_.members()) {
    if (node == self() || !is_present(row.status)) continue;
    if (!handovers_.settled(node) && !cut_off(node)) return false;
  }
  return true;
}

std::string Node::leave_waits() const {
  std::vector<std::string> waits;
  if (!activations_.empty()) {
    const std::set<ActorKey, ActorKeyLess> running(activations_.begin(), activations_.end());
    waits.push_back(fmt::format("{} key{} to end here ({})", running.size(), running.size() == 1 ? "" : "s",
                                some_keys(running, 3)));
  }
  std::vector<NodeId> taking;
  for (const auto& [node, row] : placement_.members()) {
    if (node == self() || !is_present(row.status)) continue;
    if (!handovers_.settled(node) && !cut_off(node)) taking.push_back(node);
  }
  if (!taking.empty()) waits.push_back(fmt::format("{} to take its keys over", node_names(taking)));
  if (handovers_.departed()) {
    const std::vector<ActorKey> unfinished = handoff_.status();
    if (!unfinished.empty()) {
      waits.push_back(fmt::format("{} key{} of its store to be handed off", unfinished.size(),
                                  unfinished.size() == 1 ? "" : "s"));
    }
    std::vector<NodeId> unaware = membership_->departure_unknown_to();
    std::erase_if(unaware, [&](const NodeId& node) { return cut_off(node); });
    if (!unaware.empty()) waits.push_back(fmt::format("{} to learn that it left", node_names(unaware)));
  }
  std::string text;
  for (size_t i = 0; i < waits.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == waits.size() ? " and " : ", ") + waits[i];
  }
  return text;
}

double Node::seconds_at(SteadyInstant instant) const {
  return anchor_seconds_ + std::chrono::duration<double>(instant - anchor_instant_).count();
}

void Node::fail_held(const EnvelopeSender& transport) {
  const auto fail = [&](RoutedRequest& routed) {
    const RouteTarget target = route(actor_of(routed.command), key_of(routed.command));
    // One whose owner is another member goes on to it: the connections
    // still write out what was sent before they close.
    if (std::holds_alternative<route::Remote>(target)) {
      send_actors(transport, route_on(std::move(routed), target));
      return;
    }
    // A key that no member is left to take says so, as routing it would.
    const auto* none = std::get_if<route::NoOwner>(&target);
    std::string reason = none != nullptr ? none->reason : std::string(kShuttingDown);
    Outcome failure = unreached(routed.command);
    send_actors(transport, action::Fail{std::move(routed.command), std::move(reason), std::move(failure)});
  };
  std::deque<RoutedRequest> released = std::exchange(released_here_, {});
  released_keys_.clear();
  for (RoutedRequest& routed : released) fail(routed);
  for (const ActorKey& key : parked_.keys()) {
    for (ParkedMessages::Taken& taken : parked_.take_key(key, false, SteadyInstant::max())) fail(taken.routed);
  }
  if (!held_news_.empty()) send_held_news(transport);
}

}  // namespace quorl
