// MsgReader: a cursor over one msgpack payload that decodes values one at a
// time.
//
// It refuses every msgpack type the system does not use (ext, fixext and the
// marker 0xc1), tests every length against the bytes left, validates texts as
// UTF-8 and reports failures as PayloadError values; it never reads past the
// payload. After a failed read the position is unspecified: the caller
// abandons the payload.
//
// The reader does not demand that a payload end after a value: a caller that
// reads a whole payload as one value calls expect_end.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/endian.h"
#include "core/msgpack/payload_error.h"
#include "core/base/result.h"
#include "core/base/utf8.h"

namespace quorl {

// The class of a msgpack value, taken from its first byte. The numbers are the
// bit positions of the schema IR's class masks.
enum class MsgClass : uint8_t {
  Nil = 0,
  Bool = 1,
  Int = 2,
  Float = 3,
  Str = 4,
  Bin = 5,
  Array = 6,
  Map = 7,
};

// An integer as read: unsigned for positive fixint and 0xcc-0xcf, signed for
// negative fixint and 0xd0-0xd3 (`value` then holds the two's-complement bits).
struct MsgInt {
  bool is_signed;
  uint64_t value;

  int64_t signed_value() const { return static_cast<int64_t>(value); }
  friend bool operator==(const MsgInt&, const MsgInt&) = default;
};

// The head of a named record: [name, {fields}]. The name is borrowed from
// the payload, as read_str's: a record's decoder compares it and is done.
struct RecordHeader {
  std::string_view name;
  uint32_t entries;
};

template <class T>
using MsgResult = Result<T, PayloadError>;

class MsgReader {
 public:
  explicit MsgReader(ByteView payload) : data_(payload.data()), size_(payload.size()) {}

  size_t position() const { return position_; }
  // The bytes read since `start`, an earlier position.
  ByteView read_since(size_t start) const { return ByteView(data_ + start, position_ - start); }
  size_t remaining() const { return size_ - position_; }
  bool at_end() const { return position_ == size_; }

  // `Trailing` when bytes remain after a whole payload's value.
  MsgResult<void> expect_end() const {
    if (!at_end()) return fail(PayloadError::trailing());
    return {};
  }

  MsgResult<MsgClass> peek_kind() const {
    if (at_end()) return fail(PayloadError::truncated());
    const uint8_t first = data_[position_];
    const uint8_t cls = kClassOfFirstByte[first];
    if (cls == kRefused) return fail(PayloadError::bad_marker(first));
    return static_cast<MsgClass>(cls);
  }

  MsgResult<void> read_nil() {
    QUORL_ASSIGN_OR_RETURN(const uint8_t first, take_byte());
    if (first != 0xc0) return fail(PayloadError::bad_marker(first));
    return {};
  }

  // Consumes the next value only when it is nil.
  bool skip_nil() { return try_read_marker(0xc0); }

  MsgResult<bool> read_bool() {
    QUORL_ASSIGN_OR_RETURN(const uint8_t first, take_byte());
    if (first == 0xc2) return false;
    if (first == 0xc3) return true;
    return fail(PayloadError::bad_marker(first));
  }

  MsgResult<MsgInt> read_int() {
    MsgInt value;
    if (try_read_int(value)) return value;
    return read_int_carefully();
  }

  // Any integer up to 9223372036854775807; larger is Marker 0x00.
  MsgResult<int64_t> read_i64() {
    MsgInt value;
    if (!try_read_int(value)) {
      QUORL_ASSIGN_OR_RETURN(value, read_int_carefully());
    }
    if (!value.is_signed && value.value > uint64_t{INT64_MAX}) {
      return fail(PayloadError::out_of_range());
    }
    return value.signed_value();
  }

  // Any integer that is not negative; a negative one is Marker 0x00.
  MsgResult<uint64_t> read_u64() {
    MsgInt value;
    if (!try_read_int(value)) {
      QUORL_ASSIGN_OR_RETURN(value, read_int_carefully());
    }
    if (value.is_signed && value.signed_value() < 0) return fail(PayloadError::out_of_range());
    return value.value;
  }

