// Broadcast: spreads membership records to every member over a tree that
// repairs itself (an epidemic broadcast tree).
//
// Each overlay neighbour is a peer, eager (sent whole records) or lazy (sent
// only the ids). A duplicate turns a link lazy; a record that was announced
// but does not come is fetched from an announcer after `graft_after`, which
// turns that link eager. So the eager links settle into a spanning tree and
// the lazy ones stand by to repair it. Time is an argument (membership
// seconds); every operation returns the messages to send.
//
// Only peers are listened to: a message from any other node changes
// nothing. What one peer can make a member hold is bounded: at most
// kMostMissingPerAnnouncer records it announced and did not send.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "core/membership/member_record.h"
#include "core/membership/message_id.h"
#include "core/membership/node_id.h"
#include "core/membership/send.h"

namespace quorl {

// The record itself.
struct Gossip {
  MessageId id;
  Record record;

  friend bool operator==(const Gossip&, const Gossip&) = default;
};

// The sender holds the record with this id.
struct IHave {
  MessageId id;

  friend bool operator==(const IHave&, const IHave&) = default;
};

// Asks for the record with this id; the link to the sender turns eager.
struct Graft {
  MessageId id;

  friend bool operator==(const Graft&, const Graft&) = default;
};

// The link to the sender turns lazy.
struct Prune {
  friend bool operator==(const Prune&, const Prune&) = default;
};

using BroadcastMessage = std::variant<Gossip, IHave, Graft, Prune>;
using BroadcastOutbox = std::vector<Send<BroadcastMessage>>;

struct BroadcastPeer {
  NodeId node;
  bool eager = true;

  friend bool operator==(const BroadcastPeer&, const BroadcastPeer&) = default;
};

// A record announced but not yet received.
struct MissingEntry {
  MessageId id;
  std::vector<NodeId> announcers;  // in order of arrival, rotated by grafts
  double announced_at = 0;
  double graft_at = 0;
};

// What a received message gives: the record delivered for the first time, if
// any, and the messages to send.
struct BroadcastReceipt {
  std::optional<Record> delivered;
  BroadcastOutbox outbox;
};

class Broadcast {
 public:
  // A missing record is given up, and a received id forgotten, this long
  // after it was first seen.
  static constexpr double kForgetAfter = 60.0;
  // An announcement beyond this many missing records of one announcer is
  // not kept: the record comes with the next member-table sync instead.
  static constexpr size_t kMostMissingPerAnnouncer = 1024;

  Broadcast(NodeId own, double graft_after);

  // Adds `node` as an eager peer unless it is one already.
  void add_peer(const NodeId& node);
  // Removes the peer and strips it from every announcer list.
  void remove_peer(const NodeId& node);

  // Originates `record` under the next id of this node.
  BroadcastOutbox broadcast(Record record, double now);

  BroadcastReceipt receive(const NodeId& sender, const BroadcastMessage& message, double now);

  // The graft pass: asks for due missing records and forgets old ones.
  BroadcastOutbox tick(double now);

  const std::vector<BroadcastPeer>& peers() const { return peers_; }
  bool has_received(const MessageId& id) const { return received_.contains(id); }
  uint64_t sequence() const { return sequence_; }

 private:
  struct MessageIdLess {
    bool operator()(const MessageId& a, const MessageId& b) const {
      const auto order = compare_node_ids(a.origin, b.origin);
      return order != 0 ? order < 0 : a.sequence < b.sequence;
    }
  };
  struct Received {
    Gossip gossip;
    double at = 0;
  };

 public:
  using Missing = std::map<MessageId, MissingEntry, MessageIdLess>;
  const Missing& missing() const { return missing_; }

 private:

  // Gossip to every eager peer and IHave to every lazy one, but `left_out`.
  BroadcastOutbox push(const Gossip& gossip, const NodeId& left_out) const;
  void mark(const NodeId& node, bool eager);
  bool is_peer(const NodeId& node) const;
  // Drops `node` from an entry's announcers, and from the count.
  void forget_announcer(MissingEntry& entry, const NodeId& node);
  // Removes an entry, and its announcers from the count.
  Missing::iterator forget(Missing::iterator entry);

  std::vector<BroadcastPeer> peers_;
  // Keyed by ids that peers send, so ordered rather than hashed.
  Missing missing_;
  // How many entries of missing_ each announcer is listed in.
  std::map<NodeId, size_t, NodeIdLess> announced_;
  NodeId own_;
  std::map<MessageId, Received, MessageIdLess> received_;
  double graft_after_;
  uint64_t sequence_ = 0;
};

}  // namespace quorl
