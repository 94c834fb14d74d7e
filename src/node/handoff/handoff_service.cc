// What the handoff service shares between its two directions: members,
// resend timing, the events it reports and the drained test.
#include "node/handoff/handoff_service.h"

#include <algorithm>
#include <limits>

#include "core/base/overloaded.h"
#include "core/placement/pinned_key.h"
#include "core/placement/point_range.h"
#include "core/replication/parts.h"
#include "core/base/saturating.h"
#include "node/wire/replication_codec.h"
#include "node/wire/replication_fields.h"

namespace quorl {
namespace {

// The most room the stream writer keeps between streams.
constexpr size_t kKeptWriterBytes = 64 * 1024;

// Events for the names in `current` and not in `reported` (started), then
// for those in `reported` and not in `current` (ended), in name order.
void compare_reported(const std::set<std::string, std::less<>>& current,
                      std::set<std::string, std::less<>>& reported, bool out,
                      std::vector<ObserverEvent>& events) {
  for (const std::string& actor : current) {
    if (!reported.contains(actor)) events.push_back(observer_event::HandoffStarted{actor, out});
  }
  for (const std::string& actor : reported) {
    if (!current.contains(actor)) events.push_back(observer_event::HandoffEnded{actor, out});
  }
  reported = current;
}

}  // namespace

HandoffService::HandoffService(NodeId local, Backoff backoff, uint64_t batch_limit, uint64_t window)
    : local_(std::move(local)), backoff_(backoff), batch_limit_(batch_limit), window_(window) {}

Duration HandoffService::first_delay() const { return std::max(backoff_.first, kShortestResend); }

void HandoffService::advance(SteadyInstant& deadline, Duration& delay, SteadyInstant now) const {
  deadline = instant_after(now, delay);
  delay = std::max(grow_delay(backoff_, delay), kShortestResend);
}

bool HandoffService::is_pending(const OutgoingKey& key) const {
  return std::any_of(key.targets->begin(), key.targets->end(), [&](const NodeId& target) {
    return members_.contains(target) && !key.took.contains(target);
  });
}

bool HandoffService::is_pending_besides(const OutgoingKey& key, const NodeId& replica) const {
  return std::any_of(key.targets->begin(), key.targets->end(), [&](const NodeId& target) {
    return target != replica && members_.contains(target) && !key.took.contains(target);
  });
}

uint64_t HandoffService::cut_next(Outflow& outflow, const Replica& replica) {
  // Reads the next keys in one walk of the store, until two parts' worth
  // wait or no key is left: one walk per part, not one per key. Each key is
  // written for the wire as it is read.
  const uint64_t read_limit = sat_add(batch_limit_, batch_limit_);
  // The entries of one walk are written back to back in entry_writer_,
  // and join `ahead` together at the walk's end.
  size_t kept = 0;
  const auto keep = [&](uint64_t cost) {
    outflow.read.push_back({entry_writer_.size() - kept, cost});
    kept = entry_writer_.size();
    outflow.read_cost = sat_add(outflow.read_cost, cost);
  };
  const auto take = [&](const std::string& key, const ReplicaEntry& entry) {
    // Most states fit one part whole: written straight from the store, as
    // entries_of would give them.
    const uint64_t pages = pages_cost(entry.pages);
    if (pages <= replica.budget()) {
      write_key_entry(entry_writer_, key, entry.accepted, entry.promised, entry.pages, 0, true);
      keep(key_entry_cost(key, pages));
      return;
    }
    for (const KeyEntry& part : replica.entries_of(key, entry)) {
      write_key_entry(entry_writer_, part.key, part.accepted, part.promised, part.pages, part.part, part.final);
      keep(key_entry_cost(part));
    }
  };
  const auto read_ranges = [&] {
    return replica.visit_keys_from(
        outflow.actor, outflow.read_past.value_or(std::string{}),
        [&](const std::string& key, const ReplicaEntry& entry) {
          if (key == outflow.read_past) return true;
          if (!pinned_address(key) && any_contains(outflow.ranges, entry.point)) take(key, entry);
          if (outflow.read_cost <= read_limit) return true;
          outflow.read_past = key;
          return false;
        });
  };
  const auto read_listed = [&] {
    if (outflow.next_key == outflow.keys.size()) return false;
    return replica.visit_keys_from(
        outflow.actor, outflow.keys[outflow.next_key], [&](const std::string& key, const ReplicaEntry& entry) {
          while (outflow.next_key < outflow.keys.size() && outflow.keys[outflow.next_key] < key) ++outflow.next_key;
          if (outflow.next_key == outflow.keys.size()) return false;
          if (outflow.keys[outflow.next_key] == key) {
            ++outflow.next_key;
            take(key, entry);
          }
          return outflow.read_cost <= read_limit && outflow.next_key < outflow.keys.size();
        }) && outflow.next_key < outflow.keys.size();
  };
  const auto read_ahead = [&] {
    if (outflow.all_read) return;
    entry_writer_.clear();
    kept = 0;
    outflow.all_read = !(outflow.range ? read_ranges() : read_listed());
    const ByteView written = entry_writer_.view();
    outflow.ahead.insert(outflow.ahead.end(), written.begin(), written.end());
    entry_writer_.clear();
  };
  if (outflow.read_cost <= batch_limit_) read_ahead();
  // As split_into_groups packs: an entry over the budget goes alone.
  uint32_t count = 0;
  size_t size = 0;
  uint64_t cost = 0;
  while (!outflow.read.empty()) {
    const ReadEntry next = outflow.read.front();
    if (count > 0 && sat_add(cost, next.cost) > batch_limit_) break;
    cost = sat_add(cost, next.cost);
    outflow.read_cost = outflow.read_cost > next.cost ? outflow.read_cost - next.cost : 0;
    size += next.size;
    ++count;
    outflow.read.pop_front();
    if (outflow.read.empty()) read_ahead();
  }
  outflow.done = outflow.read.empty();
  // The room of a walk of two parts is not kept once the stream has ended.
  if (outflow.done && entry_writer_.capacity() > kKeptWriterBytes) entry_writer_ = MsgWriter();
  const uint32_t part = outflow.next_part;
  if (part != std::numeric_limits<uint32_t>::max()) ++outflow.next_part;
  HandoffMessage head =
      outflow.range
          ? HandoffMessage(RangeKeys{outflow.actor, local_, outflow.transfer, outflow.stream, part, outflow.done,
                                     outflow.receiving, {}})
          : HandoffMessage(HandKeys{outflow.actor, local_, outflow.stream, part, outflow.done, {}});
  Bytes payload = write_handoff_with_entries(head, count, ByteView(outflow.ahead.data() + outflow.ahead_from, size));
  // The bytes sent are dropped from the front once they are most of the
  // buffer: not moving the rest at every part.
  outflow.ahead_from += size;
  if (outflow.ahead_from == outflow.ahead.size()) {
    outflow.ahead.clear();
    outflow.ahead_from = 0;
  } else if (outflow.ahead_from > outflow.ahead.size() / 2) {
    outflow.ahead.erase(outflow.ahead.begin(), outflow.ahead.begin() + static_cast<ptrdiff_t>(outflow.ahead_from));
    outflow.ahead_from = 0;
  }
  outbox_.push_back({outflow.target, std::move(head), std::move(payload)});
  return std::max<uint64_t>(cost, 1);
}

void HandoffService::set_members(NodeSet members, NodeSet listed, SteadyInstant now) {
  // A transfer whose passes backed off while a source could not answer
  // pulls again at once when that source is live again: its keys' messages
  // wait here until the pull ends.
  for (Transfer& transfer : transfers_) {
    const std::vector<NodeId> unfinished = transfer.placement.nodes();
    if (std::any_of(unfinished.begin(), unfinished.end(), [&](const NodeId& source) {
          return members.contains(source) && !members_.contains(source);
        })) {
      transfer.deadline = now;
      transfer.delay = first_delay();
    }
  }
  members_ = std::move(members);
  listed_ = std::move(listed);
  std::erase_if(handed_, [&](const auto& stream) { return !members_.contains(stream.first.second); });
  // A puller listed but not live pulls again if it comes back.
  for (auto early = early_pulls_.begin(); early != early_pulls_.end();) {
    const NodeId& puller = early->first.second;
    if (members_.contains(puller)) {
      ready_pulls_.push_back(std::move(early->second));
    } else if (!listed_.contains(puller)) {
      ++early;
      continue;
    }
    early = early_pulls_.erase(early);
  }
  std::erase_if(outflows_, [&](const Outflow& outflow) { return !members_.contains(outflow.target); });
  // A handover ends when its target leaves the member list (one briefly
  // reported dead, too), and the next plan, with the same targets, keeps
  // the key as it is: the handover starts again here.
  for (const auto& [key, outgoing] : outgoing_) {
    for (const NodeId& target : *outgoing.targets) {
      if (members_.contains(target) && !outgoing.took.contains(target)) {
        handovers_.try_emplace(SenderKey{key.actor, target}, Resend{now, first_delay()});
      }
    }
  }
  dirty_ = true;
}

void HandoffService::on_message(HandoffMessage message, Replica& replica, SteadyInstant now) {
  dirty_ = true;
  std::visit(Overloaded{
                 [&](PullRange& pull) { on_pull(pull); },
                 [&](RangeKeys& keys) { on_range_keys(std::move(keys), replica); },
                 [&](HandKeys& keys) { on_hand_keys(std::move(keys), replica); },
                 [&](TookKeys& took) { on_took_keys(took, replica, now); },
             },
             message);
}

void HandoffService::tick(SteadyInstant now) {
  dirty_ = true;
  tick_transfers(now);
  tick_handovers(now);
}

std::optional<SteadyInstant> HandoffService::next_deadline() const {
  std::optional<SteadyInstant> earliest;
  const auto consider = [&](SteadyInstant deadline) {
    if (!earliest || deadline < *earliest) earliest = deadline;
  };
  for (const Transfer& transfer : transfers_) consider(transfer.deadline);
  for (const auto& [target, handover] : handovers_) consider(handover.deadline);
  if (pace_at_) consider(*pace_at_);
  return earliest;
}

std::vector<ObserverEvent> HandoffService::take_events() {
  std::vector<ObserverEvent> events;
  if (!std::exchange(dirty_, false)) return events;
  std::set<std::string, std::less<>> in;
  for (const Transfer& transfer : transfers_) in.insert(transfer.placement.actor);
  // Outgoing keys are mostly pending (a key every target took leaves the
  // map), so each type's scan stops at its first key.
  std::set<std::string, std::less<>> out;
  for (auto it = outgoing_.begin(); it != outgoing_.end();) {
    const std::string& actor = it->first.actor;
    for (; it != outgoing_.end() && it->first.actor == actor; ++it) {
      if (is_pending(it->second)) {
        out.insert(actor);
        it = outgoing_.lower_bound(ActorKeyView{actor + '\0', {}});
        break;
      }
    }
  }
  compare_reported(in, reported_in_, false, events);
  compare_reported(out, reported_out_, true, events);
  return events;
}

std::vector<ActorKey> HandoffService::status() const {
  std::vector<ActorKey> pending;
  for (const auto& [key, outgoing] : outgoing_) {
    if (is_pending(outgoing)) pending.push_back(key);
  }
  return pending;
}

bool HandoffService::any_pending() const {
  return any_pending_to([](const NodeId&) { return true; });
}

const TypePlacement* HandoffService::placement_of(const PlacementChange& change) const {
  // Routing asks this for every key in a gained range: the cheap fields
  // first, the rings only for a likely match.
  for (const Transfer& transfer : transfers_) {
    if (transfer.change.actor == change.actor && transfer.change.ranges == change.ranges &&
        transfer.change == change) {
      return &transfer.placement;
    }
  }
  return nullptr;
}

}  // namespace quorl
