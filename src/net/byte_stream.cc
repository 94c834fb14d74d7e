/*
 * Carries a connection's reads and writes over a bare TCP socket or a TLS stream, whichever the
 * variant holds, and returns their failures as error codes. Gathered writes branch: TLS gets one
 * joined copy, TCP the pieces themselves. The TCP write paths leave the socket non-blocking, while
 * the probe for the peer's end restores the mode it found.
 */
#include "net/byte_stream.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace quorl {

namespace {

// Hands the error back as a value in a tuple, where plain use_awaitable would throw it.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<std::pair<std::error_code, size_t>> ByteStream::read_some(asio::mutable_buffer buffer) {
  auto read_from = [&](auto& stream) { return stream.async_read_some(buffer, kNoThrow); };
  auto [error, read] = co_await std::visit(read_from, stream_);
  // Peers end a TLS stream without close_notify: that is its end, not a
  // fault.
  if (error == asio::ssl::error::stream_truncated) error = asio::error::eof;
  co_return std::pair<std::error_code, size_t>(error, read);
}

asio::awaitable<std::error_code> ByteStream::write_all(asio::const_buffer bytes) {
  auto write_to = [&](auto& stream) { return asio::async_write(stream, bytes, kNoThrow); };
  auto [error, written] = co_await std::visit(write_to, stream_);
  if (!error && written != bytes.size()) error = asio::error::connection_reset;
  co_return error;
}

asio::awaitable<std::error_code> ByteStream::write_all(std::span<const asio::const_buffer> pieces,
                                                       std::vector<uint8_t>& scratch) {
  if (is_tls()) {
    scratch.clear();
    for (const asio::const_buffer& piece : pieces) {
      const auto* bytes = static_cast<const uint8_t*>(piece.data());
      scratch.insert(scratch.end(), bytes, bytes + piece.size());
    }
    co_return co_await write_all(asio::buffer(scratch));
  }
  auto& socket = std::get<asio::ip::tcp::socket>(stream_);
  // What the socket takes at once is written here, without the completion
  // an asynchronous write posts, which would wake another worker to resume
  // this coroutine; only a full socket buffer makes it wait.
  std::error_code error;
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  const size_t total = asio::buffer_size(pieces);
  size_t written = error ? 0 : socket.write_some(pieces, error);
  // A full buffer is no failure: written is then 0 and every piece goes to the asynchronous write
  // below.
  if (error == asio::error::would_block || error == asio::error::try_again) error = {};
  if (error || written == total) co_return error;
  std::vector<asio::const_buffer> rest;
  // Skips what was sent: with pieces of 10, 20 and 5 bytes and 15 written, the first is dropped,
  // the second resumes at its byte 5 and the third goes whole.
  for (const asio::const_buffer& piece : pieces) {
    if (written >= piece.size()) {
      written -= piece.size();
      continue;
    }
    rest.push_back(piece + written);
    written = 0;
  }
  auto [rest_error, rest_written] = co_await asio::async_write(socket, rest, kNoThrow);
  if (!rest_error && rest_written != asio::buffer_size(rest)) rest_error = asio::error::connection_reset;
  co_return rest_error;
}

// A return of 0 without an error means the socket took nothing, so the caller must keep the
// pieces. On a TLS stream std::get throws.
size_t ByteStream::write_now(std::span<const asio::const_buffer> pieces, std::error_code& error) {
  auto& socket = std::get<asio::ip::tcp::socket>(stream_);
  error = {};
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  const size_t written = error ? 0 : socket.write_some(pieces, error);
  if (error == asio::error::would_block || error == asio::error::try_again) error = {};
  return error ? 0 : written;
}

void ByteStream::shutdown_send() {
  std::error_code ignored;
  socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

bool ByteStream::peer_ended() {
  asio::ip::tcp::socket& raw = socket();
  std::error_code error;
  const bool blocking = !raw.non_blocking();
  raw.non_blocking(true, error);
  if (error) return false;
  uint8_t next = 0;
  // Peeking leaves the byte for the next read. Waiting data gives no error and a quiet, open peer
  // gives would_block, so neither counts as the end.
  raw.receive(asio::buffer(&next, 1), asio::socket_base::message_peek, error);
  std::error_code ignored;
  if (blocking) raw.non_blocking(false, ignored);
  return error == asio::error::eof;
}

asio::ip::tcp::socket& ByteStream::socket() {
  if (auto* tls = std::get_if<TlsStream>(&stream_)) return tls->next_layer();
  return std::get<asio::ip::tcp::socket>(stream_);
}

}  // namespace quorl
