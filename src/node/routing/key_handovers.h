// KeyHandovers: who may run a key now, while a member leaves cleanly or
// another joins.
//
// A key runs on one member at a time. When it moves from a live member P
// to another, because P leaves or because the other joined, the key changes
// hands whole: P stops taking the key's new messages, its activation
// finishes the message in hand, and the queue goes on to the new owner
// before anything newer; the new owner starts the key only then.
//
// On P (the previous owner), a key is `handing` while its activation here
// has not ended: the node holds the key's new messages, and the loop
// returns the queue when the activation ends. P hands over every key
// another member takes while P leaves, and a key that moves to a newcomer,
// a member P saw join less than kJoinWait ago. A leaving P with a key
// without an activation here passes its messages on to the new owner, once
// that owner said Waiting: what the owner had sent P before came ahead of
// that word.
//
// On a member M that holds P leaving, every key M now owns whose first
// present candidate is P is `awaited`: its messages and its activation
// wait. So is, on a member M that joined, for kJoinWait at most, every key
// M owns, for each P that M found present at its join: while members come
// back their views differ, and the member that ran a key may be another
// than its first present candidate other than M. P's Passed ends the wait
// of the keys it does not list as handing; a Handed naming a listed key
// ends that key's. M waits no longer once P is not present in its view
// (dead, left, removed), or, while P has not answered, once `until`
// passed: a key P lists as handing waits for its end. Each step is said again
// until the other side shows it came: M says Waiting until it settled, and
// P answers each Waiting (a P that does not leave, only once it holds M
// present: then it let go of what moves to M), and every kPassedAgain until
// M settled, with a Passed of what still hands (M keeps only the keys that
// are in both lists). A joiner's first Waiting often reaches P before its
// join does: P keeps it, for kJoinWait at most, and answers it as soon as
// it holds M present, not at M's next Waiting.
//
// A leaving P does not wait for M's Waiting to pass on: as its leave
// begins, once it let its keys go, it tells each member it holds present a
// Passed unasked, behind its word of the leave, and from then on passes on
// to M what reaches it for M's keys, and tells M each Handed. Over a slow
// link that spares M's keys two crossings of it. The unasked Passed holds
// nothing that M itself sent P after it: a key of which M's own messages
// may still be on their way to P, or held there, waits for the Passed that
// answers M's Waiting, so that they come first. M settles only then.
//
// This holds the state of both sides; the node sends the marks, parks and
// releases the messages and asks its loop to hand over.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/actor/actor_key.h"
#include "core/base/duration.h"
#include "core/membership/node_id.h"
#include "net/runtime/clock.h"
#include "node/command/node_command.h"
#include "node/routing/key_move.h"

namespace quorl {

class KeyHandovers {
 public:
  // How often a step goes again while its answer has not come.
  static constexpr Duration kWaitingAgain = Duration::from_millis(500);
  static constexpr Duration kPassedAgain = Duration::from_millis(1000);
  // When a leave that lasts says what it waits for: first, then again.
  static constexpr Duration kFirstReport = Duration{3, 0};
  static constexpr Duration kReportAgain = Duration{5, 0};
  // How long a join's first steps last at most: a member that joined
  // waits this long for each member's first answer (its Passed), and a
  // member hands a key over to a newcomer this long after it saw it join.
  // Bounded so that a member that drops the marks (an older one) holds a
  // joining member's keys a few seconds at most. Once a member answered,
  // the keys it hands wait until each has ended there (key_move.h bounds
  // that), or until it is gone.
  static constexpr Duration kJoinWait = Duration{5, 0};
  // How long a member that said Waiting has to settle once this leaving
  // node hands nothing over any more: one that takes longer counts as out
  // of reach, as when the link to it is cut one way and only its own words
  // come through.
  static constexpr Duration kSettleWithin = Duration{3, 0};

  // The previous owner's side.

