#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/base/endian.h"
#include "net/wire/mux.h"
#include "testing/bytes.h"
#include "testing/payloads.h"

namespace quorl {
namespace {

using testing::bytes;
using testing::bytes_of;
using testing::compressible_bytes;
using testing::concat;
using testing::hex;
using testing::random_bytes;

Limits limits(uint64_t frame, uint64_t message, uint64_t window) {
  auto made = Limits::make(frame, message, window);
  EXPECT_TRUE(made.ok()) << made.error();
  return *made;
}

// The bytes of one record: L, N, the name and the payload.
Bytes record(uint32_t length, uint8_t name_length, std::string_view name, ByteView payload) {
  Bytes out(5);
  store_be(out.data(), length);
  out[4] = name_length;
  return concat(out, name, payload);
}

Bytes record(std::string_view name, ByteView payload) {
  return record(static_cast<uint32_t>(1 + name.size() + payload.size()),
                static_cast<uint8_t>(name.size()), name, payload);
}

Frame data(uint32_t stream, Bytes payload, bool compressed = false) {
  return Frame{DataFrame{stream, std::move(payload), compressed}};
}

std::vector<Frame> frames_of(const Bytes& flushed) {
  FrameReader reader(std::numeric_limits<uint32_t>::max());
  reader.append(flushed);
  std::vector<Frame> frames;
  for (;;) {
    auto frame = Frame::decode(reader);
    EXPECT_TRUE(frame.ok()) << frame.error();
    if (!frame.ok() || !frame->has_value()) break;
    frames.push_back(std::move(**frame));
  }
  EXPECT_EQ(reader.consumed(), reader.buffered()) << "flush ends within a frame";
  return frames;
}

std::vector<Envelope> received(Mux& mux, const Frame& frame) {
  auto envelopes = mux.receive(frame);
  EXPECT_TRUE(envelopes.ok()) << envelopes.error();
  return envelopes.ok() ? std::move(*envelopes) : std::vector<Envelope>();
}

std::string error_of(Mux& mux, const Frame& frame) {
  auto envelopes = mux.receive(frame);
  EXPECT_FALSE(envelopes.ok());
  return envelopes.ok() ? std::string() : envelopes.error();
}

TEST(Mux, ReplicationAloneGoesOnStreamFive) {
  const std::pair<std::string_view, StreamId> cases[] = {
      {"replication", 5}, {"membership", 3}, {"actors", 3},       {"replies", 3},
      {"replications", 3}, {"Replication", 3}, {"replication ", 3}, {"", 3},
  };
  for (const auto& [name, stream] : cases) EXPECT_EQ(stream_of_name(name), stream) << name;
}

TEST(Mux, WritesOneRecordPerEnvelope) {
  Mux mux(Limits(), 4096);
  mux.write_envelope(kChannelStream, "actors", bytes_of("ab"));
  const std::vector<Frame> frames = frames_of(mux.flush());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], data(3, bytes({0, 0, 0, 9, 6, 'a', 'c', 't', 'o', 'r', 's', 'a', 'b'})));
  EXPECT_EQ(mux.send_window(kChannelStream), Limits::kDefaultWindow - 13);
  EXPECT_TRUE(mux.flush().empty());
}

TEST(Mux, FlushesStreamsInOrderAfterQueuedFrames) {
  Mux mux(Limits(), 4096);
  mux.write_envelope(kReplicationStream, "replication", bytes_of("r"));
  mux.write_envelope(kChannelStream, "actors", bytes_of("a"));
  mux.write_envelope(kHandshakeStream, "hello", bytes_of("h"));
  mux.release(kReplicationStream, 7);
  ASSERT_TRUE(received(mux, Frame{PingFrame{}}).empty());
  const std::vector<Frame> frames = frames_of(mux.flush());
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0], Frame{PongFrame{}});
  EXPECT_EQ(frames[1], data(1, record("hello", bytes_of("h"))));
  EXPECT_EQ(frames[2], data(3, record("actors", bytes_of("a"))));
  EXPECT_EQ(frames[3], (Frame{WindowUpdateFrame{5, 7}}));
  EXPECT_EQ(frames[4], data(5, record("replication", bytes_of("r"))));
}

