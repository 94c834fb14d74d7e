/*
 * Compresses and decompresses single chunks with zstd, lz4 or zlib, keeping codec contexts and one
 * output buffer between calls. ChunkCodec picks the method of Contexts for the codec, and that
 * method writes into the shared buffer and returns a view of it. Compressors size the buffer for
 * the worst case up front, zstd decoding sizes it from the frame header, and lz4 and zlib decoding
 * grow it in steps through room. Corrupt input comes back as an error text, a context that cannot
 * be created throws bad_alloc, and failures that correct use rules out go to invariant_broken.
 */
#include "net/wire/compression.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <limits>
#include <new>

#include <fmt/format.h>
#include <lz4frame.h>

#include "core/base/invariant.h"
#include "core/base/saturating.h"

namespace quorl {
namespace {

// The levels matter to the compressing side only: payloads made at another level still decode.
constexpr int kZstdLevel = 3;
constexpr int kZlibLevel = 1;
// The first output buffer of a stream decoder; it doubles up to the limit.
constexpr uint64_t kFirstOutput = 65536;

// Turns the null that zstd returns for a failed creation into bad_alloc.
template <class T>
T* created(T* context) {
  if (context == nullptr) throw std::bad_alloc();
  return context;
}

// A zlib stream that deflates or inflates, set up on first use and reset
// before every later one.
class ZlibStream {
 public:
  explicit ZlibStream(bool inflating) : inflating_(inflating) {}
  ~ZlibStream() {
    // The End calls are valid only after a successful init, and must match its direction.
    if (!ready_) return;
    if (inflating_) {
      inflateEnd(&stream_);
    } else {
      deflateEnd(&stream_);
    }
  }
  // zlib's internal state points back at its z_stream, so the stream must stay at one address. A
  // ChunkCodec can still be moved, because its Contexts lives behind a pointer.
  ZlibStream(const ZlibStream&) = delete;
  ZlibStream& operator=(const ZlibStream&) = delete;

  z_stream& fresh() {
    // A reset keeps the allocated memory and the level but drops whatever the last stream left,
    // even one that failed half way. That is why decompress_zlib returns errors without cleaning
    // up.
    if (ready_) {
      if (inflating_) {
        inflateReset(&stream_);
      } else {
        deflateReset(&stream_);
      }
      return stream_;
    }
    const int status = inflating_ ? inflateInit(&stream_) : deflateInit(&stream_, kZlibLevel);
    if (status != Z_OK) throw std::bad_alloc();
    // Set only after a successful init, so a failed one is tried again on the next use and the
    // destructor skips it.
    ready_ = true;
    return stream_;
  }

 private:
  bool inflating_;
  bool ready_ = false;
  z_stream stream_{};
};

std::string zlib_error_text(const z_stream& stream, int status) {
  // zlib describes corrupt data in msg, but can leave it null for other statuses.
  if (stream.msg != nullptr) return stream.msg;
  switch (status) {
    case Z_NEED_DICT: return "the stream needs a preset dictionary";
    case Z_MEM_ERROR: return "out of memory";
    default: return fmt::format("zlib status {}", status);
  }
}

std::string too_large(std::string_view codec, uint64_t limit) {
  return fmt::format("{} frame truncated or larger than {} bytes", codec, limit);
}

}  // namespace

Codec codec_from_name(std::string_view name) {
  if (name == "zstd") return Codec::Zstd;
  if (name == "lz4") return Codec::Lz4;
  if (name == "zlib") return Codec::Zlib;
  return Codec::None;
}

std::string_view codec_name(Codec codec) {
  switch (codec) {
    case Codec::Zstd: return "zstd";
    case Codec::Lz4: return "lz4";
    case Codec::Zlib: return "zlib";
    default: return {};
  }
}

std::vector<Codec> default_codecs() { return {Codec::Zstd, Codec::Lz4, Codec::Zlib}; }

uint64_t largest_compressible_chunk() {
  // Searches by halves for the largest length whose deflateBound fits uInt, relying on a bound
  // that does not shrink as the length grows. The static runs the search once, even when threads
  // race to be first.
  static const uint64_t largest = [] {
    ZlibStream deflater(false);
    z_stream& stream = deflater.fresh();
    uint64_t low = 0;
    uint64_t high = std::numeric_limits<uInt>::max();
    while (low < high) {
      // Rounding up guarantees progress: with low 4 and high 5 the middle is 5, whereas rounding
      // down would give 4 and `low = middle` would repeat for ever.
      const uint64_t middle = low + (high - low + 1) / 2;
      if (deflateBound(&stream, middle) <= std::numeric_limits<uInt>::max()) {
        low = middle;
      } else {
        high = middle - 1;
      }
    }
    return low;
  }();
  return largest;
}

// Defined here so that the header needs none of the codec libraries. The zstd and lz4 contexts
// stay null until a call needs them.
struct ChunkCodec::Contexts {
  struct ZstdFree {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
  };
  struct Lz4Free {
    void operator()(LZ4F_cctx* context) const { LZ4F_freeCompressionContext(context); }
    void operator()(LZ4F_dctx* context) const { LZ4F_freeDecompressionContext(context); }
  };

