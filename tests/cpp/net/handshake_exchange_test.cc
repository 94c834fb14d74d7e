/*
 * Drives the acceptor's half of the handshake against a raw socket, so that the tests control the
 * exact bytes on the wire and compare the exact bytes that come back. The fixture makes a loopback
 * pair: one end becomes ConnectionParts, on which handshakes are received, sent or refused, and
 * the other stays a plain socket. Parts passed by reference serve several steps of one exchange;
 * they are moved when a connection starts or a refusal consumes them. The coroutines hold the
 * steps of an exchange, and the test bodies run them to their end on the fixture's pool.
 */
#include <gtest/gtest.h>

#include <string>

#include <asio/ip/tcp.hpp>

#include "net/connection.h"
#include "net/runtime/channel.h"
#include "net/runtime/timer.h"
#include "testing/async.h"
#include "testing/bytes.h"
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
using testing::window_update;
using testing::write_all;

// Builds the hello that a dialler with these settings would send, so a test can both write it and
// compare it with what was received.
Hello hello_of(const TransportSettings& settings) {
  return Hello{settings.cluster_name, settings.address, settings.incarnation, settings.codecs,
               settings.limits.frame(), settings.limits.message(), settings.limits.window()};
}

class HandshakeExchangeTest : public ::testing::Test {
 protected:
  HandshakeExchangeTest() {
    own_.address = "acceptor:1";
    own_.incarnation[0] = 1;
    peer_.address = "dialler:1";
    peer_.incarnation[0] = 2;
  }

