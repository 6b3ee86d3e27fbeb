// How kovrel-dump's heap is set up for the runs it is about to make.
#pragma once

#include <cstdint>

namespace kovrel::cli {

/// Inputs from this size on make a large run.
inline constexpr std::uint64_t kLargeInput = std::uint64_t{4} << 20;

/// Before the runs: memory freed by one run is kept for the next, and when
/// an input of kLargeInput bytes or more is about to be read, large blocks
/// come from the heap and are kept too (with glibc; elsewhere the
/// platform's allocator does as it does). Never an error: the runs read
/// the same either way.
void PrepareRunMemory(bool largeInput);

}  // namespace kovrel::cli
