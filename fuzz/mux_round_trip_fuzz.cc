// Sends arbitrary envelopes through one mux to another with each codec:
// frames cut at the limit, compressed where that pays, held back by the
// windows and let go by the receiver's credit. Every envelope must arrive
// unchanged, each stream in the order it was sent, and the exchange must end.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "checks.h"
#include "net/wire/frame.h"
#include "net/wire/mux.h"

namespace quorl {
namespace {

using fuzz::check;

constexpr std::string_view kNames[] = {"actors", "replication", "membership", "replies", "hello"};

struct Sent {
  StreamId stream;
  std::string name;
  Bytes payload;
};

// Every frame `from` sends now, taken by `to`; the envelopes they complete.
std::vector<Envelope> carry(Mux& from, Mux& to) {
  std::vector<Envelope> envelopes;
  fuzz::take_frames(from.flush(), from.limits().frame(),
                    [&](const FrameView& frame) { check(to.receive_into(frame, envelopes).ok()); });
  return envelopes;
}

// Envelopes from the input: a byte for the name (its low bits) and whether
// it goes on stream 1 (the top bit), two for the payload size, then the
// payload, cut short where the input ends.
std::vector<Sent> envelopes_of(ByteView input, uint64_t message_limit) {
  std::vector<Sent> sent;
  size_t at = 0;
  while (at + 3 <= input.size()) {
    const uint8_t head = input[at];
    const size_t wanted = size_t{input[at + 1]} << 8 | input[at + 2];
    at += 3;
    const size_t length = std::min({wanted, input.size() - at, size_t(message_limit)});
    const std::string name(kNames[head % std::size(kNames)]);
    const StreamId stream = (head & 0x80) ? kHandshakeStream : stream_of_name(name);
    sent.push_back({stream, name, Bytes(input.begin() + at, input.begin() + at + length)});
    at += length;
  }
  return sent;
}

Limits limits_of(uint8_t config) {
  if (!(config & 0x04)) return Limits();
  auto small =
      Limits::make(1 + (config >> 3) * 64, Limits::kSmallestMessage, 1 + (config >> 3) * 256);
  check(small.ok());
  return *small;
}

}  // namespace
}  // namespace quorl

// The first byte chooses the codec and the limits (the default ones, or
// small frames and windows); the rest are the envelopes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorl;
  if (size == 0) return 0;
  const uint8_t config = data[0];
  const Limits limits = limits_of(config);
  Mux sender(limits, 0);
  Mux receiver(limits, 0);
  sender.set_codec(fuzz::codec_of(config));
  receiver.set_codec(fuzz::codec_of(config));

  const std::vector<Sent> sent = envelopes_of(ByteView(data + 1, size - 1), limits.message());
  for (const Sent& envelope : sent) {
    sender.write_envelope(envelope.stream, envelope.name, envelope.payload);
  }
  std::array<std::vector<Envelope>, 3> arrived;
  size_t count = 0;
  // Each turn moves at least a window's worth or a credit; the bound only
  // catches an exchange that stalls.
  for (size_t turn = 0; sender.has_frames_to_send(); ++turn) {
    check(turn < 1'000'000);
    for (Envelope& envelope : carry(sender, receiver)) {
      receiver.release(envelope.stream, envelope.credit);
      arrived[envelope.stream / 2].push_back(std::move(envelope));
      ++count;
    }
    check(carry(receiver, sender).empty());
  }
  check(count == sent.size());
  std::array<size_t, 3> next{};
  for (const Sent& envelope : sent) {
    const Envelope& got = arrived[envelope.stream / 2][next[envelope.stream / 2]++];
    check(got.name == envelope.name && got.payload == envelope.payload);
  }
  return 0;
}
