// The msgpack form of the "replication" channel's messages: [name, {fields}],
// the fields written in a fixed order, every one of them, nil standing for an
// absent optional value; but a Promise's leases, written only when there
// are some, so that a node that keeps no leases reads what it always read.
//
//   Prepare     actor, key, epoch
//   Accept      actor, key, stamp, base, part, final, pages, dropped
//   FetchPages  actor, key, epoch, names, part
//   Bury        actor, key, stamp, node
//   Promise     actor, key, epoch, replica, accepted, sizes, pages, receiving[, leases]
//   Rejected    actor, key, replica, promised
//   Pages       actor, key, epoch, accepted, part, final, pages
//   Accepted    actor, key, stamp, replica, receiving
//   NeedFull    actor, key, stamp, replica
//   Buried      actor, key, stamp, replica, receiving
//   PullRange   actor, node, transfer, ranges, after
//   RangeKeys   actor, replica, transfer, stream, part, final, receiving, keys
//   HandKeys    actor, node, stream, part, final, keys
//   TookKeys    actor, replica, keys, stream
//
// The reader walks the whole map first, whatever the name, then builds the
// named message: its ballot and node fields are required (a missing one is a
// truncated value), every other field takes its default when missing. Bytes
// after the message are ignored.
#pragma once

#include "core/base/bytes.h"
#include "core/msgpack/msg_reader.h"
#include "core/msgpack/msg_writer.h"
#include "node/wire/replication_message.h"

namespace quorl {

Bytes write_replication_message(const ReplicationMessage& message);
// The same bytes, appended to `writer`: a sender that reuses one writer for
// every message allocates nothing per message.
void append_replication_message(MsgWriter& writer, const ReplicationMessage& message);
// A RangeKeys or HandKeys message whose keys come already written: `count`
// entries back to back in `entries`, each as write_key_entry writes it, in
// place of the message's own (empty) list. The bytes are those of the
// message with the entries in its list. Any other message is written as
// it is.
Bytes write_handoff_with_entries(const HandoffMessage& message, uint32_t count, ByteView entries);
MsgResult<ReplicationMessage> read_replication_message(ByteView payload);

}  // namespace quorl
