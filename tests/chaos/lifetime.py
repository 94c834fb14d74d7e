"""Child processes of the campaign end with it, however it ends.

A member or proxy process calls `end_with_parent` first thing: the kernel then sends it SIGKILL
when the campaign's process dies, even by SIGKILL, so that no member outlives a campaign that
was interrupted. The campaign names itself in QUORL_CHAOS_PARENT.
"""

import ctypes
import os
import signal

PARENT_VARIABLE = "QUORL_CHAOS_PARENT"
PR_SET_PDEATHSIG = 1


def end_with_parent() -> None:
    parent = os.environ.get(PARENT_VARIABLE)
    if parent is None:
        return
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if os.getppid() != int(parent):  # the campaign ended before the signal was armed
        os._exit(1)