  // A float 64 (0xcb) or float 32 (0xca), as a double.
  MsgResult<double> read_f64();

  // A str borrowed from the payload, validated as UTF-8.
  MsgResult<std::string_view> read_str() {
    // Most texts are short ASCII fixstr; everything else takes the full path.
    std::string_view text;
    if (try_read_short_str(text)) return text;
    return read_any_str();
  }

  MsgResult<std::string> read_string() {
    QUORL_ASSIGN_OR_RETURN(const std::string_view text, read_str());
    return std::string(text);
  }

  // nil gives none; any other value is read as a str.
  MsgResult<std::optional<std::string>> read_opt_string() {
    if (skip_nil()) return std::optional<std::string>();
    QUORL_ASSIGN_OR_RETURN(std::string text, read_string());
    return std::optional<std::string>(std::move(text));
  }

  // Consumes `bytes` when the payload goes on with exactly them, and tells
  // whether it did. For values known in advance (a dataclass's keys): equal
  // bytes are that value, with no need to decode or validate them again.
  bool skip_exact(ByteView bytes) {
    if (remaining() < bytes.size() ||
        std::memcmp(data_ + position_, bytes.data(), bytes.size()) != 0) {
      return false;
    }
    position_ += bytes.size();
    return true;
  }

  // A bin borrowed from the payload.
  MsgResult<ByteView> read_bin() {
    QUORL_ASSIGN_OR_RETURN(const uint8_t first, take_byte());
    size_t length;
    if (first == 0xc4) {
      QUORL_ASSIGN_OR_RETURN(length, take_be<uint8_t>());
    } else if (first == 0xc5) {
      QUORL_ASSIGN_OR_RETURN(length, take_be<uint16_t>());
    } else if (first == 0xc6) {
      QUORL_ASSIGN_OR_RETURN(length, take_be<uint32_t>());
    } else {
      return fail(PayloadError::bad_marker(first));
    }
    if (length > remaining()) return fail(PayloadError::truncated());
    const ByteView bytes(data_ + position_, length);
    position_ += length;
    return bytes;
  }

  MsgResult<Bytes> read_bytes() {
    QUORL_ASSIGN_OR_RETURN(const ByteView bytes, read_bin());
    return Bytes(bytes.begin(), bytes.end());
  }

  // An array header; the elements follow. The count never exceeds the bytes
  // left, since every element takes at least one byte.
  MsgResult<uint32_t> read_array_len() { return read_header(0x90, 0xdc, 0xdd); }
  // A map header; the test against the bytes left counts entries, not keys
  // and values.
  MsgResult<uint32_t> read_map_len() { return read_header(0x80, 0xde, 0xdf); }

  // The common cases of the reads above, kept apart from their Result so
  // that the value stays in registers, for the readers' hot loops: each
  // reads its value and returns true, or reads nothing and returns false,
  // leaving the value to the full read (which also tells what is wrong).

  // An integer whose bytes are all in the payload, with at least 8 bytes
  // after its marker.
  bool try_read_int(MsgInt& out) {
    if (remaining() <= 8) return false;
    const uint8_t first = data_[position_];
    if (first <= 0x7f || first >= 0xe0) {
      ++position_;
      const auto low_byte = static_cast<int8_t>(first);  // negative for 0xe0-0xff
      out = {low_byte < 0, static_cast<uint64_t>(static_cast<int64_t>(low_byte))};
      return true;
    }
    if (first < 0xcc || first > 0xd3) return false;
    // 0xcc-0xcf and 0xd0-0xd3 hold 1, 2, 4 or 8 bytes: one 8-byte load reads
    // any of them, without a branch on the width.
    const size_t width = size_t{1} << ((first - 0xcc) & 3);
    const auto unused_bits = static_cast<unsigned>(64 - 8 * width);
    const uint64_t raw = load_be<uint64_t>(data_ + position_ + 1);
    const bool is_signed = first >= 0xd0;
    out = {is_signed, is_signed ? static_cast<uint64_t>(static_cast<int64_t>(raw) >> unused_bits)
                                : raw >> unused_bits};
    position_ += 1 + width;
    return true;
  }

