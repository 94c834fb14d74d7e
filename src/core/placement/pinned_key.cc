/*
 * Builds and parses keys that carry a node address; pinned_name checks nothing, so pinned_address
 * may return nullopt for a name built from a malformed address.
 */
#include "core/placement/pinned_key.h"

#include <algorithm>

#include <fmt/format.h>

namespace quorl {

std::string pinned_name(std::string_view address, std::string_view key) {
  return fmt::format("@{}/{}", address, key);
}

std::optional<std::string_view> pinned_address(std::string_view key) {
  if (!key.starts_with('@')) return std::nullopt;
  const size_t slash = key.find('/', 1);
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view address = key.substr(1, slash - 1);
  // Searching from the right lets the host contain colons: "@[::1]:80/k" gives "[::1]:80", with
  // port "80".
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view port = address.substr(colon + 1);
  const bool digits = !port.empty() && std::all_of(port.begin(), port.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (!digits) return std::nullopt;
  return address;
}

}  // namespace quorl
