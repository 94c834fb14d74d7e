// Seeded runs of whole clusters: five addresses, a counter type with three
// replicas, asks from every running node while members join, leave in
// order, are killed and started again under a new incarnation (some hosting
// their type only after the join, two at once naming each other), while the
// network is cut (for longer than the others take to remove and forget the
// members cut off, too), lossy, duplicating and reordering, while one
// node's gossip lags, while the link between two members alone is cut, and
// while a member is paused; an evicted member starts again. The checker
// holds every run to the promise of a replicated key:
//   - the lists a key's answers show form one history: each is a prefix of
//     the next (a replaced owner's write is never saved beside a newer one);
//   - an acknowledged increment is in every list that an ask sent after its
//     answer shows: none is lost, and none is read back older (a read that
//     misses it is a stale read, counted apart: an activation that answered
//     from its memory after another owner wrote);
//   - once the faults heal, every key answers;
//   - a key runs on one member at a time, among members that hear each
//     other (but in a run with a cut longer than the removal).
//
// QUORL_SIM_SEEDS sets how many seeds run (the CI runs a hundred, `make sim
// SEEDS=20000` many more); QUORL_SIM_SEED runs one seed alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "testing/cluster_simulation.h"
#include "testing/sanitizers.h"

namespace quorl::testing {
namespace {

constexpr size_t kKeys = 6;

std::string key_name(size_t i) { return "k" + std::to_string(i); }

bool is_prefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& item : list) out += (out.empty() ? "" : ",") + item;
  return "[" + out + "]";
}

std::string at_ms(SteadyInstant instant) {
  const auto ms = std::chrono::duration_cast<SimMillis>(instant.time_since_epoch()).count() - 3600000;
  return std::to_string(ms) + " ms";
}

// What the checker found wrong, one line each; `stale` counts the stale
// reads among them.
std::vector<std::string> check(const std::map<int64_t, SimOp>& ops, size_t& stale) {
  std::vector<std::string> faults;
  std::map<std::string, std::vector<const SimOp*>> by_key;
  for (const auto& [id, op] : ops) by_key[op.key].push_back(&op);
  for (auto& [key, list] : by_key) {
    std::vector<const SimOp*> seen;
    for (const SimOp* op : list) {
      if (op->seen) seen.push_back(op);
    }
    std::stable_sort(seen.begin(), seen.end(),
                     [](const SimOp* a, const SimOp* b) { return a->seen->size() < b->seen->size(); });
    for (size_t i = 1; i < seen.size(); ++i) {
      if (!is_prefix(*seen[i - 1]->seen, *seen[i]->seen)) {
        faults.push_back(key + ": two histories, " + joined(*seen[i - 1]->seen) + " (ask " +
                         std::to_string(seen[i - 1]->id) + ") and " + joined(*seen[i]->seen) + " (ask " +
                         std::to_string(seen[i]->id) + ")");
        break;
      }
    }
    for (const SimOp* acked : list) {
      if (!acked->increment || !acked->seen) continue;
      for (const SimOp* later : seen) {
        if (later->sent <= *acked->answered) continue;
        if (std::find(later->seen->begin(), later->seen->end(), acked->tag) == later->seen->end()) {
          const bool read = !later->increment && !later->final;
          stale += read;
          faults.push_back(std::string(read ? "stale read: " : "") + key + ": increment " + acked->tag +
                           " acknowledged at " + at_ms(*acked->answered) + ", then " +
                           (later->increment ? "increment " : read ? "read " : "final read ") +
                           std::to_string(later->id) + " sent at " + at_ms(later->sent) + " saw " +
                           joined(*later->seen));
          break;
        }
      }
    }
  }
  return faults;
}

// A running, joined node that is not leaving, picked at random.
std::optional<size_t> pick_member(ClusterSimulation& sim) {
  std::vector<size_t> members;
  for (size_t i = 0; i < sim.slots(); ++i) {
    if (sim.joined(i) && !sim.leaving(i)) members.push_back(i);
  }
  if (members.empty()) return std::nullopt;
  return members[sim.random().pick(members.size())];
}

// What each of a run's episodes does: any of the faults, a cut that heals
// while a member hears late of a join, a member restarted on a lossy
// network once another came back from a cut, a cut longer than the others
// take to remove the members cut off, two members restarted together, the
// link between two members cut while both reach the others, or a member
// paused, what is sent to it lost or kept.
enum class Episodes {
  kAnyFault,
  kHealWhileAJoinIsHeardLate,
  kRestartAfterACut,
  kCutLongerThanRemoval,
  kTwoRestartedTogether,
  kOneLinkCut,
  kPauseLosingMessages,
  kPauseKeepingMessages,
  kLoopStall,
  kEveryKind,
};

class Scenario {
 public:
  Scenario(uint64_t seed, WriteLevel write, Episodes episodes = Episodes::kAnyFault)
      : sim_(ClusterSimulation::Options{seed, 5, write, 3}), write_(write), episodes_(episodes) {
    if (std::getenv("QUORL_SIM_TRACE") != nullptr) {
      sim_.trace = [this](const std::string& text) { log(text); };
    }
  }

