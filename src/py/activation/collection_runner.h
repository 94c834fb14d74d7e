// The native collection runner: the keys whose actor type runs a collection
// of quorl.collections, driven on the loop instead of by a Python task.
//
// The runner takes a key's messages one at a time, hands each to the
// collection with a copy of the key's pages and the wall-clock time, and
// applies the outcome: the deadline timer is replaced, a follow-up ask is
// sent and the message waits for its answer, or the new pages are written
// and the replies sent once the write has landed (at once when nothing is
// written). Between messages the key is idle, waiting for a message, its
// deadline or its idle timer, which ends it. One key handles one input at a
// time: a message that arrives while it handles, writes or asks waits in
// the mailbox until the runner pumps again.
//
// Every operation takes the Activation object; a type without a collection
// makes each of them do nothing.
#pragma once

#include "py/binding/py_result.h"

namespace quorl {
class CollectionBehavior;
}

namespace quorl::py {

// Handles what the key's mailbox holds until it is empty, or until a write
// or a follow-up is in flight; ends a key whose phase reads nothing more,
// and a closing one once its mailbox is empty.
PyStatus run_collection(PyObject* activation);

// The key's pages are loaded: a collection with deadlines first takes up
// the deadlines its pages kept from the key's last activation, then the
// key handles its mailbox.
PyStatus begin_collection(PyObject* activation, const CollectionBehavior& behavior);

// A message was queued: an idle key takes it up.
PyStatus wake_collection(PyObject* activation);

// ActorSystem.release marked the key released: an idle key ends now, its
// deadlines kept in its pages.
PyStatus wake_released_collection(PyObject* activation);

// Whether the key waits for a write or a follow-up, whose completion pumps.
bool collection_busy(PyObject* activation);

}  // namespace quorl::py
