// Seeded runs of three replication services over a network that drops,
// duplicates, delays and reorders their messages, while keys are written,
// taken over by other nodes and written again by owners that lost them.
// Under "majority" and "all", no write answered as saved is ever lost or
// read back older, and an owner that lost its key never has a write saved.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "node/replication/replication_service.h"
#include "testing/service_cluster.h"

namespace quorl {
namespace {

using testing::Millis;
using testing::page_map;
using testing::ServiceCluster;

PageMap value_state(uint64_t value) { return page_map({{".", std::to_string(value)}}); }

uint64_t value_of(const PageMap& state) {
  const auto page = state.find(".");
  if (page == state.end()) return 0;
  return std::stoull(std::string(page->second.begin(), page->second.end()));
}

struct KeyRun {
  ActorKey key;
  uint64_t next_value = 1;
  uint64_t last_saved = 0;
  // The current owner and its token, once an activation succeeded.
  size_t owner = 0;
  uint64_t token = 0;
  // An owner that was replaced, and its token.
  size_t stale_owner = 0;
  uint64_t stale_token = 0;

  enum class Op { kNone, kActivate, kWrite };
  Op op = Op::kNone;
  uint64_t floor = 0;  // the saved value an activation must at least see
  uint64_t value = 0;  // of a write
  size_t node = 0;
  std::shared_ptr<Receiver<ActivationAnswer>> activation;
  std::shared_ptr<Receiver<WriteAnswer>> write;
  std::shared_ptr<Receiver<WriteAnswer>> stale_write;
};

class FaultRun {
 public:
  FaultRun(uint64_t seed, WriteLevel level) : cluster_(3, {.seed = seed}), random_(seed) {
    TypeSettings settings;
    settings.name = "m:Account";
    settings.write = level;
    settings.write_timeout = Duration{1, 0};
    cluster_.types[settings.name] = settings;
    cluster_.faults = {.drop_per_mille = 60, .duplicate_per_mille = 60, .min_latency = Millis(1),
                       .max_latency = Millis(40)};
    for (int i = 0; i < 4; ++i) {
      KeyRun key;
      key.key = {"m:Account", fmt::format("k{}", i)};
      keys_.push_back(std::move(key));
    }
  }

  void run(int rounds) {
    for (int round = 0; round < rounds; ++round) {
      for (KeyRun& key : keys_) {
        if (key.op == KeyRun::Op::kNone) start(key);
      }
      cluster_.run_for(Millis(25));
      for (KeyRun& key : keys_) collect(key);
    }
    // Every answer is in once the longest operation has passed its deadline.
    cluster_.run_for(Millis(2000));
    for (KeyRun& key : keys_) collect(key);
  }

  // With the network repaired, a last activation reads every key.
  void check_final() {
    cluster_.faults = {};
    for (KeyRun& key : keys_) {
      const auto answer = cluster_.wait(cluster_.activate(0, key.key, value_state(0)));
      ASSERT_TRUE(answer && std::holds_alternative<activation::Activated>(*answer)) << key.key.key;
      EXPECT_GE(value_of(std::get<activation::Activated>(*answer).state), key.last_saved) << key.key.key;
    }
  }

  uint64_t saved_writes() const { return saved_; }

 private:
  bool chance(uint32_t per_cent) { return random_() % 100 < per_cent; }

  void start(KeyRun& key) {
    if (key.token == 0 || chance(15)) {
      key.op = KeyRun::Op::kActivate;
      key.node = random_() % 3;
      key.floor = key.last_saved;
      key.activation = cluster_.activate(key.node, key.key, value_state(0));
      return;
    }
    key.op = KeyRun::Op::kWrite;
    key.node = key.owner;
    key.value = key.next_value++;
    key.write = cluster_.write(key.owner, key.key, value_state(key.value), key.token);
    if (key.stale_token != 0 && key.stale_owner != key.owner && !key.stale_write && chance(30)) {
      key.stale_write =
          cluster_.write(key.stale_owner, key.key, value_state(key.next_value++), key.stale_token);
    }
  }

  void collect(KeyRun& key) {
    if (key.stale_write) {
      if (auto answer = key.stale_write->try_recv()) {
        EXPECT_FALSE(answer->ok()) << key.key.key << ": a replaced owner's write was saved";
        key.stale_write.reset();
      } else if (key.stale_write->closed()) {
        key.stale_write.reset();
      }
    }
    if (key.op == KeyRun::Op::kActivate) {
      std::optional<ActivationAnswer> answer = key.activation->try_recv();
      if (!answer && !key.activation->closed()) return;
      key.op = KeyRun::Op::kNone;
      if (!answer || !std::holds_alternative<activation::Activated>(*answer)) {
        key.token = 0;
        return;
      }
      const auto& activated = std::get<activation::Activated>(*answer);
      EXPECT_GE(value_of(activated.state), key.floor) << key.key.key << ": read back older";
      if (key.token != 0 && key.owner != key.node) {
        key.stale_owner = key.owner;
        key.stale_token = key.token;
      }
      key.owner = key.node;
      key.token = activated.token;
    } else if (key.op == KeyRun::Op::kWrite) {
      std::optional<WriteAnswer> answer = key.write->try_recv();
      if (!answer && !key.write->closed()) return;
      key.op = KeyRun::Op::kNone;
      if (answer && answer->ok()) {
        key.last_saved = std::max(key.last_saved, key.value);
        ++saved_;
      } else if (answer && answer->error().kind == WriteFailure::Kind::Fenced) {
        key.token = 0;
      }
    }
  }

  ServiceCluster cluster_;
  std::mt19937_64 random_;
  std::vector<KeyRun> keys_;
  uint64_t saved_ = 0;
};

TEST(ReplicationFaults, NoSavedWriteIsLostOrReadBackOlder) {
  for (const WriteLevel level : {WriteLevel::kMajority, WriteLevel::kAll}) {
    uint64_t saved = 0;
    for (uint64_t seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE(fmt::format("level {} seed {}", static_cast<int>(level), seed));
      FaultRun run(seed, level);
      run.run(400);
      run.check_final();
      saved += run.saved_writes();
    }
    // The faults leave most writes to succeed: the checks above are not empty.
    EXPECT_GT(saved, 900u);
  }
}

}  // namespace
}  // namespace quorl