  // This node leaves from `now`; it departs by `deadline` whatever is left.
  // The members say Waiting again for the leave. A second call changes
  // nothing.
  void begin_leave(SteadyInstant now, SteadyInstant deadline);
  bool leaving() const { return leave_.has_value(); }
  // This node saw `node` join at `now`.
  void note_newcomer(const NodeId& node, SteadyInstant now);
  // Whether this node saw `node` join less than kJoinWait before `now`.
  bool newcomer(const NodeId& node, SteadyInstant now) const;
  // The key's activation here was asked to hand the key over by `move`,
  // finishing its message in hand by `cut_at`.
  void hand(const ActorKey& key, Move move, SteadyInstant cut_at);
  // The keys still handing whose message in hand ran past its bound at
  // `now`: each is given once, to be cut.
  std::vector<ActorKey> take_overdue(SteadyInstant now);
  bool handing(const ActorKeyView& key) const { return handing_.contains(key); }
  // The move by which the key's activation here hands it over, if it does.
  std::optional<Move> handing_move(const ActorKeyView& key) const;
  // The key's activation here ended: true when it was handing.
  bool ended(const ActorKey& key);
  // Whether the key's activation here ended handing and its Handed has not
  // gone yet: what it had queued follows it to the new owner.
  bool just_handed(const ActorKeyView& key) const { return handed_.contains(key); }
  // The keys that ended handing since the last call, sent as Handed at
  // `now`: each member that has not settled has kSettleWithin from then.
  std::vector<ActorKey> take_handed(SteadyInstant now);
  std::vector<ActorKey> handing_keys() const;
  bool any_handing() const { return !handing_.empty(); }

  // `node` said Waiting: true the first time (what this node held for it may
  // go on now).
  bool note_waiting(const NodeId& node, SteadyInstant now);
  // This leaving node passes on to `node`, which has not said Waiting, with
  // a Passed unasked: true the first time. From then on `node` takes what
  // this node holds for it, and hears of each Handed.
  bool tell(const NodeId& node);
  // `node`, which this node does not hold present yet, said Waiting at
  // `now`: one entry a node, kept kJoinWait.
  void note_early_waiting(const NodeId& node, SteadyInstant now);
  // The members whose early Waiting is answered now: those `present` holds.
  // Those whose time ran out, or that `ended` holds dead or left, are
  // forgotten.
  template <class Present, class Ended>
  std::vector<NodeId> take_early_waiting(SteadyInstant now, Present&& present, Ended&& ended) {
    std::vector<NodeId> answered;
    std::erase_if(early_waiting_, [&](const auto& entry) {
      if (now >= entry.second || ended(entry.first)) return true;
      if (!present(entry.first)) return false;
      answered.push_back(entry.first);
      return true;
    });
    return answered;
  }
  // Whether `node` said Waiting or was told unasked.
  bool takes(const NodeId& node) const { return takers_.contains(node); }
  void note_settled(const NodeId& node);
  bool settled(const NodeId& node) const;
  // Whether `node` said Waiting and has not settled within kSettleWithin
  // of that, and of the last Handed, while nothing hands over here.
  bool settle_overdue(const NodeId& node, SteadyInstant now) const;
  // The members that turned overdue since the last call; its deadline
  // counts only while this node leaves.
  std::vector<NodeId> take_settle_overdue(SteadyInstant now);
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

