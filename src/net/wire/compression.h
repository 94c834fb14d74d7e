// Frame compression: the codecs a connection may compress its data frames
// with, the compression of one chunk and the bounded decompression of one
// frame payload.
//
// Each chunk is compressed on its own, so every compressed payload decodes by
// itself. Decompression never produces more than its limit: zstd is refused
// from the content size its frame states, before any output, and the stream
// codecs (lz4, zlib) are stopped one byte past the limit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"

namespace quorl {

enum class Codec : uint8_t {
  Zstd = 0,  // one zstd frame at level 3 that states its content size
  Lz4 = 1,   // one frame of the LZ4 frame format
  Zlib = 2,  // one zlib stream (header and Adler-32 trailer) at level 1
  None = 255,
};

// "zstd", "lz4" and "zlib", compared byte for byte; anything else is None.
Codec codec_from_name(std::string_view name);
// The name of Zstd, Lz4 or Zlib; the empty text for any other id.
std::string_view codec_name(Codec codec);
// zstd, lz4, zlib: the codecs a node offers when its options name none.
std::vector<Codec> default_codecs();

// The largest chunk that every codec compresses in one call: zlib takes the
// room for its output in 32 bits, and the worst case of a chunk must fit.
uint64_t largest_compressible_chunk();

// The contexts of the three codecs and one output buffer, made on first use
// and reused for every chunk of a connection. Results borrow the buffer until
// the next call.
class ChunkCodec {
 public:
  ChunkCodec();
  ~ChunkCodec();
  ChunkCodec(ChunkCodec&&) noexcept;
  ChunkCodec& operator=(ChunkCodec&&) noexcept;

  // `chunk` compressed as one unit with `codec` (Zstd, Lz4 or Zlib).
  ByteView compress(Codec codec, ByteView chunk);

  // The bytes `payload` decompresses to with `codec` (Zstd, Lz4 or Zlib), at
  // most `limit` of them, or the error text of a payload that is corrupt,
  // truncated or expands beyond the limit.
  Result<ByteView, std::string> decompress(Codec codec, ByteView payload, uint64_t limit);

 private:
  struct Contexts;
  std::unique_ptr<Contexts> contexts_;
};

// One-shot forms of ChunkCodec, for callers that handle a single chunk.
Bytes compress_chunk(Codec codec, ByteView chunk);
Result<Bytes, std::string> decompress_chunk(Codec codec, ByteView payload, uint64_t limit);

}  // namespace quorl
