// Feeds arbitrary bytes to every reader of the msgpack codec and the fixed
// records built on it (node ids, request refs, the Schedules record). Bad
// bytes must end in a PayloadError: never a crash, a hang or a read past the
// payload.
#include <cstdint>

#include "checks.h"
#include "core/msgpack/msg_reader.h"
#include "core/membership/node_id.h"
#include "core/actor/request_ref.h"
#include "core/actor/schedules.h"

namespace quorl {
namespace {

using fuzz::check;

// Walks values with the typed reads, one at a time, until an error or the end.
void walk_typed(ByteView data) {
  MsgReader reader(data);
  while (!reader.at_end()) {
    auto cls = reader.peek_kind();
    if (!cls.ok()) return;
    bool ok = true;
    switch (*cls) {
      case MsgClass::Nil: ok = reader.read_nil().ok(); break;
      case MsgClass::Bool: ok = reader.read_bool().ok(); break;
      case MsgClass::Int: ok = reader.read_int().ok(); break;
      case MsgClass::Float: ok = reader.read_f64().ok(); break;
      case MsgClass::Str: ok = reader.read_string().ok(); break;
      case MsgClass::Bin: ok = reader.read_bytes().ok(); break;
      case MsgClass::Array: ok = reader.read_array_len().ok(); break;
      case MsgClass::Map: ok = reader.read_map_len().ok(); break;
    }
    if (!ok) return;
    check(reader.position() <= data.size());
  }
}

// One whole value read item by item with the typed reads, containers by
// their headers, without recursion: it must end where skip_value ends.
void walk_matches_skip(ByteView data) {
  MsgReader typed(data);
  for (uint64_t pending = 1; pending != 0; --pending) {
    auto cls = typed.peek_kind();
    if (!cls.ok()) return;
    bool ok = true;
    switch (*cls) {
      case MsgClass::Nil: ok = typed.read_nil().ok(); break;
      case MsgClass::Bool: ok = typed.read_bool().ok(); break;
      case MsgClass::Int: ok = typed.read_int().ok(); break;
      case MsgClass::Float: ok = typed.read_f64().ok(); break;
      case MsgClass::Str: ok = typed.read_string().ok(); break;
      case MsgClass::Bin: ok = typed.read_bytes().ok(); break;
      case MsgClass::Array: {
        auto length = typed.read_array_len();
        ok = length.ok();
        if (ok) pending += *length;
        break;
      }
      case MsgClass::Map: {
        auto length = typed.read_map_len();
        ok = length.ok();
        if (ok) pending += 2 * uint64_t{*length};
        break;
      }
    }
    if (!ok) return;
  }
  MsgReader skipped(data);
  check(skipped.skip_value().ok() && skipped.position() == typed.position());
}

void skip_all(ByteView data) {
  MsgReader reader(data);
  while (!reader.at_end()) {
    if (!reader.skip_value().ok()) return;
    check(reader.position() <= data.size());
  }
}

void read_named_record(ByteView data) {
  MsgReader reader(data);
  auto header = reader.read_record_header();
  if (!header.ok()) return;
  for (uint32_t i = 0; i < header->entries; ++i) {
    if (!reader.read_str().ok() || !reader.skip_value().ok()) return;
  }
}

// What `read` takes from the front of the data, `write` writes again as
// bytes that read back to the same value, with nothing left over.
template <class Read, class Write>
void read_and_rewrite(ByteView data, Read read, Write write) {
  MsgReader reader(data);
  auto value = read(reader);
  if (!value.ok()) return;
  MsgWriter writer;
  write(writer, *value);
  const Bytes again = writer.take();
  MsgReader second(again);
  auto reread = read(second);
  check(reread.ok() && *reread == *value && second.at_end());
}

// What decodes encodes again (nothing for no entries) and decodes the same.
void read_and_rewrite_schedules(ByteView data) {
  auto entries = decode_schedules(data);
  if (!entries.ok()) return;
  const std::optional<Bytes> again = encode_schedules(*entries);
  check(again.has_value() == !entries->empty());
  if (!again) return;
  auto reread = decode_schedules(*again);
  check(reread.ok() && *reread == *entries);
}

}  // namespace
}  // namespace quorl

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const quorl::ByteView bytes(data, size);
  quorl::walk_typed(bytes);
  quorl::walk_matches_skip(bytes);
  quorl::skip_all(bytes);
  quorl::read_named_record(bytes);
  quorl::read_and_rewrite(bytes, quorl::read_ref, quorl::write_ref);
  quorl::read_and_rewrite(bytes, quorl::read_node_id, quorl::write_node_id);
  quorl::read_and_rewrite_schedules(bytes);
  return 0;
}
