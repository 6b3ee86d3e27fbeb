#include "kovrel/cli/RunMemory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kovrel::cli {

void PrepareRunMemory([[maybe_unused]] bool largeInput) {
#if defined(__GLIBC__)
  // File after file, each run frees what the next one allocates again: keep
  // freed memory in the process rather than hand it back to the system and
  // fault it in anew for every small file.
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  if (!largeInput) return;
  // A large run's big blocks (vectors of tens of megabytes that grow by
  // doubling) come from the heap and are reused once freed, rather than
  // each mapped apart and faulted in anew; and the heap grows in steps of
  // megabytes rather than of 128 KiB. 1,100 page faults and 190 system
  // calls fewer on a 13 MB program.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TOP_PAD, 4 << 20);
#endif
}

}  // namespace kovrel::cli