TEST(Mux, FramesHandedOverPayloadsLikeCopiedOnes) {
  const Bytes large = random_bytes(70000, 3);
  const Bytes small = random_bytes(100, 4);
  Mux copied(Limits(), 4096);
  Mux handed(Limits(), 4096);
  for (const Bytes* payload : {&small, &large, &small, &large, &large}) {
    copied.write_envelope(kChannelStream, "actors", ByteView(*payload));
    handed.write_envelope(kChannelStream, "actors", Bytes(*payload));
  }
  const Bytes frames = copied.flush();
  EXPECT_TRUE(frames == handed.flush());
  EXPECT_EQ(frames_of(frames).size(), 1u);
}

// A gather write sends large runs from the queue itself and copies small
// ones: the frames of one flush keep their bytes while more envelopes are
// queued behind them, whether they point into the queue, copied every byte
// (the queue then reuses its segment), or both, a later frame of the flush
// emptying a segment that an earlier one points into; every flush matches
// the frames copied out.
TEST(Mux, GatherFramesKeepTheirBytesWhileMoreIsQueued) {
  struct Case {
    const char* name;
    uint64_t frame;
    uint8_t envelopes;
    size_t size;
  };
  for (const Case& c : {Case{"pointed to", 262144, 40, 1000}, Case{"copied", 262144, 10, 100},
                        Case{"pointed to, then copied", 20000, 30, 1000}}) {
    Mux gathered(limits(c.frame, Limits::kDefaultMessage, 262144), 4096);
    Mux copied(limits(c.frame, Limits::kDefaultMessage, 262144), 4096);
    auto write = [&](uint8_t seed) {
      for (uint8_t i = 0; i < c.envelopes; ++i) {
        const Bytes payload = random_bytes(c.size, seed + i);
        gathered.write_envelope(kChannelStream, "actors", ByteView(payload));
        copied.write_envelope(kChannelStream, "actors", ByteView(payload));
      }
    };
    OutFrames out;
    for (const uint8_t seed : {1, 2, 3}) {
      write(seed);
      const Bytes expected = copied.flush();
      gathered.flush_into(out);
      write(seed + 100);
      Bytes sent;
      out.append_to(sent);
      EXPECT_TRUE(sent == expected) << c.name << ", flush " << int{seed};
      out.clear();
      // What the next round writes follows what this one queued last.
      gathered.flush_into(out);
      out.clear();
      (void)copied.flush();
    }
  }
}

TEST(Mux, CutsFramesAtTheFrameLimit) {
  Mux mux(limits(1000, Limits::kDefaultMessage, 262144), 4096);
  const Bytes payload = random_bytes(2489, 1);
  mux.write_envelope(kChannelStream, "actors", payload);
  const std::vector<Frame> frames = frames_of(mux.flush());
  const Bytes whole = record("actors", payload);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], data(3, Bytes(whole.begin(), whole.begin() + 1000)));
  EXPECT_EQ(frames[1], data(3, Bytes(whole.begin() + 1000, whole.begin() + 2000)));
  EXPECT_EQ(frames[2], data(3, Bytes(whole.begin() + 2000, whole.end())));
}

TEST(Mux, AStreamWithoutWindowDoesNotHoldBackTheOthers) {
  Mux mux(limits(262144, Limits::kDefaultMessage, 100), 4096);
  mux.write_envelope(kChannelStream, "actors", Bytes(289, 1));
  mux.write_envelope(kReplicationStream, "replication", Bytes(30, 2));
  std::vector<Frame> frames = frames_of(mux.flush());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(std::get<DataFrame>(frames[0].body).payload.size(), 100u);
  EXPECT_EQ(frames[1], data(5, record("replication", Bytes(30, 2))));
  EXPECT_EQ(mux.send_window(kChannelStream), 0u);
  EXPECT_TRUE(mux.flush().empty());

  mux.write_envelope(kReplicationStream, "replication", Bytes(10, 3));
  frames = frames_of(mux.flush());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], data(5, record("replication", Bytes(10, 3))));

  ASSERT_TRUE(received(mux, Frame{WindowUpdateFrame{3, 150}}).empty());
  frames = frames_of(mux.flush());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(std::get<DataFrame>(frames[0].body).payload.size(), 150u);
  EXPECT_EQ(mux.send_window(kChannelStream), 0u);
}