  // Runs the seed; the checker's findings, with what happened.
  std::vector<std::string> run() {
    Xorshift64& rng = sim_.random();
    const size_t first = 3 + rng.pick(2);
    // Half of the loop stalls outlast the bounds of a hand-over.
    if (episodes_ == Episodes::kLoopStall && rng.pick(2) == 0) {
      sim_.config().leave_timeout = Duration{2 + rng.pick(8), 0};
    }
    // The first members start together, each naming the others, or one
    // after the other, each naming those before it.
    if (rng.pick(2) == 0) {
      std::vector<size_t> together(first);
      for (size_t i = 0; i < first; ++i) together[i] = i;
      sim_.start_together(together);
    } else {
      for (size_t i = 0; i < first; ++i) sim_.start(i, rng.pick(3) == 0);
    }
    sim_.run_for(SimMillis(500));
    if (!sim_.run_until_stable(SimMillis(60000))) return {"the first members never settled"};
    load();
    // A long cut takes minutes of the cluster's time: two of them a run.
    const int episodes = episodes_ == Episodes::kCutLongerThanRemoval ? 2 : 4;
    for (int episode = 0; episode < episodes; ++episode) {
      fault();
      if (!sim_.run_until_stable(SimMillis(120000))) {
        log("never stable after the fault");
        return with_log({"the cluster did not settle after its faults healed"});
      }
      sim_.run_for(SimMillis(500 + rng.pick(2000)));
    }
    loading_ = false;
    sim_.run_for(SimMillis(6000));
    std::vector<std::string> faults = final_reads();
    for (std::string& fault : check(sim_.ops(), stale_)) faults.push_back(std::move(fault));
    // A member cut off past its removal comes back new to the others, who
    // hand it the keys it owns then, while it waits for none of them: the
    // run of such a cut is not held to this.
    for (const std::string& key : long_cut_ ? std::vector<std::string>{} : sim_.double_activations()) {
      faults.push_back(key + ": began while another member that could hear it ran it");
    }
    for (std::string& fault : burst_faults_) faults.push_back(std::move(fault));
    if (episodes_ == Episodes::kLoopStall) {
      for (std::string& fault : check_reads()) faults.push_back(std::move(fault));
    }
    return with_log(std::move(faults));
  }

  ClusterSimulation& sim() { return sim_; }
  size_t stale_reads() const { return stale_; }

 private:
  // With QUORL_SIM_TRACE the log of a run that passed is printed too.
  std::vector<std::string> with_log(std::vector<std::string> faults) {
    if (faults.empty() && sim_.trace) {
      for (const std::string& line : log_) std::printf("  %s\n", line.c_str());
    }
    if (faults.empty()) return faults;
    for (const std::string& line : log_) faults.push_back("  " + line);
    return faults;
  }

  void log(const std::string& text) {
    const auto ms = std::chrono::duration_cast<SimMillis>(sim_.now().time_since_epoch()).count() - 3600000;
    log_.push_back(std::to_string(ms) + " ms: " + text);
  }

  // Asks from random members every few tens of milliseconds while loading.
  void load() {
    loading_ = true;
    // Only the posted call holds the step, which posts the next one.
    auto step = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> again = step;
    *step = [this, again] {
      if (!loading_) return;
      Xorshift64& rng = sim_.random();
      if (const auto from = pick_member(sim_)) {
        sim_.ask(*from, key_name(rng.pick(keys_)), rng.pick(10) < 7);
      }
      if (auto next = again.lock()) sim_.post(SimMillis(20 + rng.pick(80)), [next] { (*next)(); });
    };
    sim_.post(SimMillis(0), [step] { (*step)(); });
  }

  std::vector<size_t> running() {
    std::vector<size_t> out;
    for (size_t i = 0; i < sim_.slots(); ++i) {
      if (sim_.up(i)) out.push_back(i);
    }
    return out;
  }
  std::vector<size_t> stopped() {
    std::vector<size_t> out;
    for (size_t i = 0; i < sim_.slots(); ++i) {
      if (!sim_.up(i)) out.push_back(i);
    }
    return out;
  }

  SimMillis between(uint64_t low, uint64_t high) {
    return SimMillis(low + sim_.random().pick(high - low + 1));
  }

  // Starts a stopped slot (joins a node), some hosting late.
  void join_one() {
    const std::vector<size_t> down = stopped();
    if (down.empty()) return;
    const size_t slot = down[sim_.random().pick(down.size())];
    const bool late = sim_.random().pick(2) == 0;
    log("start " + std::to_string(slot) + (late ? ", hosting late" : ""));
    sim_.start(slot, late, between(50, 2000));
  }

  // Cuts a running member off alone; the others.
  std::vector<size_t> cut_off_one() {
    const std::vector<size_t> up = running();
    const size_t cut = up[sim_.random().pick(up.size())];
    std::vector<size_t> rest;
    for (const size_t slot : up) {
      if (slot != cut) rest.push_back(slot);
    }
    log("partition off " + std::to_string(cut));
    sim_.partition({{cut}, rest});
    return rest;
  }

  // Cuts `first` off from the other running members, with the next of them
  // half of the time when five run and `pairs`; the members cut off.
  std::vector<size_t> cut_off_minority(size_t first, bool pairs = true) {
    const std::vector<size_t> up = running();
    std::vector<size_t> side{first};
    if (pairs && up.size() >= 5 && sim_.random().pick(2) == 0) {
      side.push_back(up[(std::find(up.begin(), up.end(), first) - up.begin() + 1) % up.size()]);
    }
    std::vector<size_t> rest;
    for (const size_t slot : up) {
      if (std::find(side.begin(), side.end(), slot) == side.end()) rest.push_back(slot);
    }
    log("partition off " + joined_slots(side));
    sim_.partition({side, rest});
    return side;
  }

  // A member cut off alone until the others may suspect it comes back
  // while another member's gossip lags and a node joins: the lagging member
  // may hold the one that was cut off dead only after the joining node
  // took keys they both replicate.
  void heal_while_a_join_is_heard_late() {
    Xorshift64& rng = sim_.random();
    const std::vector<size_t> up = running();
    cut_off_one();
    sim_.run_for(between(500, 8000));
    const size_t lagging = up[rng.pick(up.size())];
    log("gossip of " + std::to_string(lagging) + " lags");
    sim_.gossip_delay[lagging] = between(300, 1400);
    log("heal");
    sim_.heal();
    join_one();
    sim_.run_for(between(1000, 8000));
    log("gossip sound");
    sim_.gossip_delay.clear();
  }

  // A member cut off alone misses writes; once it is back, another member
  // is killed and started again at once while the network loses messages.
  // The restarted member's first plan steps from a ring without either of
  // its incarnations, and the copy of a write that the cut member missed
  // may be the only one left.
  void restart_after_a_cut() {
    Xorshift64& rng = sim_.random();
    const std::vector<size_t> rest = cut_off_one();
    sim_.run_for(between(500, 4000));
    log("heal");
    sim_.heal();
    const size_t restarted = rest[rng.pick(rest.size())];
    log("kill " + std::to_string(restarted) + ", lossy network");
    sim_.kill(restarted);
    sim_.faults.drop_per_mille = 20 + rng.pick(200);
    log("restart " + std::to_string(restarted));
    sim_.start(restarted, false, between(50, 2000));
    sim_.run_for(between(1000, 4000));
    log("network sound");
    sim_.faults = SimFaults{};
  }

