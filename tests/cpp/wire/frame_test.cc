/*
 * Exercises frames in both directions: the output of Frame::encode is compared with exact bytes,
 * and Frame::decode reads from a FrameReader fed whole, in pieces or byte by byte. Decoding has
 * three outcomes: an error, an empty optional when more bytes are needed, or a frame. A header
 * takes twelve bytes, in the order version, type, flags, stream and length. The FrameReader tests
 * follow consumed() and buffered() to see when the reader drops bytes it has already handed out.
 */
#include <gtest/gtest.h>

#include "net/wire/frame.h"
#include "testing/bytes.h"

namespace quorl {
namespace {

using testing::bytes;
using testing::concat;
using testing::hex;

constexpr uint64_t kLimit = 262144;

// Builds a header with any version and type, including ones the encoder would not write.
// FrameHeader::write fills in flags, stream and length; bytes 0 and 1 are then overwritten.
Bytes header(uint8_t version, uint8_t type, uint16_t flags, uint32_t stream, uint32_t length) {
  Bytes out;
  FrameHeader::write(out, FrameType::Data, flags, stream, length);
  out[0] = version;
  out[1] = type;
  return out;
}

Bytes encoded(const Frame& frame) {
  Bytes out;
  frame.encode(out);
  return out;
}

// Decodes one frame from `input` alone; fails the test when more bytes are
// needed.
Result<Frame, std::string> decode_one(const Bytes& input, uint64_t limit = kLimit) {
  FrameReader reader(limit);
  reader.append(input);
  // A decode error returns from here, before the check for a whole frame, so it is not mistaken
  // for missing bytes.
  QUORL_ASSIGN_OR_RETURN(std::optional<Frame> frame, Frame::decode(reader));
  EXPECT_TRUE(frame.has_value());
  if (!frame) return fail(std::string("more bytes needed"));
  return std::move(*frame);
}

// Returns the text of the expected error. Input that is merely too short also ends up here as an
// error, "more bytes needed", but decode_one has then already failed the test.
std::string decode_error(const Bytes& input) {
  auto frame = decode_one(input);
  EXPECT_FALSE(frame.ok());
  return frame.ok() ? std::string() : frame.error();
}

TEST(Frame, FixedFramesAreTheirConstants) {
  EXPECT_EQ(hex(encoded(Frame{PingFrame{}})), "02 02 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(hex(encoded(Frame{CloseFrame{}})), "02 03 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(hex(encoded(Frame{PongFrame{}})), "02 04 00 00 00 00 00 00 00 00 00 00");
  // The hex text above pins the bytes, and these lines tie the constants to the encoder, so that
  // neither can change alone.
  EXPECT_EQ(encoded(Frame{PingFrame{}}), Bytes(kPingFrame.begin(), kPingFrame.end()));
  EXPECT_EQ(encoded(Frame{CloseFrame{}}), Bytes(kCloseFrame.begin(), kCloseFrame.end()));
  EXPECT_EQ(encoded(Frame{PongFrame{}}), Bytes(kPongFrame.begin(), kPongFrame.end()));
}

TEST(Frame, HeadersAreBigEndian) {
  // From the left: version 02, type 00, flags 0010 for a compressed payload, stream 5, length 2,
  // then the payload.
  EXPECT_EQ(hex(encoded(Frame{DataFrame{5, bytes({0xaa, 0xbb}), true}})),
            "02 00 00 10 00 00 00 05 00 00 00 02 aa bb");
  EXPECT_EQ(hex(encoded(Frame{WindowUpdateFrame{3, 0x01020304}})),
            "02 01 00 00 00 00 00 03 01 02 03 04");
}

TEST(Frame, EveryFrameDecodesToItself) {
  // The edges are an empty payload, one of exactly kLimit bytes, and the largest 32-bit increment.
  const Frame frames[] = {
      Frame{DataFrame{1, {}, false}},
      Frame{DataFrame{3, bytes({1, 2, 3}), false}},
      Frame{DataFrame{5, Bytes(kLimit, 7), true}},
      Frame{WindowUpdateFrame{3, 1}},
      Frame{WindowUpdateFrame{9, 0xffffffff}},
      Frame{PingFrame{}},
      Frame{PongFrame{}},
      Frame{CloseFrame{}},
  };
  for (const Frame& frame : frames) {
    auto decoded = decode_one(encoded(frame));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(*decoded, frame);
  }
}

TEST(Frame, NothingIsConsumedUntilTheFrameIsWhole) {
  const Bytes data = encoded(Frame{DataFrame{3, bytes({1, 2, 3, 4}), false}});
  FrameReader reader(kLimit);
  // The frame has 16 bytes, of which the loop feeds 15. Up to the 11th the header is short; from
  // the 12th to the 15th only the payload is. Both must give no error and leave consumed() at 0,
  // so that the next attempt starts at the header again.
  for (size_t i = 0; i + 1 < data.size(); ++i) {
    reader.append(ByteView(data).subspan(i, 1));
    auto frame = Frame::decode(reader);
    ASSERT_TRUE(frame.ok());
    EXPECT_FALSE(frame->has_value()) << "after " << i + 1 << " bytes";
    EXPECT_EQ(reader.consumed(), 0u);
  }
  reader.append(ByteView(data).subspan(data.size() - 1));
  auto frame = Frame::decode(reader);
  ASSERT_TRUE(frame.ok() && frame->has_value());
  EXPECT_EQ(**frame, (Frame{DataFrame{3, bytes({1, 2, 3, 4}), false}}));
}

TEST(Frame, ElevenBytesAreTooFewAndAWindowUpdateNeedsTwelve) {
  // The length field holds 10 here, but no payload follows. A decoder that waited for ten more
  // bytes would fail this test.
  const Bytes update = encoded(Frame{WindowUpdateFrame{3, 10}});
  FrameReader reader(kLimit);
  reader.append(ByteView(update).first(11));
  auto partial = Frame::decode(reader);
  ASSERT_TRUE(partial.ok());
  EXPECT_FALSE(partial->has_value());
  reader.append(ByteView(update).last(1));
  auto whole = Frame::decode(reader);
  ASSERT_TRUE(whole.ok() && whole->has_value());
  EXPECT_EQ(**whole, (Frame{WindowUpdateFrame{3, 10}}));
}

TEST(Frame, TheLimitIsCheckedFromTheHeaderAlone) {
  auto at_limit = decode_one(concat(header(2, 0, 0, 3, kLimit), Bytes(kLimit, 1)));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  // Only the 12 header bytes of the larger frame have arrived.
  EXPECT_EQ(decode_error(header(2, 0, 0, 3, kLimit + 1)), "frame of 262145 bytes exceeds 262144");
  // A window update's length is its increment, which no limit bounds.
  EXPECT_TRUE(decode_one(header(2, 1, 0, 3, 0xffffffff)).ok());
}

TEST(Frame, MalformedFramesNameTheirFault) {
  // The version is judged before the type, so version 3 is named even with the type of a ping. A
  // ping or pong with a payload gets the same text as an unknown type. A window update must have a
  // nonzero increment and no flags, and data refuses flag 0x1 although it accepts 0x10.
  const std::pair<Bytes, std::string> cases[] = {
      {header(1, 0, 0, 3, 0), "unknown frame version 1"},
      {header(3, 2, 0, 0, 0), "unknown frame version 3"},
      {header(2, 1, 0, 3, 0), "malformed window update"},
      {header(2, 1, 0x0010, 3, 5), "malformed window update"},
      {concat(header(2, 0, 0x0001, 3, 1), bytes({0})), "unknown frame type 0 with flags 0x1"},
      {concat(header(2, 2, 0, 0, 1), bytes({0})), "unknown frame type 2 with flags 0x0"},
      {concat(header(2, 4, 0, 0, 1), bytes({0})), "unknown frame type 4 with flags 0x0"},
      {header(2, 2, 0x0010, 0, 0), "unknown frame type 2 with flags 0x10"},
      {header(2, 3, 0x8000, 0, 0), "unknown frame type 3 with flags 0x8000"},
      {header(2, 5, 0, 0, 0), "unknown frame type 5 with flags 0x0"},
      {header(2, 255, 0xffff, 0, 0), "unknown frame type 255 with flags 0xffff"},
  };
  for (const auto& [input, text] : cases) EXPECT_EQ(decode_error(input), text) << hex(input);
}

TEST(Frame, ACloseMayCarryAPayloadOnAnyStream) {
  // One input has three payload bytes and the other names stream 7. Both decode to a plain
  // CloseFrame, so neither detail is kept.
  for (const Bytes& input : {concat(header(2, 3, 0, 0, 3), bytes({1, 2, 3})), header(2, 3, 0, 7, 0)}) {
    auto frame = decode_one(input);
    ASSERT_TRUE(frame.ok()) << frame.error();
    EXPECT_EQ(*frame, Frame{CloseFrame{}});
  }
  // Nor is the stream of a ping or pong looked at.
  auto ping = decode_one(header(2, 2, 0, 9, 0));
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(*ping, Frame{PingFrame{}});
}

TEST(FrameReader, CompactsOnceTheConsumedHeadIsTheLargerHalf) {
  // Five frames of 16396 bytes, then the start of another: the fourth frame
  // takes the consumed head above 64 KiB.
  Bytes input;
  for (int i = 0; i < 5; ++i) Frame{DataFrame{3, Bytes(16384, 1), false}}.encode(input);
  const Bytes start = bytes({2, 0, 0, 0, 0, 0});
  input.insert(input.end(), start.begin(), start.end());
  FrameReader reader(kLimit);
  reader.append(input);
  // After three frames 49188 of the 81986 bytes are consumed. That is already more than half, but
  // still below 64 KiB, so nothing moves.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Frame::decode(reader).ok());
    EXPECT_EQ(reader.consumed(), (i + 1) * 16396u);
  }
  ASSERT_TRUE(Frame::decode(reader).ok());
  // The fourth frame takes the consumed head to 65584 bytes, just above 65536, with 16402 left.
  // The tail moves to the front, which resets consumed() to 0.
  EXPECT_EQ(reader.consumed(), 0u);
  EXPECT_EQ(reader.buffered(), 16396u + start.size());
  // Decoding the fifth frame shows that the moved bytes arrived intact.
  auto fifth = Frame::decode(reader);
  ASSERT_TRUE(fifth.ok() && fifth->has_value());
  EXPECT_EQ(**fifth, (Frame{DataFrame{3, Bytes(16384, 1), false}}));
}

TEST(FrameReader, KeepsTheBufferWhenTheTailIsTheLargerPart) {
  Bytes input;
  for (int i = 0; i < 5; ++i) Frame{DataFrame{3, Bytes(16384, 1), false}}.encode(input);
  Frame{DataFrame{3, Bytes(100000, 1), false}}.encode(input);
  // The sixth frame is now one byte short, which leaves a tail of 100011 bytes.
  input.pop_back();
  FrameReader reader(kLimit);
  reader.append(input);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Frame::decode(reader).ok());
  // The head of 81980 bytes is above 64 KiB but smaller than the tail, so it stays. As buffered()
  // equals the whole input, it counts the consumed bytes as well.
  EXPECT_EQ(reader.consumed(), 5u * (12 + 16384));
  EXPECT_EQ(reader.buffered(), input.size());
}

TEST(FrameReader, EmptiesAFullyConsumedBufferBeforeAppending) {
  FrameReader reader(kLimit);
  reader.append(encoded(Frame{PingFrame{}}));
  ASSERT_TRUE(Frame::decode(reader).ok());
  // Decoding alone does not drop these 12 bytes, since the head is far below 64 KiB. The next
  // append does, so buffered() then counts only the two new bytes.
  EXPECT_EQ(reader.consumed(), 12u);
  reader.append(bytes({2, 4}));
  EXPECT_EQ(reader.consumed(), 0u);
  EXPECT_EQ(reader.buffered(), 2u);
}

TEST(FrameReader, FramesInPlaceBorrowTheBuffer) {
  FrameReader reader(kLimit);
  Bytes input = encoded(Frame{DataFrame{5, bytes({9, 8, 7}), true}});
  Frame{WindowUpdateFrame{1, 77}}.encode(input);
  reader.append(input);
  auto data = reader.next();
  ASSERT_TRUE(data.ok() && data->has_value());
  EXPECT_EQ((*data)->type, FrameType::Data);
  EXPECT_EQ((*data)->stream, 5u);
  EXPECT_TRUE((*data)->compressed);
  EXPECT_EQ(hex((*data)->payload), "09 08 07");
  auto update = reader.next();
  ASSERT_TRUE(update.ok() && update->has_value());
  EXPECT_EQ((*update)->type, FrameType::WindowUpdate);
  EXPECT_EQ((*update)->increment, 77u);
  // With both frames taken, an empty reader is no error: next() gives an empty optional, as
  // Frame::decode does.
  auto none = reader.next();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace quorl