// Credit rides with any other frame; alone it waits for an eighth of a
// window on one stream, so that an envelope taken costs no write of its own.
TEST(Mux, CreditGoesWithOtherFramesOrOnceAnEighthOfAWindowWaits) {
  Mux mux(limits(262144, Limits::kDefaultMessage, 8000), 4096);
  mux.release(kChannelStream, 0);
  EXPECT_TRUE(mux.flush().empty());
  mux.release(kChannelStream, 999);
  mux.release(kReplicationStream, 999);
  EXPECT_FALSE(mux.has_frames_to_send());
  EXPECT_TRUE(mux.flush().empty());
  EXPECT_EQ(mux.pending_credit(kChannelStream), 999u);

  // An envelope on one stream takes every stream's credit along.
  mux.write_envelope(kReplicationStream, "replication", bytes_of("r"));
  EXPECT_EQ(frames_of(mux.flush()),
            (std::vector<Frame>{Frame{WindowUpdateFrame{3, 999}}, Frame{WindowUpdateFrame{5, 999}},
                                data(5, record("replication", bytes_of("r")))}));

  // So does a pong.
  mux.release(kChannelStream, 7);
  ASSERT_TRUE(received(mux, Frame{PingFrame{}}).empty());
  EXPECT_EQ(frames_of(mux.flush()),
            (std::vector<Frame>{Frame{PongFrame{}}, Frame{WindowUpdateFrame{3, 7}}}));

  // An eighth of a window goes alone, that stream's only.
  mux.release(kChannelStream, 1000);
  mux.release(kReplicationStream, 1);
  EXPECT_TRUE(mux.has_frames_to_send());
  EXPECT_EQ(frames_of(mux.flush()), (std::vector<Frame>{Frame{WindowUpdateFrame{3, 1000}}}));
  EXPECT_EQ(mux.pending_credit(kReplicationStream), 1u);

  // Credit beyond what one increment states goes out in several updates.
  mux.release(kHandshakeStream, 0x100000005);
  EXPECT_EQ(frames_of(mux.flush()), (std::vector<Frame>{Frame{WindowUpdateFrame{1, 0xffffffff}},
                                                        Frame{WindowUpdateFrame{1, 6}}}));
  EXPECT_EQ(mux.pending_credit(kHandshakeStream), 0u);
}

// A sender that spends its whole window on envelopes the node then takes
// gets it back: the credit held back never stalls it.
TEST(Mux, ASenderOutOfWindowIsCreditedOnceTheNodeTakesItsEnvelopes) {
  for (const uint64_t window : {1ul, 2ul, 3ul, 9ul, 100ul, 1001ul}) {
    Mux sender(limits(262144, Limits::kDefaultMessage, window), 4096);
    Mux receiver(limits(262144, Limits::kDefaultMessage, window), 4096);
    for (int i = 0; i < 50; ++i) sender.write_envelope(kChannelStream, "a", Bytes(40, 1));
    int taken = 0;
    for (int turn = 0; turn < 100000 && taken < 50; ++turn) {
      for (const Frame& frame : frames_of(sender.flush())) {
        for (const Envelope& envelope : received(receiver, frame)) {
          receiver.release(envelope.stream, envelope.credit);
          ++taken;
        }
      }
      for (const Frame& frame : frames_of(receiver.flush())) (void)received(sender, frame);
    }
    EXPECT_EQ(taken, 50) << "window " << window;
  }
}