  // A minority (one member, or at "all" two of five) cut off for longer
  // than the others take to remove its members, dead_after + remove_after
  // after they suspect them, and mostly longer than they take to forget
  // them, 60 s later, while keys are written first. Back, a member that the
  // others removed is evicted, or counts as a replica only once it has
  // pulled its ranges again. Half of the heals bring the others' envelopes
  // to the members back from the cut late for a while, as when their dials
  // to them wait to try again, and half of them lose messages. At
  // "majority" two members cut off may be two of a key's three replicas,
  // which confirm its writes in the seconds before they see themselves
  // the smaller side; the others remove them and go on from the third:
  // the loss of a majority of the key's replicas, past that level's promise.
  void cut_longer_than_removal() {
    long_cut_ = true;
    Xorshift64& rng = sim_.random();
    const std::vector<size_t> up = running();
    const std::vector<size_t> side = cut_off_minority(up[rng.pick(up.size())], write_ == WriteLevel::kAll);
    // Keys first written during the cut: the members cut off hold nothing
    // of them.
    keys_ += 2;
    sim_.run_for(between(70000, 200000));
    if (rng.pick(2) == 0) {
      const SimMillis late = between(300, 2000);
      log("heal, what goes to " + joined_slots(side) + " " + std::to_string(late.count()) +
          " ms late");
      sim_.intercept = [side, late](const SimEnvelope& envelope) -> std::optional<SimMillis> {
        const auto cut_off = [&](size_t slot) {
          return std::find(side.begin(), side.end(), slot) != side.end();
        };
        return cut_off(envelope.to) && !cut_off(envelope.from) ? late : SimMillis(0);
      };
    } else {
      log("heal");
    }
    sim_.heal();
    if (rng.pick(2) == 0) {
      log("lossy network");
      sim_.faults.drop_per_mille = 20 + rng.pick(230);
    }
    sim_.run_for(between(1000, 8000));
    log("network sound");
    sim_.intercept = nullptr;
    sim_.faults = SimFaults{};
  }

  // Two members killed at once and started again together, each naming
  // the other among its seeds; half of the time the others hear of them a
  // second late, so that the two hear of each other first.
  void two_restarted_together() {
    Xorshift64& rng = sim_.random();
    std::vector<size_t> up = running();
    if (up.size() < 3) return join_one();
    const size_t first = up[rng.pick(up.size())];
    std::erase(up, first);
    const size_t second = up[rng.pick(up.size())];
    std::erase(up, second);
    log("kill " + std::to_string(first) + " and " + std::to_string(second));
    sim_.kill(first);
    sim_.kill(second);
    sim_.run_for(between(100, 6000));
    if (rng.pick(2) == 0) {
      log("gossip of " + joined_slots(up) + " lags");
      for (const size_t slot : up) sim_.gossip_delay[slot] = SimMillis(1000);
    }
    log("restart " + std::to_string(first) + " and " + std::to_string(second) + " together");
    sim_.start_together({first, second});
    sim_.run_for(between(1000, 8000));
    log("gossip sound");
    sim_.gossip_delay.clear();
  }

  // Two members lose the link between them, both ways, while each reaches
  // every other member. Each suspects the other and the other refutes it
  // through the members between them; when a refutation comes late (a
  // lossy network, a member whose gossip lags), one holds the other dead
  // and takes its keys while the other still serves them.
  void cut_one_link() {
    Xorshift64& rng = sim_.random();
    const std::vector<size_t> up = running();
    if (up.size() < 3) return join_one();
    const size_t a = up[rng.pick(up.size())];
    size_t b = a;
    while (b == a) b = up[rng.pick(up.size())];
    log("cut the link " + std::to_string(a) + "-" + std::to_string(b));
    sim_.cut_link(a, b);
    switch (rng.pick(3)) {
      case 0: {
        log("lossy network");
        sim_.faults.drop_per_mille = 20 + rng.pick(130);
        break;
      }
      case 1: {
        const size_t lagging = up[rng.pick(up.size())];
        log("gossip of " + std::to_string(lagging) + " lags");
        sim_.gossip_delay[lagging] = between(300, 1200);
        break;
      }
      default:
        break;
    }
    sim_.run_for(between(1000, 20000));
    log("mend the link, network sound");
    sim_.mend_links();
    sim_.faults = SimFaults{};
    sim_.gossip_delay.clear();
  }

  // A member stops (a long collection, a stopped process, a moved virtual
  // machine) for up to half a minute and goes on where it stopped, its
  // clock having run on: the others may hold it dead meanwhile and take its
  // keys. What is sent to it is lost, or with `keep` waits for it.
  void pause_one(bool keep) {
    const std::vector<size_t> up = running();
    const size_t paused = up[sim_.random().pick(up.size())];
    log("pause " + std::to_string(paused) + (keep ? ", what comes kept" : ", what comes lost"));
    sim_.pause(paused, keep);
    sim_.run_for(between(1000, 30000));
    log("resume " + std::to_string(paused));
    sim_.resume(paused);
  }

