// Feeds arbitrary bytes to the PEM reader of the TLS files. Bad input must
// end in an error text: never a crash, a hang or a read past the text.
#include <cstdint>
#include <cstdlib>

#include "net/wire/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorl::PemReader reader(quorl::ByteView(data, size));
  // Each call consumes at least one line, so this ends.
  for (;;) {
    auto section = reader.next();
    if (!section.ok()) {
      if (section.error().empty()) std::abort();
      break;
    }
    if (!section.value()) break;
    if (section.value()->der.size() > size) std::abort();
  }
  return 0;
}
