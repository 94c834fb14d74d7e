// SteadyTimer: an Asio timer on the run time's clock, which counts the time
// the machine was suspended.
#pragma once

#include <asio/basic_waitable_timer.hpp>

#include "net/runtime/clock.h"

namespace quorl {

using SteadyTimer = asio::basic_waitable_timer<SteadyClock>;

}  // namespace quorl
