/*
 * Flattens a reply target into a byte feed and hashes the whole; the leading form word keeps an
 * entity and a request from feeding the same bytes.
 */
#include "core/actor/ref_hash.h"

namespace quorl {

void feed_request_ref(ByteFeed& feed, const RequestRef& ref) {
  if (const auto* entity = std::get_if<EntityRef>(&ref)) {
    feed.word(0);
    feed.text(entity->actor);
    feed.text(entity->key);
    return;
  }
  const auto& request = std::get<RequestTarget>(ref);
  feed.word(1);
  feed.word(request.node.address ? 1 : 0);
  if (request.node.address) feed.text(*request.node.address);
  feed.word(request.node.incarnation.size());
  feed.raw(request.node.incarnation);
  // A negative id wraps modulo 2^64, so -1 feeds as 18446744073709551615.
  feed.word(static_cast<uint64_t>(request.id));
}

uint64_t ref_hash(const std::optional<RequestRef>& target) {
  ByteFeed feed;
  feed.word(target ? 1 : 0);
  if (target) feed_request_ref(feed, *target);
  return siphash13(0, 0, feed.view());
}

}  // namespace quorl