TEST(Mux, PingsAndPongs) {
  Mux mux(Limits(), 4096);
  EXPECT_TRUE(received(mux, Frame{PingFrame{}}).empty());
  EXPECT_EQ(frames_of(mux.flush()), (std::vector<Frame>{Frame{PongFrame{}}}));
  EXPECT_TRUE(received(mux, Frame{PongFrame{}}).empty());
  EXPECT_TRUE(received(mux, Frame{CloseFrame{}}).empty());
  EXPECT_TRUE(mux.flush().empty());
  mux.queue_ping();
  EXPECT_EQ(frames_of(mux.flush()), (std::vector<Frame>{Frame{PingFrame{}}}));

  // Pings that arrive while nothing is flushed owe the peer one pong: a peer
  // that pings and never reads does not grow the output.
  for (int i = 0; i < 100000; ++i) (void)mux.receive(Frame{PingFrame{}});
  mux.queue_ping();
  mux.queue_ping();
  EXPECT_EQ(frames_of(mux.flush()), (std::vector<Frame>{Frame{PongFrame{}}, Frame{PingFrame{}}}));
}

// The writer sleeps through frames that leave the mux nothing to send: the
// answer must match what a flush then produces, in every state.
TEST(Mux, TellsWhetherAFlushWouldSendAnything) {
  Mux mux(limits(262144, Limits::kDefaultMessage, 100), 4096);
  const std::pair<std::string_view, std::function<void()>> steps[] = {
      {"fresh", [] {}},
      {"credit 0", [&] { mux.release(kChannelStream, 0); }},
      {"credit", [&] { mux.release(kReplicationStream, 7); }},
      {"ping", [&] { (void)mux.receive(Frame{PingFrame{}}); }},
      {"pong", [&] { (void)mux.receive(Frame{PongFrame{}}); }},
      {"envelope beyond the window", [&] { mux.write_envelope(kChannelStream, "a", Bytes(200, 1)); }},
      {"window closed", [] {}},
      {"window update", [&] { (void)mux.receive(Frame{WindowUpdateFrame{3, 10}}); }},
      {"start of a record", [&] { (void)mux.receive(data(5, Bytes{0, 0, 0, 9, 1})); }},
  };
  for (const auto& [name, step] : steps) {
    step();
    const bool expected = mux.has_frames_to_send();
    EXPECT_EQ(expected, !mux.flush().empty()) << name;
  }
}

TEST(Mux, CutsEveryCompleteRecordOfAFrame) {
  Mux mux(Limits(), 4096);
  const Bytes first = record("actors", bytes_of("one"));
  const Bytes second = record("replies", {});
  const std::vector<Envelope> envelopes = received(mux, data(3, concat(first, second)));
  ASSERT_EQ(envelopes.size(), 2u);
  EXPECT_EQ(envelopes[0], (Envelope{"actors", bytes_of("one"), 3, first.size()}));
  EXPECT_EQ(envelopes[1], (Envelope{"replies", {}, 3, second.size()}));
  EXPECT_EQ(mux.pending_credit(kChannelStream), 0u);
  EXPECT_EQ(mux.receive_window(kChannelStream),
            Limits::kDefaultWindow - first.size() - second.size());
}

TEST(Mux, CreditsARecordInReassemblyAsItArrives) {
  const Bytes payload = random_bytes(300, 2);
  const Bytes whole = concat(record("actors", payload), record("replies", bytes_of("x")));
  const size_t first_size = whole.size() - 13;
  for (const size_t piece : {1ul, 2ul, 3ul, 4ul, 5ul, 6ul, 11ul, 12ul, 100ul, first_size - 1}) {
    Mux mux(Limits(), 4096);
    std::vector<Envelope> envelopes;
    uint64_t credited = 0;
    for (size_t at = 0; at < whole.size(); at += piece) {
      const size_t size = std::min(piece, whole.size() - at);
      const Bytes piece_bytes(whole.begin() + at, whole.begin() + at + size);
      for (Envelope& envelope : received(mux, data(5, piece_bytes))) {
        credited += envelope.credit;
        envelopes.push_back(std::move(envelope));
      }
      mux.release(kReplicationStream, 0);
      for (const Frame& frame : frames_of(mux.flush())) {
        credited += std::get<WindowUpdateFrame>(frame.body).increment;
      }
    }
    credited += mux.pending_credit(kReplicationStream);
    ASSERT_EQ(envelopes.size(), 2u) << piece;
    EXPECT_EQ(envelopes[0].payload, payload);
    EXPECT_EQ(envelopes[1].name, "replies");
    EXPECT_EQ(credited, whole.size()) << "every byte is credited once, in pieces of " << piece;
  }
}

