// Which actor types bind to a native collection, by their name.
#include <gtest/gtest.h>

#include "collections/collection_kind.h"

namespace quorl {
namespace {

// Both spellings of a type lead to the same enumerator: "counter.actor" and "counter_3_majority"
// give kCounter. The refused names each miss one part of the form: "counter_x_majority" has no
// digits, "counter_3_most" an unknown word, "counter_3" no word, ".actor" no collection, and
// "Counter.actor" the wrong case. A module that merely begins with the right text, as
// "quorl.collections.extra" does, is refused too, so types outside the module stay unbound.
TEST(CollectionKindTest, ATypeOfTheCollectionsModuleBindsByItsQualname) {
  const std::pair<const char*, std::optional<CollectionKind>> cases[] = {
      {"quorl.collections:counter.actor", CollectionKind::kCounter},
      {"quorl.collections:counter_3_majority", CollectionKind::kCounter},
      {"quorl.collections:table_segment_12_all", CollectionKind::kTableSegment},
      {"quorl.collections:queue_segment.actor", CollectionKind::kQueueSegment},
      {"quorl.collections:semaphore_1_one", CollectionKind::kSemaphore},
      {"quorl.collections:entry.actor", CollectionKind::kEntry},
      {"quorl.collections:counter_x_majority", std::nullopt},
      {"quorl.collections:counter_3_most", std::nullopt},
      {"quorl.collections:counter__one", std::nullopt},
      {"quorl.collections:counter_3", std::nullopt},
      {"quorl.collections:Counter.actor", std::nullopt},
      {"quorl.collections:register_all_one", std::nullopt},
      {"quorl.collections:.actor", std::nullopt},
      {"quorl.collections:counter", std::nullopt},
      {"app:counter.actor", std::nullopt},
      {"quorl.collections.extra:counter.actor", std::nullopt},
      {"counter.actor", std::nullopt},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(bound_collection(name), kind) << name;
}

}  // namespace
}  // namespace quorl
