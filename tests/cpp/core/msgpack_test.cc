#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include "core/msgpack/msg_reader.h"
#include "core/msgpack/msg_writer.h"
#include "testing/bytes.h"

namespace quorl {
namespace {

using testing::bytes;
using testing::concat;
using testing::fixstr;
using testing::hex;

const PayloadError kTruncated = PayloadError::truncated();
const PayloadError kOutOfRange = PayloadError::out_of_range();

template <class Write>
std::string written(Write write) {
  MsgWriter writer;
  write(writer);
  return hex(writer.view());
}

TEST(MsgWriter, UnsignedFormsAreTheSmallest) {
  const std::pair<uint64_t, std::string> cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "cc 80"},
      {255, "cc ff"},
      {256, "cd 01 00"},
      {65535, "cd ff ff"},
      {65536, "ce 00 01 00 00"},
      {4294967295, "ce ff ff ff ff"},
      {4294967296, "cf 00 00 00 01 00 00 00 00"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(written([v = value](MsgWriter& w) { w.write_uint(v); }), expected) << value;
  }
}

TEST(MsgWriter, SignedFormsAreTheSmallest) {
  const std::pair<int64_t, std::string> cases[] = {
      {5, "05"},
      {-1, "ff"},
      {-32, "e0"},
      {-33, "d0 df"},
      {-128, "d0 80"},
      {-129, "d1 ff 7f"},
      {-32768, "d1 80 00"},
      {-32769, "d2 ff ff 7f ff"},
      {-2147483648LL, "d2 80 00 00 00"},
      {-2147483649LL, "d3 ff ff ff ff 7f ff ff ff"},
      {std::numeric_limits<int64_t>::min(), "d3 80 00 00 00 00 00 00 00"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(written([v = value](MsgWriter& w) { w.write_i64(v); }), expected) << value;
  }
  EXPECT_EQ(written([](MsgWriter& w) { w.write_int(false, ~uint64_t{0}); }),
            "cf ff ff ff ff ff ff ff ff");
}

TEST(MsgWriter, HeadersAndTexts) {
  EXPECT_EQ(written([](MsgWriter& w) { w.write_str(std::string(31, 'a')); }).substr(0, 2), "bf");
  EXPECT_EQ(written([](MsgWriter& w) { w.write_str(std::string(32, 'a')); }).substr(0, 5), "d9 20");
  EXPECT_EQ(written([](MsgWriter& w) { w.write_str(std::string(256, 'a')); }).substr(0, 8),
            "da 01 00");
  EXPECT_EQ(written([](MsgWriter& w) { w.write_str(std::string(65536, 'a')); }).substr(0, 14),
            "db 00 01 00 00");
  EXPECT_EQ(written([](MsgWriter& w) { w.write_array_header(15); }), "9f");
  EXPECT_EQ(written([](MsgWriter& w) { w.write_array_header(16); }), "dc 00 10");
  EXPECT_EQ(written([](MsgWriter& w) { w.write_array_header(65536); }), "dd 00 01 00 00");
  EXPECT_EQ(written([](MsgWriter& w) { w.write_map_header(3); }), "83");
  EXPECT_EQ(written([](MsgWriter& w) { w.write_map_header(65535); }), "de ff ff");
  EXPECT_EQ(written([](MsgWriter& w) { w.write_bin({}); }), "c4 00");
  EXPECT_EQ(written([](MsgWriter& w) { w.write_bin(Bytes(256)); }).substr(0, 8), "c5 01 00");
  EXPECT_EQ(written([](MsgWriter& w) { w.write_bin(Bytes(65536)); }).substr(0, 14),
            "c6 00 01 00 00");
  EXPECT_EQ(written([](MsgWriter& w) { w.write_f64(1.0); }), "cb 3f f0 00 00 00 00 00 00");
  EXPECT_EQ(written([](MsgWriter& w) {
              w.write_nil();
              w.write_bool(false);
              w.write_bool(true);
            }),
            "c0 c2 c3");
}

TEST(MsgWriter, TakeLeavesAnEmptyWriterThatWritesAgain) {
  MsgWriter writer;
  for (int i = 0; i < 1000; ++i) writer.write_uint(300);
  const Bytes first = writer.take();
  EXPECT_EQ(first.size(), 3000u);
  EXPECT_EQ(writer.size(), 0u);
  writer.write_uint(1);
  EXPECT_EQ(writer.take(), bytes({0x01}));
}

TEST(MsgWriter, LongTextsAndBinsBetweenShortWrites) {
  const std::string text(300, 't');
  const Bytes bin(70000, 0xb1);
  const Bytes raw(500, 0x01);
  MsgWriter writer;
  writer.write_uint(1);
  writer.write_bin(bin);
  writer.write_uint(2);
  writer.write_str(text);
  writer.write_raw(raw);
  for (int i = 0; i < 100; ++i) writer.write_uint(300);
  const Bytes written = writer.take();

  Bytes expected = concat(bytes({0x01, 0xc6, 0x00, 0x01, 0x11, 0x70}), bin,
                          bytes({0x02, 0xda, 0x01, 0x2c}), testing::bytes_of(text), raw);
  for (int i = 0; i < 100; ++i) expected = concat(expected, bytes({0xcd, 0x01, 0x2c}));
  EXPECT_EQ(written, expected);
}

std::string shown(const MsgInt& value) {
  return fmt::format("{}{}", value.value, value.is_signed ? " signed" : "");
}
template <class T>
std::string shown(const T& value) {
  return fmt::format("{}", value);
}

// What a read gives: the value and the position after it, or the error text.
template <class T>
std::string read_result(const Bytes& payload, MsgResult<T> (MsgReader::*read)()) {
  MsgReader reader(payload);
  const MsgResult<T> result = (reader.*read)();
  if (!result.ok()) return payload_error_text(result.error());
  return fmt::format("{} at {}", shown(*result), reader.position());
}

// Reads take a shorter path when the payload goes on well after the value;
// both paths must give the same results.
TEST(MsgReader, ReadsAgreeNearAndAwayFromTheEnd) {
  const Bytes padding(40, 0x00);
  const Bytes integers[] = {
      bytes({0x05}), bytes({0x7f}), bytes({0xe0}), bytes({0xff}), bytes({0xcc, 0x80}),
      bytes({0xcd, 0x01, 0x00}), bytes({0xce, 0x80, 0, 0, 1}),
      bytes({0xcf, 0x80, 0, 0, 0, 0, 0, 0, 1}), bytes({0xd0, 0x80}), bytes({0xd0, 0x05}),
      bytes({0xd1, 0x80, 0x00}), bytes({0xd2, 0xff, 0xff, 0x7f, 0xff}),
      bytes({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}), bytes({0xd3, 0x7f, 0, 0, 0, 0, 0, 0, 0}),
      bytes({0xc1}), fixstr("a")};
  for (const Bytes& value : integers) {
    const Bytes padded = concat(value, padding);
    EXPECT_EQ(read_result(value, &MsgReader::read_int), read_result(padded, &MsgReader::read_int))
        << hex(value);
    EXPECT_EQ(read_result(value, &MsgReader::read_i64), read_result(padded, &MsgReader::read_i64))
        << hex(value);
    EXPECT_EQ(read_result(value, &MsgReader::read_u64), read_result(padded, &MsgReader::read_u64))
        << hex(value);
  }
  EXPECT_EQ(read_result(bytes({0xd1, 0x80, 0x00}), &MsgReader::read_int),
            "18446744073709518848 signed at 3");

  const Bytes texts[] = {
      fixstr(""), fixstr("a"), fixstr("ab"), fixstr("abc"), fixstr("abcdefg"), fixstr("abcdefgh"),
      fixstr("abcdefghijklmnopq"), fixstr(std::string(31, 'z')), bytes({0xa2, 0xc3, 0xa9}),
      bytes({0xa2, 0xc3, 0x28}), bytes({0xa8, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 0x80}),
      concat(bytes({0xd9, 0x20}), testing::bytes_of(std::string(32, 'y'))), bytes({0xc4, 0x00})};
  for (const Bytes& value : texts) {
    EXPECT_EQ(read_result(value, &MsgReader::read_str),
              read_result(concat(value, padding), &MsgReader::read_str))
        << hex(value);
  }

  const Bytes headers[] = {bytes({0x90}), bytes({0x93, 1, 2, 3}), bytes({0xdc, 0x00, 0x01, 0x01}),
                           bytes({0x80}), bytes({0x81, 0x01, 0x02})};
  for (const Bytes& header : headers) {
    const Bytes padded = concat(header, padding);
    EXPECT_EQ(read_result(header, &MsgReader::read_array_len),
              read_result(padded, &MsgReader::read_array_len))
        << hex(header);
    EXPECT_EQ(read_result(header, &MsgReader::read_map_len),
              read_result(padded, &MsgReader::read_map_len))
        << hex(header);
  }

  // Values cut short by the end read whole once bytes follow.
  EXPECT_EQ(read_result(bytes({0xcd, 0x01}), &MsgReader::read_int), payload_error_text(kTruncated));
  EXPECT_EQ(read_result(bytes({0xa3, 'a'}), &MsgReader::read_str), payload_error_text(kTruncated));
  EXPECT_EQ(read_result(bytes({0x93, 0x01}), &MsgReader::read_array_len),
            payload_error_text(kTruncated));
}

TEST(MsgReader, EmptyPayloadIsTruncatedForEveryRead) {
  MsgReader reader({});
  EXPECT_EQ(reader.peek_kind().error(), kTruncated);
  EXPECT_EQ(reader.read_nil().error(), kTruncated);
  EXPECT_EQ(reader.read_int().error(), kTruncated);
  EXPECT_EQ(reader.read_str().error(), kTruncated);
  EXPECT_EQ(reader.read_bin().error(), kTruncated);
  EXPECT_EQ(reader.read_array_len().error(), kTruncated);
  EXPECT_EQ(reader.read_map_len().error(), kTruncated);
  EXPECT_EQ(reader.skip_value().error(), kTruncated);
  EXPECT_EQ(reader.read_record_header().error(), kTruncated);
  EXPECT_FALSE(reader.skip_nil());
  EXPECT_EQ(payload_error_text(kTruncated), "the payload ends in the middle of a value");
}

TEST(MsgReader, ClassesOfFirstBytes) {
  const std::pair<uint8_t, MsgClass> cases[] = {
      {0x00, MsgClass::Int},   {0x7f, MsgClass::Int},   {0xe0, MsgClass::Int},
      {0xcc, MsgClass::Int},   {0xd3, MsgClass::Int},   {0x80, MsgClass::Map},
      {0xde, MsgClass::Map},   {0xdf, MsgClass::Map},   {0x90, MsgClass::Array},
      {0xdc, MsgClass::Array}, {0xdd, MsgClass::Array}, {0xa0, MsgClass::Str},
      {0xd9, MsgClass::Str},   {0xdb, MsgClass::Str},   {0xc0, MsgClass::Nil},
      {0xc2, MsgClass::Bool},  {0xc3, MsgClass::Bool},  {0xc4, MsgClass::Bin},
      {0xc6, MsgClass::Bin},   {0xca, MsgClass::Float}, {0xcb, MsgClass::Float},
  };
  for (const auto& [first, cls] : cases) {
    const Bytes payload{first};
    EXPECT_EQ(MsgReader(payload).peek_kind().value(), cls) << int(first);
  }
  for (const uint8_t refused : {0xc1, 0xc7, 0xc8, 0xc9, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8}) {
    const Bytes payload{refused, 0, 0, 0};
    MsgReader reader(payload);
    EXPECT_EQ(reader.peek_kind().error(), PayloadError::bad_marker(refused));
    EXPECT_EQ(reader.skip_value().error(), PayloadError::bad_marker(refused));
  }
  EXPECT_EQ(payload_error_text(PayloadError::bad_marker(0xc1)),
            "msgpack marker 0xc1 is not a value of this library");
  EXPECT_EQ(payload_error_text(PayloadError::bad_marker(0xd4)),
            "msgpack marker 0xd4 is not a value of this library");
  EXPECT_EQ(payload_error_text(kOutOfRange), "msgpack marker 0x00 is not a value of this library");
  EXPECT_EQ(payload_error_text(PayloadError::not_utf8()), "a string is not UTF-8");
  EXPECT_EQ(payload_error_text(PayloadError::trailing()), "the payload holds more than one value");
}

TEST(MsgReader, IntegersRoundTripWithTheirSignedness) {
  const int64_t signed_values[] = {-1, -32, -33, -128, -129, -32768, -32769, -2147483648LL,
                                   -2147483649LL, std::numeric_limits<int64_t>::min()};
  for (const int64_t value : signed_values) {
    MsgWriter writer;
    writer.write_i64(value);
    const Bytes payload = writer.take();
    MsgReader reader(payload);
    EXPECT_EQ(reader.read_int().value(), (MsgInt{true, static_cast<uint64_t>(value)})) << value;
    EXPECT_TRUE(reader.at_end());
  }
  const uint64_t unsigned_values[] = {0, 127, 128, 255, 256, 65535, 65536, 4294967295,
                                      4294967296, ~uint64_t{0}};
  for (const uint64_t value : unsigned_values) {
    MsgWriter writer;
    writer.write_uint(value);
    const Bytes payload = writer.take();
    EXPECT_EQ(MsgReader(payload).read_int().value(), (MsgInt{false, value})) << value;
  }
  // A signed marker holding a non-negative value stays signed.
  const Bytes signed_five = bytes({0xd0, 0x05});
  EXPECT_EQ(MsgReader(signed_five).read_int().value(), (MsgInt{true, 5}));
}

TEST(MsgReader, IntegerRanges) {
  const Bytes above_i64 = bytes({0xcf, 0x80, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(MsgReader(above_i64).read_i64().error(), kOutOfRange);
  const Bytes max_i64 = bytes({0xcf, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  EXPECT_EQ(MsgReader(max_i64).read_i64().value(), std::numeric_limits<int64_t>::max());
  const Bytes minus_one = bytes({0xff});
  EXPECT_EQ(MsgReader(minus_one).read_u64().error(), kOutOfRange);
  EXPECT_EQ(MsgReader(minus_one).read_i64().value(), -1);
  const Bytes signed_five = bytes({0xd0, 0x05});
  EXPECT_EQ(MsgReader(signed_five).read_u64().value(), 5u);
  const Bytes short_int = bytes({0xcd, 0x01});
  EXPECT_EQ(MsgReader(short_int).read_int().error(), kTruncated);
  const Bytes text = fixstr("a");
  EXPECT_EQ(MsgReader(text).read_int().error(), PayloadError::bad_marker(0xa1));
}

TEST(MsgReader, TextsAndBytes) {
  const Bytes hello = concat(fixstr("hello"), bytes({0xc4, 0x02, 0x01, 0x02}));
  MsgReader reader(hello);
  EXPECT_EQ(reader.read_str().value(), "hello");
  EXPECT_EQ(reader.read_bytes().value(), bytes({0x01, 0x02}));
  EXPECT_TRUE(reader.at_end());

  const Bytes not_utf8_cases[] = {
      bytes({0xa1, 0xff}),              // never a UTF-8 byte
      bytes({0xa2, 0xc0, 0x80}),        // overlong NUL
      bytes({0xa3, 0xed, 0xa0, 0x80}),  // a surrogate
      bytes({0xa4, 0xf4, 0x90, 0x80, 0x80}),  // above U+10FFFF
      bytes({0xa2, 0xe2, 0x82}),        // cut short
  };
  for (const Bytes& payload : not_utf8_cases) {
    EXPECT_EQ(MsgReader(payload).read_str().error(), PayloadError::not_utf8()) << hex(payload);
    EXPECT_EQ(MsgReader(payload).skip_value().error(), PayloadError::not_utf8()) << hex(payload);
  }
  const Bytes utf8 = concat(bytes({0xac}), testing::bytes_of("h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  EXPECT_EQ(MsgReader(utf8).read_str().value(), "h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");

  const Bytes long_text = bytes({0xd9, 0x05, 'a', 'b'});
  EXPECT_EQ(MsgReader(long_text).read_str().error(), kTruncated);
  const Bytes long_bin = bytes({0xc5, 0x00});
  EXPECT_EQ(MsgReader(long_bin).read_bin().error(), kTruncated);
  const Bytes bin_as_str = bytes({0xc4, 0x00});
  EXPECT_EQ(MsgReader(bin_as_str).read_str().error(), PayloadError::bad_marker(0xc4));
  const Bytes str_as_bin = fixstr("");
  EXPECT_EQ(MsgReader(str_as_bin).read_bin().error(), PayloadError::bad_marker(0xa0));

  const Bytes optional = concat(bytes({0xc0}), fixstr("x"));
  MsgReader optional_reader(optional);
  EXPECT_EQ(optional_reader.read_opt_string().value(), std::nullopt);
  EXPECT_EQ(optional_reader.read_opt_string().value(), std::optional<std::string>("x"));
}

TEST(MsgReader, CountsAreTestedAgainstTheBytesLeft) {
  const Bytes short_array = bytes({0x95, 1, 2, 3});
  EXPECT_EQ(MsgReader(short_array).read_array_len().error(), kTruncated);
  // Entries, not keys and values, are compared with the bytes left.
  const Bytes map = bytes({0x85, 1, 2, 3, 4, 5});
  EXPECT_EQ(MsgReader(map).read_map_len().value(), 5u);
  const Bytes short_header = bytes({0xdc, 0x00});
  EXPECT_EQ(MsgReader(short_header).read_array_len().error(), kTruncated);
  const Bytes huge = bytes({0xdd, 0xff, 0xff, 0xff, 0xff, 0x00});
  EXPECT_EQ(MsgReader(huge).read_array_len().error(), kTruncated);
  const Bytes not_array = bytes({0x80});
  EXPECT_EQ(MsgReader(not_array).read_array_len().error(), PayloadError::bad_marker(0x80));
}

TEST(MsgReader, SkipsEveryClassAndNesting) {
  MsgWriter writer;
  writer.write_array_header(3);
  writer.write_map_header(2);
  writer.write_str("a");
  writer.write_f64(2.5);
  writer.write_str("b");
  writer.write_bin(Bytes(300));
  writer.write_nil();
  writer.write_array_header(2);
  writer.write_i64(-70000);
  writer.write_bool(true);
  writer.write_raw(bytes({0xca, 0x3f, 0x80, 0x00, 0x00}));  // float 32
  writer.write_uint(9);
  const Bytes payload = writer.take();
  MsgReader reader(payload);
  ASSERT_TRUE(reader.skip_value().ok());
  EXPECT_EQ(reader.peek_kind().value(), MsgClass::Float);
  EXPECT_EQ(reader.read_f64().value(), 1.0);
  EXPECT_EQ(reader.read_u64().value(), 9u);
  EXPECT_TRUE(reader.expect_end().ok());

  const Bytes short_float = bytes({0xcb, 0, 0});
  EXPECT_EQ(MsgReader(short_float).skip_value().error(), kTruncated);
  const Bytes unfinished = bytes({0x92, 0x01});
  EXPECT_EQ(MsgReader(unfinished).skip_value().error(), kTruncated);
}

TEST(MsgReader, DeepNestingCostsNoStack) {
  Bytes payload(1'000'000, 0x91);
  payload.push_back(0xc0);
  MsgReader reader(payload);
  EXPECT_TRUE(reader.skip_value().ok());
  EXPECT_TRUE(reader.at_end());
  payload.pop_back();
  EXPECT_EQ(MsgReader(payload).skip_value().error(), kTruncated);
}

TEST(MsgReader, ExpectEndReportsTrailingBytes) {
  const Bytes payload = bytes({0x01, 0x02});
  MsgReader reader(payload);
  ASSERT_TRUE(reader.read_int().ok());
  EXPECT_EQ(reader.expect_end().error(), PayloadError::trailing());
}

TEST(MsgReader, NilAndBool) {
  const Bytes payload = bytes({0xc0, 0xc3, 0xc2, 0x01});
  MsgReader reader(payload);
  EXPECT_TRUE(reader.skip_nil());
  EXPECT_FALSE(reader.skip_nil());
  EXPECT_TRUE(reader.read_bool().value());
  EXPECT_FALSE(reader.read_bool().value());
  EXPECT_EQ(reader.read_nil().error(), PayloadError::bad_marker(0x01));
}

TEST(MsgReader, SkipExactConsumesOnlyTheWholeMatch) {
  const Bytes payload = bytes({0xa1, 0x78, 0xa1, 0x79});
  MsgReader reader(payload);
  EXPECT_FALSE(reader.skip_exact(bytes({0xa1, 0x79})));
  EXPECT_TRUE(reader.skip_exact(bytes({0xa1, 0x78})));
  EXPECT_EQ(reader.position(), 2u);
  // A match that would run past the end is no match.
  EXPECT_FALSE(reader.skip_exact(bytes({0xa1, 0x79, 0x00})));
  EXPECT_TRUE(reader.skip_exact(bytes({0xa1, 0x79})));
  EXPECT_TRUE(reader.at_end());
}

TEST(MsgReader, TryReadsTakeTheirCommonFormsOrNothing) {
  // Each try read either reads what the full read reads, up to the same
  // position, or leaves the position where it was. `reads` lists the ones
  // that read: i(nt), s(tr), f(loat).
  struct Case {
    Bytes payload;
    std::string reads;
  };
  const Case cases[] = {
      {bytes({0x05, 0, 0, 0, 0, 0, 0, 0, 0}), "i"},
      {bytes({0x05}), ""},  // too near the end for the int's one 8-byte load
      {bytes({0xd0, 0xfb, 0, 0, 0, 0, 0, 0, 0, 0}), "i"},
      {bytes({0xcd, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0}), "i"},
      {bytes({0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}), "f"},
      {bytes({0xcb, 0x3f, 0xf8}), ""},
      {bytes({0xca, 0x3f, 0xc0, 0, 0}), ""},
      {bytes({0xa2, 0x61, 0x62}), "s"},
      {bytes({0xa2, 0xc3, 0xa9}), ""},
      {bytes({0xa3, 0x61}), ""},
      {bytes({0xd9, 0x01, 0x61}), ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(hex(test.payload));
    std::string reads;
    MsgReader tried(test.payload);
    MsgReader full(test.payload);
    MsgInt number;
    if (tried.try_read_int(number)) {
      reads += "i";
      EXPECT_EQ(number, full.read_int().value());
      EXPECT_EQ(tried.position(), full.position());
    }
    std::string_view text;
    if (tried.try_read_short_str(text)) {
      reads += "s";
      EXPECT_EQ(text, full.read_str().value());
      EXPECT_EQ(tried.position(), full.position());
    }
    double real = 0;
    if (tried.try_read_f64(real)) {
      reads += "f";
      EXPECT_EQ(real, full.read_f64().value());
      EXPECT_EQ(tried.position(), full.position());
    }
    EXPECT_EQ(reads, test.reads);
    if (reads.empty()) {
      EXPECT_EQ(tried.position(), 0u);
    }
  }
  const Bytes true_then_nil = bytes({0xc3, 0xc0});
  MsgReader markers(true_then_nil);
  EXPECT_FALSE(markers.try_read_marker(0xc0));
  EXPECT_TRUE(markers.try_read_marker(0xc3));
  EXPECT_TRUE(markers.try_read_marker(0xc0));
  EXPECT_FALSE(markers.try_read_marker(0xc0));
}

TEST(MsgReader, NamedRecordHeaders) {
  const Bytes record = concat(bytes({0x92}), fixstr("Point"), bytes({0x82}), fixstr("x"),
                              bytes({0x01}), fixstr("y"), bytes({0x02}));
  MsgReader reader(record);
  const RecordHeader header = reader.read_record_header().value();
  EXPECT_EQ(header.name, "Point");
  EXPECT_EQ(header.entries, 2u);

  const Bytes three = concat(bytes({0x93}), fixstr("Point"), bytes({0x80, 0xc0}));
  EXPECT_EQ(MsgReader(three).read_record_header().error(), kOutOfRange);
  const Bytes too_long = bytes({0x95, 0xa1, 'a'});
  EXPECT_EQ(MsgReader(too_long).read_record_header().error(), kTruncated);
  const Bytes not_a_map = concat(bytes({0x92}), fixstr("Point"), bytes({0x90}));
  EXPECT_EQ(MsgReader(not_a_map).read_record_header().error(), PayloadError::bad_marker(0x90));

  const Bytes tagged = concat(bytes({0x92}), fixstr("Value"), bytes({0x07}));
  MsgReader tag_reader(tagged);
  EXPECT_EQ(tag_reader.read_tag().value(), "Value");
  EXPECT_EQ(tag_reader.read_u64().value(), 7u);
  const Bytes tag_of_three = concat(bytes({0x93}), fixstr("Value"), bytes({0x07, 0x08}));
  EXPECT_EQ(MsgReader(tag_of_three).read_tag().error(), kOutOfRange);
}

}  // namespace
}  // namespace quorl
