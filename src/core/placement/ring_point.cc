/*
 * Maps keys and nodes to 64-bit ring points through one BLAKE2b helper, so both land on the same
 * ring.
 */
#include "core/placement/ring_point.h"

#include <blake2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>

#include "core/base/endian.h"

namespace quorl {
namespace {

// The point of the concatenation of `parts`, hashed without joining them.
Point point_of(std::initializer_list<std::string_view> parts) {
  blake2b_state state;
  // BLAKE2b mixes the digest length into its state, so 8 here gives other points than a longer
  // digest cut short.
  blake2b_init(&state, 8);
  for (const std::string_view part : parts) {
    const ByteView bytes = as_bytes(part);
    blake2b_update(&state, bytes.data(), bytes.size());
  }
  std::array<uint8_t, 8> digest;
  blake2b_final(&state, digest.data(), digest.size());
  return load_be<uint64_t>(digest.data());
}

}  // namespace

Point blake2b64(ByteView data) { return point_of({as_text(data)}); }

Point key_point(std::string_view actor, std::string_view key) {
  // Hashes the same bytes as the joined text: "a" and "b" give the point of "a/b".
  return point_of({actor, "/", key});
}

std::vector<Point> node_points(const NodeId& node, size_t count) {
  std::string prefix(address_text(node));
  prefix += '/';
  prefix += incarnation_text(node.incarnation);
  prefix += '/';
  std::vector<Point> points;
  points.reserve(count);
  // Room for the 20 digits of the largest 64-bit index, so to_chars cannot run out.
  std::array<char, 24> digits;
  for (size_t i = 0; i < count; ++i) {
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), i).ptr;
    points.push_back(point_of({prefix, std::string_view(digits.data(), end - digits.data())}));
  }
  // Ring::toggle merges this list in one pass and needs it ascending.
  std::sort(points.begin(), points.end());
  return points;
}

}  // namespace quorl
