#include "net/wire/mux.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/base/endian.h"
#include "core/base/invariant.h"
#include "core/base/saturating.h"
#include "core/base/utf8.h"

namespace quorl {
namespace {

constexpr StreamId kStreams[] = {kHandshakeStream, kChannelStream, kReplicationStream};
constexpr size_t kRecordPrefix = 4;  // the length L
constexpr size_t kRecordHead = 5;    // L and the name length N
constexpr uint64_t kLargestIncrement = std::numeric_limits<uint32_t>::max();
// Payloads handed over from this size on are queued as they are; smaller ones
// are cheaper to copy among their neighbours.
constexpr size_t kAdoptFrom = 4096;
// Below this, a piece of a chunk is copied rather than pointed to: a gather
// write takes 64 pieces at most, and more pieces would cost more system calls
// than the copy.
constexpr size_t kReferFrom = 16384;

// 0, 1 or 2 for the streams 1, 3 and 5; 3 for any other id.
size_t index_of(StreamId stream) {
  switch (stream) {
    case kHandshakeStream: return 0;
    case kChannelStream: return 1;
    case kReplicationStream: return 2;
    default: return 3;
  }
}

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

std::string length_error(uint64_t length, StreamId stream) {
  return fmt::format("envelope of {} bytes on stream {}", length, stream);
}

}  // namespace

StreamId stream_of_name(std::string_view name) {
  return name == "replication" ? kReplicationStream : kChannelStream;
}

Mux::Mux(const Limits& limits, uint64_t min_bytes) : limits_(limits), min_bytes_(min_bytes) {
  for (StreamState& stream : streams_) {
    stream.send_window = limits.window();
    stream.receive_window = limits.window();
  }
}

Mux::StreamState& Mux::state(StreamId stream, std::string_view broken) {
  const size_t index = index_of(stream);
  if (index == 3) invariant_broken(broken);
  return streams_[index];
}

const Mux::StreamState& Mux::state(StreamId stream) const {
  const size_t index = index_of(stream);
  if (index == 3) invariant_broken("a stream of this mux is 1, 3 or 5");
  return streams_[index];
}

uint64_t Mux::send_window(StreamId stream) const { return state(stream).send_window; }
uint64_t Mux::receive_window(StreamId stream) const { return state(stream).receive_window; }
uint64_t Mux::pending_credit(StreamId stream) const { return state(stream).pending_credit; }

SendQueue& Mux::write_head(StreamId stream, std::string_view name, uint64_t payload_size) {
  StreamState& state = this->state(stream, "a stream this side writes to is one of its own");
  if (name.size() > 255) invariant_broken("an envelope name takes at most 255 bytes");
  const uint64_t length = 1 + name.size() + payload_size;
  if (length > std::numeric_limits<uint32_t>::max()) {
    invariant_broken("an envelope is bounded by the message limit");
  }
  uint8_t head[kRecordHead + 255];
  store_be(head, static_cast<uint32_t>(length));
  head[kRecordPrefix] = static_cast<uint8_t>(name.size());
  std::memcpy(head + kRecordHead, name.data(), name.size());
  state.out.append(ByteView(head, kRecordHead + name.size()));
  return state.out;
}

void Mux::write_envelope(StreamId stream, std::string_view name, ByteView payload) {
  SendQueue& out = write_head(stream, name, payload.size());
  // A payload that a gather write will point to is copied into a segment of
  // its own; smaller ones are copied among their neighbours.
  if (payload.size() >= kReferFrom) {
    out.adopt(Bytes(payload.begin(), payload.end()));
  } else {
    out.append(payload);
  }
}

void Mux::write_envelope(StreamId stream, std::string_view name, Bytes&& payload) {
  SendQueue& out = write_head(stream, name, payload.size());
  if (payload.size() >= kAdoptFrom) {
    out.adopt(std::move(payload));
  } else {
    out.append(payload);
  }
}

namespace {


// The two places a flush puts its frames: one buffer that gets every byte,
// and OutFrames laid out for a gather write.
void put_header(Bytes& out, FrameType type, uint16_t flags, StreamId id, uint32_t length) {
  FrameHeader::write(out, type, flags, id, length);
}

void put_header(OutFrames& out, FrameType type, uint16_t flags, StreamId id, uint32_t length) {
  const size_t from = out.copied().size();
  FrameHeader::write(out.copied(), type, flags, id, length);
  out.copied_since(from);
}

void put_bytes(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void put_bytes(OutFrames& out, ByteView bytes) { out.copy(bytes); }

// Drops the next `size` bytes of `queue`, which the frames carry compressed.
void drop_chunk(Bytes&, SendQueue& queue, size_t size) { queue.pop(size); }

// The segments that a flush for a gather write empties stay with the frames
// once any frame points into the queue. Frames that copied every byte leave
// them to the queue, which keeps its last one for the next copies: a stream
// of small envelopes then reuses one segment, warm in the cache, rather than
// allocating a new one for every flush.
void drop_chunk(OutFrames& out, SendQueue& queue, size_t size) {
  queue.pop(size, out.referred() ? &out.kept() : nullptr);
}

// Moves the next `size` bytes of `queue` into the frames.
void put_chunk(Bytes& out, SendQueue& queue, size_t size) {
  queue.copy_front(size, out);
  queue.pop(size);
}

// Large pieces are pointed to where the queue keeps them: its bytes never
// move, and the segments the chunk empties stay with the frames.
void put_chunk(OutFrames& out, SendQueue& queue, size_t size) {
  queue.visit_front(size, [&](ByteView piece) {
    if (piece.size() >= kReferFrom) {
      out.refer(piece);
    } else {
      out.copy(piece);
    }
  });
  drop_chunk(out, queue, size);
}

}  // namespace

Bytes Mux::flush() {
  Bytes out;
  flush_to(out);
  return out;
}

void Mux::flush_into(OutFrames& out) { flush_to(out); }

template <class Out>
void Mux::flush_to(Out& out) {
  if constexpr (std::is_same_v<Out, Bytes>) {
    uint64_t needed = out.size() + 2 * kFrameHeaderSize;
    for (const StreamState& stream : streams_) {
      const uint64_t sendable = std::min(stream.send_window, stream.out.size());
      needed += kFrameHeaderSize * ceil_div(stream.pending_credit, kLargestIncrement);
      needed += sendable + kFrameHeaderSize * ceil_div(sendable, limits_.frame());
    }
    out.reserve(needed);
  }
  const bool carrying = sends_other_frames();
  if (std::exchange(pong_due_, false)) put_bytes(out, kPongFrame);
  if (std::exchange(ping_due_, false)) put_bytes(out, kPingFrame);
  for (size_t i = 0; i < streams_.size(); ++i) flush_stream(kStreams[i], streams_[i], carrying, out);
}

bool Mux::credit_due(const StreamState& stream) const {
  return stream.pending_credit != 0 && stream.pending_credit >= limits_.window() / 8;
}

bool Mux::sends_other_frames() const {
  if (pong_due_ || ping_due_) return true;
  return std::any_of(streams_.begin(), streams_.end(), [](const StreamState& stream) {
    return !stream.out.empty() && stream.send_window > 0;
  });
}

template <class Out>
void Mux::flush_stream(StreamId id, StreamState& stream, bool carrying, Out& out) {
  // A window update states its increment in 32 bits; larger credit goes out
  // in several.
  const bool crediting = carrying || credit_due(stream);
  while (crediting && stream.pending_credit != 0) {
    const uint64_t increment = std::min(stream.pending_credit, kLargestIncrement);
    put_header(out, FrameType::WindowUpdate, 0, id, static_cast<uint32_t>(increment));
    stream.receive_window = sat_add(stream.receive_window, increment);
    stream.pending_credit -= increment;
  }
  while (!stream.out.empty() && stream.send_window > 0) {
    const size_t size = static_cast<size_t>(
        std::min({stream.send_window, stream.out.size(), limits_.frame()}));
    stream.send_window -= size;
    if (codec_ != Codec::None && size >= min_bytes_) {
      const ByteView chunk = stream.out.front(size, gathered_);
      const ByteView compressed = chunk_codec_.compress(codec_, chunk);
      if (compressed.size() < size) {
        put_header(out, FrameType::Data, kCompressedFlag, id, static_cast<uint32_t>(compressed.size()));
        put_bytes(out, compressed);
        drop_chunk(out, stream.out, size);
        continue;
      }
    }
    put_header(out, FrameType::Data, 0, id, static_cast<uint32_t>(size));
    put_chunk(out, stream.out, size);
  }
}

Result<std::vector<Envelope>, std::string> Mux::receive(const FrameView& frame) {
  std::vector<Envelope> envelopes;
  QUORL_TRY(receive_into(frame, envelopes));
  return envelopes;
}

Result<void, std::string> Mux::receive_into(const FrameView& frame, std::vector<Envelope>& out) {
  switch (frame.type) {
    case FrameType::Data: {
      const size_t index = index_of(frame.stream);
      if (index == 3) return fail(fmt::format("unknown stream {}", frame.stream));
      ByteView data = frame.payload;
      if (frame.compressed) {
        if (codec_ == Codec::None) {
          return fail(std::string("compressed frame on a connection without compression"));
        }
        QUORL_ASSIGN_OR_RETURN(data, chunk_codec_.decompress(codec_, data, limits_.frame()));
      }
      const size_t before = out.size();
      auto taken = take_bytes(frame.stream, streams_[index], data, out);
      if (!taken.ok()) {
        out.resize(before);
        return taken;
      }
      break;
    }
    case FrameType::WindowUpdate: {
      const size_t index = index_of(frame.stream);
      if (index == 3) return fail(fmt::format("unknown stream {}", frame.stream));
      streams_[index].send_window = sat_add(streams_[index].send_window, uint64_t{frame.increment});
      break;
    }
    case FrameType::Ping:
      pong_due_ = true;
      break;
    case FrameType::Pong:
    case FrameType::Close:
      break;
  }
  return {};
}

bool Mux::refuses_length(uint64_t length) const {
  return length == 0 || length > limits_.message() + 256;
}

bool Mux::fits_message(uint64_t length, uint8_t name_length) const {
  return length >= 1 + uint64_t{name_length} && length - 1 - name_length <= limits_.message();
}

Result<void, std::string> Mux::check_record(StreamId id, bool fits, const uint8_t* name,
                                            uint8_t name_length) const {
  if (!fits) return fail(fmt::format("malformed envelope on stream {}", id));
  if (!is_utf8(name, name_length)) {
    return fail(fmt::format("envelope name is not UTF-8 on stream {}", id));
  }
  return {};
}

Result<void, std::string> Mux::take_bytes(StreamId id, StreamState& stream, ByteView data,
                                          std::vector<Envelope>& envelopes) {
  if (data.size() > stream.receive_window) {
    return fail(fmt::format("stream {} exceeded its window", id));
  }
  stream.receive_window -= data.size();
  size_t at = 0;
  while (at < data.size()) {
    const size_t left = data.size() - at;
    if (stream.record.received == 0 && left >= kRecordPrefix) {
      // A record that starts here: when it ends in this frame too, it is cut
      // straight from the frame's bytes.
      const uint64_t length = load_be<uint32_t>(data.data() + at);
      if (refuses_length(length)) return fail(length_error(length, id));
      if (left - kRecordPrefix >= length) {
        const uint8_t* record = data.data() + at;
        const uint8_t name_length = record[kRecordPrefix];
        const uint8_t* name = record + kRecordHead;
        QUORL_TRY(check_record(id, fits_message(length, name_length), name, name_length));
        const uint8_t* payload = name + name_length;
        const uint8_t* end = record + kRecordPrefix + length;
        Envelope& envelope = envelopes.emplace_back();
        envelope.name.assign(reinterpret_cast<const char*>(name), name_length);
        envelope.payload.assign(payload, end);
        envelope.stream = id;
        envelope.credit = kRecordPrefix + length;
        at += kRecordPrefix + length;
        continue;
      }
    }
    QUORL_ASSIGN_OR_RETURN(const size_t used,
                           feed_partial(id, stream, data.subspan(at), envelopes));
    at += used;
  }
  // What is left is the start of one record: credit it at once, so that a
  // record larger than the window can still arrive.
  const uint64_t left_over = stream.record.received;
  if (left_over > stream.credited) {
    stream.pending_credit = sat_add(stream.pending_credit, left_over - stream.credited);
    stream.credited = left_over;
  }
  return {};
}

Result<size_t, std::string> Mux::feed_partial(StreamId id, StreamState& stream, ByteView data,
                                              std::vector<Envelope>& envelopes) {
  PartialRecord& record = stream.record;
  size_t used = 0;
  while (record.head_size < kRecordHead && used < data.size()) {
    record.head[record.head_size++] = data[used++];
    ++record.received;
    if (record.head_size == kRecordPrefix) {
      record.length = load_be<uint32_t>(record.head.data());
      if (refuses_length(record.length)) return fail(length_error(record.length, id));
    }
    if (record.head_size == kRecordHead) {
      const uint8_t name_length = record.head[kRecordPrefix];
      record.well_formed = fits_message(record.length, name_length);
      if (record.well_formed) record.payload.reserve(record.length - 1 - name_length);
    }
  }
  if (record.head_size < kRecordHead) return used;

  const uint64_t total = kRecordPrefix + record.length;
  const auto take =
      static_cast<size_t>(std::min<uint64_t>(total - record.received, data.size() - used));
  if (record.well_formed) {
    const size_t name_end = kRecordHead + record.head[kRecordPrefix];
    const size_t name_part = std::min(take, name_end - std::min(name_end, record.head_size));
    std::copy_n(data.data() + used, name_part, record.head.data() + record.head_size);
    record.head_size += name_part;
    record.payload.insert(record.payload.end(), data.data() + used + name_part,
                          data.data() + used + take);
  }
  record.received += take;
  used += take;
  if (record.received < total) return used;

  const uint8_t* name = record.head.data() + kRecordHead;
  const uint8_t name_length = record.head[kRecordPrefix];
  QUORL_TRY(check_record(id, record.well_formed, name, name_length));
  envelopes.push_back(Envelope{std::string(reinterpret_cast<const char*>(name), name_length),
                               std::move(record.payload), id, total - stream.credited});
  record = PartialRecord{};
  stream.credited = 0;
  return used;
}

void Mux::release(StreamId stream, uint64_t credit) {
  StreamState& state = this->state(stream, "a record comes from a stream of this mux");
  state.pending_credit = sat_add(state.pending_credit, credit);
}

bool Mux::has_frames_to_send() const {
  if (sends_other_frames()) return true;
  return std::any_of(streams_.begin(), streams_.end(),
                     [this](const StreamState& stream) { return credit_due(stream); });
}

uint64_t Mux::queued() const {
  uint64_t total = 0;
  for (const StreamState& stream : streams_) total += stream.out.size();
  return total;
}

void Mux::queue_ping() { ping_due_ = true; }

}  // namespace quorl
