// ByteStream: a connection's bytes, over plain TCP or TLS over TCP, behind
// one interface.
//
// One read and one write may be outstanding at once, as long as both run on
// the same lane (a connection's reader and writer share one, whose one
// thread serialises them): TLS needs that. Errors come back as error codes;
// nothing here throws but an abort.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

namespace quorl {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

class ByteStream {
 public:
  explicit ByteStream(asio::ip::tcp::socket socket) : stream_(std::move(socket)) {}
  explicit ByteStream(TlsStream stream) : stream_(std::move(stream)) {}

  bool is_tls() const { return std::holds_alternative<TlsStream>(stream_); }

  // Reads what is there, at most the buffer: 0 bytes with an error at the end
  // of the stream (asio::error::eof, also for a TLS stream that ends without
  // close_notify).
  asio::awaitable<std::pair<std::error_code, size_t>> read_some(asio::mutable_buffer buffer);

  // Writes every byte, or fails.
  asio::awaitable<std::error_code> write_all(asio::const_buffer bytes);

  // Writes every byte of `pieces`, in order, or fails: over TCP with gather
  // writes, at once as far as the socket takes them. A TLS session would make each piece records of its own, so it
  // writes the pieces gathered into `scratch` instead.
  asio::awaitable<std::error_code> write_all(std::span<const asio::const_buffer> pieces,
                                             std::vector<uint8_t>& scratch);

  // Over TCP only: writes what the socket takes now, without waiting; the
  // bytes written, and an error other than a full socket buffer.
  size_t write_now(std::span<const asio::const_buffer> pieces, std::error_code& error);

  // Ends the sending direction: the peer reads the end of the stream after
  // what was written. Under TLS the TCP stream is ended without a TLS
  // close_notify, which would need a read of its own; connections end their
  // conversation with a close frame inside the stream instead.
  void shutdown_send();

  asio::ip::tcp::socket& socket();

  // Whether the peer has ended its stream and nothing it sent is left to
  // read from the socket: a look that does not wait and takes nothing.
  bool peer_ended();

 private:
  std::variant<asio::ip::tcp::socket, TlsStream> stream_;
};

}  // namespace quorl
