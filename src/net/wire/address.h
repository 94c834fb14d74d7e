// Node addresses: the "host:port" texts nodes announce and dial, split into
// the host to resolve and the port.
//
// The port follows the last ':'; a host that is an IPv6 literal comes in
// square brackets ("[::1]:7000"), which are taken off.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace quorl {

struct HostPort {
  std::string host;
  uint16_t port = 0;

  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// The host and port of `address`, or why it is not "host:port" (quoted).
Result<HostPort, std::string> split_address(std::string_view address);

}  // namespace quorl
