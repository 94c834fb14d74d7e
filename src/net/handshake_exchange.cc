// The handshake operations of Connection: the exchange of hello messages on
// stream 1 before a connection starts.
#include <asio/buffer.hpp>

#include "core/base/overloaded.h"
#include "net/connection.h"
#include "net/wire/handshake_intake.h"

namespace quorl {

namespace {

// The most a handshake read takes at once.
constexpr size_t kHandshakeReadBlock = 262144;

}  // namespace

std::string HandshakeError::text() const {
  return std::visit(Overloaded{[](const std::error_code& error) { return error.message(); },
                               [](Closed) { return std::string("the peer closed the connection"); },
                               [](const std::string& text) { return text; }},
                    why);
}

// Queues the message on the handshake stream of the multiplexer and writes out all that a flush
// then yields.
asio::awaitable<Result<void, std::error_code>> Connection::send_handshake(ConnectionParts& parts,
                                                                         const Handshake& message) {
  EncodedHandshake encoded = encode_handshake(message);
  parts.mux.write_envelope(kHandshakeStream, encoded.kind, std::move(encoded.payload));
  // The buffer given to write_all only points at these bytes, so they stay in the coroutine's
  // frame until the write ends.
  const Bytes out = parts.mux.flush();
  const std::error_code error = co_await parts.stream.write_all(asio::buffer(out));
  if (error) co_return fail(error);
  // Reached only after a write without error: a failed one adds nothing to the count, even if part
  // of it left.
  parts.stats->bytes_sent += out.size();
  co_return Result<void, std::error_code>();
}

// Uses up the frames already in the reader before it reads the stream again. `envelopes` stands
// outside the loop because one message may take several frames, and what an earlier one left there
// must last.
asio::awaitable<Result<Handshake, HandshakeError>> Connection::recv_handshake(ConnectionParts& parts) {
  std::vector<Envelope> envelopes;
  for (;;) {
    auto next = parts.reader.next();
    if (!next.ok()) co_return fail(HandshakeError{std::move(next).error()});
    if (!next.value()) {
      const std::span<uint8_t> room = parts.reader.prepare(kHandshakeReadBlock);
      const auto [error, read] = co_await parts.stream.read_some(asio::buffer(room.data(), room.size()));
      // An empty read without an error counts as the end too; otherwise the loop would go round
      // with no new bytes.
      if (error == asio::error::eof || (!error && read == 0)) {
        co_return fail(HandshakeError{HandshakeError::Closed{}});
      }
      if (error) co_return fail(HandshakeError{error});
      parts.stats->bytes_received += read;
      parts.reader.commit(read);
      continue;
    }
    auto taken = take_handshake_frame(parts.mux, *next.value(), envelopes);
    if (!taken.ok()) {
      // A text is passed on as it is; the other alternative is reported as the peer's end.
      if (auto* text = std::get_if<std::string>(&taken.error())) {
        co_return fail(HandshakeError{std::move(*text)});
      }
      co_return fail(HandshakeError{HandshakeError::Closed{}});
    }
    if (taken.value()) co_return std::move(*taken.value());
  }
}

namespace {

// The parts come in a box: g++ 12 warns, wrongly, about the frame of a
// coroutine whose parameter may throw while it is moved in.
asio::awaitable<void> send_refusal(std::unique_ptr<ConnectionParts> parts, Handshake message) {
  (void)co_await Connection::send_handshake(*parts, message);
  (void)co_await parts->stream.write_all(asio::buffer(kCloseFrame));
  // Comes last, as nothing can be sent after it. The results of both writes are dropped, so it
  // runs even when they fail.
  parts->stream.shutdown_send();
}

}  // namespace

// Not a coroutine itself: the box is filled during this call, before the returned awaitable first
// runs.
asio::awaitable<void> Connection::refuse(ConnectionParts parts, Handshake message) {
  return send_refusal(std::make_unique<ConnectionParts>(std::move(parts)), std::move(message));
}

}  // namespace quorl
