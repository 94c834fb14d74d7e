// Envelopes through two muxes back to back, per envelope size and codec,
// against baselines measured in the same run:
//  - copy: copying the payload bytes once (memcpy);
//  - framed: the copies any framed transport makes (into a send buffer behind
//    a frame header, into the peer's receive buffer, out into a buffer the
//    receiver owns);
//  - codec: compressing the same stream chunks with the codec library called
//    directly, and decompressing them again.
// Each iteration moves a batch of about 1 MiB of payload: what one side
// flushes the other reads, and the reader releases every envelope's credit as
// it takes it, as a node does.
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <lz4frame.h>
#include <msgpack.hpp>

#include "net/wire/frame.h"
#include "net/wire/mux.h"
#include "ratio_reporter.h"

namespace quorl {
namespace {

constexpr size_t kBatchBytes = 1 << 20;
constexpr size_t kSizes[] = {64, 4096, 1 << 20};
constexpr Codec kCodecs[] = {Codec::None, Codec::Zstd, Codec::Lz4, Codec::Zlib};
constexpr std::string_view kName = "actors";

std::string codec_label(Codec codec) {
  return codec == Codec::None ? "none" : std::string(codec_name(codec));
}

// Bytes shaped like the node's traffic: msgpack records of actor messages.
const Bytes& traffic() {
  static const Bytes bytes = [] {
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    static const char* const kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot",
                                         "golf",  "hotel", "india",   "juliet"};
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (uint64_t i = 0; buffer.size() < 3 * kBatchBytes; ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      packer.pack_array(2);
      packer.pack(std::string("Routed"));
      packer.pack_map(5);
      packer.pack(std::string("actor"));
      packer.pack(std::string("app.rooms:Room"));
      packer.pack(std::string("key"));
      packer.pack(fmt::format("room-{}", state % 5000));
      packer.pack(std::string("request"));
      packer.pack(state >> 20);
      packer.pack(std::string("text"));
      packer.pack(fmt::format("{} {} {}", kWords[state % 10], kWords[(state >> 8) % 10], i));
      packer.pack(std::string("score"));
      packer.pack(static_cast<double>(state % 100000) / 7.0);
    }
    const auto* data = reinterpret_cast<const uint8_t*>(buffer.data());
    return Bytes(data, data + buffer.size());
  }();
  return bytes;
}

// One batch: payloads of `size` bytes taken from the traffic at shifting
// offsets, so that no two are alike.
std::vector<ByteView> batch_of(size_t size) {
  std::vector<ByteView> batch;
  const size_t count = std::max<size_t>(1, kBatchBytes / size);
  for (size_t i = 0; i < count; ++i) {
    batch.push_back(ByteView(traffic()).subspan((i * 977) % (traffic().size() - size), size));
  }
  return batch;
}

struct End {
  explicit End(Codec codec) : mux(Limits(), 4096), reader(Limits().frame()) {
    mux.set_codec(codec);
  }
  Mux mux;
  FrameReader reader;
  OutFrames flushed;                // reused, as a connection's writer does
  std::vector<Envelope> envelopes;  // reused, as a connection's reader does
};

// Moves what `from` flushes into `to`; the payloads `to` takes go to `taken`
// (when given). Returns false on an error.
bool carry(End& from, End& to, std::vector<Bytes>* taken) {
  from.flushed.clear();
  from.mux.flush_into(from.flushed);
  if (from.flushed.empty()) return true;
  from.flushed.for_each_piece([&](ByteView piece) { to.reader.append(piece); });
  for (;;) {
    auto frame = to.reader.next();
    if (!frame.ok()) return false;
    if (!frame->has_value()) return true;
    to.envelopes.clear();
    if (!to.mux.receive_into(**frame, to.envelopes).ok()) return false;
    for (Envelope& envelope : to.envelopes) {
      to.mux.release(envelope.stream, envelope.credit);
      if (taken != nullptr) taken->push_back(std::move(envelope.payload));
    }
  }
}

// The sender hands each payload over, as the node does with the messages it
// encodes; the payloads the receiver takes are the next iteration's.
void bench_mux(benchmark::State& state, size_t size, Codec codec) {
  std::vector<Bytes> payloads;
  for (const ByteView payload : batch_of(size)) {
    payloads.emplace_back(payload.begin(), payload.end());
  }
  std::vector<Bytes> taken;
  taken.reserve(payloads.size());
  End a(codec);
  End b(codec);
  for (auto _ : state) {
    for (Bytes& payload : payloads) a.mux.write_envelope(kChannelStream, kName, std::move(payload));
    while (taken.size() < payloads.size()) {
      if (!carry(a, b, &taken) || !carry(b, a, nullptr)) {
        state.SkipWithError("the muxes refused their own frames");
        return;
      }
    }
    if (!carry(a, b, nullptr)) state.SkipWithError("the muxes refused their own frames");
    payloads.swap(taken);
    taken.clear();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payloads.size() * size));
}

