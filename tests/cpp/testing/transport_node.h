// A node's transport for tests: a pool (with a listener and its accept loop,
// unless it plays a client) whose inbound channel and peer events the test
// reads, and whose incarnation the test chooses.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "net/endpoint.h"
#include "net/node_context.h"
#include "net/pool.h"
#include "net/runtime/channel.h"
#include "net/runtime/timer.h"
#include "net/runtime/worker_pool.h"
#include "testing/async.h"
#include "testing/nodes.h"
#include "testing/raw_peer.h"

namespace quorl::testing {

struct TransportNodeOptions {
  uint64_t incarnation = 1;  // the low bytes; it orders nodes
  std::string cluster = "quorl";
  bool listens = true;
  TransportConfig config;  // every other field of the configuration
  std::shared_ptr<const TlsSettings> tls;
};

class TransportNode {
 public:
  TransportNode(WorkerPool& workers, TransportNodeOptions options) {
    TransportConfig& config = options.config;
    config.cluster_name = options.cluster;
    config.incarnation = node_id(std::nullopt, options.incarnation).incarnation;
    if (options.tls) config.tls_client = options.tls->client;
    std::optional<Listener> listener;
    if (options.listens) {
      auto bound = run(workers, listen_on("127.0.0.1:0"));
      if (!bound.ok()) throw std::runtime_error(bound.error());
      listener.emplace(std::move(bound).value());
      config.address = listener->address;
    }
    auto events = make_channel<PeerEvent>();
    events_.emplace(std::move(events.second));
    config.peer_event_hook = [sender = std::move(events.first)](PeerEvent event) {
      (void)sender.send(std::move(event));
    };
    auto inbound = make_channel<InboxEvent>();
    inbox_.emplace(std::move(inbound.second));
    const Duration handshake_timeout = config.limits.handshake_timeout;
    const uint64_t message_limit = config.limits.message();
    id_ = NodeId{config.address, config.incarnation};
    auto pool = Pool::create(workers.context(), std::move(config), inbound.first);
    std::optional<Task> accepting;
    if (listener) {
      accepting = spawn(workers.context(), accept_loop(std::move(listener->acceptor), pool, options.tls,
                                                       handshake_timeout));
    }
    context_.emplace(id_, pool, std::move(inbound.first), message_limit, std::move(accepting));
  }

  const NodeId& id() const { return id_; }
  const std::string& address() const { return *id_.address; }
  Pool& pool() const { return *context_->pool; }
  NodeContext& context() { return *context_; }

  void send(const SendTarget& target, std::string_view name, std::string_view text) {
    auto sent = Pool::send(*context_, target, name,
                           ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!sent.ok()) throw std::runtime_error(sent.error());
  }

  // The next inbound event, within kPatience.
  asio::awaitable<InboxEvent> next_inbound() {
    auto event = co_await with_timeout(kPatience, inbox_->recv());
    if (!event || !*event) throw std::runtime_error("no inbound event came");
    co_return std::move(**event);
  }

  // The next received envelope as "channel:payload", its credit returned at
  // once as the node task does.
  asio::awaitable<std::string> next_envelope() {
    InboxEvent event = co_await next_inbound();
    auto* received = std::get_if<Received>(&event);
    if (!received) throw std::runtime_error("an inbound event other than an envelope came");
    received->connection->release(received->stream, received->credit);
    co_return received->name + ":" + std::string(received->payload.begin(), received->payload.end());
  }

  asio::awaitable<PeerEvent> next_peer_event() {
    auto event = co_await with_timeout(kPatience, events_->recv());
    if (!event || !*event) throw std::runtime_error("no peer event came");
    co_return std::move(**event);
  }

  std::optional<PeerEvent> try_peer_event() { return events_->try_recv(); }
  std::optional<InboxEvent> try_inbound() { return inbox_->try_recv(); }

 private:
  NodeId id_;
  std::optional<Receiver<InboxEvent>> inbox_;
  std::optional<Receiver<PeerEvent>> events_;
  std::optional<NodeContext> context_;
};

// Waits until `holds()` is true, looking every few milliseconds, at most
// kPatience; returns whether it held.
template <class Condition>
asio::awaitable<bool> eventually(Condition holds) {
  const SteadyInstant give_up = deadline_after(kPatience);
  while (!holds()) {
    if (SteadyClock::now() >= give_up) co_return false;
    co_await sleep_for(Duration::from_millis(2));
  }
  co_return true;
}

}  // namespace quorl::testing
