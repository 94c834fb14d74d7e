// Nodes started by start_node on loopback addresses, each with a recording
// host, and the configuration they share: membership timings short enough
// that a test sees members turn suspect and dead within a second or two.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "net/pool.h"
#include "net/runtime/timer.h"
#include "net/runtime/worker_pool.h"
#include "node/runtime/start_node.h"
#include "testing/async.h"
#include "testing/recording_host.h"

namespace quorl::testing {

inline const TypeSettings kEcho = [] {
  TypeSettings settings;
  settings.name = "app:Echo";
  return settings;
}();

inline NodeConfig loopback_config(std::vector<std::string> seeds) {
  NodeConfig config = NodeConfig::make("127.0.0.1:0");
  config.seeds = std::move(seeds);
  config.membership.heartbeat = Duration::from_millis(100);
  config.membership.suspect_after = Duration::from_millis(500);
  config.membership.dead_after = Duration::from_millis(1000);
  config.membership.anti_entropy = Duration::from_millis(500);
  config.membership.graft_after = Duration::from_millis(100);
  return config;
}

// loopback_config with patient failure detection: a peer that answers no
// ping is not suspected, and so stays a broadcast peer, however slow the
// machine.
inline NodeConfig patient_config(std::vector<std::string> seeds) {
  NodeConfig config = loopback_config(std::move(seeds));
  config.membership.suspect_after = Duration{60, 0};
  config.membership.dead_after = Duration{60, 0};
  return config;
}

// A port of 127.0.0.1 that was free a moment ago.
inline uint16_t free_port(WorkerPool& workers) {
  asio::ip::tcp::acceptor probe(workers.context(),
                                {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

struct RunningNode {
  std::shared_ptr<RecordingHost> host;
  std::optional<StartedNode> started;

  const NodeHandle& handle() const { return started->handle; }
  const NodeId& id() const { return started->handle.node(); }
  const std::string& address() const { return *id().address; }

  // The rows of the node's member list whose status is `status`.
  size_t count(MemberStatus status) const {
    size_t n = 0;
    for (const MemberRow& row : handle().members().rows()) n += row.status == status;
    return n;
  }

  PlacementAnswer placement(WorkerPool& workers, std::string actor, std::string key) const {
    auto [answer, answered] = make_oneshot<PlacementAnswer>();
    handle().send(node_command::QueryPlacement{std::move(answer), std::move(actor), std::move(key)});
    auto waited = run(workers, [](OneshotReceiver<PlacementAnswer> answered)
                                   -> asio::awaitable<std::optional<PlacementAnswer>> {
      co_return co_await answered.wait();
    }(std::move(answered)));
    return waited.value_or(PlacementAnswer{});
  }

  // Sends Stop and waits for the node task's end.
  void stop(WorkerPool& workers) const {
    handle().send(node_command::Stop{});
    run(workers, started->task.join());
  }
};

// Starts a node, or returns the start's failure text.
inline Result<RunningNode, std::string> start_running(WorkerPool& workers, NodeConfig config,
                                                      bool member = true,
                                                      std::vector<TypeSettings> types = {kEcho}) {
  auto host = std::make_shared<RecordingHost>();
  auto started = run(workers, start_node(NodeStartRequest{std::move(config), std::move(types),
                                                          host, member}));
  if (!started.ok()) return fail(std::move(started).error());
  return RunningNode{std::move(host), std::move(started).value()};
}

}  // namespace quorl::testing
