#include "net/endpoint.h"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/runtime/task.h"
#include "net/runtime/timer.h"
#include "net/tcp_connect.h"

namespace quorl {
namespace {

using asio::ip::tcp;

// How long the accept loop pauses after running out of a resource, so that
// it does not spin while the shortage lasts.
constexpr Duration kResourcePause = Duration::from_millis(100);

asio::awaitable<void> accept_tls(tcp::socket socket, std::shared_ptr<const TlsSettings> tls,
                                 Duration handshake_timeout, std::shared_ptr<Pool> pool) {
  auto secured = co_await with_timeout(handshake_timeout, tls_accept(std::move(socket), *tls->server));
  if (!secured || !secured->ok()) co_return;
  pool->accept(std::move(*secured).value());
}

}  // namespace

asio::awaitable<Result<Listener, std::string>> listen_on(std::string bind) {
  auto refused = [&](const std::string& why) {
    return fail(fmt::format("could not listen on {}: {}", bind, why));
  };
  auto endpoints = co_await resolve_address(bind);
  if (!endpoints.ok()) co_return refused(endpoints.error());
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  std::error_code error;
  for (const tcp::endpoint& endpoint : endpoints.value()) {
    acceptor.close(error);
    acceptor.open(endpoint.protocol(), error);
    // A node evicted from its cluster starts again on the same port.
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) break;
  }
  if (error) co_return refused(error.message());
  const tcp::endpoint bound = acceptor.local_endpoint(error);
  if (error) co_return refused(error.message());
  std::string address = fmt::format("{}:{}", bind.substr(0, bind.rfind(':')), bound.port());
  co_return Listener{std::move(acceptor), std::move(address)};
}

AcceptFailure classify_accept_error(const std::error_code& error) {
  if (error.category() != asio::error::get_system_category()) return AcceptFailure::kEnd;
  switch (error.value()) {
    // Errors of the connection being accepted, which Linux passes on from
    // accept(): the next one may well succeed.
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case ETIMEDOUT:
      return AcceptFailure::kRetry;
    // A shortage that passes as connections close; ENOSPC is the reactor
    // failing to register the new socket.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ENOSPC:
      return AcceptFailure::kPause;
    default:
      return AcceptFailure::kEnd;
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::shared_ptr<Pool> pool,
                                  std::shared_ptr<const TlsSettings> tls, Duration handshake_timeout) {
  for (;;) {
    auto [error, socket] =
        co_await listener.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (error) {
      switch (classify_accept_error(error)) {
        case AcceptFailure::kRetry:
          continue;
        case AcceptFailure::kPause:
          co_await sleep_for(kResourcePause);
          continue;
        case AcceptFailure::kEnd:
          // The listener is unusable: the error is the loop's failure.
          throw std::system_error(error, "the listener stopped accepting");
      }
    }
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    accept_stream(pool, std::move(socket), tls, handshake_timeout);
  }
}

void accept_stream(const std::shared_ptr<Pool>& pool, tcp::socket socket,
                   const std::shared_ptr<const TlsSettings>& tls, Duration handshake_timeout) {
  if (!tls) {
    pool->accept(ByteStream(std::move(socket)));
    return;
  }
  asio::io_context& context = context_of(socket.get_executor());
  spawn(context, accept_tls(std::move(socket), tls, handshake_timeout, pool));
}

}  // namespace quorl
