// The pool's dials: from an address with envelopes waiting for it to a
// started, registered connection, or to a failure that drops the envelopes
// and advances the address's redial delay.
//
// A dial waits out the address's redial delay, lets the address map
// translate the address, connects under connect_timeout, runs the TLS client
// handshake (when the node has TLS) under handshake_timeout, exchanges the
// hello under a fresh handshake_timeout and acts on the acceptor's answer.
// Only the node that sent to the address alone (as to its seeds while it
// joins) learns why a dial failed: a refusal, "{} refused the connection:
// {}", or a failure before any answer, "could not reach {}: {}".
//
// A registration that takes the dial's queue over ends the dial at any
// step, as close_all does: the connection being set up closes with it,
// nothing is reported and the address's redial delay stays as it is. An
// acceptor that answered "hello-ack" meanwhile sees that connection lost.
#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "net/pool.h"
#include "net/runtime/first_of.h"
#include "net/runtime/timer.h"
#include "net/tcp_connect.h"
#include "net/tls.h"

namespace quorl {
namespace {

std::string no_answer_within(std::string_view what, Duration limit) {
  return fmt::format("no {} within {:g} s", what, limit.as_seconds());
}

// Connects to `address` (after the retry time and the address map) and
// leaves the handshaken transport in `parts`; on a failure `parts` stays
// empty and `why` tells the reason. The address map may throw.
asio::awaitable<void> connect(const TransportConfig& config, std::shared_ptr<TransportStats> stats,
                              std::optional<SteadyInstant> retry_at, std::string address,
                              std::optional<ConnectionParts>& parts, std::string& why) {
  if (retry_at && *retry_at > SteadyClock::now()) co_await sleep_until(*retry_at);
  if (config.address_map) address = co_await config.address_map(std::move(address));

  auto connected = co_await with_timeout(config.limits.connect_timeout, tcp_connect(std::move(address)));
  if (!connected || !connected->ok()) {
    why = connected ? connected->error() : no_answer_within("connection", config.limits.connect_timeout);
    co_return;
  }
  asio::ip::tcp::socket socket = std::move(*connected).value();
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  if (!config.tls_client) {
    parts.emplace(ByteStream(std::move(socket)), config, std::move(stats));
    co_return;
  }
  auto secured = co_await with_timeout(config.limits.handshake_timeout,
                                       tls_connect(std::move(socket), *config.tls_client));
  if (!secured || !secured->ok()) {
    why = secured ? "TLS: " + secured->error()
                  : no_answer_within("TLS handshake", config.limits.handshake_timeout);
    co_return;
  }
  parts.emplace(std::move(*secured).value(), config, std::move(stats));
}

asio::awaitable<Result<Handshake, HandshakeError>> send_and_receive(ConnectionParts& parts,
                                                                    const Handshake& hello) {
  auto sent = co_await Connection::send_handshake(parts, hello);
  if (!sent.ok()) co_return fail(HandshakeError{sent.error()});
  co_return co_await Connection::recv_handshake(parts);
}

// Sends the hello and reads the answer into `answer`, which stays empty on
// any failure or when handshake_timeout passes first; `why` then tells which.
asio::awaitable<void> exchange_hello(const TransportConfig& config, ConnectionParts& parts,
                                     std::optional<Handshake>& answer, std::string& why) {
  const Handshake hello =
      Hello{config.cluster_name,   config.address,          config.incarnation,    config.codecs,
            config.limits.frame(), config.limits.message(), config.limits.window()};
  auto received = co_await with_timeout(config.limits.handshake_timeout, send_and_receive(parts, hello));
  if (received && received->ok()) {
    answer = std::move(*received).value();
  } else {
    why = received ? "hello: " + received->error().text()
                   : no_answer_within("answer to the hello", config.limits.handshake_timeout);
  }
}

}  // namespace

asio::awaitable<void> Pool::dial_task(std::shared_ptr<Pool> pool, std::string address, uint64_t dial,
                                      WakePermit cancel, Latch closing) {
  if (closing.is_open()) co_return;
  const TransportConfig& config = pool->config_;
  std::optional<ConnectionParts> parts;
  std::string why;
  const FirstDone connected =
      co_await first_of(cancel.wait(), closing.wait(),
                        connect(config, pool->stats_, pool->retry_at(address), address, parts, why));
  if (connected.index != 2) co_return;
  if (!parts) {
    pool->fail_dial(address, dial, connected.error ? "the address map failed" : why);
    co_return;
  }

  // A registration's notice that came as the connect finished may have been
  // spent on the wait the connect was raced against.
  if (!pool->dial_waits(address, dial)) co_return;
  std::optional<Handshake> answer;
  const FirstDone exchanged =
      co_await first_of(cancel.wait(), closing.wait(), exchange_hello(config, *parts, answer, why));
  if (exchanged.index != 2) co_return;
  if (!answer) {
    // The acceptor sees the end of the stream before this node reports the
    // peer unreachable: one that reads the hello late leaves it unanswered.
    parts.reset();
    pool->fail_dial(address, dial, why);
    co_return;
  }

  if (const auto* ack = std::get_if<HelloAck>(&*answer)) {
    parts->mux.set_codec(ack->codec);
    const NodeId peer{ack->address, ack->incarnation};
    std::shared_ptr<Connection> connection = Connection::create(std::move(*parts), peer, pool->inbound_);
    pool->register_connection(connection, peer, true, address);
  } else if (const auto* reject = std::get_if<HelloReject>(&*answer)) {
    // The node learns of a refusal only when it sent to the address alone,
    // as it does to its seeds while it joins.
    if (pool->address_envelope_waits(address, dial)) {
      (void)pool->inbound_.send(
          DialRefused{address, reject->reason});
    }
    pool->fail_dial(address, dial, std::nullopt);
  } else if (std::holds_alternative<HelloDuplicate>(*answer)) {
    // The acceptor keeps its own dial to this node: that connection's
    // registration here takes the queue over, which ends the pause. One that
    // came as the exchange finished may have spent its notice already.
    parts.reset();
    if (!pool->dial_waits(address, dial)) co_return;
    const FirstDone paused =
        co_await first_of(cancel.wait(), closing.wait(), sleep_for(config.limits.handshake_timeout));
    if (paused.index == 2) (void)pool->dial_failed(address, dial);
  } else {
    pool->fail_dial(address, dial, "the peer answered the hello with a hello");
  }
}

}  // namespace quorl
