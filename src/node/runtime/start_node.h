// start_node: turns a node configuration into a running node that has joined
// its cluster.
//
// In order: the command channel and the peer-event hook over it; the
// transport (TLS settings, inbound channel, listener and address,
// incarnation, pool, accept loop); the membership (a gossiping member, or a
// client's view); the member list; the join signal; the node handle; the
// Node; the node task. Then it waits, without a time limit, for the join: a
// seed's refusal of the hello fails the start with "{} refused the
// connection: {}", a node task that ends first with "the node stopped before
// it joined".
//
// A Client without seeds is refused with "seeds is empty, and a client
// reaches a cluster only through a seed".
//
// A start that fails or is cancelled leaves nothing behind: before the node
// task, what was made is dropped; after, the node task is aborted, which
// closes the listener and every connection.
//
// A started node is watched: when its node task fails (ends by throwing
// without having been aborted) or its listener ends without being aborted
// (the node task is then aborted), the handle's failure is set and the
// host's node_failed tells it the cause.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/base/duration.h"
#include "core/base/result.h"
#include "net/runtime/task.h"
#include "node/command/node_handle.h"
#include "node/command/type_settings.h"
#include "node/host/host_bridge.h"
#include "node/runtime/node_config.h"

namespace quorl {

struct NodeStartRequest {
  NodeConfig config;
  // The actor types the host knows now.
  std::vector<TypeSettings> types;
  std::shared_ptr<HostBridge> host;
  // An ActorSystem's node; a Client's node is not a member.
  bool member = true;
};

struct StartedNode {
  // Ends when the listener is gone; absent without one (a Client).
  std::optional<Task> listener;
  Duration leave_timeout;
  NodeHandle handle;
  // The node task, through which the host aborts the node.
  Task task;
};

asio::awaitable<Result<StartedNode, std::string>> start_node(NodeStartRequest request);

}  // namespace quorl
