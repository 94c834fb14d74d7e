// The "replies" channel: the answer of an ask, from the owner's node back to
// the asker's.
//
//   ["Reply", {"id": int, "outcome": outcome}]
//   outcome:  ["Value", {"data": bin}]
//             ["Failed", {"actor", "key", "error", "message"}]
//             ["Missing" | "Full" | "Unreached" | "Unknown", {"actor", "key"}]
//             ["TooLarge" | "Cycle", {"message"}]
//
// The reader takes the keys of each map in any order, skips unknown ones,
// reads a field the outcome lacks as empty, and ignores the bytes after the
// reply.
#pragma once

#include <cstdint>

#include "core/base/bytes.h"
#include "core/msgpack/msg_reader.h"
#include "core/msgpack/msg_writer.h"
#include "core/actor/outcome.h"

namespace quorl {

// The answer to the asker's request numbered `id`.
struct Reply {
  int64_t id = 0;
  Outcome outcome;

  friend bool operator==(const Reply&, const Reply&) = default;
};

Bytes write_reply(const Reply& reply);
// The same bytes appended to `writer`: a sender that keeps one writer for
// its envelopes allocates nothing for each.
void write_reply_to(MsgWriter& writer, int64_t id, const Outcome& outcome);
MsgResult<Reply> read_reply(ByteView payload);

// The exact length of write_reply's bytes for this reply; a Value's data is
// measured by its length, never copied.
uint64_t reply_size(int64_t id, const Outcome& outcome);

// No less than reply_size, from the lengths of the outcome's texts and bytes
// alone, without writing anything.
uint64_t reply_size_bound(const Outcome& outcome);

}  // namespace quorl
