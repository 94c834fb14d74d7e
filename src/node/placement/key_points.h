// The ring points of the keys a thread placed last. A write places its key
// several times on each node it reaches (as owner, as replica, and for the
// node's own replica), and BLAKE2b of the key costs several times a lookup
// here: the node's placement asks this cache rather than key_point.
#pragma once

#include <string_view>

#include "core/placement/ring_point.h"

namespace quorl {

// key_point(actor, key), from this thread's cache when it holds the key.
Point cached_key_point(std::string_view actor, std::string_view key);

}  // namespace quorl
