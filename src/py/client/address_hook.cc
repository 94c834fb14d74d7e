#include "py/client/address_hook.h"

namespace quorl::py {

AddressMap make_address_hook(PyObject*, const std::shared_ptr<SystemRecord>&,
                             const std::shared_ptr<InboxWaker>&, Duration) {
  return AddressMap();
}

}  // namespace quorl::py
