/*
 * Writes the opening of a record, array header through key, and leaves its field map open for the
 * caller to fill.
 */
#include "node/wire/keyed_record.h"

namespace quorl {

void write_keyed_variant_head(MsgWriter& writer, std::string_view name, uint32_t fields,
                              std::string_view actor, std::string_view key) {
  writer.write_array_header(2);
  writer.write_str(name);
  writer.write_map_header(fields);
  writer.write_str("actor");
  writer.write_str(actor);
  writer.write_str("key");
  writer.write_str(key);
}

}  // namespace quorl
