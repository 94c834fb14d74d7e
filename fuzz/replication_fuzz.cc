// Feeds arbitrary payloads to the reader of the "replication" channel: bad
// bytes end in a PayloadError, never a crash, a hang or a read past the
// payload, and a message that reads writes back to bytes that read the same.
#include <cstdint>

#include "checks.h"
#include "node/wire/replication_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorl;
  fuzz::read_and_rewrite_payload(ByteView(data, size), read_replication_message,
                                 write_replication_message);
  return 0;
}