TEST(Mux, AWholeRecordInOneFrameCarriesAllItsCredit) {
  Mux mux(Limits(), 4096);
  const Bytes start = bytes({0, 0, 0, 4, 3, 'a'});
  EXPECT_TRUE(received(mux, data(3, start)).empty());
  EXPECT_EQ(mux.pending_credit(kChannelStream), 6u);
  const std::vector<Envelope> envelopes = received(mux, data(3, bytes({'b', 'c'})));
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(envelopes[0], (Envelope{"abc", {}, 3, 2}));
}

TEST(Mux, RecordsAreBoundedByTheMessageLimit) {
  constexpr uint64_t kMessage = Limits::kDefaultMessage;
  const Limits wide = limits(8 << 20, kMessage, 8 << 20);
  const std::string longest_name(255, 'n');
  {
    Mux mux(wide, 4096);
    const std::vector<Envelope> envelopes =
        received(mux, data(3, record(kMessage + 256, 255, longest_name, Bytes(kMessage, 1))));
    ASSERT_EQ(envelopes.size(), 1u);
    EXPECT_EQ(envelopes[0].payload.size(), kMessage);
  }
  const std::pair<Bytes, std::string> cases[] = {
      // The length alone decides, as soon as its four bytes arrive.
      {record(kMessage + 257, 255, "", {}), "envelope of 4194561 bytes on stream 3"},
      {bytes({0, 0, 0, 0}), "envelope of 0 bytes on stream 3"},
      {bytes({0xff, 0xff, 0xff, 0xff, 1}), "envelope of 4294967295 bytes on stream 3"},
      {record(kMessage + 256, 10, "0123456789", Bytes(kMessage + 245, 1)),
       "malformed envelope on stream 3"},
      {record(3, 5, "ab", {}), "malformed envelope on stream 3"},
      {record(1, 1, "", {}), "malformed envelope on stream 3"},
      {record(3, 2, "\xc3\x28", {}), "envelope name is not UTF-8 on stream 3"},
      {record(4, 3, "a\xed\xa0", {}), "envelope name is not UTF-8 on stream 3"},
  };
  for (const auto& [input, text] : cases) {
    Mux mux(wide, 4096);
    EXPECT_EQ(error_of(mux, data(3, input)), text);
  }
}

TEST(Mux, ANameLongerThanItsRecordIsRefusedWhenTheRecordEnds) {
  Mux mux(Limits(), 4096);
  EXPECT_TRUE(received(mux, data(3, bytes({0, 0, 0, 3, 5}))).empty());
  EXPECT_TRUE(received(mux, data(3, bytes({'a'}))).empty());
  EXPECT_EQ(error_of(mux, data(3, bytes({'b'}))), "malformed envelope on stream 3");
}

TEST(Mux, AnErrorDropsTheEnvelopesOfItsFrame) {
  Mux mux(Limits(), 4096);
  const Frame bad = data(3, concat(record("actors", bytes_of("ok")), bytes({0, 0, 0, 0})));
  EXPECT_EQ(error_of(mux, bad), "envelope of 0 bytes on stream 3");
  Mux reader(Limits(), 4096);
  std::vector<Envelope> envelopes;
  ASSERT_TRUE(reader.receive_into(data(5, record("replication", {})).view(), envelopes).ok());
  EXPECT_FALSE(reader.receive_into(bad.view(), envelopes).ok());
  ASSERT_EQ(envelopes.size(), 1u) << "envelopes of earlier frames stay";
  EXPECT_EQ(envelopes[0].name, "replication");
}

