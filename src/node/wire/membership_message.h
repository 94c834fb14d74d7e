// The messages of the node channel "membership" and their msgpack form.
//
// Every envelope on the channel holds one named record
// ["Message", {"sender": [tag, node or record], "body": [kind, {fields}]}].
// The sender is a bare NodeId (a client, which is no member) or the sender's
// whole Record (a member, so that every message also spreads its record).
// The body is one of fifteen kinds: the overlay's seven and the broadcast's
// four pass through unchanged to the core, the last four are the
// membership's own. On the wire all fifteen are flat.
//
// The reader walks maps in any order, skips keys it does not know, lets a
// repeated key replace the earlier value and ignores bytes after the message.
#pragma once

#include <string_view>
#include <variant>
#include <vector>

#include "core/membership/broadcast.h"
#include "core/base/bytes.h"
#include "core/membership/member_record.h"
#include "core/msgpack/msg_reader.h"
#include "core/msgpack/msg_writer.h"
#include "core/membership/node_id.h"
#include "core/membership/overlay.h"

namespace quorl {

// A member's whole table, sent to a member or asked for by a client.
// `joining` marks the table of a node that has not joined its cluster yet:
// it holds only the members that node heard of first, so no node joins
// through it. On the wire it is the key "joining", written only when true;
// a table without it comes from a joined member.
struct Sync {
  std::vector<Record> records;
  bool joining = false;

  friend bool operator==(const Sync&, const Sync&) = default;
};

// The answer to Sync: the answering member's whole table.
struct SyncReply {
  std::vector<Record> records;
  bool joining = false;

  friend bool operator==(const SyncReply&, const SyncReply&) = default;
};

// A heartbeat probe.
struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};

// The answer to a Ping from an active neighbour.
struct Ack {
  friend bool operator==(const Ack&, const Ack&) = default;
};

using MembershipBody = std::variant<OverlayMessage, BroadcastMessage, Sync, SyncReply, Ping, Ack>;

// A client names itself; a member sends its own record as it stands.
using MessageSender = std::variant<NodeId, Record>;

struct MembershipMessage {
  MessageSender sender;
  MembershipBody body;

  friend bool operator==(const MembershipMessage&, const MembershipMessage&) = default;
};

const NodeId& sender_node(const MessageSender& sender);

// The kind's name on the wire: "Join", "Gossip", "SyncReply" and so on.
std::string_view body_kind_name(const MembershipBody& body);

Bytes write_membership_message(const MembershipMessage& message);
MsgResult<MembershipMessage> read_membership_message(ByteView payload);
// The node a message names as its sender, read without building its body.
MsgResult<NodeId> read_membership_sender(ByteView payload);

// {"node", "incarnation", "status" by name, "types" in byte order}.
void write_record(MsgWriter& writer, const Record& record);
MsgResult<Record> read_record(MsgReader& reader);

}  // namespace quorl
