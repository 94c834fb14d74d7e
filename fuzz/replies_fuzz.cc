// Feeds arbitrary payloads to the reader of the "replies" channel: bad bytes
// end in a PayloadError, never a crash, a hang or a read past the payload; a
// reply that reads writes back to bytes that read the same, and reply_size
// tells their length exactly.
#include <cstdint>

#include "checks.h"
#include "node/wire/replies_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorl;
  const auto reply = fuzz::read_and_rewrite_payload(ByteView(data, size), read_reply, write_reply);
  if (reply) fuzz::check(reply_size(reply->id, reply->outcome) == write_reply(*reply).size());
  return 0;
}
