// Checks shared by the fuzz targets: a failed check aborts, which libFuzzer
// reports as a crash with the input that caused it.
#pragma once

#include <cstdlib>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/base/bytes.h"
#include "core/msgpack/payload_error.h"
#include "net/wire/compression.h"
#include "net/wire/frame.h"

namespace quorl::fuzz {

inline void check(bool condition) {
  if (!condition) std::abort();
}

inline bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The texts of the frame decoder.
inline bool is_frame_error(std::string_view text) {
  return starts_with(text, "unknown frame version ") || text == "malformed window update" ||
         starts_with(text, "frame of ") || starts_with(text, "unknown frame type ");
}

// The codec the two low bits of a target's first byte choose.
inline Codec codec_of(uint8_t config) {
  static constexpr Codec kCodecs[] = {Codec::Zstd, Codec::Lz4, Codec::Zlib, Codec::None};
  return kCodecs[config & 0x03];
}

// Hands each frame of `bytes`, all that one side sent, to `take`: every one
// must be well-formed under the frame limit, and nothing may be left over
// (the reader compacts, so its count of consumed bytes may have restarted).
template <class Take>
void take_frames(ByteView bytes, uint64_t limit, Take take) {
  FrameReader reader(limit);
  reader.append(bytes);
  for (;;) {
    auto frame = reader.next();
    check(frame.ok());
    if (!frame->has_value()) break;
    take(**frame);
  }
  check(reader.consumed() == reader.buffered());
}

// The texts of a connection's receive path: the frame decoder, the
// multiplexer and the codecs.
inline bool is_receive_error(std::string_view text) {
  if (is_frame_error(text)) return true;
  static constexpr std::string_view kPrefixes[] = {
      // streams and envelopes
      "unknown stream ", "compressed frame on a connection without compression", "stream ",
      "envelope of ", "malformed envelope on stream ", "envelope name is not UTF-8 on stream ",
      // codecs
      "compressed frame without a size up to ", "corrupt zstd frame: ", "corrupt lz4 frame: ",
      "corrupt zlib frame: ", "lz4 frame truncated or larger than ",
      "zlib frame truncated or larger than ",
  };
  for (const std::string_view prefix : kPrefixes) {
    if (starts_with(text, prefix)) return true;
  }
  return false;
}

// Reads one node channel payload. Bad bytes must end in a PayloadError (a
// channel's reader ignores what follows its message, so never the one of
// trailing bytes); a message that reads must write to bytes that read back
// to the same message and write again to the same bytes. Returns the message.
template <class Read, class Write>
auto read_and_rewrite_payload(ByteView payload, Read read, Write write) {
  auto message = read(payload);
  using Message = std::remove_cvref_t<decltype(*message)>;
  if (!message.ok()) {
    check(message.error().kind != PayloadError::Kind::Trailing);
    return std::optional<Message>();
  }
  const Bytes written = write(*message);
  auto again = read(written);
  check(again.ok() && *again == *message);
  check(write(*again) == written);
  return std::optional<Message>(std::move(*message));
}

}  // namespace quorl::fuzz
