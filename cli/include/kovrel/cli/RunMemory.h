// How kovrel-dump's heap is set up for the runs it is about to make.
#pragma once

#include <cstdint>

namespace kovrel::cli {

/// Inputs from this size on make a large run.
inline constexpr std::uint64_t kLargeInput = std::uint64_t{4} << 20;

/// Before the runs, given the largest input about to be read: memory freed
/// by one run is kept for the next, and for an input of kLargeInput bytes
/// or more large blocks come from the heap and are kept too (with glibc;
/// elsewhere the platform's allocator does as it does). Never an error:
/// the runs read the same either way.
void PrepareRunMemory(std::uint64_t largestInput);

}  // namespace kovrel::cli