void bench_copy(benchmark::State& state, size_t size) {
  const std::vector<ByteView> batch = batch_of(size);
  std::vector<Bytes> copies(batch.size(), Bytes(size));
  for (auto _ : state) {
    for (size_t i = 0; i < batch.size(); ++i) std::memcpy(copies[i].data(), batch[i].data(), size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch.size() * size));
}

void bench_framed_copy(benchmark::State& state, size_t size) {
  const std::vector<ByteView> batch = batch_of(size);
  const size_t frame = Limits().frame();
  Bytes sent(frame + kFrameHeaderSize);
  Bytes received(frame + kFrameHeaderSize);
  std::vector<Bytes> taken(batch.size());
  for (auto _ : state) {
    for (size_t i = 0; i < batch.size(); ++i) {
      Bytes& owned = taken[i];
      Bytes().swap(owned);  // the receiver took the last one
      owned.reserve(size);
      for (size_t at = 0; at < size; at += frame) {
        const size_t chunk = std::min(frame, size - at);
        std::memcpy(sent.data() + kFrameHeaderSize, batch[i].data() + at, chunk);
        std::memcpy(received.data(), sent.data(), chunk + kFrameHeaderSize);
        owned.insert(owned.end(), received.begin() + kFrameHeaderSize,
                     received.begin() + static_cast<ptrdiff_t>(kFrameHeaderSize + chunk));
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch.size() * size));
}

// The chunks the mux compresses for a batch: the stream of its records cut
// at the frame limit.
std::vector<Bytes> chunks_of(size_t size) {
  Bytes records;
  for (const ByteView payload : batch_of(size)) {
    const auto length = static_cast<uint32_t>(1 + kName.size() + payload.size());
    const uint8_t head[5] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                             static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                             static_cast<uint8_t>(kName.size())};
    records.insert(records.end(), head, head + 5);
    records.insert(records.end(), kName.begin(), kName.end());
    records.insert(records.end(), payload.begin(), payload.end());
  }
  std::vector<Bytes> chunks;
  for (size_t at = 0; at < records.size(); at += Limits().frame()) {
    const size_t end = std::min<size_t>(records.size(), at + Limits().frame());
    chunks.emplace_back(records.begin() + static_cast<ptrdiff_t>(at),
                        records.begin() + static_cast<ptrdiff_t>(end));
  }
  return chunks;
}

// The codec libraries called directly, each with contexts reused from chunk
// to chunk.
class DirectCodec {
 public:
  explicit DirectCodec(Codec codec) : codec_(codec) {
    LZ4F_createCompressionContext(&lz4_compress_, LZ4F_VERSION);
    LZ4F_createDecompressionContext(&lz4_decompress_, LZ4F_VERSION);
    deflateInit(&deflater_, 1);
    inflateInit(&inflater_);
    compressed_.resize(ZSTD_compressBound(Limits().frame()) + 65536);
    plain_.resize(Limits().frame() + 1);
  }
  ~DirectCodec() {
    ZSTD_freeCCtx(zstd_compress_);
    ZSTD_freeDCtx(zstd_decompress_);
    LZ4F_freeCompressionContext(lz4_compress_);
    LZ4F_freeDecompressionContext(lz4_decompress_);
    deflateEnd(&deflater_);
    inflateEnd(&inflater_);
  }
  DirectCodec(const DirectCodec&) = delete;
  DirectCodec& operator=(const DirectCodec&) = delete;

