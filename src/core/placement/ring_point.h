// Ring points: where texts, keys and nodes lie on the placement ring.
//
// Every node computes placement itself, so a point must be the same bit for
// bit everywhere: BLAKE2b with an 8-byte digest (digest length 8 in its
// parameter block, not a longer digest cut short), read big-endian.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/membership/node_id.h"

namespace quorl {

using Point = uint64_t;

Point blake2b64(ByteView data);

// The point of the text "{actor}/{key}".
Point key_point(std::string_view actor, std::string_view key);

// The node's `count` points, ascending: the points of the texts
// "{address or None}/{incarnation as UUID}/{i}" for i below count.
std::vector<Point> node_points(const NodeId& node, size_t count);

}  // namespace quorl
