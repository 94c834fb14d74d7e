#include "node/routing/unanswered_ask.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/nodes.h"

namespace quorl {
namespace {

const NodeId kOwner = testing::node_id("10.0.0.2:7000", 2);
const NodeId kRestarted = testing::node_id("10.0.0.2:7000", 7);
const NodeId kOther = testing::node_id("10.0.0.3:7000", 3);

// An ask waits while its owner may still answer, and otherwise fails with
// what became of the owner.
TEST(UnansweredAsk, TheRowsTellWhetherAndWhyTheOwnerWillNotAnswer) {
  struct Case {
    const char* name;
    std::vector<MemberRow> rows;
    std::optional<std::string> reason;
  };
  const std::string owner = log_name(kOwner);
  const MemberRow other{kOther, {}, MemberStatus::alive};
  const Case cases[] = {
      {"alive", {{kOwner, {}, MemberStatus::alive}, other}, std::nullopt},
      {"suspect", {{kOwner, {}, MemberStatus::suspect}, other}, std::nullopt},
      {"leaving", {{kOwner, {}, MemberStatus::leaving}, other}, std::nullopt},
      {"dead", {{kOwner, {}, MemberStatus::dead}, {kRestarted, {}, MemberStatus::alive}},
       "the node it was sent to, " + owner + ", is dead or cannot be reached"},
      {"left, its answer coming from where it passed the ask", {other}, std::nullopt},
      {"left, its address held by a dead node", {other, {kRestarted, {}, MemberStatus::dead}},
       std::nullopt},
      {"gone, a new incarnation at its address",
       {other, {kRestarted, {}, MemberStatus::suspect}},
       "the node it was sent to, " + owner + ", has ended: " + log_name(kRestarted) +
           " runs at its address now"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(why_unanswered(kOwner, c.rows), c.reason) << c.name;
  }
}

}  // namespace
}  // namespace quorl
