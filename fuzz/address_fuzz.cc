// Feeds arbitrary texts to the split of node addresses. A text is either
// refused with the one "is not host:port" text, or it is a host (in square
// brackets or not) and a decimal port after the last ':'.
#include <cstdint>
#include <string>
#include <string_view>

#include "checks.h"
#include "core/base/quoted.h"
#include "net/wire/address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorl;
  using fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto split = split_address(text);
  if (!split.ok()) {
    check(split.error() == quoted_text(text) + " is not host:port");
    return 0;
  }
  const size_t colon = text.rfind(':');
  check(colon != std::string_view::npos && !split->host.empty());
  const std::string_view host = text.substr(0, colon);
  check(host == split->host || host == "[" + split->host + "]");
  uint64_t port = 0;
  for (const char digit : text.substr(colon + 1)) {
    check(digit >= '0' && digit <= '9');
    port = port * 10 + static_cast<uint64_t>(digit - '0');
    check(port <= 65535);
  }
  check(port == split->port);
  return 0;
}
