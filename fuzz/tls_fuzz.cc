// Loads arbitrary TLS files as a node start does: PEM sections, their DER
// bodies, then the certificates, key and authorities in OpenSSL and both
// configurations built on them. Bad files must end in an error text: never a
// crash, a hang or a leak.
#include <cstdint>
#include <optional>

#include "checks.h"
#include "core/base/endian.h"
#include "net/tls.h"

namespace quorl {
namespace {

using fuzz::check;

// The next file of the input: two bytes of length, then that many bytes (or
// what is left).
ByteView next_file(ByteView& input) {
  if (input.size() < 2) return {};
  const size_t wanted = load_be<uint16_t>(input.data());
  const size_t length = std::min(wanted, input.size() - 2);
  const ByteView file = input.subspan(2, length);
  input = input.subspan(2 + length);
  return file;
}

void load(ByteView input, bool with_ca, bool require_client_cert) {
  const ByteView cert = next_file(input);
  const ByteView key = next_file(input);
  auto chain = certificates_from_pem("cert.pem", cert);
  auto private_key = private_key_from_pem("key.pem", key);
  std::optional<std::vector<Bytes>> authorities;
  if (with_ca) {
    auto loaded = certificates_from_pem("ca.pem", input);
    if (!loaded.ok()) {
      check(!loaded.error().empty());
      return;
    }
    authorities = std::move(loaded).value();
  }
  if (!chain.ok() || !private_key.ok()) {
    check(!(chain.ok() ? private_key.error() : chain.error()).empty());
    return;
  }
  check(!chain->empty());
  auto settings =
      tls_settings_from_der(*chain, *private_key, authorities, "ca.pem", require_client_cert);
  if (!settings.ok()) {
    check(!settings.error().empty());
    return;
  }
  check((*settings)->client && (*settings)->server);
}

}  // namespace
}  // namespace quorl

// The first byte says whether a `ca` file follows the cert and key files and
// whether client certificates are required.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  quorl::load(quorl::ByteView(data + 1, size - 1), data[0] & 0x01, data[0] & 0x02);
  return 0;
}
