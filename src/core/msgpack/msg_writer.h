// MsgWriter: appends msgpack values to a growable byte buffer, always in the
// smallest encoding, every number big-endian.
//
// The writer has no float-32, ext or timestamp form. nil, false and true are
// single bytes that callers append with write_nil and write_bool. Lengths and
// counts never exceed 4294967295: callers bound their payloads well below.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/endian.h"

namespace quorl {

class MsgWriter {
 public:
  MsgWriter() = default;
  explicit MsgWriter(size_t capacity) { buffer_.resize(capacity); }

  void write_uint(uint64_t value) {
    if (value <= 0x7f) {
      *grow_by(1) = static_cast<uint8_t>(value);
    } else if (value <= 0xff) {
      uint8_t* out = grow_by(2);
      out[0] = 0xcc;
      out[1] = static_cast<uint8_t>(value);
    } else if (value <= 0xffff) {
      put_be(0xcd, static_cast<uint16_t>(value));
    } else if (value <= 0xffffffff) {
      put_be(0xce, static_cast<uint32_t>(value));
    } else {
      put_be(0xcf, value);
    }
  }

  // With `is_signed` clear, or a value that is not negative as a signed
  // number, exactly write_uint; otherwise the smallest negative form.
  void write_int(bool is_signed, uint64_t value) {
    const auto signed_value = static_cast<int64_t>(value);
    if (!is_signed || signed_value >= 0) {
      write_uint(value);
    } else if (signed_value >= -32) {
      *grow_by(1) = static_cast<uint8_t>(value);
    } else if (signed_value >= -128) {
      uint8_t* out = grow_by(2);
      out[0] = 0xd0;
      out[1] = static_cast<uint8_t>(value);
    } else if (signed_value >= -32768) {
      put_be(0xd1, static_cast<uint16_t>(value));
    } else if (signed_value >= -2147483648LL) {
      put_be(0xd2, static_cast<uint32_t>(value));
    } else {
      put_be(0xd3, value);
    }
  }
  void write_i64(int64_t value) { write_int(true, static_cast<uint64_t>(value)); }

  // An array header (0x90, 0xdc, 0xdd) or a map header (0x80, 0xde, 0xdf).
  void write_header(uint32_t count, uint8_t fix_marker, uint8_t marker16, uint8_t marker32) {
    if (count <= 15) {
      *grow_by(1) = static_cast<uint8_t>(fix_marker | count);
    } else if (count <= 0xffff) {
      put_be(marker16, static_cast<uint16_t>(count));
    } else {
      put_be(marker32, count);
    }
  }
  void write_array_header(uint32_t count) { write_header(count, 0x90, 0xdc, 0xdd); }
  void write_map_header(uint32_t count) { write_header(count, 0x80, 0xde, 0xdf); }

  void write_str(std::string_view text) {
    const size_t length = text.size();
    uint8_t* out;
    if (length <= 31) {
      out = grow_by(1 + length);
      *out++ = static_cast<uint8_t>(0xa0 | length);
    } else if (length <= 0xff) {
      out = grow_by(2 + length);
      *out++ = 0xd9;
      *out++ = static_cast<uint8_t>(length);
    } else {
      put_long(0xda, 0xdb, as_bytes(text));
      return;
    }
    if (length != 0) std::memcpy(out, text.data(), length);
  }

  void write_bin(ByteView bytes) {
    const size_t length = bytes.size();
    uint8_t* out;
    if (length <= 0xff) {
      out = grow_by(2 + length);
      *out++ = 0xc4;
      *out++ = static_cast<uint8_t>(length);
    } else {
      put_long(0xc5, 0xc6, bytes);
      return;
    }
    if (length != 0) std::memcpy(out, bytes.data(), length);
  }

  void write_f64(double value) { put_be(0xcb, std::bit_cast<uint64_t>(value)); }

  void write_nil() { *grow_by(1) = 0xc0; }
  void write_bool(bool value) { *grow_by(1) = value ? 0xc3 : 0xc2; }

  // Appends bytes that already are msgpack (a value written elsewhere).
  void write_raw(ByteView bytes) {
    if (bytes.size() >= kLongBytes) {
      append_long({}, bytes);
    } else if (!bytes.empty()) {
      std::memcpy(grow_by(bytes.size()), bytes.data(), bytes.size());
    }
  }
  void write_raw(uint8_t byte) { *grow_by(1) = byte; }

  size_t size() const { return size_; }
  ByteView view() const { return {buffer_.data(), size_}; }

  // Empties the writer and keeps its buffer for the next payload.
  void clear() { size_ = 0; }
  size_t capacity() const { return buffer_.capacity(); }

  // The finished payload; the writer is empty afterwards.
  Bytes take() {
    buffer_.resize(size_);
    size_ = 0;
    return std::move(buffer_);
  }

 private:
  // Room for `count` more bytes, returned for writing; the length grows by it.
  uint8_t* grow_by(size_t count) {
    if (buffer_.size() - size_ < count) reserve_more(count);
    uint8_t* out = buffer_.data() + size_;
    size_ += count;
    return out;
  }
  void reserve_more(size_t count);

  // A str or bin of 256 bytes or more: a 16- or 32-bit length header, then
  // the bytes.
  void put_long(uint8_t marker16, uint8_t marker32, ByteView bytes) {
    uint8_t header[5];
    size_t header_size;
    if (bytes.size() <= 0xffff) {
      header[0] = marker16;
      store_be(header + 1, static_cast<uint16_t>(bytes.size()));
      header_size = 3;
    } else {
      header[0] = marker32;
      store_be(header + 1, static_cast<uint32_t>(bytes.size()));
      header_size = 5;
    }
    append_long({header, header_size}, bytes);
  }

  // Appends `header` and a long `body`, copied once: unlike grow_by, this
  // does not zero-fill the room the body takes first.
  void append_long(ByteView header, ByteView body);

  template <class U>
  void put_be(uint8_t marker, U value) {
    uint8_t* out = grow_by(1 + sizeof(U));
    out[0] = marker;
    store_be(out + 1, value);
  }

  // Texts, bins and raw bytes of this length or more go through append_long.
  static constexpr size_t kLongBytes = 256;

  // `size_` bytes of the buffer are written; the rest, up to its size, is
  // room for the writes to come.
  Bytes buffer_;
  size_t size_ = 0;
};

}  // namespace quorl
