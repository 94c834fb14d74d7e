// The messages of a replicated write: the requests an owner sends a key's
// replicas and the answers they send back, on the "replication" channel.
//
// An owner claims a key with Prepare and gets Promise or Rejected; it may
// read the latest state part by part with FetchPages; it writes states in
// parts with Accept and gets Accepted, NeedFull (the replica lacks the base
// of a partial write) or Rejected. A replica that holds a key's tombstone
// asks the others to hold it too with Bury, answered by Buried.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/replication/ballot.h"
#include "core/membership/node_id.h"
#include "core/replication/pages.h"

namespace quorl {

struct Prepare {
  std::string actor;
  std::string key;
  Epoch epoch;

  friend bool operator==(const Prepare&, const Prepare&) = default;
};

// One part of a write. `base` is the stamp of the state a partial write
// changes (none for a full write, whose pages are the whole new state);
// `dropped` names the pages a partial write removes.
struct Accept {
  std::string actor;
  std::string key;
  Stamp stamp;
  std::optional<Stamp> base;
  uint32_t part = 0;
  bool final = false;
  PageMap pages;
  std::vector<std::string> dropped;

  friend bool operator==(const Accept&, const Accept&) = default;
};

struct FetchPages {
  std::string actor;
  std::string key;
  Epoch epoch;
  std::vector<std::string> names;
  uint32_t part = 0;

  friend bool operator==(const FetchPages&, const FetchPages&) = default;
};

// `node` is the replica that holds the tombstone and sends the request.
struct Bury {
  std::string actor;
  std::string key;
  Stamp stamp;
  NodeId node;

  friend bool operator==(const Bury&, const Bury&) = default;
};

using ReplicaRequest = std::variant<Prepare, Accept, FetchPages, Bury>;

// What a replica that promises a new epoch still owes an owner of another
// node before it: `holder` may answer the key from its memory for `wait`
// nanoseconds more. The new owner answers nothing until that ran out,
// unless the holder's own replica promised it the epoch too, which fenced
// the holder's activation first.
struct LeaseWait {
  NodeId holder;
  uint64_t wait = 0;

  friend bool operator==(const LeaseWait&, const LeaseWait&) = default;
};

// `sizes` lists every page the replica holds; `pages` is the whole state
// when it is small enough to travel here, else empty. `receiving` says that
// the replica still receives the key's range by handoff, so that the owner
// does not count it as settled yet. `leases` are those of other owners that
// still run.
struct Promise {
  std::string actor;
  std::string key;
  Epoch epoch;
  NodeId replica;
  std::optional<Stamp> accepted;
  std::vector<PageSize> sizes;
  PageMap pages;
  bool receiving = false;
  std::vector<LeaseWait> leases = {};

  friend bool operator==(const Promise&, const Promise&) = default;
};

struct Rejected {
  std::string actor;
  std::string key;
  NodeId replica;
  Epoch promised;

  friend bool operator==(const Rejected&, const Rejected&) = default;
};

struct Pages {
  std::string actor;
  std::string key;
  Epoch epoch;
  std::optional<Stamp> accepted;
  uint32_t part = 0;
  bool final = false;
  PageMap pages;

  friend bool operator==(const Pages&, const Pages&) = default;
};

struct Accepted {
  std::string actor;
  std::string key;
  Stamp stamp;
  NodeId replica;
  bool receiving = false;

  friend bool operator==(const Accepted&, const Accepted&) = default;
};

struct NeedFull {
  std::string actor;
  std::string key;
  Stamp stamp;
  NodeId replica;

  friend bool operator==(const NeedFull&, const NeedFull&) = default;
};

struct Buried {
  std::string actor;
  std::string key;
  Stamp stamp;
  NodeId replica;
  bool receiving = false;

  friend bool operator==(const Buried&, const Buried&) = default;
};

using ReplicaAnswer = std::variant<Promise, Rejected, Pages, Accepted, NeedFull, Buried>;

// A request and the replica it goes to.
struct OutgoingRequest {
  NodeId target;
  ReplicaRequest request;

  friend bool operator==(const OutgoingRequest&, const OutgoingRequest&) = default;
};

using RequestOutbox = std::vector<OutgoingRequest>;

}  // namespace quorl
