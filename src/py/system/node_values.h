// The package's values of node identities and placements, made from the
// native records: quorl.NodeId(address or None, uuid.UUID) and
// quorl.Placement(owner or None, tuple of NodeIds).
#pragma once

#include <optional>
#include <vector>

#include "core/membership/node_id.h"
#include "py/binding/py_result.h"

namespace quorl::py {

PyResult<PyRef> make_node_id(const NodeId& node);

PyResult<PyRef> make_placement(const std::optional<NodeId>& owner,
                               const std::vector<NodeId>& nodes);

}  // namespace quorl::py