  // True the first time, when this node follows its own join at `now`.
  bool take_join(SteadyInstant now);
  bool join_taken() const { return joined_at_.has_value(); }
  // Whether this node still waits for a member present at its join to
  // answer it, or for a key such a member hands it: it owned none of its
  // keys before.
  bool joined_lately() const;
  // This node waits for the keys it takes from `previous` from `now` until
  // `until` at most, as a member that joined (`joined`) or as one that holds
  // `previous` leaving: true when it did not already. A member this node
  // waits for since its join that turns leaving is waited for afresh.
  bool await(const NodeId& previous, SteadyInstant now, SteadyInstant until, bool joined);
  bool awaits_any() const { return !awaited_.empty(); }
  // Whether a key whose previous owner is `previous` still waits: for it,
  // or for any member this node waits for since its join. `sent_there`:
  // this node's own messages of the key may still be on their way to
  // `previous`, or held there, which an unasked Passed does not hold.
  bool awaits(const NodeId& previous, const ActorKeyView& key, bool sent_there) const;
  // Whether `node` may still pass on older messages of the key: this node
  // waits for it since its join, or as the key's `previous` owner, and it
  // has not passed the key yet.
  bool passes_on(const NodeId& node, const ActorKeyView& key, bool previous) const;
  bool awaits(const NodeId& previous) const { return awaited_.contains(previous); }
  // One part of the previous owner's Passed; true when it is now settled
  // here (passed, nothing left handing).
  bool note_passed(const actors::Passed& passed);
  // The previous owner's Handed; true as for note_passed.
  bool note_handed(const actors::Handed& handed);
  // Stops waiting for each member `present` no longer holds present, and
  // forgets it as a taker and a newcomer; true when it stopped waiting for
  // any.
  template <class Present>
  bool forget_absent(Present&& present) {
    std::erase_if(takers_, [&](const auto& entry) { return !present(entry.first); });
    std::erase_if(newcomers_, [&](const auto& entry) { return !present(entry.first); });
    return std::erase_if(awaited_, [&](const auto& entry) { return !present(entry.first); }) > 0;
  }
  // The members whose Waiting is due again at `now` (they have not settled
  // here); the next is due kWaitingAgain later. Those that did not answer
  // before their wait ran out are forgotten: true in `ended` then.
  std::vector<NodeId> take_waiting_due(SteadyInstant now, bool& ended);

  // Activations held while their key waits.
  void defer(node_command::ActivateKey activate) { deferred_.push_back(std::move(activate)); }
  std::vector<node_command::ActivateKey> take_deferred() { return std::exchange(deferred_, {}); }

  // When the next step is due, if any.
  std::optional<SteadyInstant> next_deadline() const;

 private:
  struct Taker {
    // It said Waiting (else it was told unasked): its Passed goes again,
    // and it has kSettleWithin to settle.
    bool waiting = false;
    bool settled = false;
    bool settle_overdue = false;  // taken by take_settle_overdue
    SteadyInstant passed_again;
    SteadyInstant settle_by;
  };
  bool settle_overdue(const Taker& taker, SteadyInstant now) const {
    return taker.waiting && !taker.settled && handing_.empty() && now >= taker.settle_by;
  }
  struct Leave {
    SteadyInstant deadline;
    SteadyInstant report_at;
  };
  struct Awaited {
    SteadyInstant until;
    SteadyInstant waiting_again;
    bool joined = false;
    bool passed = false;
    // An unasked Passed came, while the one answering Waiting has not.
    bool passed_unasked = false;
    std::set<ActorKey, ActorKeyLess> handing;
    // The parts of a Passed said again, until its final one.
    std::set<ActorKey, ActorKeyLess> incoming;
  };

  static bool settled(const Awaited& awaited) { return awaited.passed && awaited.handing.empty(); }
  static bool holds(const Awaited& awaited, const ActorKeyView& key) {
    return !awaited.passed || awaited.handing.contains(key);
  }

  std::optional<Leave> leave_;
  bool depart_requested_ = false;
  bool departed_ = false;
  struct Handing {
    Move move;
    // When its message in hand is cut, until it is.
    std::optional<SteadyInstant> cut_at;
  };
  std::map<ActorKey, Handing, ActorKeyLess> handing_;
  std::set<ActorKey, ActorKeyLess> handed_;
  std::map<NodeId, Taker, NodeIdLess> takers_;
  std::map<NodeId, SteadyInstant, NodeIdLess> newcomers_;
  // Until when each early Waiting is kept.
  std::map<NodeId, SteadyInstant, NodeIdLess> early_waiting_;
  std::optional<SteadyInstant> joined_at_;
  std::map<NodeId, Awaited, NodeIdLess> awaited_;
  std::vector<node_command::ActivateKey> deferred_;
};

}  // namespace quorl
