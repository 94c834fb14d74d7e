/*
 * Builds a node's transport in one coroutine, each step feeding the next: the TLS settings and the
 * address won by listening go into the config, the config into the pool, and the pool into the
 * accept loop and the returned context. A failure of the TLS settings or of the listener ends the
 * start before a pool or an accept task exists.
 */
#include "net/node_transport.h"

#include <asio/this_coro.hpp>

#include "net/endpoint.h"
#include "net/runtime/os_random.h"
#include "net/runtime/task.h"

namespace quorl {

asio::awaitable<Result<NodeTransport, std::string>> start_node_transport(TransportOptions options) {
  TransportConfig& config = options.config;
  std::shared_ptr<const TlsSettings> tls;
  if (options.tls) {
    auto built = co_await build_tls_settings(std::move(*options.tls));
    if (!built.ok()) co_return fail(std::move(built).error());
    tls = std::move(built).value();
    config.tls_client = tls->client;
  }
  auto [inbound_sender, inbound] = make_channel<InboxEvent>(options.inbound_wake);
  std::optional<Listener> listener;
  if (options.bind) {
    auto bound = co_await listen_on(*options.bind);
    if (!bound.ok()) co_return fail(std::move(bound).error());
    listener.emplace(std::move(bound).value());
  }
  // An advertised address wins over the listener's; with neither, the node's identity carries no
  // address.
  config.address = options.advertise ? options.advertise
                   : listener        ? std::optional(listener->address)
                                     : std::nullopt;
  config.incarnation = random_incarnation();

  asio::io_context& context = context_of(co_await asio::this_coro::executor);
  // This and the next two values are read out before the config is moved into the pool.
  const NodeId self{config.address, config.incarnation};
  const uint64_t message_limit = config.limits.message();
  const Duration handshake_timeout = config.limits.handshake_timeout;
  std::shared_ptr<Pool> pool = Pool::create(context, std::move(config), inbound_sender);
  std::optional<Task> accepting;
  if (listener) {
    accepting = spawn(context, accept_loop(std::move(listener->acceptor), pool, tls, handshake_timeout));
  }
  co_return NodeTransport{
      NodeContext(self, std::move(pool), std::move(inbound_sender), message_limit, std::move(accepting)),
      std::move(inbound)};
}

}  // namespace quorl
