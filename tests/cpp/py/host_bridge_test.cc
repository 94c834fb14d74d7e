// The host bridge: what a node hands its system's loop, from its own
// thread, and the observer events that reach the observer.
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "loop_fixture.h"
#include "py/bridge/inbox.h"
#include "py/bridge/loop_host_bridge.h"
#include "py/bridge/loopback_pair.h"
#include "py/bridge/observer_events.h"
#include "py/system/system_record.h"
#include "py/types/type_table.h"

namespace quorl::py {
namespace {

using testing::LoopTest;
using namespace observer_event;

// Checks a host bridge from both ends. Some tests post from a node thread, join it, and run a real
// asyncio loop until the effect shows in Python; others keep the loop out and use `Posts` to count
// queued jobs and wake bytes, so a call that was never queued can be told from a job that ran
// without effect. The last tests need no bridge: they ask an observer which kinds it wants and
// compare the mask kept on the system record.
NodeId node(std::optional<std::string> address) {
  NodeId id{std::move(address), {}};
  // Bytes 0 to 15 give every node the same known incarnation, which prints as
  // 00010203-0405-0607-0809-0a0b0c0d0e0f.
  for (uint8_t i = 0; i < 16; ++i) id.incarnation[i] = i;
  return id;
}

class HostBridgeTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    run("observed = []");
  }

  // A system whose observer appends to `observed`, entered on `loop`.
  std::shared_ptr<SystemRecord> make_system(PyRef store = {}) {
    auto system = std::make_shared<SystemRecord>(SystemOptions{}, node(std::nullopt),
                                                 eval("observed.append"), std::move(store),
                                                 nullptr);
    system->loop_slot.with([&](PyRef& loop) { loop = eval("loop"); });
    return system;
  }

  std::shared_ptr<InboxWaker> open_on_loop() {
    PyRef loop = eval("loop");
    auto waker = open_inbox(loop.get());
    EXPECT_TRUE(waker.ok()) << take_error();
    return std::move(waker).value();
  }
};

// A bridge whose posts land in `queue`, with the loop end of its pair
// left for the test to read.
struct Posts {
  Posts() {
    auto pair = open_loopback_pair();
    loop_end = pair.value().loop_end;
    waker = std::make_shared<InboxWaker>(queue, pair.value().native_end);
  }
  ~Posts() { ::close(loop_end); }

  // The jobs posted, and whether a wake byte came with them.
  size_t taken() { return queue->take().size(); }
  // Consumes the byte it finds, so a second call reports only a later wake. MSG_DONTWAIT makes an
  // empty socket answer false at once instead of blocking.
  bool woken() {
    char byte;
    return ::recv(loop_end, &byte, 1, MSG_DONTWAIT) == 1;
  }

  std::shared_ptr<InboxQueue> queue = std::make_shared<InboxQueue>();
  std::shared_ptr<InboxWaker> waker;
  int loop_end = -1;
};

