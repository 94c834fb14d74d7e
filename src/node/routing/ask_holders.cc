// Who holds each ask: an ask that the system has accepted has one holder at
// a time, which answers it or passes it on, and its asker's node knows
// which incarnation that is, so that the holder's end fails the ask at once
// with its reason. An asker knows the node it sent the ask to; a node that
// passes another node's ask on (with a key's queue at a leave or a join, or
// handed back to the node that passed it) tells the asker the new holder
// with Held, once per step for all the asks it passed to one holder.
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
