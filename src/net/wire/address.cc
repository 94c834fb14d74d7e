/*
 * Splits a "host:port" text at its last colon into a host without brackets and a port checked to
 * fit 16 bits.
 */
#include "net/wire/address.h"

#include <fmt/format.h>

#include "core/base/quoted.h"

namespace quorl {

Result<HostPort, std::string> split_address(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return fail(fmt::format("{} is not host:port", quoted_text(address)));
  }
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  uint32_t number = 0;
  for (const char digit : port) {
    // 65536 marks a bad port for the check below. Testing before each multiplication prevents
    // wrapping: "99999999999" stops at its sixth digit, with number at 99999.
    if (digit < '0' || digit > '9' || number > 65535) {
      number = 65536;
      break;
    }
    number = number * 10 + static_cast<uint32_t>(digit - '0');
  }
  if (host.empty() || port.empty() || number > 65535) {
    return fail(fmt::format("{} is not host:port", quoted_text(address)));
  }
  return HostPort{std::string(host), static_cast<uint16_t>(number)};
}

}  // namespace quorl
