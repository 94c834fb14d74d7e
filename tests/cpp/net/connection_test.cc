/*
 * Runs Connection objects over real loopback sockets and checks how they carry envelopes, keep
 * order, respect the window, ping and close. Some tests link two connections: a socket pair goes
 * through the hello exchange, both ends take the agreed codec, and only then are they started.
 * Others start a single connection without a handshake and play its peer on the raw socket, where
 * exact frames can be read and written. Received envelopes come out of an inbox channel, and their
 * credit has to be returned or the sending side stalls. Coroutines run on the fixture's worker
 * pool while the test thread blocks in run.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "net/connection.h"
#include "net/tls.h"
#include "net/runtime/channel.h"
#include "net/runtime/timer.h"
#include "testing/async.h"
#include "testing/bytes.h"
#include "testing/certificates.h"
#include "testing/raw_peer.h"

namespace quorl {
namespace {

using asio::ip::tcp;
using testing::bytes_of;
using testing::concat;
using testing::data_frame;
using testing::hex;
using testing::kPatience;
using testing::read_exactly;
using testing::read_to_end;
using testing::record;
using testing::run;
using testing::start_pool;
using namespace asio::experimental::awaitable_operators;

Bytes hello_payload(const TransportSettings& settings) {
  Hello hello{settings.cluster_name, settings.address, settings.incarnation, settings.codecs,
              settings.limits.frame(), settings.limits.message(), settings.limits.window()};
  return encode_handshake(hello).payload;
}

// Byte 15 of the incarnation is what tells two nodes apart here. With both ping times at 100 ms, a
// silent peer is dropped after about 200 ms, so a test whose peer may be slow has to raise them.
TransportSettings settings_of(std::string address, uint8_t incarnation) {
  TransportSettings settings;
  settings.address = std::move(address);
  settings.incarnation[15] = incarnation;
  settings.limits.ping_after = Duration::from_millis(100);
  settings.limits.ping_timeout = Duration::from_millis(100);
  return settings;
}

NodeId id_of(const TransportSettings& settings) { return {settings.address, settings.incarnation}; }

// Two different absences meet here. Running out of time throws, while an inbox that has ended
// comes back as an empty optional, which the caller must check before using the event.
asio::awaitable<std::optional<InboxEvent>> next_event(Receiver<InboxEvent>& inbox) {
  auto event = co_await with_timeout(kPatience, inbox.recv());
  if (!event) throw std::runtime_error("no event came");
  co_return std::move(*event);
}

// Bounded by kPatience, so a connection that never ends gives an error and does not hang the test.
// The connection must outlive the wait, as it is held by reference.
asio::awaitable<void> wait_closed(const Connection& connection) {
  const bool closed = co_await with_timeout(kPatience, connection.closed());
  if (!closed) throw std::runtime_error("the connection did not close");
}

// Both ends of a linked pair are built with the same stats_, so its counters add up the traffic of
// the two sides.
class ConnectionTest : public ::testing::Test {
 protected:
  // A connected pair of plain sockets on the loopback.
  std::pair<tcp::socket, tcp::socket> socket_pair() {
    // Port 0 lets the system pick a free port, which local_endpoint then reports. The blocking
    // connect can return before accept is called, because the kernel queues the connection on the
    // listening socket; one thread can therefore do both.
    tcp::acceptor acceptor(pool_->context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket dialled(pool_->context());
    dialled.connect(acceptor.local_endpoint());
    return {std::move(dialled), acceptor.accept()};
  }

  ConnectionParts parts(tcp::socket socket, const TransportSettings& settings) {
    return parts(ByteStream(std::move(socket)), settings);
  }
  ConnectionParts parts(ByteStream stream, const TransportSettings& settings) {
    return ConnectionParts(std::move(stream), settings, stats_);
  }

  std::shared_ptr<WorkerPool> pool_ = start_pool();
  std::shared_ptr<TransportStats> stats_ = std::make_shared<TransportStats>();
};

// Two started connections after a real hello exchange.
struct Linked {
  // Named by the side that owns it, not by its peer: dialler->peer() is the acceptor's id.
  std::shared_ptr<Connection> dialler;
  std::shared_ptr<Connection> acceptor;
  // The inboxes are kept even by tests that read only one of them, because a connection whose
  // receiver is gone ends when it has an envelope to deliver.
  Receiver<InboxEvent> dialler_inbox;
  Receiver<InboxEvent> acceptor_inbox;
};

// Plays the dialling half of the handshake: sends its hello, then waits for the answer, and
// anything but a HelloAck counts as a refusal. The Hello is made by encoding the settings and
// decoding them again, so it passes through the wire form once before it is sent. Failures are
// returned as text, and link turns them into exceptions.
asio::awaitable<Result<HelloAck, std::string>> dial_side(ConnectionParts& parts, const TransportSettings& own) {
  Hello hello;
  auto decoded = decode_handshake("hello", hello_payload(own));
  hello = std::get<Hello>(decoded.value());
  auto sent = co_await Connection::send_handshake(parts, hello);
  if (!sent.ok()) co_return fail(sent.error().message());
  auto answer = co_await Connection::recv_handshake(parts);
  if (!answer.ok()) co_return fail(answer.error().text());
  if (auto* ack = std::get_if<HelloAck>(&answer.value())) co_return *ack;
  co_return fail(std::string("refused"));
}

// Plays the accepting half: waits for the hello, checks it against its own settings and answers
// with the ack. A first message of another kind makes std::get throw.
asio::awaitable<Result<Hello, std::string>> accept_side(ConnectionParts& parts, const TransportSettings& own) {
  auto message = co_await Connection::recv_handshake(parts);
  if (!message.ok()) co_return fail(message.error().text());
  const Hello hello = std::get<Hello>(message.value());
  auto ack = check_hello(hello, own);
  if (!ack.ok()) co_return fail(ack.error());
  auto sent = co_await Connection::send_handshake(parts, *ack);
  if (!sent.ok()) co_return fail(sent.error().message());
  // Set only after the ack has gone out, so that the handshake itself does not depend on the codec
  // it settles.
  parts.mux.set_codec(ack->codec);
  co_return hello;
}

asio::awaitable<Linked> link(ConnectionParts dialler, ConnectionParts acceptor,
                             TransportSettings dialler_settings, TransportSettings acceptor_settings) {
  // The two halves must run at the same time: each waits for a message the other sends, so running
  // one to its end first would never finish. They use the parts by reference, which live in this
  // coroutine's frame until both are done.
  auto [ack, hello] = co_await (dial_side(dialler, dialler_settings) &&
                                accept_side(acceptor, acceptor_settings));
  if (!ack.ok()) throw std::runtime_error("dial: " + ack.error());
  if (!hello.ok()) throw std::runtime_error("accept: " + hello.error());
  // The acceptor took the codec in accept_side; the dialler learns it from the ack. Both muxes
  // need it before the connections start, or one side would send what the other does not expect.
  dialler.mux.set_codec(ack->codec);
  auto [dialler_sender, dialler_inbox] = make_channel<InboxEvent>();
  auto [acceptor_sender, acceptor_inbox] = make_channel<InboxEvent>();
  // The ack carries the acceptor's address and incarnation, so this is the dialler's own
  // connection, named after where it leads. It becomes Linked::dialler below.
  auto to_acceptor = Connection::start(std::move(dialler), NodeId{ack->address, ack->incarnation},
                                       std::move(dialler_sender));
  auto to_dialler = Connection::start(std::move(acceptor), NodeId{hello->address, hello->incarnation},
                                      std::move(acceptor_sender));
  co_return Linked{to_acceptor, to_dialler, std::move(dialler_inbox), std::move(acceptor_inbox)};
}

// Takes the next event, which must be a received envelope, and returns its
// credit at once, as the node task does.
asio::awaitable<Received> take_envelope(Receiver<InboxEvent>& inbox) {
  auto event = co_await next_event(inbox);
  if (!event || !std::holds_alternative<Received>(*event)) throw std::runtime_error("no envelope");
  Received received = std::get<Received>(std::move(*event));
  // Without this the sender's window would not open again, and a stream would stop once a window's
  // worth of bytes had been received.
  received.connection->release(received.stream, received.credit);
  co_return received;
}

asio::awaitable<void> exchange_both_ways(Linked& linked) {
  // Larger than a window: it passes only because credits come back.
  Bytes large(1 << 20);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7);
  linked.dialler->send_envelope("membership", bytes_of("m1"));
  linked.dialler->send_envelope("replication", large);
  linked.dialler->send_envelope("actors", bytes_of("a1"));
  linked.acceptor->send_envelope("replies", bytes_of("r1"));

  std::vector<std::pair<std::string, Bytes>> at_acceptor;
  // Three envelopes are due, but their order is fixed only within a stream, so they are collected
  // first and compared afterwards.
  for (int i = 0; i < 3; ++i) {
    Received received = co_await take_envelope(linked.acceptor_inbox);
    EXPECT_EQ(received.connection, linked.acceptor);
    EXPECT_EQ(received.stream, received.name == "replication" ? 5u : 3u);
    at_acceptor.emplace_back(received.name, std::move(received.payload));
  }
  // Stream 3 keeps its order; stream 5 runs beside it.
  std::erase_if(at_acceptor, [&](const auto& entry) {
    // Checks the large payload and drops it from the list, leaving the stream 3 envelopes in the
    // order they came. Were replication missing, another entry would be left over and the
    // comparison below would fail.
    if (entry.first != "replication") return false;
    EXPECT_EQ(entry.second, large);
    return true;
  });
  EXPECT_EQ(at_acceptor, (std::vector<std::pair<std::string, Bytes>>{{"membership", bytes_of("m1")},
                                                                     {"actors", bytes_of("a1")}}));
  Received reply = co_await take_envelope(linked.dialler_inbox);
  EXPECT_EQ(reply.name, "replies");
  EXPECT_EQ(reply.payload, bytes_of("r1"));
}

// Polls because a connection reports itself closed before its tasks have necessarily ended. It
// gives up after kPatience and then answers from a last look at the count.
asio::awaitable<bool> no_task_left(const WorkerPool& pool) {
  const SteadyInstant give_up = deadline_after(kPatience);
  while (pool.alive_tasks() != 0 && SteadyClock::now() < give_up) {
    co_await sleep_for(Duration::from_millis(5));
  }
  co_return pool.alive_tasks() == 0;
}

TEST_F(ConnectionTest, CarriesEnvelopesBothWays) {
  for (Codec codec : {Codec::None, Codec::Zstd}) {
    auto [dialled, accepted] = socket_pair();
    TransportSettings a = settings_of("a:1", 1);
    TransportSettings b = settings_of("b:1", 2);
    a.codecs = b.codecs = {codec};
    // In this pass one side lists no codec and the other lists None; the two must still agree and
    // carry the same traffic.
    if (codec == Codec::None) a.codecs = {};
    Linked linked = run(*pool_, link(parts(std::move(dialled), a), parts(std::move(accepted), b), a, b));
    EXPECT_EQ(linked.dialler->peer(), id_of(b));
    EXPECT_EQ(linked.acceptor->peer(), id_of(a));
    run(*pool_, exchange_both_ways(linked));
    EXPECT_GT(stats_->bytes_sent.load(), 1u << 20);
    EXPECT_GT(stats_->bytes_received.load(), 1u << 20);
    // Only the dialler is told. The acceptor has to notice by itself that its peer is gone.
    linked.dialler->mark_closed();
    run(*pool_, wait_closed(*linked.acceptor));
  }
  // Every task of both connections ends.
  EXPECT_TRUE(run(*pool_, no_task_left(*pool_)));
}

// Envelopes queued from several threads while the writer writes all
// arrive, each thread's in its order: what is queued during a write goes out
// after it, never left waiting for a wake that does not come.
TEST_F(ConnectionTest, EnvelopesSentFromSeveralThreadsAllArriveInOrder) {
  auto [dialled, accepted] = socket_pair();
  TransportSettings a = settings_of("a:1", 1);
  TransportSettings b = settings_of("b:1", 2);
  Linked linked = run(*pool_, link(parts(std::move(dialled), a), parts(std::move(accepted), b), a, b));
  constexpr size_t kThreads = 4;
  constexpr size_t kEach = 3000;
  // Declared after linked, so on an early return the threads are joined before the connection they
  // use is released.
  std::vector<std::jthread> senders;  // joined however the test ends
  for (size_t thread = 0; thread < kThreads; ++thread) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run.
    senders.emplace_back([&, thread] {
      for (size_t i = 0; i < kEach; ++i) {
        linked.dialler->send_envelope("actors", bytes_of(fmt::format("{} {}", thread, i)));
      }
    });
  }
  std::vector<std::string> arrived;
  // The closure is a temporary and the coroutine reads its captures through it. That works because
  // run blocks until the coroutine ends, within the same statement.
  run(*pool_, [&]() -> asio::awaitable<void> {
    while (arrived.size() < kThreads * kEach) {
      const Received received = co_await take_envelope(linked.acceptor_inbox);
      arrived.emplace_back(received.payload.begin(), received.payload.end());
    }
  }());
  // Holds the number expected next from each thread. A lost, repeated or swapped envelope breaks
  // the count at once, and as 12000 envelopes arrived in all, four unbroken runs below 3000 mean
  // each thread's set is complete.
  std::vector<size_t> next(kThreads, 0);
  for (const std::string& payload : arrived) {
    size_t thread = 0, i = 0;
    ASSERT_EQ(std::sscanf(payload.c_str(), "%zu %zu", &thread, &i), 2) << payload;
    ASSERT_LT(thread, kThreads);
    ASSERT_EQ(i, next[thread]++) << "from thread " << thread;
  }
  for (std::jthread& sender : senders) sender.join();
  linked.dialler->mark_closed();
  run(*pool_, wait_closed(*linked.acceptor));
}

// Envelopes queued on the connection's own lane are flushed once the lane
// has nothing else ready, by the connection itself; a socket that takes only
// part of a flush leaves the rest to the writer, which sends it first. With
// a small socket buffer and a peer that takes nothing until the end, most
// flushes are cut short: every envelope still arrives, in its order, and
// the queue empties.
TEST_F(ConnectionTest, EnvelopesQueuedOnTheLaneArriveInOrderThroughAFullSocket) {
  auto [dialled, accepted] = socket_pair();
  dialled.set_option(asio::socket_base::send_buffer_size(4096));
  accepted.set_option(asio::socket_base::receive_buffer_size(4096));
  // Taken before the socket is moved into its connection, since the moved-from socket should not
  // be asked for its executor. Work spawned here shares the lane with the connection's own.
  asio::io_context& lane = context_of(dialled.get_executor());
  TransportSettings a = settings_of("a:1", 1);
  TransportSettings b = settings_of("b:1", 2);
  // Buffers this small can hold the stream still until the sender's
  // zero-window probe, about 200 ms on loopback: the watchdog must not take
  // that for a dead peer.
  for (TransportSettings* settings : {&a, &b}) {
    settings->limits.ping_after = Duration::from_millis(2000);
    settings->limits.ping_timeout = Duration::from_millis(2000);
  }
  Linked linked = run(*pool_, link(parts(std::move(dialled), a), parts(std::move(accepted), b), a, b));
  constexpr size_t kEnvelopes = 400;
  const std::shared_ptr<Connection> dialler = linked.dialler;
  // Bursts of envelopes, the lane running its other work between them.
  asio::co_spawn(lane,
                 [dialler]() -> asio::awaitable<void> {
                   // The captured dialler lives in the temporary closure, which lasts until the
                   // get() that ends this statement returns, after the coroutine is done.
                   for (size_t i = 0; i < kEnvelopes; ++i) {
                     // The payload starts with its number as text and is filled with the number's
                     // low byte: envelope 300 is "300 " followed by bytes of 44. The space
                     // matters, because the fill can itself be a digit: for 48 it is the character
                     // 0, which would otherwise be read as part of the number.
                     Bytes payload(3000, static_cast<uint8_t>(i));
                     const std::string head = fmt::format("{} ", i);
                     std::copy(head.begin(), head.end(), payload.begin());
                     dialler->send_envelope("actors", std::move(payload));
                     // Yields after envelopes 15, 31 and so on, which gives the lane a chance to
                     // flush. A burst is 16 times 3000 bytes, far above the 4096 asked for as
                     // socket buffers, so the socket cannot take it in one go.
                     if (i % 16 == 15) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                   }
                 }(),
                 asio::use_future)
      .get();
  // Reading starts only now, after all 400 envelopes have been queued.
  std::vector<size_t> arrived;
  run(*pool_, [&]() -> asio::awaitable<void> {
    while (arrived.size() < kEnvelopes) {
      const Received received = co_await take_envelope(linked.acceptor_inbox);
      EXPECT_EQ(received.payload.size(), 3000u);
      size_t i = 0;
      EXPECT_EQ(std::sscanf(reinterpret_cast<const char*>(received.payload.data()), "%zu", &i), 1);
      EXPECT_EQ(received.payload.back(), static_cast<uint8_t>(i));
      arrived.push_back(i);
    }
  }());
  for (size_t i = 0; i < arrived.size(); ++i) ASSERT_EQ(arrived[i], i);
  EXPECT_EQ(dialler->queued(), 0u);
  EXPECT_FALSE(dialler->is_closed());
  linked.dialler->mark_closed();
  run(*pool_, wait_closed(*linked.acceptor));
}

// A raw peer that reads but never answers: a ping after ping_after, then the
// end after ping_timeout more, both counted from `start`, taken before the
// connection started: this coroutine may begin well after its timers did.
asio::awaitable<void> ping_then_drop(std::shared_ptr<Connection> connection, tcp::socket& raw,
                                     SteadyInstant start) {
  // The ping must be the first thing on the wire: no handshake ran, and nothing else was queued. A
  // ping frame is 12 bytes long.
  const Bytes ping = co_await read_exactly(raw, 12);
  EXPECT_EQ(hex(ping), hex(kPingFrame));
  // The bounds of 90 and 180 ms lie a little under the configured 100 and 200, so they catch a
  // ping or a drop that comes clearly too early. There is no tight upper bound, as a loaded
  // machine may be late.
  EXPECT_GE(SteadyClock::now() - start, std::chrono::milliseconds(90));
  EXPECT_FALSE(connection->is_closed());
  co_await wait_closed(*connection);
  EXPECT_GE(SteadyClock::now() - start, std::chrono::milliseconds(180));
  // Its tasks gone, the connection's socket closes.
  EXPECT_EQ(co_await read_to_end(raw), Bytes());
}

TEST_F(ConnectionTest, ASilentPeerIsPingedThenDropped) {
  auto [ours, raw] = socket_pair();
  auto [sender, inbox] = make_channel<InboxEvent>();
  TransportSettings settings = settings_of("a:1", 1);
  const SteadyInstant start = SteadyClock::now();
  // Started without a handshake, so the raw socket deals in frames from the first byte. The
  // connection is simply given its own id as the peer's.
  auto connection = Connection::start(parts(std::move(ours), settings), id_of(settings), sender);
  run(*pool_, ping_then_drop(connection, raw, start));
}

asio::awaitable<void> stay_open(Linked& linked) {
  co_await sleep_for(Duration::from_millis(1500));
  EXPECT_FALSE(linked.dialler->is_closed());
  EXPECT_FALSE(linked.acceptor->is_closed());
}

TEST_F(ConnectionTest, APeerThatAnswersPingsStaysOpen) {
  auto [dialled, accepted] = socket_pair();
  TransportSettings a = settings_of("a:1", 1);
  TransportSettings b = settings_of("b:1", 2);
  // Long enough for a pong on a loaded machine; a silent side would still be
  // dropped twice over while the test waits.
  for (TransportSettings* settings : {&a, &b}) settings->limits.ping_timeout = Duration::from_millis(500);
  Linked linked = run(*pool_, link(parts(std::move(dialled), a), parts(std::move(accepted), b), a, b));
  // Leaves the handshake out of the count. The bound below is 4 frames for each of 2 sides at 12
  // bytes, 96 bytes in all.
  const uint64_t after_handshake = stats_->bytes_sent.load();
  run(*pool_, stay_open(linked));
  // Each side pinged the other several times, and the pongs came back.
  EXPECT_GE(stats_->bytes_sent.load() - after_handshake, 4u * 2 * 12);
}

TEST_F(ConnectionTest, ACloseFrameEndsBothSides) {
  auto [dialled, accepted] = socket_pair();
  TransportSettings a = settings_of("a:1", 1);
  TransportSettings b = settings_of("b:1", 2);
  Linked linked = run(*pool_, link(parts(std::move(dialled), a), parts(std::move(accepted), b), a, b));
  linked.acceptor->send_envelope("actors", bytes_of("last"));
  linked.acceptor->request_close();
  // Both sides are closed before the envelope is taken, which also shows that an inbox still hands
  // out what was posted before its connection ended.
  run(*pool_, wait_closed(*linked.dialler));
  run(*pool_, wait_closed(*linked.acceptor));
  // What was sent before the close frame arrived first.
  Received last = run(*pool_, take_envelope(linked.dialler_inbox));
  EXPECT_EQ(last.payload, bytes_of("last"));
}

// Envelopes posted before an envelope on stream 1 stay posted; that one ends
// the connection.
asio::awaitable<void> handshake_after_handshake(std::shared_ptr<Connection> connection,
                                                tcp::socket& raw, Receiver<InboxEvent>& inbox) {
  // Both frames go out in one write, the good envelope on stream 3 directly ahead of the one on
  // stream 1, so the connection meets the second right after the first.
  co_await testing::write_all(raw, concat(data_frame(3, record("actors", bytes_of("kept"))),
                                 data_frame(1, record("hello", bytes_of("\x90")))));
  Received kept = co_await take_envelope(inbox);
  EXPECT_EQ(kept.payload, bytes_of("kept"));
  co_await wait_closed(*connection);
}

TEST_F(ConnectionTest, AHandshakeMessageAfterTheHandshakeEndsIt) {
  auto [ours, raw] = socket_pair();
  auto [sender, inbox] = make_channel<InboxEvent>();
  TransportSettings settings = settings_of("a:1", 1);
  auto connection = Connection::start(parts(std::move(ours), settings), id_of(settings), sender);
  run(*pool_, handshake_after_handshake(connection, raw, inbox));
}

asio::awaitable<void> send_to_gone_node(std::shared_ptr<Connection> connection, tcp::socket& raw) {
  co_await testing::write_all(raw, data_frame(3, record("actors", bytes_of("nobody reads"))));
  co_await wait_closed(*connection);
}

TEST_F(ConnectionTest, AClosedInboundChannelEndsTheConnection) {
  auto [ours, raw] = socket_pair();
  auto [sender, inbox] = make_channel<InboxEvent>();
  TransportSettings settings = settings_of("a:1", 1);
  auto connection = Connection::start(parts(std::move(ours), settings), id_of(settings), sender);
  { auto node_task_gone = std::move(inbox); }
  // The block above moved the receiver into a local that died at its closing brace, so the
  // envelope the peer sends here has nobody to go to.
  run(*pool_, send_to_gone_node(connection, raw));
}

asio::awaitable<void> abrupt_end(std::shared_ptr<Connection> connection, tcp::socket raw) {
  raw.close();
  co_await wait_closed(*connection);
  // Sending on a closed connection must do no harm: the caller may not have heard of the end yet.
  connection->send_envelope("actors", bytes_of("after the end"));
  co_await connection->closed();  // at once
}

TEST_F(ConnectionTest, APeerThatGoesAbruptlyClosesIt) {
  auto [ours, raw] = socket_pair();
  auto [sender, inbox] = make_channel<InboxEvent>();
  TransportSettings settings = settings_of("a:1", 1);
  auto connection = Connection::start(parts(std::move(ours), settings), id_of(settings), sender);
  run(*pool_, abrupt_end(connection, std::move(raw)));
}

// A close requested while the window holds bytes back: what the window
// allows goes, then the close frame; the rest is dropped.
asio::awaitable<void> close_with_a_full_window(std::shared_ptr<Connection> connection,
                                               tcp::socket& raw) {
  connection->send_envelope("actors", Bytes(3000, 0x11));
  // Gives the writer time to send the first window's worth, so that the close request finds the
  // rest held back.
  co_await sleep_for(Duration::from_millis(20));
  connection->request_close();
  const Bytes wire = co_await read_to_end(raw);
  // A 12-byte frame header, the 1000 bytes the window allows and the 12-byte close frame. The peer
  // returns no credit, so the remainder cannot follow.
  EXPECT_EQ(wire.size(), 12u + 1000 + 12);
  // A failed EXPECT does not stop the coroutine, and last(12) needs at least 12 bytes to look at.
  if (wire.size() >= 12) {
    EXPECT_EQ(hex(ByteView(wire).last(12)), hex(kCloseFrame));
  }
}

TEST_F(ConnectionTest, ACloseWithAFullWindowStillSendsTheCloseFrame) {
  auto [ours, raw] = socket_pair();
  auto [sender, inbox] = make_channel<InboxEvent>();
  TransportSettings settings = settings_of("a:1", 1);
  settings.limits = Limits::make(Limits::kDefaultFrame, Limits::kDefaultMessage, 1000).value();
  auto connection = Connection::start(parts(std::move(ours), settings), id_of(settings), sender);
  run(*pool_, close_with_a_full_window(connection, raw));
}

// A peer that takes nothing: the window lets 1000 bytes out, and the rest
// stays queued until the backlog is passed, which closes the connection.
TEST_F(ConnectionTest, APeerThatTakesNothingIsCutOffPastTheBacklog) {
  auto [ours, raw] = socket_pair();
  auto [sender, inbox] = make_channel<InboxEvent>();
  TransportSettings settings = settings_of("a:1", 1);
  settings.limits.ping_after = Duration{60, 0};
  settings.limits = Limits::make(Limits::kDefaultFrame, Limits::kSmallestMessage, 1000).value();
  auto connection = Connection::start(parts(std::move(ours), settings), id_of(settings), sender);
  const Bytes payload(Limits::kSmallestMessage, 0x22);
  uint64_t sent = 0;
  // The second condition ends the loop one payload past the backlog, so a connection that fails to
  // close makes the check below fail and does not keep the loop going for ever.
  while (!connection->is_closed() && sent <= settings.limits.backlog() + payload.size()) {
    // All but the stream's window of 1000 bytes waits, as senders that
    // pace themselves see it.
    ASSERT_GE(connection->queued() + 1000, sent);
    connection->send_envelope("replication", ByteView(payload));
    sent += payload.size();
  }
  EXPECT_TRUE(connection->is_closed());
  // Guards the other direction: a connection cut off before a full backlog had been sent would be
  // closing too early.
  EXPECT_GE(sent, settings.limits.backlog());
  EXPECT_EQ(settings.limits.backlog(), Limits::kBacklogMessages * Limits::kSmallestMessage);
  run(*pool_, wait_closed(*connection));
}

asio::awaitable<std::pair<ByteStream, ByteStream>> tls_pair(tcp::socket dialled, tcp::socket accepted,
                                                            const TlsSettings& dialler,
                                                            const TlsSettings& acceptor) {
  // Each side of a TLS handshake waits for the other's messages, so connect and accept have to run
  // together, as in link.
  auto [connected, accepted_stream] = co_await (tls_connect(std::move(dialled), *dialler.client) &&
                                                tls_accept(std::move(accepted), *acceptor.server));
  if (!connected.ok() || !accepted_stream.ok()) throw std::runtime_error("no TLS session");
  co_return std::pair(std::move(connected).value(), std::move(accepted_stream).value());
}

TEST_F(ConnectionTest, CarriesEnvelopesOverTls) {
  testing::Certificates files;
  // Throws when the settings cannot be built, since a lambda that returns a value cannot use
  // ASSERT.
  auto settings = [&](const std::string& node) {
    auto built = run(*pool_, build_tls_settings(
                                 {files.path(node + ".pem"), files.path(node + ".key"), files.path("ca.pem"), true}));
    if (!built.ok()) throw std::runtime_error(built.error());
    return built.value();
  };
  auto [dialled, accepted] = socket_pair();
  // The settings are temporaries passed on by reference. They last to the end of this statement,
  // and run does not return before both handshakes are over.
  auto streams = run(*pool_, tls_pair(std::move(dialled), std::move(accepted), *settings("node_a"),
                                      *settings("node_b")));
  TransportSettings a = settings_of("a:1", 1);
  TransportSettings b = settings_of("b:1", 2);
  Linked linked = run(*pool_, link(parts(std::move(streams.first), a), parts(std::move(streams.second), b), a, b));
  run(*pool_, exchange_both_ways(linked));
  // Here the end is asked for with a close frame, so both sides have to finish by themselves over
  // TLS as well.
  linked.dialler->request_close();
  run(*pool_, wait_closed(*linked.acceptor));
  run(*pool_, wait_closed(*linked.dialler));
}

}  // namespace
}  // namespace quorl
