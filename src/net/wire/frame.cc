/*
 * Turns frames into bytes and received bytes back into frames. Encoding appends to a caller's
 * buffer; on the way in, bytes enter a FrameReader through append(), or prepare() and then
 * commit(), and next() parses them in place. Frame::decode wraps next() and copies the payload
 * out. The reader keeps two offsets into one buffer, with consumed_ <= end_ <= buffer_.size(), and
 * its calls may move the bytes behind them.
 */
#include "net/wire/frame.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/base/endian.h"
#include "core/base/invariant.h"
#include "core/base/overloaded.h"

namespace quorl {
namespace {

constexpr uint64_t kCompactAfter = 65536;

}  // namespace

void FrameHeader::write(Bytes& out, FrameType type, uint16_t flags, uint32_t stream,
                        uint32_t length) {
  const size_t at = out.size();
  out.resize(at + kFrameHeaderSize);
  // Taken after the resize, which may reallocate and leave an earlier pointer dangling.
  uint8_t* header = out.data() + at;
  header[0] = kFrameVersion;
  header[1] = static_cast<uint8_t>(type);
  store_be(header + 2, flags);
  store_be(header + 4, stream);
  store_be(header + 8, length);
}

void Frame::encode(Bytes& out) const {
  std::visit(Overloaded{
                 [&](const DataFrame& data) {
                   // Checked before the cast to the header's 32-bit length: 4294967296 would be
                   // cast to 0, and the receiver would read the payload as further headers.
                   if (data.payload.size() > std::numeric_limits<uint32_t>::max()) {
                     invariant_broken("a frame is bounded well below four gigabytes");
                   }
                   FrameHeader::write(out, FrameType::Data, data.compressed ? kCompressedFlag : 0,
                                      data.stream, static_cast<uint32_t>(data.payload.size()));
                   out.insert(out.end(), data.payload.begin(), data.payload.end());
                 },
                 [&](const WindowUpdateFrame& update) {
                   FrameHeader::write(out, FrameType::WindowUpdate, 0, update.stream,
                                      update.increment);
                 },
                 [&](const PingFrame&) { FrameHeader::write(out, FrameType::Ping, 0, 0, 0); },
                 [&](const PongFrame&) { FrameHeader::write(out, FrameType::Pong, 0, 0, 0); },
                 [&](const CloseFrame&) { FrameHeader::write(out, FrameType::Close, 0, 0, 0); },
             },
             body);
}

// The returned payload points into this frame, so the view must not outlive the frame or a change
// to its body.
FrameView Frame::view() const {
  return std::visit(
      Overloaded{
          [](const DataFrame& data) {
            return FrameView{FrameType::Data, data.stream, 0, data.compressed, data.payload};
          },
          [](const WindowUpdateFrame& update) {
            return FrameView{FrameType::WindowUpdate, update.stream, update.increment, false, {}};
          },
          [](const PingFrame&) { return FrameView{FrameType::Ping, 0, 0, false, {}}; },
          [](const PongFrame&) { return FrameView{FrameType::Pong, 0, 0, false, {}}; },
          [](const CloseFrame&) { return FrameView{FrameType::Close, 0, 0, false, {}}; },
      },
      body);
}

FrameDecode<Frame> Frame::decode(FrameReader& reader) {
  QUORL_ASSIGN_OR_RETURN(const std::optional<FrameView> view, reader.next());
  if (!view) return std::optional<Frame>();
  Frame frame;
  switch (view->type) {
    case FrameType::Data:
      frame.body = DataFrame{view->stream, Bytes(view->payload.begin(), view->payload.end()),
                             view->compressed};
      break;
    case FrameType::WindowUpdate:
      frame.body = WindowUpdateFrame{view->stream, view->increment};
      break;
    case FrameType::Ping: frame.body = PingFrame{}; break;
    case FrameType::Pong: frame.body = PongFrame{}; break;
    case FrameType::Close: frame.body = CloseFrame{}; break;
  }
  // Must follow the payload copy above, because compacting moves the bytes that view->payload
  // points to.
  reader.compact();
  return std::optional<Frame>(std::move(frame));
}

void FrameReader::append(ByteView bytes) {
  // The bytes must not lie in this reader's own buffer, as prepare() may move or reallocate it
  // before they are copied.
  std::span<uint8_t> room = prepare(bytes.size());
  std::copy(bytes.begin(), bytes.end(), room.begin());
  commit(bytes.size());
}

std::span<uint8_t> FrameReader::prepare(size_t size) {
  if (consumed_ != 0 && consumed_ == end_) {
    end_ = 0;
    consumed_ = 0;
  } else {
    compact();
  }
  // With a 100-byte buffer, end_ 90, consumed_ 40 and size 30, only 10 bytes are free; moving the
  // 50 undecoded bytes to the front leaves 50 free, and no resize is needed. The two ranges may
  // overlap, hence memmove.
  if (buffer_.size() - end_ < size && consumed_ != 0) {
    // The undecoded rest moves to the front rather than the buffer growing.
    std::memmove(buffer_.data(), buffer_.data() + consumed_, end_ - consumed_);
    end_ -= consumed_;
    consumed_ = 0;
  }
  if (buffer_.size() - end_ < size) buffer_.resize(end_ + size);
  return std::span<uint8_t>(buffer_.data() + end_, size);
}

void FrameReader::commit(size_t count) { end_ += count; }

void FrameReader::compact() {
  // With consumed_ 70000 and end_ 100000 the remaining 30000 bytes move; with end_ 200000 nothing
  // does, since 130000 bytes would be copied to free 70000.
  if (consumed_ > kCompactAfter && 2 * consumed_ > end_) {
    std::memmove(buffer_.data(), buffer_.data() + consumed_, end_ - consumed_);
    end_ -= consumed_;
    consumed_ = 0;
  }
}

FrameDecode<FrameView> FrameReader::next() {
  compact();
  const uint64_t available = end_ - consumed_;
  if (available < kFrameHeaderSize) return std::optional<FrameView>();
  const uint8_t* header = buffer_.data() + consumed_;
  const uint8_t version = header[0];
  const uint8_t type = header[1];
  const auto flags = load_be<uint16_t>(header + 2);
  const auto stream = load_be<uint32_t>(header + 4);
  const auto length = load_be<uint32_t>(header + 8);
  if (version != kFrameVersion) return fail(fmt::format("unknown frame version {}", version));

  // Handled before the limit check and the wait for a payload, because length is an increment
  // here: it may exceed limit_, and no payload follows the header.
  if (type == static_cast<uint8_t>(FrameType::WindowUpdate)) {
    if (flags != 0 || length == 0) return fail(std::string("malformed window update"));
    consumed_ += kFrameHeaderSize;
    return std::optional<FrameView>(FrameView{FrameType::WindowUpdate, stream, length, false, {}});
  }
  // Refused from the header alone, without waiting for the payload to arrive.
  if (length > limit_) return fail(fmt::format("frame of {} bytes exceeds {}", length, limit_));
  if (available < kFrameHeaderSize + length) return std::optional<FrameView>();
  const ByteView payload(header + kFrameHeaderSize, length);
  // Consumed before the type and flags are checked, so a failure below has used up the frame,
  // whereas the failures above consume nothing.
  consumed_ += kFrameHeaderSize + length;

  switch (type) {
    case static_cast<uint8_t>(FrameType::Data):
      if (flags == 0 || flags == kCompressedFlag) {
        return std::optional<FrameView>(
            FrameView{FrameType::Data, stream, 0, flags == kCompressedFlag, payload});
      }
      break;
    case static_cast<uint8_t>(FrameType::Ping):
    case static_cast<uint8_t>(FrameType::Pong):
      if (flags == 0 && length == 0) {
        return std::optional<FrameView>(FrameView{static_cast<FrameType>(type), 0, 0, false, {}});
      }
      break;
    case static_cast<uint8_t>(FrameType::Close):
      // A close frame may carry a payload; it is skipped along with the header and not handed on.
      if (flags == 0) return std::optional<FrameView>(FrameView{FrameType::Close, 0, 0, false, {}});
      break;
    default:
      break;
  }
  return fail(fmt::format("unknown frame type {} with flags {:#x}", type, flags));
}

}  // namespace quorl
