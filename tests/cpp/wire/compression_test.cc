/*
 * Exercises the chunk codecs by round trip, by the first bytes of their output and by the exact
 * error text for input they refuse. Most tests call compress_chunk and decompress_chunk, while the
 * last keeps one ChunkCodec object across failures and codecs. Decompression takes a limit on the
 * size of the output. Zstd input must state a size within that limit, whereas Lz4 and Zlib report
 * one shared text for a frame that is truncated or too large.
 */
#include <gtest/gtest.h>
#include <zstd.h>

#include <fmt/format.h>

#include "net/wire/compression.h"
#include "testing/bytes.h"
#include "testing/payloads.h"

namespace quorl {
namespace {

using testing::compressible_bytes;
using testing::hex;
using testing::random_bytes;

constexpr uint64_t kChunkLimit = 262144;
constexpr Codec kCodecs[] = {Codec::Zstd, Codec::Lz4, Codec::Zlib};

// Returns the error of a call that should fail. EXPECT_FALSE does not end the test, so an
// unexpected success gives an empty string here instead of asking a good result for its error.
std::string error_of(Result<Bytes, std::string> result) {
  EXPECT_FALSE(result.ok());
  return result.ok() ? std::string() : result.error();
}

TEST(Codec, NamesAreExact) {
  // A name matches only in full and in its exact case, so "ZSTD" and "zstd " with a trailing space
  // both map to Codec::None.
  const std::pair<std::string_view, Codec> cases[] = {
      {"zstd", Codec::Zstd}, {"lz4", Codec::Lz4},   {"zlib", Codec::Zlib},
      {"ZSTD", Codec::None}, {"Lz4", Codec::None},  {"zstd ", Codec::None},
      {"zlib2", Codec::None}, {"", Codec::None},    {"gzip", Codec::None},
  };
  for (const auto& [name, codec] : cases) EXPECT_EQ(codec_from_name(name), codec) << name;
  for (const Codec codec : kCodecs) EXPECT_EQ(codec_from_name(codec_name(codec)), codec);
  EXPECT_EQ(codec_name(Codec::None), "");
  EXPECT_EQ(default_codecs(), (std::vector<Codec>{Codec::Zstd, Codec::Lz4, Codec::Zlib}));
}

TEST(Codec, ChunksComeBackAsTheyWent) {
  for (const Codec codec : kCodecs) {
    // The sizes run from one byte to the limit itself, which is still accepted. Random bytes
    // hardly shrink, so they also cover chunks that gain little or nothing from compression.
    for (const size_t size : {1ul, 100ul, 4096ul, 65537ul, kChunkLimit}) {
      for (const Bytes& chunk : {random_bytes(size, size), compressible_bytes(size, size)}) {
        auto back = decompress_chunk(codec, compress_chunk(codec, chunk), kChunkLimit);
        ASSERT_TRUE(back.ok()) << codec_name(codec) << " " << size << ": " << back.error();
        EXPECT_EQ(*back, chunk) << codec_name(codec) << " " << size;
      }
    }
  }
}

TEST(Codec, EachWritesItsStandardFormat) {
  const Bytes chunk = compressible_bytes(10000, 1);
  const Bytes zstd = compress_chunk(Codec::Zstd, chunk);
  // Both magic numbers are stored in little-endian order: 0xFD2FB528 for a Zstandard frame and,
  // below, 0x184D2204 for an LZ4 frame, which a bare LZ4 block would not have.
  EXPECT_EQ(hex(ByteView(zstd).first(4)), "28 b5 2f fd");
  EXPECT_EQ(ZSTD_getFrameContentSize(zstd.data(), zstd.size()), chunk.size());
  EXPECT_EQ(hex(ByteView(compress_chunk(Codec::Lz4, chunk)).first(4)), "04 22 4d 18");
  // CMF 0x78 (deflate, 32 KiB window) and FLG 0x01 (the fastest level).
  EXPECT_EQ(hex(ByteView(compress_chunk(Codec::Zlib, chunk)).first(2)), "78 01");
}

TEST(Codec, ZstdNeedsAStatedSizeWithinTheLimit) {
  // At 262145 bytes the chunk is one over the limit. Dropping its last byte at the end of the test
  // gives the largest chunk that passes.
  const Bytes chunk = compressible_bytes(kChunkLimit + 1, 2);
  ZSTD_CCtx* context = ZSTD_createCCtx();
  // With this flag off the frame is still valid, but its header does not state the size of the
  // content.
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  // ZSTD_compressBound gives the worst-case size, so the output fits; the resize then trims the
  // buffer to what was written.
  Bytes unsized(ZSTD_compressBound(chunk.size()));
  unsized.resize(
      ZSTD_compress2(context, unsized.data(), unsized.size(), chunk.data(), chunk.size()));
  ZSTD_freeCCtx(context);
  ASSERT_EQ(ZSTD_getFrameContentSize(unsized.data(), unsized.size()), ZSTD_CONTENTSIZE_UNKNOWN);

  const std::string refused = "compressed frame without a size up to 262144 bytes";
  EXPECT_EQ(error_of(decompress_chunk(Codec::Zstd, unsized, kChunkLimit)), refused);
  EXPECT_EQ(error_of(decompress_chunk(Codec::Zstd, compress_chunk(Codec::Zstd, chunk), kChunkLimit)),
            refused);
  // Empty input and bytes that are no frame yield no size either, so they get the same text.
  EXPECT_EQ(error_of(decompress_chunk(Codec::Zstd, {}, kChunkLimit)), refused);
  EXPECT_EQ(error_of(decompress_chunk(Codec::Zstd, testing::bytes({1, 2, 3, 4, 5}), kChunkLimit)),
            refused);
  const Bytes exact(chunk.begin(), chunk.end() - 1);
  auto back = decompress_chunk(Codec::Zstd, compress_chunk(Codec::Zstd, exact), kChunkLimit);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, exact);
}

TEST(Codec, StreamCodecsStopOneBytePastTheLimit) {
  for (const Codec codec : {Codec::Lz4, Codec::Zlib}) {
    const Bytes exact(kChunkLimit, 'x');
    auto back = decompress_chunk(codec, compress_chunk(codec, exact), kChunkLimit);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->size(), kChunkLimit);
    const Bytes over(8 * kChunkLimit, 'x');
    EXPECT_EQ(error_of(decompress_chunk(codec, compress_chunk(codec, over), kChunkLimit)),
              fmt::format("{} frame truncated or larger than 262144 bytes", codec_name(codec)));
    // Eleven bytes against a limit of 10 show that the bound is exact and that the number in the
    // text comes from the argument.
    EXPECT_EQ(error_of(decompress_chunk(codec, compress_chunk(codec, Bytes(11, 'x')), 10)),
              fmt::format("{} frame truncated or larger than 10 bytes", codec_name(codec)));
  }
}

