#include "net/seeded_hash.h"

#include "core/base/bytes.h"
#include "core/actor/ref_hash.h"
#include "core/base/siphash.h"
#include "net/runtime/os_random.h"

namespace quorl {

SeededHash SeededHash::random() { return SeededHash(random_u64(), random_u64()); }

size_t SeededHash::operator()(std::string_view text) const {
  return siphash13(key0_, key1_, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The incarnation alone: it is drawn at random at every start, so two
// identities that share it are rare, and hashing it needs no allocation.
size_t SeededHash::operator()(const NodeId& node) const {
  return siphash13(key0_, key1_, node.incarnation);
}

size_t SeededHash::operator()(const ActorKeyView& key) const {
  ByteFeed feed;
  feed.text(key.actor);
  feed.text(key.key);
  return siphash13(key0_, key1_, feed.view());
}

size_t SeededHash::operator()(const RequestRef& ref) const {
  ByteFeed feed;
  feed_request_ref(feed, ref);
  return siphash13(key0_, key1_, feed.view());
}

}  // namespace quorl
