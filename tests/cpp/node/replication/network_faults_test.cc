// Three nodes on loopback that reach each other only through proxies that
// delay their bytes and cut their connections at seeded random times, so
// that replication messages are lost and overtake each other, while keys are
// written, taken over by other nodes and written by owners that lost them.
// No write answered as saved is lost or read back older, and an owner that
// lost its key never has a write saved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/async.h"
#include "testing/fault_proxy.h"
#include "testing/replicated_nodes.h"
#include "testing/replication.h"
#include "testing/running_node.h"

namespace quorl {
namespace {

using testing::eventually_true;
using testing::page_map;
using testing::RunningNode;

const std::string kAppAccount = "app:Account";

PageMap value_state(uint64_t value) { return page_map({{".", std::to_string(value)}}); }

uint64_t value_of(const PageMap& state) {
  const auto page = state.find(".");
  if (page == state.end()) return 0;
  return std::stoull(std::string(page->second.begin(), page->second.end()));
}

asio::awaitable<std::string> through_proxies(std::shared_ptr<const std::map<std::string, std::string>> proxies,
                                             std::string address) {
  const auto proxy = proxies->find(address);
  co_return proxy == proxies->end() ? address : proxy->second;
}

// One key's writer: at most one operation of its owner in flight, and now
// and then a write of a replaced owner beside it.
struct KeyRun {
  std::string key;
  uint64_t next_value = 1;
  uint64_t last_saved = 0;
  size_t owner = 0;
  uint64_t token = 0;
  size_t stale_owner = 0;
  uint64_t stale_token = 0;
};

class NetworkFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A port found free can be taken before its node listens on it; then the
    // three start again on other ports.
    for (int attempt = 0; attempt < 10 && nodes_.size() < 3; ++attempt) start_nodes();
    ASSERT_EQ(nodes_.size(), 3u);
    for (const RunningNode& node : nodes_) {
      ASSERT_TRUE(eventually_true([&] { return node.count(MemberStatus::alive) == 3; }));
    }
  }

  void start_nodes() {
    for (const RunningNode& node : nodes_) node.stop(*workers_);
    nodes_.clear();
    proxies_.clear();
    std::vector<uint16_t> ports;
    auto proxies = std::make_shared<std::map<std::string, std::string>>();
    for (uint64_t i = 0; i < 3; ++i) {
      ports.push_back(testing::free_port(*workers_));
      proxies_.push_back(std::make_unique<testing::FaultProxy>(
          "127.0.0.1", ports.back(), 1000 + i,
          testing::ProxyFaults{std::chrono::milliseconds(40), std::chrono::milliseconds(50),
                               std::chrono::milliseconds(600)}));
      proxies->emplace(fmt::format("127.0.0.1:{}", ports.back()), proxies_.back()->address());
    }
    TypeSettings account;
    account.name = kAppAccount;
    account.write_timeout = Duration{1, 0};
    for (uint64_t i = 0; i < 3; ++i) {
      NodeConfig config = testing::loopback_config(
          i == 0 ? std::vector<std::string>{} : std::vector{fmt::format("127.0.0.1:{}", ports[0])});
      config.bind = fmt::format("127.0.0.1:{}", ports[i]);
      // Cut connections must not make members suspect each other.
      config.membership.suspect_after = Duration{5, 0};
      config.membership.dead_after = Duration{10, 0};
      config.address_map = [proxies](std::string address) { return through_proxies(proxies, std::move(address)); };
      auto started = testing::start_running(*workers_, std::move(config), true, {account});
      if (!started.ok()) {
        EXPECT_THAT(started.error(), ::testing::HasSubstr("could not listen"));
        return;
      }
      nodes_.push_back(std::move(started).value());
    }
  }

  void TearDown() override {
    for (const RunningNode& node : nodes_) node.stop(*workers_);
  }

  // One step of a key: an activation on some node, or a write of its owner.
  void step(KeyRun& run) {
    const ActorKey key{kAppAccount, run.key};
    if (run.token == 0 || random_() % 100 < 15) {
      const size_t node = random_() % nodes_.size();
      const uint64_t floor = run.last_saved;
      const auto answer = testing::activate_key(*workers_, nodes_[node], key, value_state(0));
      if (!answer || !std::holds_alternative<activation::Activated>(*answer)) {
        run.token = 0;
        return;
      }
      const auto& activated = std::get<activation::Activated>(*answer);
      EXPECT_GE(value_of(activated.state), floor) << run.key << ": read back older";
      if (run.token != 0 && run.owner != node) {
        run.stale_owner = run.owner;
        run.stale_token = run.token;
      }
      run.owner = node;
      run.token = activated.token;
      return;
    }
    const uint64_t value = run.next_value++;
    const auto saved = testing::write_key(*workers_, nodes_[run.owner], key, value_state(value), run.token);
    if (saved && saved->ok()) {
      run.last_saved = std::max(run.last_saved, value);
      ++saved_;
    } else if (saved && saved->error().kind == WriteFailure::Kind::Fenced) {
      run.token = 0;
    }
    if (run.stale_token != 0 && random_() % 100 < 20) {
      const auto stale = testing::write_key(*workers_, nodes_[run.stale_owner], key,
                                            value_state(run.next_value++), run.stale_token);
      EXPECT_FALSE(stale && stale->ok()) << run.key << ": a replaced owner's write was saved";
    }
  }

  std::shared_ptr<WorkerPool> workers_ = testing::start_pool();
  std::vector<std::unique_ptr<testing::FaultProxy>> proxies_;
  std::vector<RunningNode> nodes_;
  std::mt19937_64 random_{7};
  uint64_t saved_ = 0;
};

TEST_F(NetworkFaultsTest, NoSavedWriteIsLostOrReadBackOlder) {
  std::vector<KeyRun> runs;
  for (int i = 0; i < 4; ++i) {
    KeyRun run;
    run.key = fmt::format("key-{}", i);
    runs.push_back(std::move(run));
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (std::chrono::steady_clock::now() < end) {
    for (KeyRun& run : runs) step(run);
  }
  // Enough writes got through for the checks to mean something.
  EXPECT_GT(saved_, 10u);

  for (auto& proxy : proxies_) proxy->calm();
  for (const KeyRun& run : runs) {
    const ActorKey key{kAppAccount, run.key};
    std::optional<ActivationAnswer> answer;
    ASSERT_TRUE(eventually_true([&] {
      answer = testing::activate_key(*workers_, nodes_[0], key, value_state(0));
      return answer && std::holds_alternative<activation::Activated>(*answer);
    })) << run.key;
    EXPECT_GE(value_of(std::get<activation::Activated>(*answer).state), run.last_saved) << run.key;
  }
}

}  // namespace
}  // namespace quorl