TEST(Codec, CorruptOrTruncatedPayloadsAreRefused) {
  const Bytes chunk = compressible_bytes(50000, 3);
  for (const Codec codec : kCodecs) {
    const Bytes whole = compress_chunk(codec, chunk);
    const std::string prefix = fmt::format("corrupt {} frame: ", codec_name(codec));
    // The last cut removes six bytes, more than the four-byte checksum that ends a zlib stream, so
    // the compressed data itself is cut too.
    for (const size_t cut : {1ul, 4ul, whole.size() / 2, whole.size() - 6}) {
      const Bytes shorter(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut));
      const std::string error = error_of(decompress_chunk(codec, shorter, kChunkLimit));
      // error_of has already checked that the call failed. Only the text is passed over, since a
      // Zstd cut of 1 or 4 bytes need not give the "corrupt" prefix.
      if (codec == Codec::Zstd && cut < 6) continue;  // no readable header yet
      EXPECT_EQ(error.rfind(prefix, 0), 0u)
          << codec_name(codec) << " cut at " << cut << ": " << error;
    }
  }
  const Bytes zlib = compress_chunk(Codec::Zlib, chunk);
  Bytes wrong_check = zlib;
  // A zlib stream ends in a checksum of its data. Flipping a bit in the last byte leaves the
  // compressed data intact, so the fault shows only when the checksum is compared.
  wrong_check.back() ^= 1;
  EXPECT_EQ(error_of(decompress_chunk(Codec::Zlib, wrong_check, kChunkLimit)),
            "corrupt zlib frame: incorrect data check");
  EXPECT_EQ(error_of(decompress_chunk(Codec::Zlib, Bytes(zlib.begin(), zlib.end() - 1), kChunkLimit)),
            "corrupt zlib frame: the payload ends before the stream does");
  // An LZ4 frame closes with a four-byte end mark, which a four-byte checksum may follow, so
  // without its last four bytes the decoder is still waiting for the frame to finish.
  const Bytes lz4 = compress_chunk(Codec::Lz4, chunk);
  EXPECT_EQ(error_of(decompress_chunk(Codec::Lz4, Bytes(lz4.begin(), lz4.end() - 4), kChunkLimit)),
            "corrupt lz4 frame: the payload ends before the frame does");
}

TEST(ChunkCodec, RecoversFromAnErrorForTheNextChunk) {
  ChunkCodec codec;
  const Bytes chunk = compressible_bytes(70000, 4);
  for (const Codec id : kCodecs) {
    // compress returns a view, so the bytes are copied into a buffer of their own that stays valid
    // through the later calls on the same codec.
    const Bytes whole = [&] {
      const ByteView compressed = codec.compress(id, chunk);
      return Bytes(compressed.begin(), compressed.end());
    }();
    const Bytes half(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(whole.size() / 2));
    // Two different failures come first, a frame cut in half and a 70000-byte chunk against a
    // limit of 1000. Neither may leave state behind that spoils the full decompression after them.
    EXPECT_FALSE(codec.decompress(id, half, kChunkLimit).ok());
    EXPECT_FALSE(codec.decompress(id, whole, 1000).ok());
    auto back = codec.decompress(id, whole, kChunkLimit);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(Bytes(back->begin(), back->end()), chunk);
  }
}

}  // namespace
}  // namespace quorl
