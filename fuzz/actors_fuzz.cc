// Feeds arbitrary payloads to the reader of the "actors" channel. Bad bytes
// must end in a PayloadError of one value (never a crash, a hang or a read
// past the payload); an envelope that reads must write to bytes that read
// back to the same envelope, and a request's measured size must be that of
// its largest form.
#include <cstdint>
#include <variant>

#include "checks.h"
#include "node/wire/actors_codec.h"

namespace quorl {
namespace {

using fuzz::check;

void check_measure(const RoutedRequest& request) {
  const uint64_t size = request_size(request.command, request.origin);
  const RoutedRequest widest{request.command, request.origin, UINT32_MAX};
  check(size == write_actors_envelope(actors::WrongOwner{widest}).size());
  check(size > write_actors_envelope(actors::Routed{request}).size());
}

}  // namespace
}  // namespace quorl

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorl;
  using fuzz::check;
  auto envelope = read_actors_envelope(ByteView(data, size));
  if (!envelope.ok()) {
    check(envelope.error().kind != PayloadError::Kind::Trailing);
    return 0;
  }
  const Bytes written = write_actors_envelope(*envelope);
  auto again = read_actors_envelope(written);
  check(again.ok() && *again == *envelope);
  check(write_actors_envelope(*again) == written);
  if (const auto* routed = std::get_if<actors::Routed>(&*envelope)) check_measure(routed->request);
  if (const auto* wrong_owner = std::get_if<actors::WrongOwner>(&*envelope)) {
    check_measure(wrong_owner->routed);
  }
  return 0;
}