  // Compresses the chunk and decompresses it again; returns the size.
  size_t round_trip(const Bytes& chunk) {
    switch (codec_) {
      case Codec::Zstd: {
        const size_t size = ZSTD_compressCCtx(zstd_compress_, compressed_.data(),
                                              compressed_.size(), chunk.data(), chunk.size(), 3);
        return ZSTD_decompressDCtx(zstd_decompress_, plain_.data(), plain_.size(),
                                   compressed_.data(), size);
      }
      case Codec::Lz4: {
        LZ4F_preferences_t preferences{};
        preferences.autoFlush = 1;
        uint8_t* out = compressed_.data();
        const size_t room = compressed_.size();
        size_t size = LZ4F_compressBegin(lz4_compress_, out, room, &preferences);
        size += LZ4F_compressUpdate(lz4_compress_, out + size, room - size, chunk.data(),
                                    chunk.size(), nullptr);
        size += LZ4F_compressEnd(lz4_compress_, out + size, room - size, nullptr);
        size_t plain = plain_.size();
        LZ4F_decompress(lz4_decompress_, plain_.data(), &plain, out, &size, nullptr);
        return plain;
      }
      case Codec::Zlib: {
        deflateReset(&deflater_);
        deflater_.next_in = const_cast<Bytef*>(chunk.data());
        deflater_.avail_in = static_cast<uInt>(chunk.size());
        deflater_.next_out = compressed_.data();
        deflater_.avail_out = static_cast<uInt>(compressed_.size());
        deflate(&deflater_, Z_FINISH);
        inflateReset(&inflater_);
        inflater_.next_in = compressed_.data();
        inflater_.avail_in = static_cast<uInt>(deflater_.total_out);
        inflater_.next_out = plain_.data();
        inflater_.avail_out = static_cast<uInt>(plain_.size());
        inflate(&inflater_, Z_FINISH);
        return inflater_.total_out;
      }
      default:
        return 0;
    }
  }

 private:
  Codec codec_;
  ZSTD_CCtx* zstd_compress_ = ZSTD_createCCtx();
  ZSTD_DCtx* zstd_decompress_ = ZSTD_createDCtx();
  LZ4F_cctx* lz4_compress_ = nullptr;
  LZ4F_dctx* lz4_decompress_ = nullptr;
  z_stream deflater_{};
  z_stream inflater_{};
  Bytes compressed_;
  Bytes plain_;
};

void bench_codec(benchmark::State& state, size_t size, Codec codec) {
  const std::vector<Bytes> chunks = chunks_of(size);
  DirectCodec direct(codec);
  for (auto _ : state) {
    for (const Bytes& chunk : chunks) benchmark::DoNotOptimize(direct.round_trip(chunk));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch_of(size).size() * size));
}

// The mux's throughput against memcpy and against the framed copies, and its
// time against the codec alone.
void print_summary(const RatioReporter& times) {
  std::printf(
      "\nmux throughput against memcpy and against the framed copies (higher is better),\n"
      "and its time against the codec alone (lower is better):\n");
  for (const size_t size : kSizes) {
    for (const Codec codec : kCodecs) {
      const std::string mux = fmt::format("mux/{}/{}", codec_label(codec), size);
      if (!times.ran(mux)) continue;
      if (codec == Codec::None) {
        std::printf("  %-18s %.2f of memcpy, %.2f of the framed copies\n", mux.c_str(),
                    times.ratio(fmt::format("copy/{}", size), mux),
                    times.ratio(fmt::format("framed/{}", size), mux));
      } else {
        std::printf("  %-18s %.2f times the codec alone\n", mux.c_str(),
                    times.ratio(mux, fmt::format("codec/{}/{}", codec_label(codec), size)));
      }
    }
  }
}

}  // namespace
}  // namespace quorl

int main(int argc, char** argv) {
  using namespace quorl;
  for (const size_t size : kSizes) {
    benchmark::RegisterBenchmark(fmt::format("copy/{}", size).c_str(),
                                 [size](benchmark::State& state) { bench_copy(state, size); });
    benchmark::RegisterBenchmark(
        fmt::format("framed/{}", size).c_str(),
        [size](benchmark::State& state) { bench_framed_copy(state, size); });
    for (const Codec codec : kCodecs) {
      if (codec != Codec::None) {
        benchmark::RegisterBenchmark(
            fmt::format("codec/{}/{}", codec_label(codec), size).c_str(),
            [size, codec](benchmark::State& state) { bench_codec(state, size, codec); });
      }
      benchmark::RegisterBenchmark(
          fmt::format("mux/{}/{}", codec_label(codec), size).c_str(),
          [size, codec](benchmark::State& state) { bench_mux(state, size, codec); });
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(print_summary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
