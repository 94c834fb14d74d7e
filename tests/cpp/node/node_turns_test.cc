#include "node/command/node_turns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorl {
namespace {

const Duration kStopLength = Duration::from_millis(1000);

SteadyInstant at_millis(int64_t millis) {
  return SteadyInstant(std::chrono::milliseconds(millis));
}

// One step of the node task (a turn) or of its loop (a read asked for), at
// a time in milliseconds, what it answers (for a turn, whether it follows a
// stop; for a read, whether it must wait), and the come-backs counted after
// it.
struct TurnStep {
  enum Kind { kTurn, kRead, kEnd } kind;
  int64_t millis;
  bool expected;
  uint64_t comebacks;
};

struct TurnsCase {
  std::string name;
  std::vector<TurnStep> steps;
};

class NodeTurnsTest : public ::testing::TestWithParam<TurnsCase> {};

TEST_P(NodeTurnsTest, ReadsWaitForTheFirstTurnAfterAStop) {
  NodeTurns turns;
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const TurnStep& step = GetParam().steps[i];
    switch (step.kind) {
      case TurnStep::kTurn:
        EXPECT_EQ(turns.begin(at_millis(step.millis), kStopLength), step.expected) << "step " << i;
        break;
      case TurnStep::kRead:
        EXPECT_EQ(turns.stopped(at_millis(step.millis)), step.expected) << "step " << i;
        break;
      case TurnStep::kEnd:
        turns.end();
        break;
    }
    EXPECT_EQ(turns.comebacks(), step.comebacks) << "step " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, NodeTurnsTest,
    ::testing::Values(
        TurnsCase{"BeforeAnyTurnNothingWaits", {{TurnStep::kRead, 5000, false, 0}, {TurnStep::kTurn, 6000, false, 0}}},
        TurnsCase{"TurnsWithinTheStopsLength",
                  {{TurnStep::kTurn, 0, false, 0},
                   {TurnStep::kRead, 999, false, 0},
                   {TurnStep::kTurn, 999, false, 0},
                   {TurnStep::kRead, 1998, false, 0}}},
        // The node's own clock finds the stop at its next turn.
        TurnsCase{"ATurnAfterAStopComesBack",
                  {{TurnStep::kTurn, 0, false, 0}, {TurnStep::kTurn, 1000, true, 1}, {TurnStep::kTurn, 1500, false, 1}}},
        // The loop goes on first: its reads wait until the node turned
        // once, and that turn comes back.
        TurnsCase{"ReadsAfterAStopWaitForTheNextTurn",
                  {{TurnStep::kTurn, 0, false, 0},
                   {TurnStep::kRead, 1000, true, 0},
                   {TurnStep::kRead, 1001, true, 0},
                   {TurnStep::kTurn, 1002, true, 1},
                   {TurnStep::kRead, 1003, false, 1}}},
        // The node read its clock before the loop did, but began its turn
        // after the loop found it stopped: the turn comes back all the
        // same, else the loop's bodies would read what waited from before
        // with nothing released.
        TurnsCase{"TheLoopsFindingBindsTheNextTurn",
                  {{TurnStep::kTurn, 0, false, 0},
                   {TurnStep::kRead, 1000, true, 0},
                   {TurnStep::kTurn, 999, true, 1},
                   {TurnStep::kRead, 1000, false, 1}}},
        // The node began a turn after the loop read its clock: no stop.
        TurnsCase{"AReadBeforeTheLatestTurnReads",
                  {{TurnStep::kTurn, 0, false, 0}, {TurnStep::kTurn, 1500, true, 1}, {TurnStep::kRead, 1400, false, 1}}},
        TurnsCase{"AnEndedNodeHoldsNoRead",
                  {{TurnStep::kTurn, 0, false, 0},
                   {TurnStep::kRead, 1000, true, 0},
                   {TurnStep::kEnd, 0, false, 0},
                   {TurnStep::kRead, 5000, false, 0}}}),
    [](const ::testing::TestParamInfo<TurnsCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quorl
