// Feeds arbitrary bytes to the PEM reader of the TLS files. Bad input must
// end in an error text: never a crash, a hang or a read past the text.
#include <cstdint>

#include "checks.h"
#include "net/wire/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quorl::fuzz::check;
  quorl::PemReader reader(quorl::ByteView(data, size));
  // Each call consumes at least one line, so this ends.
  for (;;) {
    auto section = reader.next();
    if (!section.ok()) {
      check(!section.error().empty());
      break;
    }
    if (!section.value()) break;
    check(section.value()->der.size() <= size);
  }
  return 0;
}
