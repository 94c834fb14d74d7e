// KeyHandovers: who may run a key now, while a member leaves cleanly.
//
// A key runs on one member at a time. When its owner L leaves, the key
// changes hands whole: L stops taking the key's new messages, its
// activation finishes the message in hand, and the queue goes on to the new
// owner before anything newer; the new owner starts the key only then.
//
// On L (leaving), a key is `handing` while its activation here has not
// ended: the node holds the key's new messages, and the loop returns the
// queue when the activation ends. A key without an activation here passes
// its messages on to its new owner, once that owner said Waiting: what the
// owner had sent L before came ahead of that word.
//
// On a member M that holds L leaving, every key M now owns whose first
// present candidate is L is `awaited`: its messages and its activation
// wait. L's Passed ends the wait of the keys it does not list as handing;
// a Handed naming a listed key ends that key's. M waits no longer once L is
// not present in its view (dead, left, removed), or once `until` passed.
// Each step is said again until the other side shows it came: M says
// Waiting until it settled, and L answers each Waiting, and every
// kPassedAgain until M settled, with a Passed of what still hands (M keeps
// only the keys that are in both lists).
//
// This holds the state of both sides; the node sends the marks, parks and
// releases the messages and asks its loop to hand over.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/actor/actor_key.h"
#include "core/base/duration.h"
#include "core/membership/node_id.h"
#include "net/runtime/clock.h"
#include "node/command/node_command.h"

namespace quorl {

class KeyHandovers {
 public:
  // How often a step goes again while its answer has not come.
  static constexpr Duration kWaitingAgain = Duration::from_millis(500);
  static constexpr Duration kPassedAgain = Duration::from_millis(1000);
  // When a leave that lasts says what it waits for: first, then again.
  static constexpr Duration kFirstReport = Duration{3, 0};
  static constexpr Duration kReportAgain = Duration{5, 0};

  // The leaving side.

  // This node leaves from `now`; it departs by `deadline` whatever is left.
  // A second call changes nothing.
  void begin_leave(SteadyInstant now, SteadyInstant deadline);
  bool leaving() const { return leave_.has_value(); }
  // The key's activation here was asked to hand the key over.
  void hand(const ActorKey& key);
  bool handing(const ActorKeyView& key) const { return leave_ && leave_->handing.contains(key); }
  // The key's activation here ended: true when it was handing.
  bool ended(const ActorKey& key);
  // The keys that ended handing since the last call.
  std::vector<ActorKey> take_handed();
  const std::set<ActorKey, ActorKeyLess>* handing_keys() const { return leave_ ? &leave_->handing : nullptr; }

  // `node` said Waiting: true the first time (what this node held for it may
  // go on now).
  bool note_waiting(const NodeId& node, SteadyInstant now);
  // Whether `node` said Waiting.
  bool takes(const NodeId& node) const { return leave_ && leave_->takers.contains(node); }
  void note_settled(const NodeId& node);
  bool settled(const NodeId& node) const;
  // The members that said Waiting and have not settled.
  std::vector<NodeId> unsettled() const;
  // Those of them whose Passed is due again at `now`; their next one is due
  // kPassedAgain later.
  std::vector<NodeId> take_passed_due(SteadyInstant now);

  // The node was asked to depart; it does once the handover is over, or by
  // the deadline.
  void request_depart() { depart_requested_ = true; }
  bool depart_requested() const { return depart_requested_; }
  bool past_deadline(SteadyInstant now) const { return leave_ && now >= leave_->deadline; }
  void note_departed() { departed_ = true; }
  bool departed() const { return departed_; }
  // Whether the leave's report of what it waits for is due at `now`; the
  // next one is then kReportAgain later.
  bool take_report_due(SteadyInstant now);

  // The awaiting side.

  // This node holds `leaver` leaving from `now`, and waits for it until
  // `until` at most: true when it did not already.
  bool await(const NodeId& leaver, SteadyInstant now, SteadyInstant until);
  bool awaits_any() const { return !awaited_.empty(); }
  // Whether a key whose first present candidate is `leaver` still waits.
  bool awaits(const NodeId& leaver, const ActorKeyView& key) const;
  bool awaits(const NodeId& leaver) const { return awaited_.contains(leaver); }
  // One part of the leaver's Passed; true when the leaver is now settled
  // here (passed, nothing left handing).
  bool note_passed(const actors::Passed& passed);
  // The leaver's Handed; true as for note_passed.
  bool note_handed(const actors::Handed& handed);
  // Stops waiting for each leaver `present` no longer holds present; true
  // when it stopped waiting for any.
  template <class Present>
  bool forget_absent(Present&& present) {
    return std::erase_if(awaited_, [&](const auto& entry) { return !present(entry.first); }) > 0;
  }
  // The leavers whose Waiting is due again at `now` (they have not settled
  // here); the next is due kWaitingAgain later. Those whose wait ran out are forgotten: true in
  // `ended` then.
  std::vector<NodeId> take_waiting_due(SteadyInstant now, bool& ended);

  // Activations held while their key waits.
  void defer(node_command::ActivateKey activate) { deferred_.push_back(std::move(activate)); }
  std::vector<node_command::ActivateKey> take_deferred() { return std::exchange(deferred_, {}); }

  // When the next step is due, if any.
  std::optional<SteadyInstant> next_deadline() const;

 private:
  struct Taker {
    bool settled = false;
    SteadyInstant passed_again;
  };
  struct Leave {
    SteadyInstant deadline;
    SteadyInstant report_at;
    std::set<ActorKey, ActorKeyLess> handing;
    std::vector<ActorKey> handed;
    std::map<NodeId, Taker, NodeIdLess> takers;
  };
  struct Awaited {
    SteadyInstant until;
    SteadyInstant waiting_again;
    bool passed = false;
    std::set<ActorKey, ActorKeyLess> handing;
    // The parts of a Passed said again, until its final one.
    std::set<ActorKey, ActorKeyLess> incoming;
  };

  static bool settled(const Awaited& awaited) { return awaited.passed && awaited.handing.empty(); }

  std::optional<Leave> leave_;
  bool depart_requested_ = false;
  bool departed_ = false;
  std::map<NodeId, Awaited, NodeIdLess> awaited_;
  std::vector<node_command::ActivateKey> deferred_;
};

}  // namespace quorl
