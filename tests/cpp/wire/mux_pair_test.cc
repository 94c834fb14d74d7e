// Two muxes back to back: what one flushes the other reads, and each end
// releases the credit of an envelope as soon as it takes it, unless the test
// holds a stream back.
#include <gtest/gtest.h>

#include <map>

#include "net/wire/mux.h"
#include "testing/payloads.h"

namespace quorl {
namespace {

using testing::compressible_bytes;
using testing::random_bytes;

constexpr StreamId kStreams[] = {kHandshakeStream, kChannelStream, kReplicationStream};

std::string_view name_on(StreamId stream) {
  switch (stream) {
    case kHandshakeStream: return "hello";
    case kReplicationStream: return "replication";
    default: return "actors";
  }
}

struct End {
  explicit End(Codec codec, const Limits& limits = Limits())
      : mux(limits, 4096), reader(limits.frame()) {
    mux.set_codec(codec);
  }

  Mux mux;
  FrameReader reader;
  std::map<StreamId, std::vector<Envelope>> received;
  std::map<StreamId, bool> held;
  std::map<StreamId, uint64_t> unreleased;
};

// Moves what `from` flushes into `to`; returns how many bytes moved.
size_t carry(End& from, End& to) {
  const Bytes bytes = from.mux.flush();
  to.reader.append(bytes);
  for (;;) {
    auto frame = to.reader.next();
    EXPECT_TRUE(frame.ok()) << frame.error();
    if (!frame.ok() || !frame->has_value()) break;
    auto envelopes = to.mux.receive(**frame);
    EXPECT_TRUE(envelopes.ok()) << envelopes.error();
    if (!envelopes.ok()) break;
    for (Envelope& envelope : *envelopes) {
      if (to.held[envelope.stream]) {
        to.unreleased[envelope.stream] += envelope.credit;
      } else {
        to.mux.release(envelope.stream, envelope.credit);
      }
      to.received[envelope.stream].push_back(std::move(envelope));
    }
  }
  return bytes.size();
}

void pump(End& a, End& b) {
  for (int turns = 0; turns < 100000; ++turns) {
    if (carry(a, b) + carry(b, a) == 0) return;
  }
  ADD_FAILURE() << "the muxes never went quiet";
}

Bytes payload_of(size_t size, uint64_t seed) {
  return seed % 2 ? random_bytes(size, seed) : compressible_bytes(size, seed);
}

// Sizes around every boundary: the compression threshold, the frame and
// window (262144), and the message limit (4194304).
const size_t kSizes[] = {0,      1,      2,       100,     4084,    4085,    4096,
                         65535,  65536,  262131,  262132,  262133,  262144,  262145,
                         524288, 1048579, 4194303, 4194304};

class MuxPair : public ::testing::TestWithParam<Codec> {};

TEST_P(MuxPair, CarriesEnvelopesOfEverySizeBothWaysOnEveryStream) {
  End a(GetParam());
  End b(GetParam());
  std::map<StreamId, std::vector<Bytes>> sent_by_a;
  std::map<StreamId, std::vector<Bytes>> sent_by_b;
  for (size_t i = 0; i < std::size(kSizes); ++i) {
    const StreamId forth = kStreams[i % 3];
    const StreamId back = kStreams[(i + 1) % 3];
    // Half the payloads are handed over, half copied.
    sent_by_a[forth].push_back(payload_of(kSizes[i], i));
    a.mux.write_envelope(forth, name_on(forth), Bytes(sent_by_a[forth].back()));
    sent_by_b[back].push_back(payload_of(kSizes[i], i + 100));
    b.mux.write_envelope(back, name_on(back), ByteView(sent_by_b[back].back()));
  }
  pump(a, b);
  for (const StreamId stream : kStreams) {
    for (const auto& [sent, to] : {std::pair{&sent_by_a, &b}, std::pair{&sent_by_b, &a}}) {
      const std::vector<Envelope>& got = to->received[stream];
      const std::vector<Bytes>& expected = (*sent)[stream];
      ASSERT_EQ(got.size(), expected.size()) << "stream " << stream;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].name, name_on(stream));
        EXPECT_EQ(got[i].stream, stream);
        EXPECT_TRUE(got[i].payload == expected[i]) << "stream " << stream << " envelope " << i;
      }
    }
    // Every byte was credited back, or waits as credit, less than an eighth
    // of a window of it, for the next frame the other way.
    for (const auto& [end, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      const uint64_t waiting = other->mux.pending_credit(stream);
      EXPECT_LT(waiting, Limits::kDefaultWindow / 8);
      EXPECT_EQ(end->mux.send_window(stream) + waiting, Limits::kDefaultWindow);
      EXPECT_EQ(other->mux.receive_window(stream) + waiting, Limits::kDefaultWindow);
    }
  }
}

