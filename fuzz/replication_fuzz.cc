// Feeds arbitrary payloads to the reader of the "replication" channel. Bad
// bytes must end in a PayloadError of one value (never a crash, a hang or a
// read past the payload); a message that reads must write to bytes that read
// back to the same message and write again to the same bytes.
#include <cstdint>

#include "checks.h"
#include "node/wire/replication_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorl;
  using fuzz::check;
  auto message = read_replication_message(ByteView(data, size));
  if (!message.ok()) {
    check(message.error().kind != PayloadError::Kind::Trailing);
    return 0;
  }
  const Bytes written = write_replication_message(*message);
  auto again = read_replication_message(written);
  check(again.ok() && *again == *message);
  check(write_replication_message(*again) == written);
  return 0;
}
