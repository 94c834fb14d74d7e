// Feeds arbitrary payloads of the channel "membership" to its reader: bad
// bytes end in a PayloadError, never a crash, a hang or a read past the
// payload; a message that reads writes back to bytes that read the same, and
// its sender is what the reader of senders alone finds. The same bytes go to
// the reader of one Record map.
#include <cstdint>

#include "checks.h"
#include "node/wire/membership_message.h"

namespace quorl {
namespace {

using fuzz::check;

void read_sender_alone(ByteView data) {
  auto sender = read_membership_sender(data);
  auto message = read_membership_message(data);
  if (message.ok()) check(sender.ok() && *sender == sender_node(message->sender));
}

void read_one_record(ByteView data) {
  MsgReader reader(data);
  auto record = read_record(reader);
  if (!record.ok()) return;
  check(reader.position() <= data.size());
  MsgWriter writer;
  write_record(writer, *record);
  const Bytes written = writer.take();
  MsgReader second(written);
  auto again = read_record(second);
  check(again.ok() && *again == *record && second.at_end());
}

}  // namespace
}  // namespace quorl

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorl;
  const ByteView bytes(data, size);
  fuzz::read_and_rewrite_payload(bytes, read_membership_message, write_membership_message);
  read_sender_alone(bytes);
  read_one_record(bytes);
  return 0;
}
