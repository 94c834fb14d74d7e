// Inbound transfers: a node that gains ring ranges of a type pulls their
// keys from the live nodes of the type's previous ring, and a node asked
// for its keys answers with them.
#include <algorithm>

#include "core/placement/point_range.h"
#include "node/handoff/handoff_service.h"

namespace quorl {
namespace {

bool ranges_overlap(const std::vector<PointRange>& a, const std::vector<PointRange>& b) {
  const std::vector<PointInterval> left = normalize_ranges(a);
  const std::vector<PointInterval> right = normalize_ranges(b);
  for (const PointInterval& x : left) {
    for (const PointInterval& y : right) {
      if (x.lo < y.hi && y.lo < x.hi) return true;
    }
  }
  return false;
}

}  // namespace

void HandoffService::start(const PlacementChange& change, const TypeSettings* settings,
                           SteadyInstant now) {
  // Pinned keys are placed by their address and never move with the ring.
  if (settings != nullptr && settings->pinned) {
    finished_changes_.push_back(change);
    return;
  }
  dirty_ = true;

  const uint64_t nodes = change.previous.members().size();
  uint64_t replicas = nodes;
  uint64_t quorum = nodes / 2 + 1;
  if (settings != nullptr) {
    replicas = std::min(nodes, settings->replicas);
    quorum = settings->write == WriteLevel::kMajority ? replicas / 2 + 1 : 1;
  }
  NodeSet sources;
  for (const NodeId& node : change.previous.members()) {
    if (node != local_ && listed_.contains(node)) sources.insert(node);
  }
  ++next_transfer_;

  // Enough previous replicas to meet every write that `quorum` of them
  // confirmed.
  const uint64_t others = quorum > replicas + 1 ? 0 : replicas + 1 - quorum;
  TypePlacement placement;
  placement.actor = change.actor;
  placement.ring = change.previous;
  placement.ranges = change.ranges;
  placement.transfer = next_transfer_;
  placement.replicas = replicas;
  placement.threshold = std::max(quorum, others);
  placement.first = !change.previous.has_member(local_);
  placement.sources = std::move(sources);

  if (placement.sources.empty()) {
    finished_changes_.push_back(change);
    finished_news_ = true;
    return;
  }
  transfers_.push_back({change, std::move(placement), now, first_delay(), {}});
}

void HandoffService::tick_transfers(SteadyInstant now) {
  std::vector<size_t> ended;
  std::vector<HandoffSend> pulls;
  for (size_t index = 0; index < transfers_.size(); ++index) {
    Transfer& transfer = transfers_[index];
    if (transfer.deadline > now) continue;
    TypePlacement& placement = transfer.placement;
    // A source that is dead is not pulled from, and not given up either
    // until it leaves the list: the keys only it held would otherwise count
    // as arrived here without them.
    const auto gone = [&](const NodeId& node) { return !listed_.contains(node); };
    const size_t dropped = std::erase_if(placement.sources, gone) + std::erase_if(placement.finished, gone) +
                           std::erase_if(placement.complete, gone);
    // Fewer sources can end the transit of keys, as a complete one does.
    if (dropped > 0) finished_news_ = true;
    advance(transfer.deadline, transfer.delay, now);
    const std::vector<NodeId> unfinished = placement.nodes();
    if (unfinished.empty()) {
      ended.push_back(index);
      continue;
    }
    for (const NodeId& source : unfinished) {
      if (transfer.streaming.contains(source) || !members_.contains(source)) continue;
      pulls.push_back({source, pull_from(placement, source), {}});
    }
    transfer.streaming.clear();
  }
  for (auto index = ended.rbegin(); index != ended.rend(); ++index) remove_transfer(*index);
  for (HandoffSend& pull : pulls) outbox_.push_back(std::move(pull));
}

// Anything else could read a whole type's state.
bool HandoffService::answers(const PullRange& pull) const {
  return pull.node.address && members_.contains(pull.node);
}

void HandoffService::on_pull(const PullRange& pull) {
  if (!answers(pull)) {
    if (!pull.node.address) return;
    const SenderKey sender{pull.actor, pull.node};
    if (const auto kept = early_pulls_.find(sender); kept != early_pulls_.end()) {
      kept->second = pull;
    } else if (early_pulls_.size() < kEarlyPulls) {
      early_pulls_.emplace(sender, pull);
    }
    return;
  }
  // A pull asked again while its answer still goes out waits for that
  // answer, whose parts will reach the puller; but one that holds keys past
  // where the answer started lost some of its parts, and the answer starts
  // again after those keys.
  const auto running = std::find_if(outflows_.begin(), outflows_.end(), [&](const Outflow& answer) {
    return answer.range && answer.target == pull.node && answer.actor == pull.actor &&
           answer.transfer == pull.transfer;
  });
  if (running != outflows_.end()) {
    if (!pull.after || (running->after && *pull.after <= *running->after)) return;
    outflows_.erase(running);
  }
  const bool receiving = std::any_of(transfers_.begin(), transfers_.end(), [&](const Transfer& transfer) {
    return transfer.placement.actor == pull.actor && ranges_overlap(transfer.placement.ranges, pull.ranges);
  });
  Outflow answer;
  answer.target = pull.node;
  answer.actor = pull.actor;
  answer.range = true;
  answer.transfer = pull.transfer;
  answer.receiving = receiving;
  answer.stream = ++next_stream_;
  answer.ranges = pull.ranges;
  answer.after = pull.after;
  answer.read_past = pull.after;
  outflows_.push_back(std::move(answer));
}

PullRange HandoffService::pull_from(const TypePlacement& transfer, const NodeId& source) const {
  PullRange pull{transfer.actor, local_, transfer.transfer, transfer.ranges, std::nullopt};
  if (const auto pulled = streams_.find(StreamKey{transfer.transfer, source}); pulled != streams_.end()) {
    pull.after = pulled->second.through;
  }
  return pull;
}

void HandoffService::on_range_keys(RangeKeys message, Replica& replica) {
  const auto found = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& transfer) {
    return transfer.placement.transfer == message.transfer &&
           transfer.placement.sources.contains(message.replica);
  });
  // A source that finished is asked for nothing more.
  if (found == transfers_.end() || found->placement.finished.contains(message.replica)) return;
  const StreamKey stream_key{message.transfer, message.replica};
  PulledKeys& pulled = streams_[stream_key];
  // A source numbers its answers in order: a part of one that it replaced
  // since, starting again where this node asked, brings nothing.
  if (pulled.intake.stream && message.stream < *pulled.intake.stream) return;
  // The keys of a range are placed once the transfer ends, not as they come.
  replica.take_handed(pulled.intake, message.actor, message.stream, message.part, message.keys, nullptr);
  const bool whole = !pulled.intake.lost;
  if (whole) {
    // Each answer starts at or before `through`, where this node asked it
    // to: the keys it brought whole extend what arrived whole before.
    pulled.receiving = pulled.receiving || message.receiving;
    const std::optional<std::string>& taken = pulled.intake.whole_through;
    if (taken && (!pulled.through || *pulled.through < *taken)) pulled.through = taken;
  }
  if (!message.final && whole) {
    found->streaming.insert(message.replica);
    return;
  }
  if (message.final) found->streaming.erase(message.replica);
  TypePlacement& placement = found->placement;
  if (!whole || pulled.intake.pending) {
    // A part went missing or a key was cut short: the rest is asked for at
    // once, after the last key that arrived whole. Once while the answer
    // still goes out, and again at its end, when nothing of it is left.
    if (message.final || pulled.resumed != message.stream) {
      pulled.resumed = message.stream;
      outbox_.push_back({message.replica, pull_from(placement, message.replica), {}});
    }
    return;
  }
  const bool receiving = pulled.receiving;
  streams_.erase(stream_key);
  placement.finished.insert(message.replica);
  if (!receiving) placement.complete.insert(message.replica);
  if (placement.nodes().empty()) {
    remove_transfer(static_cast<size_t>(found - transfers_.begin()));
  } else {
    // A complete source, or a key's previous owner, can end the transit of
    // keys.
    finished_news_ = true;
  }
}

void HandoffService::remove_transfer(size_t index) {
  Transfer transfer = std::move(transfers_.at(index));
  transfers_.erase(transfers_.begin() + static_cast<ptrdiff_t>(index));
  std::erase_if(streams_, [&](const auto& stream) { return stream.first.first == transfer.placement.transfer; });
  finished_changes_.push_back(std::move(transfer.change));
  finished_news_ = true;
}

}  // namespace quorl