  // A member's loop stalls for 2 to 25 s (one long call on it) while its
  // node goes on, thousands of messages queued for two of its running keys
  // from the other members, and meanwhile a member joins, another is
  // killed and started again under a new incarnation, or another leaves. A
  // key that moves off the stalled member must not start elsewhere while
  // its activation there has not ended: that takes the loop. Each message
  // of the burst is answered.
  void stall_a_loop_while_keys_move() {
    Xorshift64& rng = sim_.random();
    const std::optional<size_t> stalled = pick_member(sim_);
    if (!stalled) return join_one();
    std::vector<size_t> others;
    for (const size_t slot : running()) {
      if (slot != *stalled && sim_.joined(slot) && !sim_.leaving(slot)) others.push_back(slot);
    }
    if (others.empty()) return join_one();
    // The move, and the member it takes: a join needs a stopped slot, a
    // leave leaves three members at least.
    size_t move = rng.pick(3);
    if (move == 0 && stopped().empty()) move = 1;
    if (move == 2 && running().size() <= 3) move = 1;
    const size_t mover = move == 0 ? stopped()[rng.pick(stopped().size())] : others[rng.pick(others.size())];
    std::vector<size_t> askers;
    for (const size_t slot : others) {
      if (slot != mover) askers.push_back(slot);
    }
    std::vector<std::string> busy;
    for (size_t k = 0; busy.size() < 2 && k < 64; ++k) {
      if (sim_.node(*stalled).owns(ClusterSimulation::kCounter, key_name(k))) {
        busy.push_back(key_name(k));
        keys_ = std::max(keys_, k + 1);
      }
    }
    if (askers.empty() || busy.empty()) return join_one();
    // The keys run on the stalled member before its loop stalls; their
    // burst comes before the stall or during it.
    for (const std::string& key : busy) sim_.ask(askers[0], key, true);
    sim_.run_for(between(300, 600));
    const size_t burst = 1000 + rng.pick(3000);
    const bool stall_first = rng.pick(2) == 0;
    log("burst of " + std::to_string(burst) + " to " + std::to_string(busy.size()) + " keys of " +
        std::to_string(*stalled) + (stall_first ? " as its loop stalls" : ", then its loop stalls"));
    if (stall_first) sim_.stall_loop(*stalled);
    std::vector<int64_t> sent;
    for (size_t i = 0; i < burst; ++i) {
      sim_.ask(askers[rng.pick(askers.size())], busy[rng.pick(busy.size())], rng.pick(10) < 7);
      sent.push_back(sim_.ops().rbegin()->first);
    }
    sim_.run_for(between(0, 300));
    sim_.stall_loop(*stalled);
    const SimMillis span = between(2000, 25000);
    const SimMillis before = between(0, static_cast<uint64_t>(span.count()) / 2);
    sim_.run_for(before);
    switch (move) {
      case 0:
        log("start " + std::to_string(mover));
        sim_.start(mover);
        break;
      case 1:
        log("kill " + std::to_string(mover) + ", start it again");
        sim_.kill(mover);
        sim_.start(mover);
        break;
      default:
        log("leave " + std::to_string(mover));
        sim_.leave(mover);
        break;
    }
    sim_.run_for(span - before);
    log("the loop of " + std::to_string(*stalled) + " goes on after " + std::to_string(span.count()) + " ms");
    sim_.wake_loop(*stalled);
    const auto unanswered = [&] {
      return std::count_if(sent.begin(), sent.end(), [&](int64_t id) { return !sim_.ops().at(id).answered; });
    };
    const SteadyInstant end = sim_.now() + SimMillis(180000);
    while (sim_.now() < end && unanswered() > 0) sim_.run_for(SimMillis(100));
    if (const auto left = unanswered(); left > 0) {
      burst_faults_.push_back(std::to_string(left) + " asks of a burst of " + std::to_string(sent.size()) +
                              " never answered");
    }
  }

  // What the keys read: no increment twice, none answered as not taken,
  // and each sender's in the order sent.
  std::vector<std::string> check_reads() {
    std::vector<std::string> faults;
    for (const std::string& again : sim_.read_again) faults.push_back("read twice: " + again);
    std::map<std::string, const std::vector<std::string>*> longest;
    for (const auto& [id, op] : sim_.ops()) {
      const std::vector<std::string>*& list = longest[op.key];
      if (op.seen && (list == nullptr || op.seen->size() > list->size())) list = &*op.seen;
    }
    for (const auto& [key, list] : longest) {
      if (list == nullptr) continue;
      std::map<size_t, int64_t> last;  // each sender's last increment read
      std::map<size_t, size_t> late;   // and how many of its older ones came after it
      for (const std::string& tag : *list) {
        const SimOp& op = sim_.ops().at(std::stoll(tag.substr(1)));
        if (op.reach == outcome::Reach::kNotTaken) {
          faults.push_back(key + ": increment " + tag + " read, answered " + op.failure);
        }
        int64_t& before = last[op.from];
        if (op.id < before && late[op.from]++ == 0) {
          faults.push_back(key + ": slot " + std::to_string(op.from) + "'s increment " + tag + " (sent at " +
                           at_ms(op.sent) + ") read after its later t" + std::to_string(before) + " (sent at " +
                           at_ms(sim_.ops().at(before).sent) + ")");
        }
        before = std::max(before, op.id);
      }
      for (const auto& [from, count] : late) {
        faults.push_back(key + ": " + std::to_string(count) + " of slot " + std::to_string(from) +
                         "'s increments read after a later one");
      }
    }
    return faults;
  }

  void fault() {
    if (episodes_ == Episodes::kHealWhileAJoinIsHeardLate) return heal_while_a_join_is_heard_late();
    if (episodes_ == Episodes::kRestartAfterACut) return restart_after_a_cut();
    if (episodes_ == Episodes::kCutLongerThanRemoval) return cut_longer_than_removal();
    if (episodes_ == Episodes::kTwoRestartedTogether) return two_restarted_together();
    if (episodes_ == Episodes::kOneLinkCut) return cut_one_link();
    if (episodes_ == Episodes::kPauseLosingMessages) return pause_one(false);
    if (episodes_ == Episodes::kPauseKeepingMessages) return pause_one(true);
    if (episodes_ == Episodes::kLoopStall) return stall_a_loop_while_keys_move();
    if (episodes_ == Episodes::kEveryKind) return any_kind();
    any_fault();
  }

  // One episode of any kind, one after another in a run: a long cut
  // seldom, since it takes minutes of the cluster's time, and two members
  // restarted together only at "all", since at "majority" the two may hold
  // the only copies of a write.
  void any_kind() {
    Xorshift64& rng = sim_.random();
    switch (rng.pick(write_ == WriteLevel::kAll ? 9 : 8)) {
      case 0:
        return heal_while_a_join_is_heard_late();
      case 1:
        return restart_after_a_cut();
      case 2:
        return cut_one_link();
      case 3:
        return pause_one(false);
      case 4:
        return pause_one(true);
      case 5:
        return rng.pick(4) == 0 ? cut_longer_than_removal() : any_fault();
      case 6:
      case 7:
        return any_fault();
      default:
        return two_restarted_together();
    }
  }

