// ActorKey: one key of one actor type, the unit that owners and replicas
// keep state for.
//
// Ordered maps of keys use ActorKeyLess, which also compares against a pair
// of string views so that lookups need no copies. Texts compare as unsigned
// bytes, the order of the keys' names.
#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace quorl {

struct ActorKey {
  std::string actor;
  std::string key;

  friend bool operator==(const ActorKey&, const ActorKey&) = default;
};

struct ActorKeyView {
  std::string_view actor;
  std::string_view key;
};

struct ActorKeyLess {
  using is_transparent = void;

  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    const auto by_actor = std::string_view(a.actor) <=> std::string_view(b.actor);
    if (by_actor != 0) return by_actor < 0;
    return std::string_view(a.key) < std::string_view(b.key);
  }
};

// One stored key as the stored-state listings report it.
struct KeyListing {
  std::string actor;
  std::string key;
  bool deleted = false;

  friend bool operator==(const KeyListing&, const KeyListing&) = default;
};

}  // namespace quorl
