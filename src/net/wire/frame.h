// Frames: the only thing a connection carries after its optional TLS layer.
//
// A frame is a 12-byte big-endian header (version 2, type, flags, stream,
// length) and, for data and close frames, a payload of `length` bytes:
//
//   offset 0  version  u8   always 2
//          1  type     u8   FrameType
//          2  flags    u16  0x0010 = compressed payload (data frames only)
//          4  stream   u32  1, 3 or 5 for data and window updates, else 0
//          8  length   u32  payload length; a window update's increment
//
// The decoder checks that a frame is well formed and within the frame limit;
// what streams mean is the multiplexer's business.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/base/bytes.h"
#include "core/base/result.h"

namespace quorl {

enum class FrameType : uint8_t {
  Data = 0,
  WindowUpdate = 1,
  Ping = 2,
  Close = 3,
  Pong = 4,
};

inline constexpr size_t kFrameHeaderSize = 12;
inline constexpr uint8_t kFrameVersion = 2;
inline constexpr uint16_t kCompressedFlag = 0x0010;

// The three frames without a payload, byte for byte.
inline constexpr std::array<uint8_t, kFrameHeaderSize> kPingFrame{2, 2};
inline constexpr std::array<uint8_t, kFrameHeaderSize> kCloseFrame{2, 3};
inline constexpr std::array<uint8_t, kFrameHeaderSize> kPongFrame{2, 4};

struct FrameHeader {
  // Appends a header: the version, the type, the flags, the stream and the
  // length, each big-endian.
  static void write(Bytes& out, FrameType type, uint16_t flags, uint32_t stream, uint32_t length);
};

struct DataFrame {
  uint32_t stream = 0;
  Bytes payload;
  bool compressed = false;

  friend bool operator==(const DataFrame&, const DataFrame&) = default;
};

struct WindowUpdateFrame {
  uint32_t stream = 0;
  uint32_t increment = 0;  // never 0 on the wire

  friend bool operator==(const WindowUpdateFrame&, const WindowUpdateFrame&) = default;
};

struct PingFrame {
  friend bool operator==(const PingFrame&, const PingFrame&) = default;
};
struct PongFrame {
  friend bool operator==(const PongFrame&, const PongFrame&) = default;
};
struct CloseFrame {
  friend bool operator==(const CloseFrame&, const CloseFrame&) = default;
};

// A decoded frame whose payload borrows the bytes it was decoded from: the
// multiplexer reads frames in place, without copying their payloads.
struct FrameView {
  FrameType type = FrameType::Data;
  uint32_t stream = 0;
  uint32_t increment = 0;  // window updates only
  bool compressed = false;
  ByteView payload;        // data frames only
};

class FrameReader;

// The result of decoding: a frame, or nothing when more bytes are needed, or
// the error text of a malformed frame.
template <class F>
using FrameDecode = Result<std::optional<F>, std::string>;

struct Frame {
  std::variant<DataFrame, WindowUpdateFrame, PingFrame, PongFrame, CloseFrame> body;

  // Appends the frame's header and payload to `out`.
  void encode(Bytes& out) const;

  // Takes one frame from the front of the reader's unconsumed bytes, copying
  // its payload out; nothing is consumed when more bytes are needed.
  static FrameDecode<Frame> decode(FrameReader& reader);

  FrameView view() const;

  friend bool operator==(const Frame&, const Frame&) = default;
};

// The receive side of one connection: the bytes received and not yet decoded.
class FrameReader {
 public:
  // `limit` is the largest payload a frame may announce.
  explicit FrameReader(uint64_t limit) : limit_(limit) {}

  // Appends received bytes; when every buffered byte was consumed, the buffer
  // is emptied first.
  void append(ByteView bytes);

  // Room for `size` more bytes behind those buffered, for a read to fill in
  // place; commit() then keeps the first `count` of them (at most `size`).
  // The room is valid until the next call on this reader.
  std::span<uint8_t> prepare(size_t size);
  void commit(size_t count);

  // Decodes the next frame in place: its payload stays valid until the next
  // call on this reader. Nothing is consumed when more bytes are needed.
  FrameDecode<FrameView> next();

  uint64_t limit() const { return limit_; }
  // How many leading bytes of the buffer are decoded, and how many are held.
  uint64_t consumed() const { return consumed_; }
  uint64_t buffered() const { return end_; }

 private:
  // Moves the unconsumed rest to the front once more than 64 KiB are
  // consumed and the consumed part is the larger half, so the buffer neither
  // grows without bound nor moves bytes after every small frame.
  void compact();

  // Its first end_ bytes are buffered; the rest is room that reads reuse, so
  // the buffer is allocated (and zeroed) only when it grows.
  Bytes buffer_;
  uint64_t end_ = 0;
  uint64_t consumed_ = 0;
  uint64_t limit_;

  friend struct Frame;
};

}  // namespace quorl