  // A kill and restart, a leave, a join, a partition of a minority, a
  // lossy network or a lagging view.
  void any_fault() {
    Xorshift64& rng = sim_.random();
    std::vector<size_t> up = running();
    const size_t victim = up[rng.pick(up.size())];
    switch (rng.pick(7)) {
      case 0: {
        log("kill " + std::to_string(victim));
        sim_.kill(victim);
        sim_.run_for(between(100, 8000));
        const bool late = rng.pick(2) == 0;
        log("restart " + std::to_string(victim) + (late ? ", hosting late" : ""));
        sim_.start(victim, late, between(50, 2000));
        break;
      }
      case 1: {
        if (up.size() <= 3) return join_one();
        log("leave " + std::to_string(victim));
        sim_.leave(victim);
        sim_.run_for(between(1000, 10000));
        break;
      }
      case 2:
        if (stopped().empty()) {
          log("kill " + std::to_string(victim));
          sim_.kill(victim);
          sim_.run_for(between(100, 3000));
        }
        join_one();
        break;
      case 3: {
        cut_off_minority(victim);
        sim_.run_for(between(500, 12000));
        log("heal");
        sim_.heal();
        // Half of the heals lose messages while the members' views of one
        // another settle, and their owners' rounds run.
        if (rng.pick(2) == 0) {
          log("lossy network");
          sim_.faults.drop_per_mille = 20 + rng.pick(230);
          sim_.run_for(between(1000, 4000));
          log("network sound");
          sim_.faults = SimFaults{};
        }
        break;
      }
      case 4: {
        log("lossy network");
        sim_.faults.drop_per_mille = 20 + rng.pick(150);
        sim_.faults.duplicate_per_mille = rng.pick(50);
        sim_.faults.reorder_per_mille = rng.pick(200);
        sim_.faults.max_latency = between(5, 60);
        sim_.run_for(between(1000, 8000));
        log("network sound");
        sim_.faults = SimFaults{};
        break;
      }
      default: {
        // A view that lags while the members change: the lagging node
        // still plans by the old ring. The lag stays below half of
        // suspect_after: a probe's round trip longer than that has working
        // members declared dead while they serve their keys, which no
        // detector by time-outs can tell from a death (the owners' order
        // after a death rests on the dead node having lost the majority
        // first).
        const size_t lagging = up[rng.pick(up.size())];
        log("gossip of " + std::to_string(lagging) + " lags");
        sim_.gossip_delay[lagging] = between(300, 1200);
        if (!stopped().empty() && rng.pick(2) == 0) {
          join_one();
        } else {
          const size_t other = up[rng.pick(up.size())];
          log("kill " + std::to_string(other));
          sim_.kill(other);
          sim_.run_for(between(100, 4000));
          log("restart " + std::to_string(other));
          sim_.start(other, rng.pick(2) == 0, between(50, 2000));
        }
        sim_.run_for(between(1000, 8000));
        log("gossip sound");
        sim_.gossip_delay.clear();
        break;
      }
    }
  }

  std::string joined_slots(const std::vector<size_t>& slots) {
    std::string out;
    for (size_t slot : slots) out += (out.empty() ? "" : ",") + std::to_string(slot);
    return out;
  }

  // Every key answers a read once the faults have healed.
  std::vector<std::string> final_reads() {
    std::vector<std::string> faults;
    for (size_t k = 0; k < keys_; ++k) {
      bool answered = false;
      for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
        const auto from = pick_member(sim_);
        if (!from) break;
        const int64_t before = static_cast<int64_t>(sim_.ops().size());
        sim_.ask(*from, key_name(k), false);
        const int64_t id = sim_.ops().rbegin()->first;
        sim_.ops().at(id).final = true;
        (void)before;
        const SteadyInstant end = sim_.now() + SimMillis(10000);
        while (sim_.now() < end && !sim_.ops().at(id).answered) sim_.run_for(SimMillis(20));
        answered = sim_.ops().at(id).seen.has_value();
      }
      if (!answered) faults.push_back(key_name(k) + " does not answer once the faults healed");
    }
    return faults;
  }

  ClusterSimulation sim_;
  WriteLevel write_;
  Episodes episodes_;
  // The keys the asks go to: key_name(0) to key_name(keys_ - 1).
  size_t keys_ = kKeys;
  bool loading_ = false;
  bool long_cut_ = false;  // a cut longer than the removal happened
  std::vector<std::string> burst_faults_;
  std::vector<std::string> log_;
  size_t stale_ = 0;
};

// The seeds a run of the tests takes at each write level: a hundred, and
// under the sanitizers, which make a seed about ten times slower, ten (the
// memory checks need the code's paths, not the many interleavings). A
// sweep of many more is `make sim`.
constexpr uint64_t kSeeds = kSanitizerRuntime ? 10 : 100;
// The episodes of one fault kind take half as many: each test runs one kind
// alone, a third or more longer a seed than the mixed ones.
constexpr uint64_t kEpisodeSeeds = kSeeds / 2;

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text == nullptr ? fallback : std::strtoull(text, nullptr, 10);
}

