// A recorder for the file-system calls of a program linked with
// kovrel_io_trace. Each wrapped call is passed through unchanged; while a
// recording is on, it is also written down with its arguments and result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kovrel::iotrace {

enum class Call {
  kOpen,  // open, open64, openat, openat64 and their checked forms
  kClose,
  kRead,  // read at the current position
  kPread,
  kReadv,  // readv, preadv, preadv2
  kLseek,
  kMmap,
  kFstat,
  kStat,  // stat, lstat, fstatat, statx: anything that learns a size by name
  kFopen,
  kAdvise,  // posix_fadvise, readahead
};

struct Event {
  Call call;
  int fd = -1;               // the descriptor used, or the one open returned
  std::int64_t offset = -1;  // pread / lseek / mmap offset
  std::size_t size = 0;      // bytes asked for
  int flags = 0;             // open flags, lseek whence, mmap prot
  std::int64_t result = 0;   // the call's return value
};

/// Starts a recording, discarding any earlier one. Not thread-safe: the
/// recorded code must run on the calling thread.
void Start();
/// Ends the recording and returns what it saw, in call order.
std::vector<Event> Stop();

/// The process's read-system-call counters from /proc/self/io, for a check
/// that does not depend on which function the reads went through.
struct KernelReads {
  std::uint64_t calls = 0;  // syscr
  std::uint64_t bytes = 0;  // rchar
};
/// Snapshot of the counters, taken with exactly one read call.
struct KernelSnapshot {
  KernelReads seen;        // as the kernel showed them, before this read
  std::uint64_t ownBytes;  // what the snapshot's own read returned
};
KernelSnapshot TakeKernelSnapshot();
/// The reads made between two snapshots, not counting the snapshots' own.
KernelReads KernelReadsBetween(const KernelSnapshot& before, const KernelSnapshot& after);

/// The event on one line, for failure messages.
std::string Describe(const Event& e);

}  // namespace kovrel::iotrace
