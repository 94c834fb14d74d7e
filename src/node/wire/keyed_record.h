// The head of the named records whose first two fields are an actor type and
// a key: commands, outcomes and the messages of replicated writes.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/msgpack/msg_writer.h"

namespace quorl {

// [name, {"actor": actor, "key": key, ...}]: the two-element array, the name,
// a map header of `fields` entries and the first two of them; the caller
// writes the other `fields` - 2.
void write_keyed_variant_head(MsgWriter& writer, std::string_view name, uint32_t fields,
                              std::string_view actor, std::string_view key);

}  // namespace quorl
