// Feeds arbitrary payloads to the hello decoder under each handshake kind.
// Bad bytes must end in the one "malformed handshake message" text; every
// message decoded must encode and decode to itself, and the acceptor's check
// of a hello must answer with an acceptance or one of its refusals.
#include <cstdint>
#include <string>

#include "checks.h"
#include "core/base/quoted.h"
#include "net/wire/handshake.h"

namespace quorl {
namespace {

using fuzz::check;

void check_answer(const Hello& hello) {
  TransportSettings own;
  own.address = "10.0.0.1:7000";
  const auto answer = check_hello(hello, own);
  if (answer.ok()) {
    check(answer->address == own.address);
    check(answer->codec == Codec::None || codec_name(answer->codec).size() > 0);
    return;
  }
  const std::string& text = answer.error();
  check(fuzz::starts_with(text, "cluster ") ||
        fuzz::starts_with(text, "limits (frame, message, window) ") ||
        text == "connection to itself");
}

}  // namespace
}  // namespace quorl

// The first byte chooses the envelope name; the rest is the payload.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorl;
  if (size == 0) return 0;
  static constexpr std::string_view kKinds[] = {"hello", "hello-ack", "hello-reject",
                                                "hello-duplicate", "hullo\n"};
  const std::string_view kind = kKinds[data[0] % 5];
  const ByteView payload(data + 1, size - 1);
  auto message = decode_handshake(kind, payload);
  if (!message.ok()) {
    check(message.error() == "malformed handshake message " + quoted_text(kind));
    return 0;
  }
  check(handshake_kind(*message) == kind);
  const EncodedHandshake encoded = encode_handshake(*message);
  auto again = decode_handshake(encoded.kind, encoded.payload);
  check(again.ok() && *again == *message);
  if (const Hello* hello = std::get_if<Hello>(&*message)) check_answer(*hello);
  return 0;
}
