// Pages: a key's state, a map from page name to bytes kept in name order.
//
// Names order as unsigned bytes (std::string's own order), which is the order
// pages are listed, cut into parts and written in. The reserved names begin
// with "@"; "." is the state value itself.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/base/bytes.h"

namespace quorl {

using PageMap = std::map<std::string, Bytes, std::less<>>;

// One page as a replica lists it: its name and the length of its value.
struct PageSize {
  std::string name;
  uint64_t size = 0;

  friend bool operator==(const PageSize&, const PageSize&) = default;
};

inline constexpr std::string_view kStatePage = ".";
// Present, with an empty value, in the state of a key that has been started.
inline constexpr std::string_view kActivePage = "@active";
// The tombstone: a key whose pages hold it is deleted. Its value is empty.
inline constexpr std::string_view kDeletedPage = "@deleted";
inline constexpr std::string_view kSchedulesPage = "@schedules";
inline constexpr std::string_view kBehaviorPage = "@behavior";

inline bool has_page(const PageMap& pages, std::string_view name) {
  return pages.find(name) != pages.end();
}

}  // namespace quorl
