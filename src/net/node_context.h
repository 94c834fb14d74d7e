// NodeContext: what a node's transport is made of, as the node task keeps it
// beside its state: the node's identity, its pool, a sender on its own
// inbound channel, its message limit and the task of its accept loop.
//
// A node ends its transport in order with stop(). A context dropped (after
// stop, or without it when the node task was aborted) aborts the accept loop
// and closes every connection still open at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "core/base/duration.h"
#include "core/membership/node_id.h"
#include "net/envelope_sender.h"
#include "net/inbox_event.h"
#include "net/pool.h"
#include "net/runtime/task.h"

namespace quorl {

struct NodeContext final : EnvelopeSender {
  NodeContext(NodeId self, std::shared_ptr<Pool> pool, InboxSender inbound, uint64_t message_limit,
              std::optional<Task> accept_loop)
      : self(std::move(self)),
        pool(std::move(pool)),
        inbound(std::move(inbound)),
        message_limit(message_limit),
        accept_loop(std::move(accept_loop)) {}
  NodeContext(NodeContext&&) = default;
  NodeContext& operator=(NodeContext&&) = delete;
  ~NodeContext();

  // The orderly stop: ends the accept loop and waits for it, waits until
  // the connections have sent what the node queued, as the peers' windows
  // let it, then asks every connection to close in order and waits until
  // all have closed, at most `drain` in all. A close frame ahead of what the
  // windows held back would drop it unseen: a leaving node passes its keys'
  // queues on just before it stops. Gives the bytes the windows still held
  // back when the wait for them ended, which the close drops.
  asio::awaitable<uint64_t> stop(Duration drain);

  // Through Pool::send; a payload the pool refuses is dropped.
  void send(const SendTarget& target, std::string_view channel, ByteView payload) const override;
  uint64_t queued(const NodeId& peer) const override { return pool->queued(peer); }
  std::vector<Undelivered> take_back(const NodeId& peer, std::string_view channel) const override {
    return pool->take_back(peer, channel);
  }
  std::vector<NodeId> close_to_clients() const override { return pool->close_to_clients(); }
  bool takes_own_messages_in_place() const override { return true; }
  // Runs the connections' deferred writes of this lane, when called on one.
  void let_out() const override;

  NodeId self;
  std::shared_ptr<Pool> pool;  // null once moved from
  InboxSender inbound;
  uint64_t message_limit;
  std::optional<Task> accept_loop;  // absent without a listener
};

}  // namespace quorl
