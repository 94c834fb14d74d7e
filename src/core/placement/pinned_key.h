// Pinned keys: keys of a type declared pinned name the node that holds them,
// as "@host:port/rest", and bypass the placement ring.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorl {

// "@{address}/{key}".
std::string pinned_name(std::string_view address, std::string_view key);

// The "host:port" of a pinned key: the text between "@" and the first "/",
// whose last ":" splits it into a host that is not empty and a port of one or
// more ASCII digits. None for any other key. The view points into `key`.
std::optional<std::string_view> pinned_address(std::string_view key);

}  // namespace quorl