TEST_F(HostBridgeTest, EventsReachTheObserverWithTheirFields) {
  std::shared_ptr<SystemRecord> system = make_system();
  std::shared_ptr<HostBridge> bridge = make_host_bridge(system, open_on_loop());
  std::unique_ptr<HostObject> raised = host_object(eval("ValueError('boom')"));
  std::thread node_task([&] {
    bridge->observe(MemberChanged{node("h:1"), MemberStatus::suspect, MemberStatus::alive});
    bridge->observe(MemberChanged{node(std::nullopt), MemberStatus::alive, std::nullopt});
    bridge->observe(WriteFailed{"a", "k", false, WriteFailure::Kind::Fenced, "moved"});
    bridge->observe(HandoffStarted{"a", true});
    bridge->observe(HandoffEnded{"a", false});
    bridge->observe(HandoffUnfinished{"a", {"t1", "t2"}});
    bridge->observe(ConnectionLost{node("h:1")});
    bridge->observe(MessageDropped{"a", "k", "the mailbox is full"});
    bridge->observe(ActivationStarted{"a", "k"});
    bridge->observe(ActivationEnded{"a", "k"});
    bridge->observe(ActivationFailed{"a", "k", std::move(raised)});
  });
  // The loop has not run yet, so all eleven events must be queued without its help; a post that
  // waited for the loop would hang this join.
  node_task.join();
  run("until(lambda: len(observed) == 11)");
  const std::string id = "'00010203-0405-0607-0809-0a0b0c0d0e0f'";
  EXPECT_EQ(shown("observed[:2]"), "[('MemberChanged', (('h:1', " + id +
                                       "), 'suspect', 'alive')), ('MemberChanged', ((None, " +
                                       id + "), 'alive', None))]");
  // The flags come out as words: true in a handoff is 'out', false is 'in'. HandoffUnfinished has
  // no name of its own in Python; it arrives as a HandoffEnded with 'out' and its names as a third
  // field.
  EXPECT_EQ(shown("observed[2:6]"),
            "[('WriteFailed', ('a', 'k', 'activate', 'fenced', 'moved')), ('HandoffStarted', "
            "('a', 'out')), ('HandoffEnded', ('a', 'in')), ('HandoffEnded', ('a', 'out', ('t1', "
            "'t2')))]");
  EXPECT_EQ(shown("observed[6:]"),
            "[('ConnectionLost', (('h:1', " + id +
                "),)), ('MessageDropped', ('a', 'k', 'the mailbox is full')), "
                "('ActivationStarted', ('a', 'k')), ('ActivationEnded', ('a', 'k')), "
                "('ActivationFailed', ('a', 'k', ValueError('boom')))]");
  EXPECT_EQ(shown("loop.handled"), "[]");
}

TEST_F(HostBridgeTest, AnEventOfAKindTheObserverDoesNotWantIsNeverPosted) {
  Posts posts;
  std::shared_ptr<SystemRecord> system = make_system();
  // 0x1df is 0x1ff with bit 5 (0x20) cleared, the bit of HandoffStarted, so that event must be
  // discarded before the queue while HandoffEnded still passes.
  system->set_event_mask(0x1df);
  std::shared_ptr<HostBridge> bridge = make_host_bridge(system, posts.waker);
  bridge->observe(HandoffStarted{"a", false});
  EXPECT_EQ(posts.taken(), 0u);
  EXPECT_FALSE(posts.woken());
  bridge->observe(HandoffEnded{"a", false});
  EXPECT_EQ(posts.taken(), 1u);
  EXPECT_TRUE(posts.woken());
}

TEST_F(HostBridgeTest, PostsForASystemThatIsGoneAreDroppedButStoreRequests) {
  Posts posts;
  std::shared_ptr<SystemRecord> system = make_system(eval("object()"));
  std::shared_ptr<HostBridge> bridge = make_host_bridge(system, posts.waker);
  // This was the test's last reference; the counts below hold only if the bridge does not keep the
  // record alive itself.
  system.reset();
  bridge->learn_type("app:f");
  bridge->evicted();
  bridge->observe(ActivationStarted{"a", "k"});
  EXPECT_EQ(posts.taken(), 0u);
  EXPECT_FALSE(posts.woken());
  bool answered = false;
  // Unlike the calls above, this one is queued although the system is gone. taken() then discards
  // the job unrun, so the callback stays uncalled.
  bridge->store(StoreRequest{}, [&](StoreResult) { answered = true; });
  EXPECT_EQ(posts.taken(), 1u);
  EXPECT_FALSE(answered);
}

TEST_F(HostBridgeTest, AStoreRequestOfASystemWithoutAStoreIsAnsweredAtOnce) {
  Posts posts;
  // The record is a temporary that nothing in the test keeps, so the refusal must not depend on it
  // being alive.
  std::shared_ptr<HostBridge> bridge = make_host_bridge(make_system(), posts.waker);
  std::optional<StoreResult> answer;
  bridge->store(StoreRequest{}, [&](StoreResult result) { answer = std::move(result); });
  ASSERT_TRUE(answer && !answer->ok());
  EXPECT_EQ(answer->error(), "this system has no store, which a durable type needs: pass store= to "
                             "its ActorSystem");
  EXPECT_EQ(posts.taken(), 0u);
  EXPECT_FALSE(posts.woken());
}

