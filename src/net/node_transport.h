// The transport's part of a node's start, in the order the node needs it:
// the TLS settings (their error fails the start), the inbound channel, the
// listener and with it the node's address, a fresh incarnation, the pool and
// the accept loop.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/base/result.h"
#include "net/node_context.h"
#include "net/runtime/channel.h"
#include "net/runtime/wake_permit.h"
#include "net/tls.h"
#include "net/transport_config.h"

namespace quorl {

struct TransportOptions {
  // Every field but the address and the incarnation, which the start fills.
  TransportConfig config;
  // "host:port" to listen on; absent for a client, which has no listener.
  std::optional<std::string> bind;
  // The address other nodes reach this one at, when not the bound one.
  std::optional<std::string> advertise;
  std::optional<TlsOptions> tls;
  // Notified by every envelope the inbound channel receives: the node task
  // waits on it for this channel and its other sources.
  WakePermit inbound_wake;
};

struct NodeTransport {
  NodeContext context;
  // The node task is its only reader.
  Receiver<InboxEvent> inbound;
};

// Starts a node's transport on the worker threads of the calling coroutine.
// Fails with the text of the TLS settings' error or of the listener's.
asio::awaitable<Result<NodeTransport, std::string>> start_node_transport(TransportOptions options);

}  // namespace quorl
