/*
 * Decides from a type's "module:qualname" whether a native collection runs it. The module must
 * match exactly, the qualname is cut down to its base, and the base is looked up in a fixed list.
 */
#include "collections/collection_binding.h"

namespace quorl {
namespace {

constexpr std::string_view kCollectionsModule = "quorl.collections";
constexpr std::string_view kActorSuffix = ".actor";

constexpr std::string_view kCollections[] = {
    "entry", "table", "queue", "counter", "barrier", "register", "semaphore", "table_segment",
    "queue_segment",
};

bool is_level(std::string_view text) { return text == "one" || text == "all" || text == "majority"; }

// Checks digits only and never converts them, so a long count cannot overflow.
bool is_count(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The base of a collection's qualname, or none for another qualname.
std::optional<std::string_view> collection_base(std::string_view qualname) {
  // A bare ".actor" leaves an empty base, which matches no collection.
  if (qualname.size() >= kActorSuffix.size() && qualname.ends_with(kActorSuffix)) {
    return qualname.substr(0, qualname.size() - kActorSuffix.size());
  }
  // Cutting from the right keeps underscores in the base: "table_segment_3_majority" loses
  // "majority", then "3", and leaves "table_segment".
  const size_t level_at = qualname.rfind('_');
  if (level_at == std::string_view::npos || !is_level(qualname.substr(level_at + 1))) {
    return std::nullopt;
  }
  const std::string_view counted = qualname.substr(0, level_at);
  const size_t count_at = counted.rfind('_');
  if (count_at == std::string_view::npos || !is_count(counted.substr(count_at + 1))) {
    return std::nullopt;
  }
  return counted.substr(0, count_at);
}

}  // namespace

std::optional<std::string_view> bound_collection(std::string_view name) {
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos || name.substr(0, colon) != kCollectionsModule) {
    return std::nullopt;
  }
  const std::optional<std::string_view> base = collection_base(name.substr(colon + 1));
  if (!base) return std::nullopt;
  for (std::string_view collection : kCollections) {
    // Returns the list's own view, not the one into `name`, so the result outlives the argument.
    if (*base == collection) return collection;
  }
  return std::nullopt;
}

}  // namespace quorl
