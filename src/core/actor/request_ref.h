// RequestRef: the reply target carried inside values: an entity
// ["e", actor, key] or a waiting request ["r", address or nil, incarnation,
// id].
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/msgpack/msg_reader.h"
#include "core/msgpack/msg_writer.h"
#include "core/membership/node_id.h"

namespace quorl {

struct EntityRef {
  std::string actor;
  std::string key;

  friend bool operator==(const EntityRef&, const EntityRef&) = default;
};

// A request that waits for an answer on `node`.
struct RequestTarget {
  NodeId node;
  int64_t id = 0;

  friend bool operator==(const RequestTarget&, const RequestTarget&) = default;
};

using RequestRef = std::variant<EntityRef, RequestTarget>;

void write_ref(MsgWriter& writer, const RequestRef& ref);

// A wrong tag, element count or incarnation length is Truncated; errors of
// the element reads pass on unchanged. Bytes after the value are ignored.
MsgResult<RequestRef> read_ref(MsgReader& reader);

}  // namespace quorl