  std::unique_ptr<ZSTD_CCtx, ZstdFree> zstd_compress;
  std::unique_ptr<ZSTD_DCtx, ZstdFree> zstd_decompress;
  std::unique_ptr<LZ4F_cctx, Lz4Free> lz4_compress;
  std::unique_ptr<LZ4F_dctx, Lz4Free> lz4_decompress;
  ZlibStream deflater{false};
  ZlibStream inflater{true};
  // Output of the last call; it only grows, so that no call pays for filling
  // it again.
  Bytes buffer;

  uint8_t* output(uint64_t size) {
    // Growing may move the buffer, so pointers taken before this call are no longer valid.
    if (buffer.size() < size) buffer.resize(size);
    return buffer.data();
  }

  ByteView compress_zstd(ByteView chunk);
  ByteView compress_lz4(ByteView chunk);
  ByteView compress_zlib(ByteView chunk);
  Result<ByteView, std::string> decompress_zstd(ByteView payload, uint64_t limit);
  Result<ByteView, std::string> decompress_lz4(ByteView payload, uint64_t limit);
  Result<ByteView, std::string> decompress_zlib(ByteView payload, uint64_t limit);

  // Room for output after `produced` bytes, in a buffer that grows by
  // doubling from kFirstOutput up to `bound` bytes; 0 once it holds `bound`.
  uint64_t room(uint64_t produced, uint64_t bound) {
    if (produced == bound) return 0;
    // An earlier call may have left the buffer larger than `bound`; the cap stops a decoder from
    // writing past its own bound.
    const uint64_t held = std::min<uint64_t>(buffer.size(), bound);
    if (produced < held) return held - produced;
    // From an empty buffer and a bound of 100001, the first call gives 65536 bytes of room; once
    // they are full, the buffer grows to 100001 and the room is 34465, and after that 0.
    output(std::min(bound, std::max(kFirstOutput, sat_mul(held, 2))));
    return std::min<uint64_t>(buffer.size(), bound) - produced;
  }
};

ByteView ChunkCodec::Contexts::compress_zstd(ByteView chunk) {
  if (!zstd_compress) zstd_compress.reset(created(ZSTD_createCCtx()));
  // With room for the worst case, the output cannot run out of space. Compressing in one call also
  // records the content size in the frame, which decompress_zstd insists on.
  const size_t bound = ZSTD_compressBound(chunk.size());
  uint8_t* out = output(bound);
  const size_t written =
      ZSTD_compressCCtx(zstd_compress.get(), out, bound, chunk.data(), chunk.size(), kZstdLevel);
  if (ZSTD_isError(written)) invariant_broken("zstd compression of a slice cannot fail");
  return {out, written};
}

ByteView ChunkCodec::Contexts::compress_lz4(ByteView chunk) {
  if (!lz4_compress) {
    LZ4F_cctx* context = nullptr;
    if (LZ4F_isError(LZ4F_createCompressionContext(&context, LZ4F_VERSION))) throw std::bad_alloc();
    lz4_compress.reset(context);
  }
  LZ4F_preferences_t preferences{};
  // Makes the update call write out all its input rather than hold some back for later.
  preferences.autoFlush = 1;
  // Stated in the frame header, and checked by LZ4F_compressEnd against the bytes fed in. For an
  // empty chunk the value 0 means "unknown", and no size is written.
  preferences.frameInfo.contentSize = chunk.size();
  // LZ4F_compressBound covers the blocks and the frame's end but not its header, which is added
  // here.
  const size_t bound = LZ4F_HEADER_SIZE_MAX + LZ4F_compressBound(chunk.size(), &preferences);
  uint8_t* out = output(bound);
  LZ4F_cctx* context = lz4_compress.get();
  size_t written = LZ4F_compressBegin(context, out, bound, &preferences);
  if (LZ4F_isError(written)) invariant_broken("writing to a vector cannot fail");
  const size_t body = LZ4F_compressUpdate(context, out + written, bound - written, chunk.data(),
                                          chunk.size(), nullptr);
  if (LZ4F_isError(body)) invariant_broken("writing to a vector cannot fail");
  written += body;
  const size_t end = LZ4F_compressEnd(context, out + written, bound - written, nullptr);
  if (LZ4F_isError(end)) invariant_broken("finishing a vector cannot fail");
  return {out, written + end};
}

ByteView ChunkCodec::Contexts::compress_zlib(ByteView chunk) {
  z_stream& stream = deflater.fresh();
  // Asked of the stream after its set-up, as the bound depends on its settings. With that much
  // room a single Z_FINISH call must reach the end of the stream.
  const uLong bound = deflateBound(&stream, chunk.size());
  uint8_t* out = output(bound);
  // Chunks are frame payloads, which the limits keep small enough that
  // their bound fits uInt (largest_compressible_chunk).
  stream.next_in = const_cast<Bytef*>(chunk.data());
  stream.avail_in = static_cast<uInt>(chunk.size());
  stream.next_out = out;
  stream.avail_out = static_cast<uInt>(bound);
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
    invariant_broken("finishing a vector cannot fail");
  }
  // fresh set total_out back to zero, so it counts this chunk alone.
  return {out, static_cast<size_t>(stream.total_out)};
}