  // The acceptor's parts over one end of a loopback pair; the other end is a
  // raw socket the test speaks through.
  std::pair<ConnectionParts, tcp::socket> acceptor_and_raw() {
    // Port 0 lets the kernel choose. The blocking connect returns once the connection is in the
    // listener's backlog, so one thread can connect first and accept afterwards.
    tcp::acceptor acceptor(pool_->context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket raw(pool_->context());
    raw.connect(acceptor.local_endpoint());
    return {ConnectionParts(ByteStream(acceptor.accept()), own_, stats_), std::move(raw)};
  }

  TransportSettings own_;
  TransportSettings peer_;
  std::shared_ptr<WorkerPool> pool_ = start_pool();
  std::shared_ptr<TransportStats> stats_ = std::make_shared<TransportStats>();
};

// The hello comes after a ping, in two data frames written a few bytes at a
// time. The answer goes out behind a pong and the hello's credit.
asio::awaitable<void> split_hello(ConnectionParts& parts, tcp::socket& raw, Hello hello) {
  const Bytes hello_record = record("hello", encode_handshake(hello).payload);
  const size_t half = hello_record.size() / 2;
  const Bytes wire = concat(Bytes(kPingFrame.begin(), kPingFrame.end()),
                            data_frame(1, ByteView(hello_record).first(half)),
                            data_frame(1, ByteView(hello_record).subspan(half)));
  // The lambda captures nothing and takes the bytes by value, so they live in the coroutine's
  // frame. The socket is a reference and must outlive the task.
  auto writer = [](tcp::socket& raw, Bytes wire) -> asio::awaitable<void> {
    // Pieces of 7 bytes cut across frame headers and payloads alike, and min shortens the last
    // one: 30 bytes go out as 7, 7, 7, 7 and 2.
    for (size_t at = 0; at < wire.size(); at += 7) {
      co_await write_all(raw, ByteView(wire).subspan(at, std::min<size_t>(7, wire.size() - at)));
      co_await sleep_for(Duration::from_millis(1));
    }
  };
  // Joined before the socket goes: a write's completion may still wait to run
  // after the reader has its bytes.
  const Task writing = spawn(context_of(raw.get_executor()), writer(raw, wire));
  auto received = co_await Connection::recv_handshake(parts);
  if (!received.ok()) throw std::runtime_error(received.error().text());
  EXPECT_EQ(std::get<Hello>(received.value()), hello);
  // The count covers everything on the wire: the ping and the headers of both data frames as well
  // as the hello.
  EXPECT_EQ(parts.stats->bytes_received.load(), wire.size());

  const HelloAck ack{"acceptor:1", {}, Codec::None};
  auto sent = co_await Connection::send_handshake(parts, ack);
  EXPECT_TRUE(sent.ok());
  const Bytes ack_frame = data_frame(1, record("hello-ack", encode_handshake(ack).payload));
  // The credit returned is the size of the hello's record, the sum of both halves; frame headers
  // do not count towards it.
  const Bytes expected = concat(Bytes(kPongFrame.begin(), kPongFrame.end()),
                                window_update(1, static_cast<uint32_t>(hello_record.size())), ack_frame);
  EXPECT_EQ(hex(co_await read_exactly(raw, expected.size())), hex(expected));
  EXPECT_EQ(parts.stats->bytes_sent.load(), expected.size());
  co_await writing.join();
}

TEST_F(HandshakeExchangeTest, ASplitHelloAfterAPingIsReassembledAndAnswered) {
  auto [parts, raw] = acceptor_and_raw();
  run(*pool_, split_hello(parts, raw, hello_of(peer_)));
}

// Reduces the outcome to one string for the table below. A read that neither fails nor completes
// within kPatience gives "no answer", so a hang shows up as a mismatch.
asio::awaitable<std::string> failure_of(ConnectionParts& parts, tcp::socket& raw, Bytes wire, bool end) {
  co_await write_all(raw, wire);
  // Ends just the sending direction, so the reader meets the end of the stream behind the bytes
  // already written.
  if (end) raw.shutdown(tcp::socket::shutdown_send);
  auto received = co_await with_timeout(kPatience, Connection::recv_handshake(parts));
  if (!received) co_return "no answer";
  if (received->ok()) co_return "a message";
  co_return received->error().closed() ? "closed" : received->error().text();
}

TEST_F(HandshakeExchangeTest, ReportsWhatEndedTheRead) {
  const struct {
    Bytes wire;
    // When false, the raw socket stays open, and the failure has to come from the bytes themselves
    // and not from the end of the stream.
    bool end;
    std::string failure;
  } cases[] = {
      {data_frame(3, record("actors", bytes_of("early"))), false,
       "envelope on stream 3 before the handshake"},
      {data_frame(5, record("replication", bytes_of("early"))), false,
       "envelope on stream 5 before the handshake"},
      {Bytes(kCloseFrame.begin(), kCloseFrame.end()), false, "closed"},
      {Bytes(), true, "closed"},
      {data_frame(1, bytes_of("\x00\x00")), true, "closed"},
      {Bytes{1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, "unknown frame version 1"},
      {data_frame(1, record("hello", bytes_of("\x91\xc0"))), false,
       "malformed handshake message \"hello\""},
  };
  for (const auto& c : cases) {
    // A fresh pair for each case, since the one before has failed or been closed.
    auto [parts, raw] = acceptor_and_raw();
    EXPECT_EQ(run(*pool_, failure_of(parts, raw, c.wire, c.end)), c.failure) << hex(c.wire);
  }
}

// What came behind the hello is the started connection's first input; a
// second envelope of the hello's own frame is dropped.
asio::awaitable<void> bytes_behind_the_hello(ConnectionParts parts, tcp::socket& raw, Hello hello) {
  const Bytes first_frame = data_frame(
      1, concat(record("hello", encode_handshake(hello).payload), record("hello", bytes_of("\x90"))));
  // One write carries both frames, so the "actors" frame may already have been read together with
  // the hello when the handshake returns.
  co_await write_all(raw, concat(first_frame, data_frame(3, record("actors", bytes_of("behind")))));
  auto received = co_await Connection::recv_handshake(parts);
  if (!received.ok()) throw std::runtime_error(received.error().text());
  auto [sender, inbox] = make_channel<InboxEvent>();
  // Moving the parts hands over the stream along with what was read from it past the hello. A new
  // stream over the same socket would lose those bytes.
  auto connection = Connection::start(std::move(parts), NodeId{hello.address, hello.incarnation}, sender);
  auto event = co_await with_timeout(kPatience, inbox.recv());
  // The outer optional is empty when the time runs out, the inner one when the channel yields no
  // event.
  if (!event || !*event) throw std::runtime_error("nothing came behind the hello");
  const Received& behind = std::get<Received>(**event);
  // This is the first event in the inbox, so the second "hello" record, which came earlier on the
  // wire, was not delivered.
  EXPECT_EQ(behind.name, "actors");
  EXPECT_EQ(behind.payload, bytes_of("behind"));
  EXPECT_FALSE(connection->is_closed());
  connection->mark_closed();
}

TEST_F(HandshakeExchangeTest, BytesBehindTheHelloStayForTheConnection) {
  auto [parts, raw] = acceptor_and_raw();
  run(*pool_, bytes_behind_the_hello(std::move(parts), raw, hello_of(peer_)));
}

asio::awaitable<Bytes> refused(ConnectionParts parts, tcp::socket& raw) {
  Handshake refusal = HelloReject{"no room"};
  co_await Connection::refuse(std::move(parts), std::move(refusal));
  // Reading to the end shows two things at once: the bytes of the refusal, and that the stream
  // ends after them. If it stayed open, this read would not return.
  co_return co_await read_to_end(raw);
}

TEST_F(HandshakeExchangeTest, ARefusalEndsWithTheCloseFrame) {
  auto [parts, raw] = acceptor_and_raw();
  const Bytes expected =
      concat(data_frame(1, record("hello-reject", encode_handshake(HelloReject{"no room"}).payload)),
             Bytes(kCloseFrame.begin(), kCloseFrame.end()));
  EXPECT_EQ(hex(run(*pool_, refused(std::move(parts), raw))), hex(expected));
}

TEST_F(HandshakeExchangeTest, ARefusalToAPeerThatLeftCompletes) {
  auto [parts, raw] = acceptor_and_raw();
  // The peer's end is gone before the refusal is written, so the write or the wait for the peer's
  // close may fail. The test has no expectation of its own: it passes when the coroutine runs to
  // its end.
  raw.close();
  run(*pool_, Connection::refuse(std::move(parts), HelloDuplicate{}));
}

}  // namespace
}  // namespace quorl
