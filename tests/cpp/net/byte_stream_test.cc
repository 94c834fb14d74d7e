/*
 * Checks that one gather write through ByteStream delivers its buffers whole and in order when the
 * loopback socket cannot take them at once. The writer is spawned on the pool first and the test
 * then reads the other end, because the two must overlap: the write can finish only while somebody
 * drains the socket.
 */
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "core/base/bytes.h"
#include "net/byte_stream.h"
#include "testing/async.h"

namespace quorl {
namespace {

using asio::ip::tcp;
using testing::run;
using testing::start_pool;

asio::awaitable<Bytes> read_all(tcp::socket& socket, size_t size) {
  Bytes read(size);
  co_await asio::async_read(socket, asio::buffer(read), asio::use_awaitable);
  co_return read;
}

asio::awaitable<std::error_code> write_pieces(ByteStream& stream,
                                              const std::vector<asio::const_buffer>& pieces) {
  std::vector<uint8_t> scratch;
  co_return co_await stream.write_all(pieces, scratch);
}

// More than the socket buffers hold, in pieces of odd sizes: the write
// stops part way through a piece and finishes once the reader drains.
TEST(ByteStream, AGatherWriteLargerThanTheSocketBuffersArrivesWhole) {
  auto pool = start_pool();
  tcp::acceptor acceptor(pool->context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket dialled(pool->context());
  dialled.connect(acceptor.local_endpoint());
  dialled.set_option(tcp::socket::send_buffer_size(16384));
  tcp::socket accepted = acceptor.accept();
  accepted.set_option(tcp::socket::receive_buffer_size(16384));

  std::vector<Bytes> pieces;
  Bytes expected;
  for (size_t size : {1u, 70001u, 3u, 500009u, 12u, 1048573u}) {
    Bytes piece(size);
    // The pattern starts from the piece's offset in the whole, so pieces swapped or repeated would
    // show: the second starts at 1, the third at 70002 mod 256 = 114.
    for (size_t i = 0; i < size; ++i) piece[i] = static_cast<uint8_t>(expected.size() + i * 31);
    expected.insert(expected.end(), piece.begin(), piece.end());
    pieces.push_back(std::move(piece));
  }
  std::vector<asio::const_buffer> buffers;
  // These buffers only point into pieces, and write_pieces holds references, so pieces, buffers
  // and stream must all stay until writing.get() returns.
  for (const Bytes& piece : pieces) buffers.emplace_back(piece.data(), piece.size());

  ByteStream stream(std::move(dialled));
  std::future<std::error_code> writing =
      asio::co_spawn(asio::make_strand(pool->context()), write_pieces(stream, buffers), asio::use_future);
  EXPECT_EQ(run(*pool, read_all(accepted, expected.size())), expected);
  // An error code converts to true when it holds an error, so false means the write succeeded.
  EXPECT_FALSE(writing.get());
}

}  // namespace
}  // namespace quorl