TEST_F(HostBridgeTest, CommandsRunOnTheLoopInTheOrderTheyWerePosted) {
  std::shared_ptr<SystemRecord> system = make_system();
  std::shared_ptr<HostBridge> bridge = make_host_bridge(system, open_on_loop());
  std::thread node_task([&] {
    bridge->set_members({MemberRow{node("h:1"), {"app:f"}, MemberStatus::alive}});
    // Importing this module fails on the loop; the failure must be recorded on the system and not
    // reach the exception handler, which the last two checks confirm.
    bridge->learn_type("no_such_module_here:f");
    bridge->let_go("app:f", "k", Move::kRelease);  // no activation: nothing to do
    bridge->set_members({MemberRow{node("h:2"), {}, MemberStatus::suspect}});
    // Runs after every command above: the loop keeps posting order.
    bridge->observe(ActivationStarted{"a", "k"});
  });
  node_task.join();
  run("until(lambda: observed)");
  std::vector<MemberRow> members =
      system->members.with([](const std::vector<MemberRow>& rows) { return rows; });
  // Only h:2 is left, because a later set_members replaces the whole list instead of adding to it.
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0], (MemberRow{node("h:2"), {}, MemberStatus::suspect}));
  EXPECT_EQ(failed_type_names(*system), std::vector<std::string>{"no_such_module_here:f"});
  EXPECT_EQ(shown("loop.handled"), "[]");
}

TEST_F(HostBridgeTest, ActivationsAndEvictionsAreIgnoredWhileTheSystemLeaves) {
  Posts posts;
  std::shared_ptr<SystemRecord> system = make_system();
  system->set_stopping();
  std::shared_ptr<HostBridge> bridge = make_host_bridge(system, posts.waker);
  bridge->activate("app:f", "k");
  bridge->evicted();
  PyRef loop = eval("loop");
  // Runs the queue by hand on this thread, so the test holds whether the calls were dropped when
  // posted or their jobs found the system stopping.
  EXPECT_TRUE(run_inbox_queue(*posts.queue, loop.get()).ok());
  EXPECT_EQ(shown("loop.handled"), "[]");
}

class ObserverWantsTest : public LoopTest {};

// An observer without `wants`, such as print, gets 0xffff. One that is asked gets a bit per wanted
// kind, nine in all: refusing HandoffStarted alone clears 0x20 from 0x1ff and leaves 0x1df. The
// answer 'yes' counts as wanting, so a true value need not be a bool.
TEST_F(ObserverWantsTest, TheMaskHasTheBitsOfTheKindsTheObserverWants) {
  const std::pair<const char*, const char*> cases[] = {
      {"print", "0xffff"},
      {"type('O', (), {'wants': lambda self, kind: kind is not package.HandoffStarted, "
       "'__call__': lambda self, event: None})()",
       "0x1df"},
      {"type('O', (), {'wants': lambda self, kind: 'yes', '__call__': lambda self, event: None})()",
       "0x1ff"},
  };
  for (const auto& [observer, mask] : cases) {
    SystemRecord system(SystemOptions{}, NodeId{}, eval(observer), PyRef(), nullptr);
    ASSERT_TRUE(observer_wants(system).ok()) << take_error();
    EXPECT_EQ(fmt::format("{:#x}", system.event_mask()), mask) << observer;
  }
}

TEST_F(ObserverWantsTest, AWantsThatRaisesFailsAndLeavesTheMask) {
  run("class Picky:\n"
      "    def wants(self, kind):\n"
      "        if kind is package.ActivationFailed:\n"
      "            raise LookupError('no')\n"
      "        return True\n");
  SystemRecord system(SystemOptions{}, NodeId{}, eval("Picky()"), PyRef(), nullptr);
  // `wants` says yes until it is asked about ActivationFailed, so some answers may already be in
  // when it raises. That 0x3 survives means the mask is stored only after every kind has answered.
  system.set_event_mask(0x3);
  EXPECT_FALSE(observer_wants(system).ok());
  EXPECT_EQ(take_error(), "LookupError: no");
  EXPECT_EQ(system.event_mask(), 0x3);
}

}  // namespace
}  // namespace quorl::py
