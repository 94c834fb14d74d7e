// Who holds each ask: an ask that the system has accepted has one holder at
// a time, which answers it or passes it on, and its asker's node knows
// which incarnation that is, so that the holder's end fails the ask at once
// with its reason. An asker knows the node it sent the ask to; a node that
// passes another node's ask on (with a key's queue at a leave or a join, or
// handed back to the node that passed it) tells the asker the new holder
// with Held, once per step for all the asks it passed to one holder. A
// leaving node also keeps what it passed on to a member until that member
// settled: over a link cut one way nothing tells it the ask was lost, so it
// fails the ask itself once it counts that member out of reach.
#include <fmt/format.h>

#include <utility>

#include "node/routing/unanswered_ask.h"
#include "node/runtime/node.h"

namespace quorl {
namespace {

// The most ask numbers one Held carries: 9 bytes each at most.
constexpr size_t kAsksPerHeld = 4096;

}  // namespace

void Node::note_passed_on(const ActorsEnvelope& envelope, const NodeId& to) {
  const RoutedRequest* request = request_of(envelope);
  const auto* deliver = request != nullptr ? std::get_if<command::Deliver>(&request->command) : nullptr;
  if (deliver == nullptr || !deliver->reply) return;
  // The asker's own sends, and what goes back to it, it follows itself.
  const NodeId& asker = deliver->reply->node;
  if (asker == self() || asker == to || to == self()) return;
  held_news_[asker][to].push_back(deliver->reply->id);
  // A leaving node answers for what it passed on until the member took it.
  if (handovers_.leaving() && !handovers_.settled(to) && std::holds_alternative<actors::Routed>(envelope)) {
    Outcome failure = unreached(request->command);
    std::get<outcome::Unreached>(failure).reach = outcome::Reach::kUnanswered;
    passed_unsettled_[to].push_back(PassedAsk{*deliver->reply, std::move(failure)});
  }
}

void Node::fail_passed_unsettled(const EnvelopeSender& transport) {
  for (auto entry = passed_unsettled_.begin(); entry != passed_unsettled_.end();) {
    if (!cut_off(entry->first)) {
      ++entry;
      continue;
    }
    const std::string reason =
        fmt::format("{} passed it on to {} as it left, and cannot reach {} to learn whether it took it",
                    log_name(self()), log_name(entry->first), log_name(entry->first));
    for (PassedAsk& ask : entry->second) {
      std::get<outcome::Unreached>(ask.failure).reason = reason;
      send_reply(transport, ask.asker, std::move(ask.failure));
    }
    entry = passed_unsettled_.erase(entry);
  }
}

void Node::came_here(const RoutedRequest& request) {
  // An ask of this node's own that a peer passed on here: this node holds
  // it now, and its loop answers it. Word from the holders it went through
  // finds nothing to move.
  const auto* deliver = std::get_if<command::Deliver>(&request.command);
  if (deliver != nullptr && deliver->reply && deliver->reply->node == self()) {
    pending_asks_.erase(deliver->reply->id);
  }
}

void Node::send_held_news(const EnvelopeSender& transport) {
  auto news = std::exchange(held_news_, {});
  for (auto& [asker, holders] : news) {
    for (auto& [holder, asks] : holders) {
      for (size_t from = 0; from < asks.size(); from += kAsksPerHeld) {
        const size_t to = std::min(asks.size(), from + kAsksPerHeld);
        std::vector<int64_t> part(asks.begin() + static_cast<ptrdiff_t>(from),
                                  asks.begin() + static_cast<ptrdiff_t>(to));
        send_actors(transport, action::Send{actors::Held{self(), holder, std::move(part)}, asker});
      }
    }
  }
}

void Node::on_held(const EnvelopeSender& transport, actors::Held held) {
  // A Client that learned this node holds its asks opened a connection to
  // say so, which the answers take.
  if (held.holder == self()) return;
  std::vector<int64_t> moved;
  for (const int64_t id : held.asks) {
    // Only the holder the asker knows passes the ask on: a word that comes
    // late, after the ask moved again, changes nothing.
    const auto pending = pending_asks_.find(id);
    if (pending == pending_asks_.end() || pending->second.owner != held.node) continue;
    pending->second.owner = held.holder;
    moved.push_back(id);
  }
  if (moved.empty()) return;
  if (!self().address) {
    send_actors(transport, action::Send{actors::Held{self(), held.holder, std::move(moved)}, held.holder});
  }
  // A holder that ended before this word came fails its asks now.
  fail_asks_to_retired(membership_->members());
}

}  // namespace quorl
