/*
 * Turns "host:port" text into a connected TCP socket. resolve_address splits the text in the
 * calling coroutine and hands the blocking lookup to run_blocking; tcp_connect then tries the
 * resulting endpoints one after another, in resolver order. Failures of parsing, lookup and
 * connecting come back as text in the Result.
 */
#include "net/tcp_connect.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/runtime/blocking_pool.h"
#include "net/wire/address.h"

namespace quorl {
namespace {

using asio::ip::tcp;

using Resolved = Result<std::vector<tcp::endpoint>, std::string>;

Resolved resolve_now(const HostPort& where) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is already a number, so the resolver need not look up a service name.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(where.port);
  const int status = ::getaddrinfo(where.host.c_str(), port.c_str(), &hints, &found);
  if (status != 0) return fail(std::string(::gai_strerror(status)));
  // Taken only after the status check, as a failed lookup leaves no list to free.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  std::vector<tcp::endpoint> endpoints;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    // Sets the endpoint's length before the raw copy; the family check above ensures the address
    // fits.
    endpoint.resize(entry->ai_addrlen);
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  if (endpoints.empty()) return fail(std::string("could not resolve to any address"));
  return endpoints;
}

}  // namespace

asio::awaitable<Result<std::vector<tcp::endpoint>, std::string>> resolve_address(std::string address) {
  Result<HostPort, std::string> where = split_address(address);
  if (!where.ok()) co_return fail(std::move(where).error());
  auto job = [where = std::move(where).value()] { return resolve_now(where); };
  co_return co_await run_blocking(std::move(job));
}

asio::awaitable<Result<tcp::socket, std::string>> tcp_connect(std::string address) {
  Resolved endpoints = co_await resolve_address(std::move(address));
  if (!endpoints.ok()) co_return fail(std::move(endpoints).error());
  tcp::socket socket(co_await asio::this_coro::executor);
  std::error_code last_error;
  for (const tcp::endpoint& endpoint : endpoints.value()) {
    std::error_code ignored;
    // Drops the previous attempt's descriptor, so async_connect opens a new one of this endpoint's
    // family, such as IPv4 after a refused IPv6. In the first round nothing is open yet.
    socket.close(ignored);
    auto [error] =
        co_await socket.async_connect(endpoint, asio::experimental::as_tuple(asio::use_awaitable));
    if (!error) co_return std::move(socket);
    last_error = error;
  }
  // Resolving never succeeds with an empty list, so at least one attempt has set last_error.
  co_return fail(last_error.message());
}

}  // namespace quorl
