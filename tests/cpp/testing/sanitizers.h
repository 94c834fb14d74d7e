// Whether this file is built with a sanitizer's run time (AddressSanitizer or
// ThreadSanitizer), for tests that take fewer rounds under one, or cannot run
// under one. g++ names the sanitizers a file is built with in macros, clang in
// __has_feature.
#pragma once

namespace quorl::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerRuntime = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizerRuntime = true;
#else
inline constexpr bool kSanitizerRuntime = false;
#endif
#else
inline constexpr bool kSanitizerRuntime = false;
#endif

}  // namespace quorl::testing
