#include "node/placement/key_points.h"

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace quorl {
namespace {

// Direct-mapped: a key's slot is its hash's; a key placed since in the same
// slot replaces it.
constexpr size_t kSlots = 64;
// Longer keys are hashed each time rather than kept.
constexpr size_t kLongestKept = 256;

struct Slot {
  bool used = false;
  std::string actor;
  std::string key;
  Point point = 0;
};

}  // namespace

Point cached_key_point(std::string_view actor, std::string_view key) {
  if (actor.size() + key.size() > kLongestKept) return key_point(actor, key);
  // On the heap: the extension is loaded into an interpreter, whose static
  // thread-local room is a few hundred bytes.
  thread_local std::unique_ptr<std::array<Slot, kSlots>> slots;
  if (!slots) slots = std::make_unique<std::array<Slot, kSlots>>();
  const size_t hash = std::hash<std::string_view>{}(key) ^ (std::hash<std::string_view>{}(actor) * 31);
  Slot& slot = (*slots)[hash % kSlots];
  if (slot.used && slot.key == key && slot.actor == actor) return slot.point;
  slot.point = key_point(actor, key);
  slot.actor.assign(actor);
  slot.key.assign(key);
  slot.used = true;
  return slot.point;
}

}  // namespace quorl