void run_seeds(WriteLevel write, std::string_view level, uint64_t first_seed,
               Episodes episodes = Episodes::kAnyFault, uint64_t seeds = kSeeds) {
  const uint64_t only = env_number("QUORL_SIM_SEED", 0);
  const uint64_t count = env_number("QUORL_SIM_SEEDS", seeds);
  const uint64_t from = only != 0 ? only : first_seed;
  const uint64_t to = only != 0 ? only + 1 : first_seed + count;
  size_t failed = 0;
  size_t stale = 0;
  std::string failed_seeds;
  for (uint64_t seed = from; seed < to; ++seed) {
    Scenario scenario(seed, write, episodes);
    const std::vector<std::string> faults = scenario.run();
    stale += scenario.stale_reads();
    if (faults.empty()) continue;
    // The first failures in full, then the seeds alone.
    if (++failed > 3) {
      if (failed <= 20) failed_seeds += " " + std::to_string(seed);
      continue;
    }
    std::string text;
    for (const std::string& line : faults) text += "\n  " + line;
    ADD_FAILURE() << "seed " << seed << " (write=" << level << ") failed; rerun it alone with QUORL_SIM_SEED="
                  << seed << " build/dev/tests/cpp/node_tests --gtest_filter='ClusterSimulationTest.*'" << text;
  }
  if (failed > 3) ADD_FAILURE() << failed << " seeds failed; after the first three:" << failed_seeds;
  std::printf("write=%.*s: seeds %llu to %llu, %zu failed, %zu stale reads\n",
              static_cast<int>(level.size()), level.data(), static_cast<unsigned long long>(from),
              static_cast<unsigned long long>(to - 1), failed, stale);
}

// Seeds that found faults, run whatever QUORL_SIM_SEEDS says: an owner
// whose view lagged saved a write beside the new owner's (1); a node
// restarted under a new incarnation took the keys of the first member it
// heard of as complete (1000426, write=all); a member wrongly marked dead at
// a partition's heal had its key activated elsewhere, and its own activation
// answered a read from its memory after the new owner's write (784). A
// seed's run changes with the code it runs, so these seeds need not meet
// their interleavings again: cluster_handover_test.cc sets such
// interleavings up on purpose.
TEST(ClusterSimulationTest, SeedsThatFoundFaults) {
  for (const auto& [seed, write] : {std::pair{uint64_t{1}, WriteLevel::kMajority},
                                    std::pair{uint64_t{36}, WriteLevel::kMajority},
                                    std::pair{uint64_t{784}, WriteLevel::kMajority},
                                    std::pair{uint64_t{1000426}, WriteLevel::kAll}}) {
    Scenario scenario(seed, write);
    const std::vector<std::string> faults = scenario.run();
    std::string text;
    for (const std::string& line : faults) text += "\n  " + line;
    EXPECT_TRUE(faults.empty()) << "seed " << seed << text;
  }
}

// Three members under a load of asks to keys that mostly start with that
// ask, while one or two members join, some hosting the type late: a key
// whose first round is cut by its move to a joining member has read none of
// its messages, and the new owner takes them. No activation refuses its
// queued asks but for want of a quorum, every ask is answered, and the
// checker's promises hold. With `lagging`, one of the three hears of the
// joins up to two seconds late (or, with `joiner_lags`, the first joining
// member hears of everything that late), and no ask takes longer than two
// lags and a second: the lagging member's own asks cross its link twice, an
// ask to a key that moves waits for the Passed that crosses it, and an ask
// handed back goes again within a second.
void asks_to_moving_keys(uint64_t first_seed, uint64_t count, bool lagging, bool joiner_lags = false) {
  size_t refused = 0;
  size_t short_of_quorum = 0;
  size_t failed = 0;
  size_t asks = 0;
  std::string text;
  for (uint64_t seed = first_seed; seed < first_seed + count; ++seed) {
    ClusterSimulation sim(ClusterSimulation::Options{seed, 5, WriteLevel::kMajority, 3});
    Xorshift64& rng = sim.random();
    for (size_t i = 0; i < 3; ++i) sim.start(i, rng.pick(2) == 0);
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000))) << "seed " << seed;
    bool loading = true;
    std::function<void()> step = [&] {
      if (!loading) return;
      for (size_t slot = 0; slot < sim.slots(); ++slot) {
        if (sim.joined(slot)) sim.ask(slot, "f" + std::to_string(rng.pick(5000)), rng.pick(10) < 7);
      }
      sim.post(SimMillis(5 + rng.pick(20)), [&] { step(); });
    };
    sim.post(SimMillis(0), [&] { step(); });
    sim.run_for(SimMillis(1000));
    // The lag first, then the member: the seed named below depends on that
    // order.
    SimMillis lag{0};
    if (lagging) {
      lag = SimMillis(500 + rng.pick(1500));
      const size_t laggard = rng.pick(3);
      sim.gossip_delay[joiner_lags ? 3 : laggard] = lag;
    }
    sim.start(3, rng.pick(2) == 0, SimMillis(50 + rng.pick(500)));
    if (rng.pick(2) == 0) sim.start(4, rng.pick(2) == 0, SimMillis(50 + rng.pick(500)));
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000))) << "seed " << seed;
    sim.gossip_delay.clear();
    sim.run_for(SimMillis(1000));
    loading = false;
    sim.run_for(SimMillis(10000));
    asks += sim.ops().size();
    for (const auto& [id, op] : sim.ops()) {
      EXPECT_TRUE(op.answered) << "seed " << seed << ": ask " << id << " of " << op.key << " never answered";
      failed += op.answered && !op.seen;
      if (lagging && op.answered) {
        EXPECT_LE(*op.answered - op.sent, 2 * lag + SimMillis(1000))
            << "seed " << seed << ": ask " << id << " of " << op.key << ", a lag of " << lag.count() << " ms";
      }
    }
    // Views that disagree during the join can leave a round short of its
    // quorum: the asks then fail, as for any unavailable key.
    for (const std::string& refusal : sim.refusals) {
      if (refusal.find("too few replicas answered") != std::string::npos) {
        ++short_of_quorum;
        continue;
      }
      ++refused;
      text += "\n  seed " + std::to_string(seed) + ": " + refusal;
    }
    size_t stale = 0;
    for (const std::string& fault : check(sim.ops(), stale)) ADD_FAILURE() << "seed " << seed << ": " << fault;
  }
  EXPECT_EQ(refused, 0u) << text;
  std::printf("activations refused for want of a quorum: %zu; asks answered with a failure: %zu of %zu\n",
              short_of_quorum, failed, asks);
}

// 15 seeds, 1 under the sanitizers.
TEST(ClusterSimulationTest, AsksToKeysThatMoveAsTheyStartAreDelivered) {
  asks_to_moving_keys(1, kSeeds * 3 / 20, false);
}