TEST(Mux, RefusesMoreBytesThanTheWindow) {
  Mux mux(limits(262144, Limits::kDefaultMessage, 9), 4096);
  EXPECT_EQ(error_of(mux, data(3, Bytes(10, 0xff))), "stream 3 exceeded its window");
  EXPECT_TRUE(received(mux, data(5, bytes({0, 0, 0, 20, 0, 1, 2, 3, 4}))).empty());
  EXPECT_EQ(mux.receive_window(kReplicationStream), 0u);
  EXPECT_EQ(error_of(mux, data(5, bytes({1}))), "stream 5 exceeded its window");
}

TEST(Mux, RefusesUnknownStreams) {
  for (const uint32_t stream : {0u, 2u, 4u, 6u, 7u, 0xffffffffu}) {
    Mux mux(Limits(), 4096);
    const std::string text = fmt::format("unknown stream {}", stream);
    EXPECT_EQ(error_of(mux, Frame{WindowUpdateFrame{stream, 1}}), text);
    EXPECT_EQ(error_of(mux, data(stream, bytes({1}))), text);
  }
}

TEST(Mux, PeerCreditSaturates) {
  Mux mux(limits(262144, Limits::kDefaultMessage, std::numeric_limits<uint64_t>::max() - 1), 4096);
  EXPECT_TRUE(received(mux, Frame{WindowUpdateFrame{3, 5}}).empty());
  EXPECT_EQ(mux.send_window(kChannelStream), std::numeric_limits<uint64_t>::max());
}

TEST(Mux, CompressesChunksFromTheThresholdWhenThatPays) {
  const std::string name = "actors";  // a record head of 11 bytes
  const struct {
    Bytes payload;
    bool compressed;
  } cases[] = {
      {compressible_bytes(4095 - 11, 1), false},
      {random_bytes(4096 - 11, 2), false},
      {compressible_bytes(4096 - 11, 3), true},
  };
  for (const Codec codec : {Codec::Zstd, Codec::Lz4, Codec::Zlib}) {
    for (const auto& [payload, compressed] : cases) {
      Mux sender(Limits(), 4096);
      sender.set_codec(codec);
      sender.write_envelope(kChannelStream, name, payload);
      const std::vector<Frame> frames = frames_of(sender.flush());
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(std::get<DataFrame>(frames[0].body).compressed, compressed)
          << codec_name(codec) << " " << payload.size();
      // Windows count the bytes before compression.
      EXPECT_EQ(sender.send_window(kChannelStream), Limits::kDefaultWindow - payload.size() - 11);

      Mux receiver(Limits(), 4096);
      receiver.set_codec(codec);
      const std::vector<Envelope> envelopes = received(receiver, frames[0]);
      ASSERT_EQ(envelopes.size(), 1u);
      EXPECT_EQ(envelopes[0].payload, payload);
      EXPECT_EQ(receiver.receive_window(kChannelStream),
                Limits::kDefaultWindow - payload.size() - 11);
    }
  }
}

TEST(Mux, CompressedFramesNeedACodec) {
  Mux mux(Limits(), 4096);
  EXPECT_EQ(error_of(mux, data(3, compress_chunk(Codec::Zstd, record("actors", {})), true)),
            "compressed frame on a connection without compression");
  mux.set_codec(Codec::Zlib);
  EXPECT_EQ(error_of(mux, data(3, bytes({1, 2, 3}), true)).rfind("corrupt zlib frame: ", 0), 0u);
}

TEST(Mux, DecompressionIsBoundedByTheFrameLimit) {
  Mux mux(limits(5000, Limits::kDefaultMessage, 262144), 4096);
  mux.set_codec(Codec::Zstd);
  EXPECT_EQ(error_of(mux, data(3, compress_chunk(Codec::Zstd, Bytes(5001, 0)), true)),
            "compressed frame without a size up to 5000 bytes");
}

}  // namespace
}  // namespace quorl
