// Ref: how a program reaches an entity, or an ask's asker.
#pragma once

#include <memory>
#include <optional>

#include "core/request_ref.h"
#include "py/py_result.h"

namespace quorl::py {

class SystemRecord;

struct RefRecord {
  std::optional<RequestRef> target;       // absent: the ref of nobody
  std::shared_ptr<SystemRecord> system;  // the system it belongs to, if any
};

PyResult<PyRef> create_ref_object(RefRecord record);

}  // namespace quorl::py
