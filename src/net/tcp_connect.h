// Resolving "host:port" texts and connecting to them over TCP.
#pragma once

#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/base/result.h"

namespace quorl {

// The socket addresses of `address`, in the order the resolver gave them,
// resolved on the threads for blocking work. Fails with the resolver's text,
// with "could not resolve to any address" when it yields none, or with the
// text of an address that is not "host:port".
asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>, std::string>> resolve_address(
    std::string address);

// A socket connected to the first of `address`'s socket addresses that
// accepts; when every one refuses, the last one's error is the text.
asio::awaitable<Result<asio::ip::tcp::socket, std::string>> tcp_connect(std::string address);

}  // namespace quorl
