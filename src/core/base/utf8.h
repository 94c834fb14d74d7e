// UTF-8 validation of texts read from outside: overlong forms, surrogates and
// values above U+10FFFF are refused.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorl {

bool is_utf8(const uint8_t* data, size_t size);

}  // namespace quorl
