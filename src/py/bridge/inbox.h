// The inbox of a system: how native threads hand jobs to its asyncio loop.
//
// Threads post jobs through the InboxWaker, which rings an eventfd that the
// loop watches with add_reader through a Reader; the Reader runs the queue
// each time the eventfd wakes it. When the last holder of the waker lets go,
// the queue is marked ended and the bell rung: the Reader runs the queue once
// more and removes itself. On a loop without add_reader (a proactor loop)
// the loop end of a loopback pair takes the eventfd's place, read by a task
// awaiting sock_recv; when the last holder of the waker lets go, the loop end
// reads the end of the stream: the queue is run once more and the loop end
// closed.
// When the Reader goes (the loop closed), the queue is closed: its jobs are
// dropped unrun.
#pragma once

#include <memory>

#include "py/binding/py_result.h"
#include "py/bridge/inbox_queue.h"
#include "py/bridge/inbox_waker.h"

namespace quorl::py {

// Opens an inbox on `loop`, the running loop of the calling thread. Fails
// with the operating system's error as an OSError, with OSError "another
// connection reached the loopback listener of the inbox first" (a loop
// without add_reader), or with what add_reader raised; nothing stays open
// then.
PyResult<std::shared_ptr<InboxWaker>> open_inbox(PyObject* loop);

// Runs every job queued, in posting order. A job's exception goes to the
// loop's exception handler, and the next job runs; a KeyboardInterrupt or
// SystemExit is raised once every job has run (the first, when several
// jobs raise one).
PyStatus run_inbox_queue(InboxQueue& queue, PyObject* loop);

// Hands the raised exception to the loop's exception handler, as the
// failure of a job; when the handler fails too, to the unraisable hook.
void report_job_failure(PyObject* loop);

// The message of the context the exception handler receives.
inline constexpr char kJobFailedMessage[] =
    "Exception in a call the transport of quorl handed to the loop";

}  // namespace quorl::py