// The seeds end at 60, whose joining member first met only the other one
// and so pulled nothing from the old members: the old owner, which heard
// of the joins late, answered the joining owner's Prepare and then, asked
// again, started its key anew on the old replicas, whose majority
// confirmed a write that the joining owner's activation never read.
TEST(ClusterSimulationTest, AsksToKeysThatMoveWhileAMemberHearsOfTheJoinsLateAreDelivered) {
  const uint64_t count = kSeeds * 3 / 20;
  asks_to_moving_keys(61 - count, count, true);
}

// The same seeds, the joining member lagging. Seed 54 lost an ask: a member
// sent its own ask to itself, the key moved before its inbound read it, and
// the WrongOwner it handed itself was taken for an answered ask's, which it
// never remembered, and dropped.
TEST(ClusterSimulationTest, AsksToKeysThatMoveWhileTheJoiningMemberHearsOfEverythingLateAreDelivered) {
  const uint64_t count = kSeeds * 3 / 20;
  asks_to_moving_keys(61 - count, count, true, true);
}

// Three members whose keys each fire an interval schedule (a tell to the
// key and a write of its state, every `every`); one is killed, and the
// others read every key four times a second: reads alone let the leases
// lapse between firings. Each read of a key whose owner lives is answered
// within a second, while the dead member is suspect and once it is dead,
// and the dead member's keys answer once the others hold it dead; every
// read shows the key's increment. A firing's write that replaces the
// renewal of a lapsed lease claims the key with a round of its own: that
// round once waited for the silent replica's promise with no window, each
// firing started another, and every message to those keys waited until it
// expired.
void scheduled_keys_while_a_member_dies(uint64_t seed, SimMillis every) {
  constexpr size_t kScheduledKeys = 12;
  ClusterSimulation sim(ClusterSimulation::Options{seed, 3, WriteLevel::kMajority, 3});
  sim.schedule_every = every;
  sim.start_together({0, 1, 2});
  ASSERT_TRUE(sim.run_until_stable(SimMillis(60000))) << "seed " << seed;
  for (size_t i = 0; i < kScheduledKeys; ++i) sim.ask(i % 3, key_name(i), true);
  sim.run_for(SimMillis(3000));
  std::set<std::string> of_the_dead;
  for (size_t i = 0; i < kScheduledKeys; ++i) {
    if (sim.node(2).owns(ClusterSimulation::kCounter, key_name(i))) of_the_dead.insert(key_name(i));
  }
  const int64_t first_ask = sim.ops().rbegin()->first + 1;
  sim.kill(2);
  const MembershipTimings& timings = sim.config().membership;
  const SteadyInstant held_dead =
      instant_after(instant_after(sim.now(), timings.suspect_after), timings.dead_after);
  for (size_t round = 0; round < 100; ++round) {
    for (size_t i = 0; i < kScheduledKeys; ++i) sim.ask(round % 2, key_name(i), false);
    sim.run_for(SimMillis(250));
  }
  sim.run_for(SimMillis(5000));
  for (auto op = sim.ops().find(first_ask); op != sim.ops().end(); ++op) {
    const SimOp& ask = op->second;
    const bool live_owner = !of_the_dead.contains(ask.key);
    if (!live_owner && ask.sent < held_dead + SimMillis(2000)) continue;
    const std::string what = "seed " + std::to_string(seed) + ": ask " + std::to_string(ask.id) + " of " +
                             ask.key + (live_owner ? "" : " (the dead member's)") + " sent at " +
                             at_ms(ask.sent);
    ASSERT_TRUE(ask.answered && ask.seen) << what << (ask.answered ? " failed" : " was never answered");
    if (live_owner) {
      EXPECT_LE(*ask.answered - ask.sent, SimMillis(1000)) << what;
    }
  }
  size_t stale = 0;
  for (const std::string& fault : check(sim.ops(), stale)) ADD_FAILURE() << "seed " << seed << ": " << fault;
}

// Schedules slower than the lease, whose keys stalled, and a fast one, whose
// writes keep the lease; 5 seeds of each, 1 under the sanitizers.
TEST(ClusterSimulationTest, KeysWithIntervalSchedulesAnswerWhileAMemberDies) {
  for (const SimMillis every : {SimMillis(2500), SimMillis(1000), SimMillis(300)}) {
    for (uint64_t seed = 1; seed <= (kSanitizerRuntime ? 1 : 5); ++seed) {
      SCOPED_TRACE("a schedule every " + std::to_string(every.count()) + " ms");
      scheduled_keys_while_a_member_dies(seed, every);
    }
  }
}

// Three members whose every link adds a round trip longer than the promise
// window but shorter than a lease: keys start, take their writes and answer
// their reads through rounds that wait for their quorum, every ask is
// answered, and the checker's promises hold.
TEST(ClusterSimulationTest, KeysAnswerOverLinksSlowerThanThePromiseWindow) {
  for (const uint64_t round_trip : {300, 900}) {
    SCOPED_TRACE(std::to_string(round_trip) + " ms round trip");
    ClusterSimulation sim(ClusterSimulation::Options{round_trip, 3, WriteLevel::kMajority, 3});
    sim.start_together({0, 1, 2});
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
    sim.faults.min_latency = SimMillis(round_trip / 2);
    sim.faults.max_latency = SimMillis(round_trip / 2 + 8);
    for (size_t i = 0; i < 60; ++i) {
      sim.ask(i % 3, key_name(i % 10), i % 3 != 2);
      sim.run_for(SimMillis(100));
    }
    sim.run_for(SimMillis(20000));
    for (const auto& [id, op] : sim.ops()) {
      EXPECT_TRUE(op.seen) << "ask " << id << " of " << op.key << (op.answered ? " failed" : " never answered");
    }
    size_t stale = 0;
    for (const std::string& fault : check(sim.ops(), stale)) ADD_FAILURE() << fault;
  }
}

TEST(ClusterSimulationTest, MajorityWritesSurviveMembershipChangesAndFaults) {
  run_seeds(WriteLevel::kMajority, "majority", 1);
}

TEST(ClusterSimulationTest, AllWritesSurviveMembershipChangesAndFaults) {
  run_seeds(WriteLevel::kAll, "all", 1'000'001);
}

