// The acceptor's side of the hello exchange: an accepted stream becomes a
// started, registered connection, or is refused and closed.
//
// The hello must come within handshake_timeout. A hello from another
// cluster, with other limits or from this node itself is refused with
// "hello-reject" and the reason, and so is a client's while the node refuses
// clients or is leaving; one that duplicates the connection this node
// is dialling to the same peer with "hello-duplicate". A hello whose
// dialler has already closed its end, and anything else that goes wrong,
// closes the stream without an answer.
#include "net/pool.h"
#include "net/runtime/first_of.h"
#include "net/runtime/timer.h"

namespace quorl {
namespace {

// Not a coroutine: g++ 12 warns, wrongly, about a coroutine frame that holds
// the parts refuse takes by value.
asio::awaitable<void> refuse(std::unique_ptr<ConnectionParts> parts, Handshake message) {
  return Connection::refuse(std::move(*parts), std::move(message));
}

}  // namespace

asio::awaitable<void> Pool::handshake_inbound(std::shared_ptr<Pool> pool,
                                              std::unique_ptr<ByteStream> stream, Latch closing) {
  if (closing.is_open()) co_return;
  co_await first_of(closing.wait(), answer_hello(pool, std::move(stream)));
}

Handshake Pool::answer_to(const Hello& hello) {
  Result<HelloAck, std::string> checked = check_hello(hello, config_);
  if (!checked.ok()) return HelloReject{std::move(checked).error()};
  if (!hello.address) {
    std::lock_guard lock(mutex_);
    if (tables_.closed_to_clients) return HelloReject{std::string(kLeavingNode)};
    if (tables_.client_refusal) return HelloReject{*tables_.client_refusal};
    // Under the same lock as the check: a leave's look at its clients finds
    // this one, or refuses it.
    tables_.admitting.insert(NodeId{std::nullopt, hello.incarnation});
    return std::move(checked).value();
  }
  // After the check: a hello that fails it is refused as such, duplicate or
  // not.
  if (is_duplicate(NodeId{hello.address, hello.incarnation})) return HelloDuplicate{};
  return std::move(checked).value();
}

asio::awaitable<void> Pool::answer_hello(std::shared_ptr<Pool> pool,
                                         std::unique_ptr<ByteStream> stream) {
  const TransportConfig& config = pool->config_;
  auto parts = std::make_unique<ConnectionParts>(std::move(*stream), config, pool->stats_);
  auto received =
      co_await with_timeout(config.limits.handshake_timeout, Connection::recv_handshake(*parts));
  if (!received || !received->ok()) co_return;
  const Hello* hello = std::get_if<Hello>(&received->value());
  if (!hello) co_return;
  // A dialler that gave up before its hello was read (it waited in the
  // backlog of a node that was stopped, or too busy) has closed its end. It
  // reads nothing sent on the connection, which would take over the
  // envelopes waiting for this node's own dial to it.
  if (parts->stream.peer_ended()) co_return;

  Handshake answer = pool->answer_to(*hello);
  const HelloAck* ack = std::get_if<HelloAck>(&answer);
  if (!ack) {
    co_await refuse(std::move(parts), std::move(answer));
    co_return;
  }
  const NodeId peer{hello->address, hello->incarnation};
  auto sent = co_await Connection::send_handshake(*parts, answer);
  if (!sent.ok()) {
    if (!peer.address) pool->drop_admitting(peer);
    co_return;
  }
  parts->mux.set_codec(ack->codec);
  std::shared_ptr<Connection> connection = Connection::create(std::move(*parts), peer, pool->inbound_);
  pool->register_connection(connection, peer, false, std::nullopt);
}

}  // namespace quorl
