// Feeds arbitrary payloads to the reader of the "actors" channel: bad bytes
// end in a PayloadError, never a crash, a hang or a read past the payload; an
// envelope that reads writes back to bytes that read the same, and the size
// measured for its request is that of the request's largest form (the
// highest attempt and the receiver's incarnation at its widest).
#include <cstdint>
#include <variant>

#include "checks.h"
#include "node/wire/actors_codec.h"

namespace quorl {
namespace {

using fuzz::check;

void check_measure(const RoutedRequest& request) {
  const uint64_t size = request_size(request.command, request.origin);
  const RoutedRequest widest{request.command, request.origin, UINT32_MAX, UINT64_MAX};
  check(size == write_actors_envelope(actors::WrongOwner{widest}).size());
  check(size > write_actors_envelope(actors::Routed{request}).size());
}

}  // namespace
}  // namespace quorl

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorl;
  const auto envelope = fuzz::read_and_rewrite_payload(ByteView(data, size), read_actors_envelope,
                                                       write_actors_envelope);
  if (!envelope) return 0;
  if (const auto* routed = std::get_if<actors::Routed>(&*envelope)) check_measure(routed->request);
  if (const auto* wrong_owner = std::get_if<actors::WrongOwner>(&*envelope)) {
    check_measure(wrong_owner->routed);
  }
  return 0;
}