// The seeds end at 1201, whose lagging member answered the joining node's
// Prepare of a key as one of its old replicas, not its owner, and then held
// the member that was cut off, the key's owner on its ring, dead: it took
// the key on that ring, which still lacked the joining node, and a majority
// of the old replicas confirmed its writes, which the joining node's
// activation never read; that activation answered a read from its memory.
TEST(ClusterSimulationTest, WritesSurviveACutThatHealsWhileAMemberHearsLateOfAJoin) {
  run_seeds(WriteLevel::kMajority, "majority", 1202 - kSeeds, Episodes::kHealWhileAJoinIsHeardLate);
}

// The seeds end at 1516, whose restarted owner counted a key as arrived
// once two of the three previous replicas on its first ring had answered
// its pull: one had never held the key, the other had missed the last
// writes during its cut. The one copy left of those writes, on the third,
// had not come in when the owner's round, decided without it on the lossy
// network, read the older state back and wrote it again above them.
TEST(ClusterSimulationTest, WritesSurviveARestartOnALossyNetworkAfterACut) {
  run_seeds(WriteLevel::kMajority, "majority", 1517 - kSeeds, Episodes::kRestartAfterACut);
}

// A seed of these runs minutes of the cluster's time: an eighth of the
// seeds of the others (one under the sanitizers).
constexpr uint64_t kLongCutSeeds = kSeeds / 8;

TEST(ClusterSimulationTest, MajorityWritesSurviveCutsLongerThanTheRemovalOfTheMembersCutOff) {
  run_seeds(WriteLevel::kMajority, "majority", 2'000'001, Episodes::kCutLongerThanRemoval,
            kLongCutSeeds);
}

// Of these seeds, 2100011 lost the writes of a key first written during a
// cut: back from the cut, after the others had removed and then forgotten
// it, a member that held nothing of the key heard only its own promise
// within its round's window, as a complete replica's, and the key started
// again empty.
TEST(ClusterSimulationTest, AllWritesSurviveCutsLongerThanTheRemovalOfTheMembersCutOff) {
  run_seeds(WriteLevel::kAll, "all", 2'100'001, Episodes::kCutLongerThanRemoval, kLongCutSeeds);
}

// At "all" only: two of a key's three replicas lost at once are more than
// a write at "majority" survives. Half of the others' seeds: before the two
// joined only through a joined member, nine in ten of these seeds lost
// writes (3000001 first: the two restarted members made a cluster of their
// own and acknowledged writes on it).
TEST(ClusterSimulationTest, AllWritesSurviveTwoMembersRestartedTogether) {
  run_seeds(WriteLevel::kAll, "all", 3'000'001, Episodes::kTwoRestartedTogether, kEpisodeSeeds);
}

// A cut of the link between two members alone, both ways: each may hold
// the other dead and take its keys while the one held dead still serves
// them.
TEST(ClusterSimulationTest, MajorityWritesSurviveACutOfOneLink) {
  run_seeds(WriteLevel::kMajority, "majority", 3'000'001, Episodes::kOneLinkCut, kEpisodeSeeds);
}

TEST(ClusterSimulationTest, AllWritesSurviveACutOfOneLink) {
  run_seeds(WriteLevel::kAll, "all", 4'000'001, Episodes::kOneLinkCut, kEpisodeSeeds);
}

// A member paused for up to half a minute, what is sent to it lost: the
// others take its keys, and once it goes on it must not answer from what
// its activations held.
TEST(ClusterSimulationTest, MajorityWritesSurviveAPausedMember) {
  run_seeds(WriteLevel::kMajority, "majority", 5'000'001, Episodes::kPauseLosingMessages, kEpisodeSeeds);
}

TEST(ClusterSimulationTest, AllWritesSurviveAPausedMember) {
  run_seeds(WriteLevel::kAll, "all", 6'000'001, Episodes::kPauseLosingMessages, kEpisodeSeeds);
}

// The same, what is sent to it kept and taken in once it goes on, as a
// connection's buffers would hold it.
TEST(ClusterSimulationTest, MajorityWritesSurviveAPausedMemberThatKeepsItsMessages) {
  run_seeds(WriteLevel::kMajority, "majority", 7'000'001, Episodes::kPauseKeepingMessages, kEpisodeSeeds);
}

TEST(ClusterSimulationTest, AllWritesSurviveAPausedMemberThatKeepsItsMessages) {
  run_seeds(WriteLevel::kAll, "all", 8'000'001, Episodes::kPauseKeepingMessages, kEpisodeSeeds);
}

// A member's loop stalled while its node goes on, past the bounds of a
// hand-over in half of the runs, as its keys move at a join, a restart or
// a leave, thousands of messages queued for them. A seed writes thousands
// of times: a fiftieth of the seeds of the others (one under the
// sanitizers).
// Of these seeds, 11000001 read a sender's queued increments after its
// newer ones: the stalled member, woken once the join's first steps were
// over, sent the queue of the key it handed over back to its senders.
constexpr uint64_t kLoopStallSeeds = kSanitizerRuntime ? 1 : kSeeds / 50;

TEST(ClusterSimulationTest, MajorityWritesSurviveALoopThatStallsWhileKeysMove) {
  run_seeds(WriteLevel::kMajority, "majority", 11'000'001, Episodes::kLoopStall, kLoopStallSeeds);
}

TEST(ClusterSimulationTest, AllWritesSurviveALoopThatStallsWhileKeysMove) {
  run_seeds(WriteLevel::kAll, "all", 12'000'001, Episodes::kLoopStall, kLoopStallSeeds);
}

// Every kind of episode above, one after another in a run.
TEST(ClusterSimulationTest, MajorityWritesSurviveEveryKindOfFault) {
  run_seeds(WriteLevel::kMajority, "majority", 9'000'001, Episodes::kEveryKind, kEpisodeSeeds);
}

TEST(ClusterSimulationTest, AllWritesSurviveEveryKindOfFault) {
  run_seeds(WriteLevel::kAll, "all", 10'000'001, Episodes::kEveryKind, kEpisodeSeeds);
}

}  // namespace
}  // namespace quorl::testing
