// Sweeps that a sanitizer build runs in part. Under ASan, UBSan or TSan every
// check costs many times more, so a loop over every thread count, piece size
// or seed takes every kSweepStride-th value there, from a start that moves on
// from one input to the next: the inputs together still meet every value,
// and the Release build runs every value on every input.
#pragma once

#include <cstdint>

namespace newline_test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::uint64_t kSweepStride = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr std::uint64_t kSweepStride = 4;
#else
inline constexpr std::uint64_t kSweepStride = 1;
#endif
#else
inline constexpr std::uint64_t kSweepStride = 1;
#endif

// Where the sweep from `first` starts for the `turn`-th input.
constexpr std::uint64_t SweepStart(std::uint64_t first, std::uint64_t turn) { return first + turn % kSweepStride; }

}  // namespace newline_test