Result<ByteView, std::string> ChunkCodec::Contexts::decompress_zstd(ByteView payload,
                                                                   uint64_t limit) {
  const unsigned long long size = ZSTD_getFrameContentSize(payload.data(), payload.size());
  // The stated size is the sender's claim, so it is held against the limit before any memory is
  // set aside for it.
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || size > limit) {
    return fail(fmt::format("compressed frame without a size up to {} bytes", limit));
  }
  if (!zstd_decompress) zstd_decompress.reset(created(ZSTD_createDCtx()));
  // Asking for at least one byte gives a real pointer even for a frame of size 0. zstd is still
  // told the stated size as its capacity, so a frame that holds more than it states fails.
  uint8_t* out = output(std::max<uint64_t>(size, 1));
  const size_t written =
      ZSTD_decompressDCtx(zstd_decompress.get(), out, size, payload.data(), payload.size());
  if (ZSTD_isError(written)) {
    return fail(fmt::format("corrupt zstd frame: {}", ZSTD_getErrorName(written)));
  }
  return ByteView(out, written);
}

Result<ByteView, std::string> ChunkCodec::Contexts::decompress_lz4(ByteView payload,
                                                                  uint64_t limit) {
  if (!lz4_decompress) {
    LZ4F_dctx* context = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) {
      throw std::bad_alloc();
    }
    lz4_decompress.reset(context);
  }
  LZ4F_dctx* context = lz4_decompress.get();
  // Reaching one byte past the limit proves that the payload is too large without decoding the
  // rest: with limit 10, an output of 10 bytes is accepted and an 11th is refused.
  const uint64_t bound = sat_add(limit, 1);
  uint64_t produced = 0;
  size_t consumed = 0;
  for (;;) {
    // Both sizes go in as what is available and come back as what was written and read. room comes
    // first because it may move the buffer.
    size_t out_size = room(produced, bound);
    size_t in_size = payload.size() - consumed;
    const size_t hint = LZ4F_decompress(context, buffer.data() + produced, &out_size,
                                        payload.data() + consumed, &in_size, nullptr);
    if (LZ4F_isError(hint)) {
      // The context is kept for the next payload, so every failure path resets it; otherwise that
      // payload would be read as the rest of this frame.
      LZ4F_resetDecompressionContext(context);
      return fail(fmt::format("corrupt lz4 frame: {}", LZ4F_getErrorName(hint)));
    }
    produced += out_size;
    consumed += in_size;
    if (produced > limit) {
      LZ4F_resetDecompressionContext(context);
      return fail(too_large("lz4", limit));
    }
    // 0 means the frame is complete; another value only suggests how much input to give next.
    if (hint == 0) return ByteView(buffer.data(), produced);
    // There was room for output, so a call that neither reads nor writes has run out of input.
    if (out_size == 0 && in_size == 0) {
      LZ4F_resetDecompressionContext(context);
      return fail(std::string("corrupt lz4 frame: the payload ends before the frame does"));
    }
  }
}