  // A fixstr of ASCII text.
  bool try_read_short_str(std::string_view& out) {
    if (at_end()) return false;
    const uint8_t first = data_[position_];
    const size_t length = first & 0x1f;
    if ((first & 0xe0) != 0xa0 || length >= remaining() ||
        !is_ascii(data_ + position_ + 1, length)) {
      return false;
    }
    out = std::string_view(reinterpret_cast<const char*>(data_ + position_ + 1), length);
    position_ += 1 + length;
    return true;
  }

  // A float 64.
  bool try_read_f64(double& out) {
    if (remaining() < 9 || data_[position_] != 0xcb) return false;
    out = std::bit_cast<double>(load_be<uint64_t>(data_ + position_ + 1));
    position_ += 9;
    return true;
  }

  // nil, false or true: the marker.
  bool try_read_marker(uint8_t marker) {
    if (at_end() || data_[position_] != marker) return false;
    ++position_;
    return true;
  }

  // Skips one complete value of any class in constant stack space; skipped
  // strings must still be UTF-8.
  MsgResult<void> skip_value();

  // The tag of a [tag, body] value; the body follows.
  MsgResult<std::string_view> read_tag();

  // The array, name and map header of a named record; the fields follow. The
  // caller compares the name with the one it expects.
  MsgResult<RecordHeader> read_record_header();

 private:
  static constexpr uint8_t kRefused = 0xff;
  static const uint8_t kClassOfFirstByte[256];

  // Whether the `length` bytes at `text` (at most 31) are all ASCII.
  static bool is_ascii(const uint8_t* text, size_t length) {
    uint64_t bits;
    if (length >= 8) {
      bits = load_be<uint64_t>(text + length - 8);
      for (size_t i = 0; i + 8 < length; i += 8) bits |= load_be<uint64_t>(text + i);
    } else if (length >= 4) {
      bits = load_be<uint32_t>(text) | load_be<uint32_t>(text + length - 4);
    } else if (length >= 2) {
      bits = load_be<uint16_t>(text) | load_be<uint16_t>(text + length - 2);
    } else {
      bits = length == 1 ? text[0] : 0;
    }
    return (bits & 0x8080808080808080ULL) == 0;
  }


  MsgResult<MsgInt> read_int_carefully();
  MsgResult<std::string_view> read_any_str();
  MsgResult<uint32_t> read_any_header(uint8_t fix_marker, uint8_t marker16, uint8_t marker32);

  MsgResult<uint8_t> take_byte() {
    if (at_end()) return fail(PayloadError::truncated());
    return data_[position_++];
  }

  template <class U>
  MsgResult<U> take_be() {
    if (remaining() < sizeof(U)) return fail(PayloadError::truncated());
    const U value = load_be<U>(data_ + position_);
    position_ += sizeof(U);
    return value;
  }

  template <class U>
  MsgResult<MsgInt> read_fixed(bool is_signed) {
    QUORL_ASSIGN_OR_RETURN(const U raw, take_be<U>());
    if (!is_signed) return MsgInt{false, raw};
    using S = std::make_signed_t<U>;
    return MsgInt{true, static_cast<uint64_t>(static_cast<int64_t>(static_cast<S>(raw)))};
  }

  MsgResult<uint32_t> read_header(uint8_t fix_marker, uint8_t marker16, uint8_t marker32) {
    if (!at_end()) {
      const uint8_t first = data_[position_];
      const uint32_t count = first & 0x0f;
      if ((first & 0xf0) == fix_marker && count < remaining()) {
        ++position_;
        return count;
      }
    }
    return read_any_header(fix_marker, marker16, marker32);
  }

  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

}  // namespace quorl
