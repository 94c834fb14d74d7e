// Feeds arbitrary payloads to the reader of the "replies" channel. Bad bytes
// must end in a PayloadError of one value (never a crash, a hang or a read
// past the payload); a reply that reads must write to bytes that read back to
// the same reply, whose length reply_size tells exactly.
#include <cstdint>

#include "checks.h"
#include "node/wire/replies_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorl;
  using fuzz::check;
  auto reply = read_reply(ByteView(data, size));
  if (!reply.ok()) {
    check(reply.error().kind != PayloadError::Kind::Trailing);
    return 0;
  }
  const Bytes written = write_reply(*reply);
  auto again = read_reply(written);
  check(again.ok() && *again == *reply);
  check(write_reply(*again) == written);
  check(reply_size(reply->id, reply->outcome) == written.size());
  return 0;
}
