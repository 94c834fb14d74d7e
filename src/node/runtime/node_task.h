// The node task: the one task of a running node, which owns its Node and its
// transport context and handles one event per turn.
//
// A turn waits on seven sources: the inbound channel, the four membership
// periods (heartbeat, graft, shuffle, anti-entropy), the node's next deadline
// and the command channel. It checks them from a randomly drawn first one, so
// that a busy source starves none of the others, handles the first that is
// ready (for the inbound channel, every envelope that is ready, up to 256),
// then pumps: so a change of the members, and the placement it recomputes,
// is taken up once per turn, however many envelopes brought it. The two channels notify one wake permit, so a wake that
// comes while the task is busy is kept for its next wait; an alarm notifies
// it when the next period or deadline is due. The permit is a ringing one
// where it can be: the loop's commands then wake the task's thread through
// an eventfd its poll watches.
//
// A turn that comes late, a connection's ping_after or more after the one
// before, follows a stop of the process (SIGSTOP, a debugger): before it
// handles anything, the connections whose watchdog ran out meanwhile are
// dropped, since their peers have closed their ends and what the node wrote
// there would be lost unseen; what it sends next waits for new dials. A
// turn late enough for the others to have held the node dead meanwhile
// makes the node run nothing that waited for it from before (Node::turn).
//
// The task ends on Stop: it pumps once more, stops the transport in order
// (the accept loop, then every connection, waiting for them to close at most
// the handshake time-out) and releases everything. Aborted, it releases
// everything at its current wait, which closes every connection at once.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "net/inbox_event.h"
#include "net/node_context.h"
#include "net/runtime/channel.h"
#include "net/runtime/wake_permit.h"
#include "node/command/node_command.h"
#include "node/membership/membership_timings.h"
#include "node/runtime/member_list.h"
#include "node/runtime/node.h"

namespace quorl {

struct NodeRun {
  NodeContext context;
  Receiver<InboxEvent> inbound;
  std::unique_ptr<Node> node;
  MembershipTimings timings;
  MemberListWriter members;
  Receiver<NodeCommand> commands;
  JoinSignal join;
  // Notified by both channels; ringing or not.
  WakePermit wake;
  // How long the stop waits for the connections to close.
  Duration close_wait;
};

asio::awaitable<void> node_run_loop(NodeRun run);

}  // namespace quorl
