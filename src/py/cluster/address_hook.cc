/*
 * Ignores its arguments and returns an empty hook, so every address is dialled unchanged.
 */
#include "py/cluster/address_hook.h"

namespace quorl::py {

AddressMap make_address_hook(PyObject*, const std::shared_ptr<SystemRecord>&,
                             const std::shared_ptr<InboxWaker>&) {
  return AddressMap();
}

}  // namespace quorl::py
