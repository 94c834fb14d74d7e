// The msgpack form of the "actors" channel's envelopes.
//
//   ["Routed", request]
//   ["WrongOwner", {"routed": request}]
//   ["Cancel", {"actor": str, "key": str, "request": RequestRef}]
//   ["Waiting", {"node": NodeId}]
//   ["Passed", {"node": NodeId, "handing": keys, "final": bool, "unasked": bool}]
//   ["Handed", {"node": NodeId, "keys": keys}]
//   ["Settled", {"node": NodeId}]
//   ["Held", {"node": NodeId, "holder": NodeId, "asks": [int, ...]}]
//   request:  {"command": command, "origin": NodeId, "attempt": uint,
//              "to_incarnation": uint}
//   command:  ["Start", {"actor", "key", "state": bin or nil}]
//             ["Deliver", {"actor", "key", "message": bin,
//                          "reply": ["ReplyTarget", {"node": NodeId, "id": int}] or nil,
//                          "chain": [{"actor", "key", "hold": uint}, ...]}]
//   keys:     [[actor, key], ...]
//
// "chain" is written only when the chain has entries, "to_incarnation" only
// when known, "final" only when false (a missing "final" reads as true),
// "unasked" only when true. The reader walks its maps in any order, skips
// unknown keys, ignores the bytes after the envelope and keeps the last 16
// entries of a longer chain.
#pragma once

#include <cstdint>

#include "core/base/bytes.h"
#include "core/msgpack/msg_reader.h"
#include "core/msgpack/msg_writer.h"
#include "core/membership/node_id.h"
#include "node/wire/actors_message.h"

namespace quorl {

Bytes write_actors_envelope(const ActorsEnvelope& envelope);
// The same bytes appended to `writer`: a sender that keeps one writer for
// its envelopes allocates nothing for each.
void write_actors_envelope_to(MsgWriter& writer, const ActorsEnvelope& envelope);
MsgResult<ActorsEnvelope> read_actors_envelope(ByteView payload);
// The same into `envelope`: a request is decoded where it stays, its texts
// and bytes copied from the payload once and never moved. On failure
// `envelope` holds what was read so far.
MsgResult<void> read_actors_envelope_into(ByteView payload, ActorsEnvelope& envelope);

// The request map, as the second element of "Routed" and inside "WrongOwner".
void write_request(MsgWriter& writer, const RoutedRequest& request);
MsgResult<void> read_request_into(MsgReader& reader, RoutedRequest& request);

// The most bytes a request of this command from `origin` can take as an
// "actors" payload: its WrongOwner form at the largest attempt and with the
// largest receiver's incarnation. The message
// or initial state is measured by its length, never copied.
uint64_t request_size(const Command& command, const NodeId& origin);

// No less than request_size, from the lengths of the command's texts and
// bytes alone, without writing anything: a request within the limit by this
// bound needs no measuring.
uint64_t request_size_bound(const Command& command, const NodeId& origin);

}  // namespace quorl
