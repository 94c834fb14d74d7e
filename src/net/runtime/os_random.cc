/*
 * Draws bytes from the kernel and shapes them into integers and incarnations, all through one
 * filling loop.
 */
#include "net/runtime/os_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorl {

void fill_random(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    // A call may return fewer bytes than asked: of 32, a first 20 leave 12 to fetch at offset 20.
    // An interrupted call adds nothing and is repeated.
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      std::fprintf(stderr, "quorl: the operating system's random source failed: %s\n",
                   std::strerror(errno));
      std::abort();
    }
  }
}

uint64_t random_u64() {
  uint8_t bytes[8];
  fill_random(bytes);
  uint64_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

Incarnation random_incarnation() {
  Incarnation incarnation;
  fill_random(incarnation);
  return incarnation;
}

}  // namespace quorl
