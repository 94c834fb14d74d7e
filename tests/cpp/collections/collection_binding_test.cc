// Which actor types bind to a native collection, by their name.
#include <gtest/gtest.h>

#include "collections/collection_binding.h"

namespace quorl {
namespace {

// A name binds when the module matches exactly and the qualname is a collection followed by
// ".actor" or by a number and one of the words seen here, such as "majority". The suffix is taken
// off the end, so "table_segment_12_all" keeps the underscore of "table_segment". "counter__one"
// has an empty number, and in "register_all_one" the word "all" stands where the number belongs;
// neither binds.
TEST(CollectionBindingTest, ATypeOfTheCollectionsModuleBindsByItsQualname) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"quorl.collections:counter.actor", "counter"},
      {"quorl.collections:counter_3_majority", "counter"},
      {"quorl.collections:table_segment_12_all", "table_segment"},
      {"quorl.collections:queue_segment.actor", "queue_segment"},
      {"quorl.collections:semaphore_1_one", "semaphore"},
      {"quorl.collections:entry.actor", "entry"},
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
  for (const auto& [name, collection] : cases) EXPECT_EQ(bound_collection(name), collection) << name;
}

}  // namespace
}  // namespace quorl
