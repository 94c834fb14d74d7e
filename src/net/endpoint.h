// The accepting side of a node: its listener, the loop that accepts TCP
// connections on it, and the TLS server handshake of each accepted one.
//
// An accepted connection goes through TLS (when the node runs it) on a task
// of its own, then to the pool's inbound handshake; the loop never waits for
// either. The loop outlives errors that concern one connection or pass
// (a connection reset before it was accepted, running out of descriptors or
// memory, after which it pauses briefly): it ends only when the listener
// itself is unusable, or when it is aborted, which closes the listener.
#pragma once

#include <memory>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/base/duration.h"
#include "core/base/result.h"
#include "net/pool.h"
#include "net/tls.h"

namespace quorl {

struct Listener {
  asio::ip::tcp::acceptor acceptor;
  // "{host}:{port}": the host part of the bind address (its text before the
  // last ':') with the port the listener got.
  std::string address;
};

// Binds `bind` ("host:port"; port 0 lets the system choose) with
// SO_REUSEADDR and listens. Fails with "could not listen on {}: {}".
asio::awaitable<Result<Listener, std::string>> listen_on(std::string bind);

// What the accept loop does after a failed accept.
enum class AcceptFailure {
  kRetry,  // the failure concerned one connection: accept the next at once
  kPause,  // out of descriptors, buffers or memory: accept again after a pause
  kEnd,    // the listener is unusable, or the loop was aborted
};
AcceptFailure classify_accept_error(const std::error_code& error);

// Accepts connections on `listener` until it is aborted; each one goes to
// accept_stream. An error that leaves the listener unusable ends the loop
// by throwing it, which is the task's failure. Spawned by the node, which
// keeps its task to abort it.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, std::shared_ptr<Pool> pool,
                                  std::shared_ptr<const TlsSettings> tls, Duration handshake_timeout);

// With TLS: starts the TLS server handshake of `socket` as a task of its
// own; without: hands the plain stream to Pool::accept.
void accept_stream(const std::shared_ptr<Pool>& pool, asio::ip::tcp::socket socket,
                   const std::shared_ptr<const TlsSettings>& tls, Duration handshake_timeout);

}  // namespace quorl
