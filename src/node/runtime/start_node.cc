/*
 * Brings up a node from its configuration and hands it back once it has joined. start_node checks
 * the configuration, then makes the command channel, the transport, the membership and the node in
 * that order, since later steps use what earlier ones made, and moves them into one spawned task.
 * The join result comes back through a oneshot, and until it is a success a guard aborts that task
 * on every way out. After the join, watch_node runs beside the node and passes a failure to the
 * handle and the host.
 */
#include "node/runtime/start_node.h"

#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <asio/this_coro.hpp>

#include "net/node_transport.h"
#include "net/runtime/first_of.h"
#include "net/runtime/oneshot.h"
#include "net/runtime/os_random.h"
#include "node/membership/client_view.h"
#include "node/membership/gossip_membership.h"
#include "node/runtime/node_task.h"

namespace quorl {
namespace {

// Moves the address map and the TLS settings out of `config`, so both are spent after this call.
// The name, seeds and limits stay, because start_node reads them later.
TransportOptions transport_options(NodeConfig& config, bool member, PeerEventHook hook,
                                   WakePermit wake) {
  TransportOptions options;
  options.config.cluster_name = config.name;
  if (config.codecs) options.config.codecs = *config.codecs;
  options.config.limits = config.limits;
  options.config.min_bytes = config.min_bytes;
  options.config.address_map = std::move(config.address_map);
  options.config.peer_event_hook = std::move(hook);
  options.config.rerouted_channel = "actors";
  if (member) {
    options.bind = config.bind;
    options.advertise = config.advertise;
  }
  options.tls = std::move(config.tls);
  options.inbound_wake = std::move(wake);
  return options;
}

std::unique_ptr<Membership> make_membership(const NodeConfig& config, bool member,
                                            const NodeId& self,
                                            const std::vector<TypeSettings>& types) {
  if (!member) return std::make_unique<ClientView>(config.seeds, self, random_u64());
  TypeNames names;
  for (const TypeSettings& settings : types) names.insert(settings.name);
  return std::make_unique<GossipMembership>(self, std::move(names), config.seeds,
                                            config.membership, config.overlay, random_u64(),
                                            random_u64());
}

// Aborts the node task unless the start succeeded.
class TaskGuard {
 public:
  explicit TaskGuard(Task task) : task_(std::move(task)) {}
  TaskGuard(const TaskGuard&) = delete;
  TaskGuard& operator=(const TaskGuard&) = delete;
  ~TaskGuard() {
    // Also runs when the waiting coroutine's frame is destroyed, which is how a cancelled start
    // ends its node task.
    if (task_) task_->abort();
  }
  Task release() {
    Task task = std::move(*task_);
    // A moved-from Task would leave the optional engaged, and the destructor would still call
    // abort on it.
    task_.reset();
    return task;
  }

