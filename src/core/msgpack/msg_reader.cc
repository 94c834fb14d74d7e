/*
 * Holds the first-byte table and the reads that the header's inline fast paths leave over:
 * integers near the payload's end, long or non-ASCII texts, wide headers and malformed input. A
 * fast path that declines consumes nothing, so each of these reads starts again at the marker.
 * Markers select a width, take_byte() and take_be() check the bytes left, and a failure returns at
 * once through the result macros. skip_value() builds on the same reads to step over nested
 * values, and the tag and record reads combine them for fixed shapes.
 */
#include "core/msgpack/msg_reader.h"

#include <bit>

namespace quorl {
namespace {

// peek_kind() casts table entries straight to MsgClass, so the first eight must match its
// enumerators, and kNo must equal kRefused.
constexpr uint8_t kNil = 0, kBool = 1, kInt = 2, kFloat = 3, kStr = 4, kBin = 5, kArray = 6,
                  kMap = 7, kNo = 0xff;

}  // namespace

// clang-format off
const uint8_t MsgReader::kClassOfFirstByte[256] = {
  // 0x00-0x7f: positive fixint
  kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt,
  kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt,
  kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt,
  kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt,
  kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt,
  kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt,
  kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt,
  kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt,
  // 0x80-0x8f: fixmap; 0x90-0x9f: fixarray
  kMap, kMap, kMap, kMap, kMap, kMap, kMap, kMap, kMap, kMap, kMap, kMap, kMap, kMap, kMap, kMap,
  kArray, kArray, kArray, kArray, kArray, kArray, kArray, kArray,
  kArray, kArray, kArray, kArray, kArray, kArray, kArray, kArray,
  // 0xa0-0xbf: fixstr
  kStr, kStr, kStr, kStr, kStr, kStr, kStr, kStr, kStr, kStr, kStr, kStr, kStr, kStr, kStr, kStr,
  kStr, kStr, kStr, kStr, kStr, kStr, kStr, kStr, kStr, kStr, kStr, kStr, kStr, kStr, kStr, kStr,
  // 0xc0 nil, 0xc1 never assigned, 0xc2-0xc3 bool, 0xc4-0xc6 bin, 0xc7-0xc9 ext,
  // 0xca-0xcb float, 0xcc-0xcf uint, 0xd0-0xd3 int, 0xd4-0xd8 fixext,
  // 0xd9-0xdb str, 0xdc-0xdd array, 0xde-0xdf map
  kNil, kNo, kBool, kBool, kBin, kBin, kBin, kNo, kNo, kNo, kFloat, kFloat, kInt, kInt, kInt, kInt,
  kInt, kInt, kInt, kInt, kNo, kNo, kNo, kNo, kNo, kStr, kStr, kStr, kArray, kArray, kMap, kMap,
  // 0xe0-0xff: negative fixint
  kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt,
  kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt,
};
// clang-format on

MsgResult<MsgInt> MsgReader::read_int_carefully() {
  QUORL_ASSIGN_OR_RETURN(const uint8_t first, take_byte());
  if (first <= 0x7f) return MsgInt{false, first};
  // The cast through int8_t extends the sign: 0xff becomes -1, kept as 64 one bits, and 0xe0
  // becomes -32.
  if (first >= 0xe0) return MsgInt{true, static_cast<uint64_t>(static_cast<int8_t>(first))};
  switch (first) {
    case 0xcc: return read_fixed<uint8_t>(false);
    case 0xcd: return read_fixed<uint16_t>(false);
    case 0xce: return read_fixed<uint32_t>(false);
    case 0xcf: return read_fixed<uint64_t>(false);
    // The unsigned type only sets the width; read_fixed() extends the sign when told true, so 0xd0
    // 0x80 gives -128.
    case 0xd0: return read_fixed<uint8_t>(true);
    case 0xd1: return read_fixed<uint16_t>(true);
    case 0xd2: return read_fixed<uint32_t>(true);
    case 0xd3: return read_fixed<uint64_t>(true);
    default: return fail(PayloadError::bad_marker(first));
  }
}

MsgResult<std::string_view> MsgReader::read_any_str() {
  QUORL_ASSIGN_OR_RETURN(const uint8_t first, take_byte());
  size_t length;
  // The low five bits of a fixstr marker are its length: 0xa5 announces 5 bytes.
  if ((first & 0xe0) == 0xa0) {
    length = first & 0x1f;
  } else if (first == 0xd9) {
    QUORL_ASSIGN_OR_RETURN(length, take_be<uint8_t>());
  } else if (first == 0xda) {
    QUORL_ASSIGN_OR_RETURN(length, take_be<uint16_t>());
  } else if (first == 0xdb) {
    QUORL_ASSIGN_OR_RETURN(length, take_be<uint32_t>());
  } else {
    return fail(PayloadError::bad_marker(first));
  }
  // Compares with the bytes left rather than adding to the position, so a huge length cannot wrap
  // around.
  if (length > remaining()) return fail(PayloadError::truncated());
  const uint8_t* text = data_ + position_;
  position_ += length;
  if (!is_utf8(text, length)) return fail(PayloadError::not_utf8());
  return std::string_view(reinterpret_cast<const char*>(text), length);
}

MsgResult<uint32_t> MsgReader::read_any_header(uint8_t fix_marker, uint8_t marker16,
                                               uint8_t marker32) {
  QUORL_ASSIGN_OR_RETURN(const uint8_t first, take_byte());
  uint32_t count;
  if ((first & 0xf0) == fix_marker) {
    count = first & 0x0f;
  } else if (first == marker16) {
    QUORL_ASSIGN_OR_RETURN(count, take_be<uint16_t>());
  } else if (first == marker32) {
    QUORL_ASSIGN_OR_RETURN(count, take_be<uint32_t>());
  } else {
    return fail(PayloadError::bad_marker(first));
  }
  // Refuses an impossible count before a caller can size anything by it: 0xdd announcing a million
  // elements with ten bytes left fails here. For a map this is only a lower bound, as an entry
  // takes at least two bytes; a shortfall shows up when the entries are read.
  if (count > remaining()) return fail(PayloadError::truncated());
  return count;
}

MsgResult<double> MsgReader::read_f64() {
  QUORL_ASSIGN_OR_RETURN(const uint8_t first, take_byte());
  if (first == 0xcb) {
    QUORL_ASSIGN_OR_RETURN(const uint64_t bits, take_be<uint64_t>());
    return std::bit_cast<double>(bits);
  }
  if (first == 0xca) {
    QUORL_ASSIGN_OR_RETURN(const uint32_t bits, take_be<uint32_t>());
    // Widening a float to double is exact, so the value does not change.
    return static_cast<double>(std::bit_cast<float>(bits));
  }
  return fail(PayloadError::bad_marker(first));
}

MsgResult<void> MsgReader::skip_value() {
  // Counts the values still to skip instead of recursing, so nesting depth costs no stack. For [1,
  // [2, 3]] the count goes 1, 2 after the outer header, 1 after the 1, 2 after the inner header,
  // then 1 and 0.
  uint64_t pending = 1;
  while (pending > 0) {
    QUORL_ASSIGN_OR_RETURN(const MsgClass cls, peek_kind());
    --pending;
    switch (cls) {
      case MsgClass::Nil:
      case MsgClass::Bool:
        ++position_;
        break;
      case MsgClass::Int:
        QUORL_TRY(read_int());
        break;
      case MsgClass::Float: {
        // peek_kind() has shown that the marker byte exists and is a float, so anything but 0xcb
        // here is the 4-byte 0xca.
        const size_t width = data_[position_] == 0xcb ? 8 : 4;
        ++position_;
        if (remaining() < width) return fail(PayloadError::truncated());
        position_ += width;
        break;
      }
      case MsgClass::Str:
        QUORL_TRY(read_str());
        break;
      case MsgClass::Bin:
        QUORL_TRY(read_bin());
        break;
      case MsgClass::Array: {
        QUORL_ASSIGN_OR_RETURN(const uint32_t count, read_array_len());
        pending += count;
        break;
      }
      case MsgClass::Map: {
        QUORL_ASSIGN_OR_RETURN(const uint32_t count, read_map_len());
        // Each entry is a key and a value. Widening comes first because doubling a large 32-bit
        // count could overflow.
        pending += uint64_t{count} * 2;
        break;
      }
    }
  }
  return {};
}

// Leaves the position at the body, of which nothing has been checked yet; the caller must read or
// skip exactly one value.
MsgResult<std::string_view> MsgReader::read_tag() {
  QUORL_ASSIGN_OR_RETURN(const uint32_t count, read_array_len());
  if (count != 2) return fail(PayloadError::out_of_range());
  return read_str();
}

MsgResult<RecordHeader> MsgReader::read_record_header() {
  QUORL_ASSIGN_OR_RETURN(const uint32_t count, read_array_len());
  if (count != 2) return fail(PayloadError::out_of_range());
  RecordHeader header;
  // The name must be read before the map header, as they lie in that order in the payload.
  // Afterwards the caller has `entries` key and value pairs to consume, possibly none.
  QUORL_ASSIGN_OR_RETURN(header.name, read_str());
  QUORL_ASSIGN_OR_RETURN(header.entries, read_map_len());
  return header;
}

}  // namespace quorl
