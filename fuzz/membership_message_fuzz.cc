// Feeds arbitrary payloads of the channel "membership" to its reader. Bad
// bytes must end in a PayloadError; every message read must write back to
// bytes that read to the same message and write again to the same bytes.
#include <cstdint>

#include "checks.h"
#include "node/wire/membership_message.h"

namespace quorl {
namespace {

using fuzz::check;

void read_message(ByteView data) {
  auto message = read_membership_message(data);
  if (!message.ok()) {
    check(message.error().kind != PayloadError::Kind::Trailing);
    return;
  }
  const Bytes written = write_membership_message(*message);
  auto again = read_membership_message(written);
  check(again.ok() && *again == *message);
  check(write_membership_message(*again) == written);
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
  const quorl::ByteView bytes(data, size);
  quorl::read_message(bytes);
  quorl::read_one_record(bytes);
  return 0;
}