Result<ByteView, std::string> ChunkCodec::Contexts::decompress_zlib(ByteView payload,
                                                                   uint64_t limit) {
  z_stream& stream = inflater.fresh();
  stream.next_in = const_cast<Bytef*>(payload.data());
  stream.avail_in = static_cast<uInt>(std::min<size_t>(payload.size(), UINT32_MAX));
  const uint64_t bound = sat_add(limit, 1);
  uint64_t produced = 0;
  for (;;) {
    // avail_out has 32 bits, so larger room is handed out in parts over several rounds.
    const uint64_t out_size = std::min<uint64_t>(room(produced, bound), UINT32_MAX);
    stream.next_out = buffer.data() + produced;
    stream.avail_out = static_cast<uInt>(out_size);
    const int status = inflate(&stream, Z_NO_FLUSH);
    produced += out_size - stream.avail_out;
    // Z_BUF_ERROR only says that this call could make no progress, so it is not treated as
    // corruption here.
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
      return fail(fmt::format("corrupt zlib frame: {}", zlib_error_text(stream, status)));
    }
    // Tested before the end of the stream, so a stream that ends exactly one byte past the limit
    // is refused too.
    if (produced > limit) return fail(too_large("zlib", limit));
    if (status == Z_STREAM_END) return ByteView(buffer.data(), produced);
    // A truncated stream usually has its last input read with Z_OK; the next round then finds
    // nothing to read and ends here.
    if (status == Z_BUF_ERROR && stream.avail_in == 0) {
      return fail(std::string("corrupt zlib frame: the payload ends before the stream does"));
    }
  }
}

ChunkCodec::ChunkCodec() : contexts_(std::make_unique<Contexts>()) {}
// Defaulted here because deleting Contexts needs its full definition. A codec that was moved from
// holds no contexts and must be assigned to before it is used again.
ChunkCodec::~ChunkCodec() = default;
ChunkCodec::ChunkCodec(ChunkCodec&&) noexcept = default;
ChunkCodec& ChunkCodec::operator=(ChunkCodec&&) noexcept = default;

// Codec::None is a caller's mistake, not bad input, so callers must handle uncompressed chunks
// before coming here.
ByteView ChunkCodec::compress(Codec codec, ByteView chunk) {
  switch (codec) {
    case Codec::Zstd: return contexts_->compress_zstd(chunk);
    case Codec::Lz4: return contexts_->compress_lz4(chunk);
    case Codec::Zlib: return contexts_->compress_zlib(chunk);
    default: invariant_broken("a chunk is compressed with one of the three codecs");
  }
}

Result<ByteView, std::string> ChunkCodec::decompress(Codec codec, ByteView payload,
                                                     uint64_t limit) {
  switch (codec) {
    case Codec::Zstd: return contexts_->decompress_zstd(payload, limit);
    case Codec::Lz4: return contexts_->decompress_lz4(payload, limit);
    case Codec::Zlib: return contexts_->decompress_zlib(payload, limit);
    default: invariant_broken("a chunk is decompressed with one of the three codecs");
  }
}

Bytes compress_chunk(Codec codec, ByteView chunk) {
  ChunkCodec chunk_codec;
  const ByteView compressed = chunk_codec.compress(codec, chunk);
  // The view points into chunk_codec's buffer, which dies on return, so the bytes are copied out.
  return Bytes(compressed.begin(), compressed.end());
}

Result<Bytes, std::string> decompress_chunk(Codec codec, ByteView payload, uint64_t limit) {
  ChunkCodec chunk_codec;
  QUORL_ASSIGN_OR_RETURN(const ByteView bytes, chunk_codec.decompress(codec, payload, limit));
  return Bytes(bytes.begin(), bytes.end());
}

}  // namespace quorl
