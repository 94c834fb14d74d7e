// A node that takes keys handed to it, with nothing else changing: the
// keys it now owns whose state says they were running start here, the
// others stay as they are.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/replication/pages.h"
#include "node/membership/gossip_membership.h"
#include "node/runtime/node.h"
#include "node/wire/replication_codec.h"
#include "testing/async.h"
#include "testing/recording_host.h"
#include "testing/replication.h"
#include "testing/running_node.h"
#include "testing/transport_node.h"

namespace quorl {
namespace {

using testing::page_map;
using testing::RecordingHost;
using testing::stamp_of;

class HandedKeysTest : public ::testing::Test {
 protected:
  // A member with no seed: alone, it joins at once and owns every key.
  HandedKeysTest()
      : transport_(*workers_, {}),
        node_(NodeHandle(transport_.id(), make_channel<NodeCommand>().first, nullptr,
                         std::make_shared<ReplicationCounters>(), Limits::kDefaultMessage),
              host_,
              std::make_unique<GossipMembership>(transport_.id(), TypeNames{"app:Echo"},
                                                 std::vector<std::string>{}, MembershipTimings{},
                                                 OverlaySizes{}, 1, 2),
              PlacementView(transport_.id()), {testing::kEcho}, NodeConfig{}) {
    node_.membership().start();
    node_.membership().mark_changed();
    pump();
  }

  void pump() { node_.pump(transport_.context(), members_, join_, SteadyClock::now()); }

  // Hands the keys over from `peer` in one final part, as a leaving node
  // does.
  void hand(const NodeId& peer, std::vector<KeyEntry> keys) {
    const Bytes payload = write_replication_message(
        ReplicationMessage(HandoffMessage(HandKeys{"app:Echo", peer, 7, 0, true, std::move(keys)})));
    node_.dispatch_inbound(transport_.context(), "replication", payload, SteadyClock::now(), 0.0, &peer);
    pump();
  }

  std::shared_ptr<WorkerPool> workers_ = testing::start_pool(2);
  testing::TransportNode transport_;
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  MemberListWriter members_{{}};
  JoinSignal join_;
  Node node_;
};

TEST_F(HandedKeysTest, AHandedKeyThatWasRunningStartsOnItsNewOwner) {
  ASSERT_TRUE(node_.membership().joined());
  const NodeId peer{"127.0.0.1:9", {}};
  const auto entry = [&](const std::string& key, PageMap pages) {
    return KeyEntry{key, stamp_of(1, peer, 1), std::nullopt, std::move(pages), 0, true};
  };
  PageMap running = page_map({{".", "x"}});
  running.insert_or_assign(std::string(kActivePage), Bytes{});
  hand(peer, {entry("idle", page_map({{".", "y"}})), entry("running", running)});

  const auto activated = host_->with([](const RecordingHost& host) { return host.activated_; });
  EXPECT_EQ(activated, (std::vector<ActorKey>{{"app:Echo", "running"}}));
}

}  // namespace
}  // namespace quorl