 private:
  std::optional<Task> task_;
};

// Waits for the node task to end, or its listener: one that ends without
// being asked to makes the node gone, and its cause is reported.
asio::awaitable<void> watch_node(Task task, std::optional<Task> listener, NodeHandle handle,
                                 std::shared_ptr<HostBridge> host) {
  if (listener) {
    co_await first_of(task.join(), listener->join());
  } else {
    co_await task.join();
  }
  std::optional<std::string> cause;
  // The listener is the cause only when it ended unaborted while the node task still ran. If both
  // have ended, the node task's own outcome decides below.
  if (listener && listener->finished() && !listener->aborted() && !task.finished()) {
    cause = fmt::format("the listener of {} stopped: {}", address_text(handle.node()),
                        listener->failure().value_or("it ended"));
    task.abort();
  }
  co_await task.join();
  if (!cause) {
    std::optional<std::string> failure = task.failure();
    if (!failure) co_return;
    cause = fmt::format("the node task failed: {}", *failure);
  }
  // Set before the host is called, so that a host that looks at the handle from node_failed finds
  // the cause.
  handle.set_failure(*cause);
  host->node_failed(std::move(*cause));
}

// The log's line for a node that is about to wait for its join.
std::string start_text(const NodeId& self, const NodeConfig& config) {
  std::vector<std::string_view> seeds;
  for (const std::string& seed : config.seeds) {
    // A node may be listed among its own seeds. With "a:1" as the only seed and as its own
    // address, the list stays empty and the text says that it starts the cluster.
    if (seed != address_text(self)) seeds.push_back(seed);
  }
  const std::string listening = self.address ? " is listening and" : "";
  if (seeds.empty()) {
    return fmt::format("{}{} starts the cluster \"{}\": it has no seed", log_name(self),
                       listening, config.name);
  }
  return fmt::format("{}{} joins the cluster \"{}\" through {}", log_name(self), listening,
                     config.name, fmt::join(seeds, ", "));
}

}  // namespace

asio::awaitable<Result<StartedNode, std::string>> start_node(NodeStartRequest request) {
  NodeConfig& config = request.config;
  if (auto checked = check_node_config(config); !checked.ok()) co_return fail(checked.error());
  if (!request.member && config.seeds.empty()) {
    co_return fail(std::string("seeds is empty, and a client reaches a cluster only through a seed"));
  }

  WakePermit wake = WakePermit::ringing();
  auto [commands, command_receiver] = make_channel<NodeCommand>(wake);
  // Made before the transport, so that events from its very start wait in the channel until the
  // run loop reads them.
  PeerEventHook hook = [commands = commands](PeerEvent event) {
    // Dropped once the node task has gone.
    (void)commands.send(node_command::PeerEvent{std::move(event)});
  };
  auto started = co_await start_node_transport(
      transport_options(config, request.member, std::move(hook), wake));
  if (!started.ok()) co_return fail(std::move(started).error());
  NodeTransport transport = std::move(started).value();
  // Copied out now, because transport.context is moved into the NodeRun below, while the identity
  // and the listener are still needed after that.
  const NodeId self = transport.context.self;
  std::optional<Task> listener = transport.context.accept_loop;
  const std::shared_ptr<HostBridge> host = request.host;
  host->log(LogLevel::kInfo, start_text(self, config));

  std::unique_ptr<Membership> membership =
      make_membership(config, request.member, self, request.types);
  MemberListWriter members(membership->members());
  auto [join_sender, join] = make_oneshot<JoinResult>();
  NodeHandle handle(self, commands, transport.context.pool, std::make_shared<ReplicationCounters>(),
                    config.limits.message(), members.reader());
  auto node = std::make_unique<Node>(
      handle, std::move(request.host), std::move(membership),
      PlacementView(request.member ? std::optional(self) : std::nullopt), request.types, config);

  asio::io_context& context = context_of(co_await asio::this_coro::executor);
  TaskGuard task(spawn(context, node_run_loop(NodeRun{
                                    std::move(transport.context), std::move(transport.inbound),
                                    std::move(node), config.membership, std::move(members),
                                    std::move(command_receiver), std::move(join_sender), wake,
                                    config.limits.handshake_timeout})));

  // Empty when the node task ended without sending a result. Both failure returns below leave
  // through the guard, which aborts the task.
  std::optional<JoinResult> joined = co_await join.wait();
  if (!joined) co_return fail(std::string("the node stopped before it joined"));
  if (!joined->ok()) co_return fail(std::move(*joined).error());
  host->log(LogLevel::kInfo, fmt::format("{} joined the cluster \"{}\"", log_name(self), config.name));
  Task node_task = task.release();
  // Started only after the join, so a failed start is told by the return value alone and not
  // through node_failed as well.
  spawn(context, watch_node(node_task, listener, handle, host));
  co_return StartedNode{std::move(listener), config.leave_timeout, std::move(handle),
                        std::move(node_task)};
}

}  // namespace quorl
