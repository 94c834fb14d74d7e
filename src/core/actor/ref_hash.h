// The hash of a ref's target, the same in every process: SipHash-1-3 with
// both keys zero over the target's fields.
#pragma once

#include <cstdint>
#include <optional>

#include "core/actor/request_ref.h"
#include "core/base/siphash.h"

namespace quorl {

// The fields of a reply target, as every table keyed by one hashes it: the
// form as a word (0 entity, 1 request); for an entity the actor and key
// texts; for a request the address's presence as a word, the address text
// when present, the incarnation's length as a word and its bytes, and the
// id as a word.
void feed_request_ref(ByteFeed& feed, const RequestRef& ref);

// The hash of a ref: a word for the target's presence (0 for the ref of
// nobody), then the target's fields.
uint64_t ref_hash(const std::optional<RequestRef>& target);

}  // namespace quorl
