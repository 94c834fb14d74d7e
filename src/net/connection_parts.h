// ConnectionParts: one connection from its TCP connect (and TLS handshake)
// until it starts: the stream, its multiplexer and frame reader, and what
// the started connection's tasks need.
#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <variant>

#include "net/byte_stream.h"
#include "net/transport_stats.h"
#include "net/wire/frame.h"
#include "net/wire/limits.h"
#include "net/wire/mux.h"
#include "net/wire/transport_settings.h"

namespace quorl {

struct ConnectionParts {
  // A fresh multiplexer (codec none until the handshake agrees on one), an
  // empty frame reader, and the limits of `settings`.
  ConnectionParts(ByteStream stream, const TransportSettings& settings,
                  std::shared_ptr<TransportStats> stats)
      : mux(settings.limits, settings.min_bytes),
        reader(settings.limits.frame()),
        limits(settings.limits),
        stream(std::move(stream)),
        stats(std::move(stats)) {}

  Mux mux;
  // Bytes that came behind the handshake stay here for the started reader.
  FrameReader reader;
  Limits limits;
  ByteStream stream;
  std::shared_ptr<TransportStats> stats;
};

// Why a handshake message could not be read.
struct HandshakeError {
  struct Closed {};  // the end of the stream, or a close frame

  // An I/O error of the stream, the peer's end, or the text of a frame,
  // envelope, decompression or decoding error.
  std::variant<std::error_code, Closed, std::string> why;

  bool closed() const { return std::holds_alternative<Closed>(why); }
  std::string text() const;
};

}  // namespace quorl
