// Mux: one connection's stream multiplexer. It turns named envelopes into
// frames and frames back into envelopes.
//
// Each side has three streams, numbered alike both ways: 1 carries the
// handshake, 5 every envelope named "replication", 3 every other one. A
// stream is a byte stream of envelope records:
//
//   L     u32   1 + name length + payload length
//   N     u8    name length
//   name  N bytes of UTF-8
//   payload
//
// cut into data frames of at most the frame limit, compressed when that
// pays. Each stream's send window limits the bytes in flight; the receiver
// replenishes it with window updates. Flow control is end to end: the bytes
// of a complete envelope are credited back only when the node has taken it
// (release), while the bytes of a record still in reassembly are credited as
// they arrive, so a record larger than the window still passes. Credit rides
// with the next frames sent the other way, and goes alone only once an
// eighth of a window of it waits: an update of its own for each envelope
// taken would cost a write here and a wake of the peer's reader, once per ask
// each way, for bytes the peer does not miss. The sender keeps seven eighths
// of its window for what the node has taken, so it never waits on credit
// held here, and a pipeline of small envelopes stays as deep.
//
// The mux does no I/O and takes no lock; its owner serialises the calls.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "net/wire/compression.h"
#include "net/wire/frame.h"
#include "net/wire/limits.h"
#include "net/wire/out_frames.h"
#include "net/wire/send_queue.h"

namespace quorl {

using StreamId = uint32_t;
inline constexpr StreamId kHandshakeStream = 1;
inline constexpr StreamId kChannelStream = 3;
inline constexpr StreamId kReplicationStream = 5;

// Stream 5 for "replication" (exactly), 3 for every other envelope name.
StreamId stream_of_name(std::string_view name);

// An envelope as received.
struct Envelope {
  std::string name;
  Bytes payload;
  StreamId stream = 0;
  // The record bytes not yet credited to the sender: Mux::release returns
  // them once the node has taken the envelope.
  uint64_t credit = 0;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

class Mux {
 public:
  // Both windows of every stream start at limits.window(); frames are cut at
  // limits.frame(); chunks shorter than `min_bytes` are never compressed.
  // The codec is None until the handshake agrees on one.
  Mux(const Limits& limits, uint64_t min_bytes);

  Codec codec() const { return codec_; }
  void set_codec(Codec codec) { codec_ = codec; }
  const Limits& limits() const { return limits_; }

  // Queues one record on `stream` (1, 3 or 5). Nothing is compared with the
  // windows or limits: the caller bounds payloads by the message limit. A
  // payload is copied here, unless handed over; a gather write sends runs of
  // 16 KiB or more of the queued bytes from where they lie, and the frames
  // copy the shorter ones.
  void write_envelope(StreamId stream, std::string_view name, ByteView payload);
  void write_envelope(StreamId stream, std::string_view name, Bytes&& payload);

  // Every frame that can be sent now: a pong owed to the peer, a ping of
  // ours, then for each stream in the order 1, 3, 5 a window update for its
  // pending credit and data frames as far as its send window allows. The
  // credit goes with any other frame, or alone once an eighth of a window
  // of it waits on one stream.
  Bytes flush();
  // The same frames added to `out`, laid out for a gather write; the writer
  // clears them once written, and flushes again only after that.
  void flush_into(OutFrames& out);

  // Takes one received frame; returns the envelopes it completed, in stream
  // order, or the error text that ends the connection.
  Result<std::vector<Envelope>, std::string> receive(const FrameView& frame);
  Result<std::vector<Envelope>, std::string> receive(const Frame& frame) {
    return receive(frame.view());
  }
  // The same, appending the envelopes to `out`, so that a reader can reuse
  // one list; on an error, what this frame appended is removed again.
  Result<void, std::string> receive_into(const FrameView& frame, std::vector<Envelope>& out);

  // Credit of an envelope the node has taken from `stream`, returned to the
  // peer with the next flush that sends anything, or once an eighth of a
  // window of credit waits.
  void release(StreamId stream, uint64_t credit);

  // Queues a ping for the next flush; one already queued stands for both.
  void queue_ping();

  // Whether a flush now would produce any frame.
  bool has_frames_to_send() const;

  // The record bytes queued on every stream and not yet framed.
  uint64_t queued() const;

  // A stream's windows, and the credit that waits for the next flush.
  uint64_t send_window(StreamId stream) const;
  uint64_t receive_window(StreamId stream) const;
  uint64_t pending_credit(StreamId stream) const;

 private:
  // The record at the front of a stream's inbound bytes, while incomplete.
  struct PartialRecord {
    // L, N and the name, as far as they have arrived.
    std::array<uint8_t, 4 + 1 + 255> head{};
    size_t head_size = 0;
    uint64_t length = 0;       // L, read once 4 bytes have arrived
    bool well_formed = false;  // the name fits L and the payload the limit
    uint64_t received = 0;     // record bytes so far, of 4 + L
    Bytes payload;             // kept only while well formed
  };

  struct StreamState {
    SendQueue out;  // record bytes not yet framed
    uint64_t send_window;
    uint64_t receive_window;
    PartialRecord record;
    uint64_t credited = 0;  // bytes of `record` already credited
    uint64_t pending_credit = 0;
  };

  // The state of stream 1, 3 or 5; another id is a caller's bug, which stops
  // with `broken`.
  StreamState& state(StreamId stream, std::string_view broken);
  const StreamState& state(StreamId stream) const;

  // Queues the record head (L and N) and the name; the payload follows.
  SendQueue& write_head(StreamId stream, std::string_view name, uint64_t payload_size);
  // Out is Bytes or OutFrames.
  template <class Out>
  void flush_to(Out& out);
  template <class Out>
  void flush_stream(StreamId id, StreamState& stream, bool carrying, Out& out);
  // Whether the stream's credit is worth a window update of its own.
  bool credit_due(const StreamState& stream) const;
  // Whether a flush now would send a frame other than a window update.
  bool sends_other_frames() const;
  Result<void, std::string> take_bytes(StreamId id, StreamState& stream, ByteView data,
                                       std::vector<Envelope>& envelopes);
  Result<size_t, std::string> feed_partial(StreamId id, StreamState& stream, ByteView data,
                                           std::vector<Envelope>& envelopes);
  // Whether a record length L is 0 or above the message limit plus 256.
  bool refuses_length(uint64_t length) const;
  // Whether a record of length L has room for its name, and its payload is
  // within the message limit.
  bool fits_message(uint64_t length, uint8_t name_length) const;
  // The checks of a complete record, in the order that decides its error.
  Result<void, std::string> check_record(StreamId id, bool fits, const uint8_t* name,
                                         uint8_t name_length) const;

  Limits limits_;
  uint64_t min_bytes_;
  Codec codec_ = Codec::None;
  std::array<StreamState, 3> streams_;
  // A pong answers the latest ping: however many pings arrive while the
  // writer cannot send, one pong waits, so a peer that pings and never
  // reads cannot grow the output.
  bool pong_due_ = false;
  bool ping_due_ = false;
  ChunkCodec chunk_codec_;
  Bytes gathered_;  // a chunk that spans queue segments, for compression
};

}  // namespace quorl
