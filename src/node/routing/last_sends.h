// LastSends: the node this node sent its newest numbered message of each key
// to, while that message may still come back.
//
// A node sends each message to the owner its view names when it sends it.
// Should the view change between two messages of a key, the older one may
// reach a node that does not take it and come back (handed back, or dropped
// undelivered) only after the newer one reached the new owner, which would
// read them out of order. So a key's next messages follow the newest one to
// its node while that node is alive (or held failed only at an incarnation
// older than the one the newest went to: a view that lags behind it) and a
// message sent there may still come back: that node reads them after it or
// hands them back behind it, one connection keeping their order both ways. Once one came back from
// there, the key's messages wait on this node until the newest one sent
// there came back too, or kGrace after the first came back (that node may
// have read the rest), and then go to the key's owner in order.
//
// An entry ends its type's write timeout after its newest message was sent:
// no message waits longer anywhere before it is read or fails. Ended
// entries are dropped once the table holds twice as many entries as after
// its last sweep (and at least kFirstSweep), so that it stays within twice
// the keys sent to within a write timeout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "core/actor/actor_key.h"
#include "core/base/duration.h"
#include "core/membership/node_id.h"
#include "net/runtime/clock.h"

namespace quorl {

class LastSends {
 public:
  static constexpr Duration kGrace = Duration::from_millis(1000);
  static constexpr size_t kFirstSweep = 64;

  // Notes `sent` of `key` sent to `to` at `now`, addressed to its
  // `incarnation` when known: the newest sent, whatever its number.
  void sent(const ActorKey& key, const NodeId& to, uint64_t sent, SteadyInstant now, Duration write_timeout,
            std::optional<uint64_t> incarnation = std::nullopt);
  // Notes `sent` of `key` come back from `from` at `now`.
  void came_back(const ActorKeyView& key, const NodeId& from, uint64_t sent, SteadyInstant now);
  // Forgets the key: its newest message went where none comes back from.
  void forget(const ActorKeyView& key);

  // The node that the key's next messages follow its newest one to at
  // `now`: none once one of them came back.
  const NodeId* followed(const ActorKeyView& key, SteadyInstant now) const;
  // The incarnation of that node the newest message was addressed to, when
  // known.
  std::optional<uint64_t> followed_incarnation(const ActorKeyView& key, SteadyInstant now) const;
  // Whether the key's newest message went to `node`, may still come back
  // at `now`, and has not.
  bool out_at(const ActorKeyView& key, const NodeId& node, SteadyInstant now) const;
  // Whether the key's messages wait at `now` for the newest one sent to a
  // node other than `owner` to come back.
  bool awaits(const ActorKeyView& key, const NodeId& owner, SteadyInstant now) const;

  size_t size() const { return last_.size(); }

 private:
  struct Last {
    NodeId to;
    std::optional<uint64_t> incarnation;  // of `to`, as the newest was addressed
    uint64_t newest;                      // the last one sent there
    SteadyInstant until;
    std::optional<SteadyInstant> first_back;
    bool newest_back = false;
  };

  const Last* live(const ActorKeyView& key, SteadyInstant now) const;
  void sweep(SteadyInstant now);

  std::map<ActorKey, Last, ActorKeyLess> last_;
  size_t swept_size_ = 0;
};

}  // namespace quorl