TEST_P(MuxPair, AnEnvelopeLargerThanTheWindowPassesUnreleased) {
  End a(GetParam());
  End b(GetParam());
  b.held[kChannelStream] = true;
  const Bytes payload = payload_of(1 << 20, 7);
  a.mux.write_envelope(kChannelStream, "actors", payload);
  pump(a, b);
  ASSERT_EQ(b.received[kChannelStream].size(), 1u);
  EXPECT_TRUE(b.received[kChannelStream][0].payload == payload);
  // The record is 1048587 bytes; four frames of 262144 were credited as
  // partial bytes, and the last frame's 11 bytes wait for the release.
  EXPECT_EQ(b.unreleased[kChannelStream], 11u);
  EXPECT_EQ(a.mux.send_window(kChannelStream) + b.mux.pending_credit(kChannelStream),
            Limits::kDefaultWindow - 11);
  b.mux.release(kChannelStream, b.unreleased[kChannelStream]);
  // The credit goes with b's next envelope.
  b.mux.write_envelope(kChannelStream, "actors", Bytes());
  pump(a, b);
  EXPECT_EQ(b.mux.pending_credit(kChannelStream), 0u);
  EXPECT_EQ(a.mux.send_window(kChannelStream), Limits::kDefaultWindow);
}

TEST_P(MuxPair, AStreamAtWindowZeroDoesNotBlockTheOthers) {
  End a(GetParam());
  End b(GetParam());
  b.held[kChannelStream] = true;
  // Records of 4096 bytes: 64 of them fill the window exactly.
  for (int i = 0; i < 100; ++i) a.mux.write_envelope(kChannelStream, "actors", payload_of(4085, i));
  for (int i = 0; i < 3; ++i) {
    a.mux.write_envelope(kReplicationStream, "replication", payload_of(300000, i));
    a.mux.write_envelope(kHandshakeStream, "hello", payload_of(10, i));
  }
  pump(a, b);
  EXPECT_EQ(b.received[kReplicationStream].size(), 3u);
  EXPECT_EQ(b.received[kHandshakeStream].size(), 3u);
  EXPECT_EQ(b.received[kChannelStream].size(), 64u);
  EXPECT_EQ(b.unreleased[kChannelStream], Limits::kDefaultWindow);
  EXPECT_EQ(a.mux.send_window(kChannelStream), 0u);

  b.held[kChannelStream] = false;
  b.mux.release(kChannelStream, b.unreleased[kChannelStream]);
  pump(a, b);
  ASSERT_EQ(b.received[kChannelStream].size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(b.received[kChannelStream][i].payload == payload_of(4085, i)) << i;
  }
}

TEST_P(MuxPair, SmallWindowsAndFramesStillCarryEverything) {
  auto small = Limits::make(1000, 65563, 1500);
  ASSERT_TRUE(small.ok());
  End a(GetParam(), *small);
  End b(GetParam(), *small);
  std::vector<Bytes> sent;
  for (const size_t size : {0ul, 999ul, 1000ul, 1500ul, 4096ul, 65563ul}) {
    sent.push_back(payload_of(size, size));
    a.mux.write_envelope(kChannelStream, "membership", sent.back());
  }
  pump(a, b);
  ASSERT_EQ(b.received[kChannelStream].size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(b.received[kChannelStream][i].payload == sent[i]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(EachCodec, MuxPair,
                         ::testing::Values(Codec::None, Codec::Zstd, Codec::Lz4, Codec::Zlib),
                         [](const ::testing::TestParamInfo<Codec>& info) {
                           return info.param == Codec::None ? std::string("none")
                                                            : std::string(codec_name(info.param));
                         });

}  // namespace
}  // namespace quorl
