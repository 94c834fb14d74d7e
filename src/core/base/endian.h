// Big-endian loads and stores: every multi-byte integer on the wire and in
// store versions is big-endian.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>

namespace quorl {

template <std::unsigned_integral U>
constexpr U byteswap_if_little(U value) {
  if constexpr (sizeof(U) == 1 || std::endian::native == std::endian::big) {
    return value;
  } else if constexpr (sizeof(U) == 2) {
    return __builtin_bswap16(value);
  } else if constexpr (sizeof(U) == 4) {
    return __builtin_bswap32(value);
  } else {
    return __builtin_bswap64(value);
  }
}

template <std::unsigned_integral U>
inline U load_be(const uint8_t* in) {
  U value;
  std::memcpy(&value, in, sizeof(U));
  return byteswap_if_little(value);
}

template <std::unsigned_integral U>
inline void store_be(uint8_t* out, U value) {
  value = byteswap_if_little(value);
  std::memcpy(out, &value, sizeof(U));
}

}  // namespace quorl
