// Writes: the test hook that watches the pages a system writes for its
// keys and can make one chosen write fail.
#pragma once

#include "core/replication/pages.h"
#include "py/binding/py_result.h"

namespace quorl::py {

class SystemRecord;

// `ActorSystem._writes`: a new Writes, which replaces the system's hook.
// The one it replaces keeps its payloads but sees nothing more.
PyResult<PyRef> install_writes_hook(SystemRecord& system);

// What the hook makes of a write of `pages`, before anything of it is
// sent or kept: ValueError "value save failed" when a page holds one
// msgpack bin equal to `fail_on` (which is then cleared), otherwise every
// page appended to `payloads` in name order. Nothing without a hook.
PyStatus watch_page_write(SystemRecord& system, const PageMap& pages);

}  // namespace quorl::py
