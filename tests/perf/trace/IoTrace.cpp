/*
 * Observes a program's file calls by standing between its code and the C library. Each __wrap_
 * function first makes the real call through its __real_ twin, then passes the arguments and
 * result to Note, which appends an Event while a recording is on, and finally returns the result.
 * Start and Stop switch the recording flag and own the event vector that all wrappers share. The
 * kernel snapshot functions work apart from this: they use the __real_ calls directly, so taking a
 * snapshot adds no events.
 */
#include "IoTrace.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace kovrel::iotrace {
namespace {

// Plain, unsynchronised state read on each wrapped call, which is why the recorded code has to
// stay on one thread.
bool recording = false;
// Null until the first Start. Start sets it before it sets recording, so Note can use it without a
// null check.
std::vector<Event>* events = nullptr;

// Clearing the flag also prevents recursion: if push_back has to grow the vector and that leads to
// a wrapped call such as mmap, the nested Note returns at once instead of touching a half-grown
// vector.
void Note(Event e) {
  if (!recording) return;
  // Nothing is recorded while the vector itself may be calling out.
  recording = false;
  // Callers read errno after a failed call, and growing the vector may overwrite it, so the value
  // left by the real call is put back.
  const int saved = errno;
  events->push_back(e);
  errno = saved;
  recording = true;
}

}  // namespace
}  // namespace kovrel::iotrace

using kovrel::iotrace::Call;
using kovrel::iotrace::Event;
using kovrel::iotrace::Note;

// The wrappers pass every call through unchanged. Arguments match glibc's
// declarations for x86-64 and other LP64 targets, where the 64 forms are the
// same functions.
extern "C" {
// These names rely on the linker's --wrap option: a reference to open resolves to __wrap_open, and
// __real_open resolves to the library's own function. A new wrapper therefore needs both halves
// here and a matching --wrap entry in the link.
int __real_open(const char*, int, ...);
int __real_open64(const char*, int, ...);
int __real___open_2(const char*, int);
int __real___open64_2(const char*, int);
int __real_openat(int, const char*, int, ...);
int __real_openat64(int, const char*, int, ...);
int __real_close(int);
ssize_t __real_read(int, void*, size_t);
ssize_t __real___read_chk(int, void*, size_t, size_t);
ssize_t __real_pread(int, void*, size_t, off_t);
ssize_t __real_pread64(int, void*, size_t, off_t);
ssize_t __real___pread_chk(int, void*, size_t, off_t, size_t);
ssize_t __real___pread64_chk(int, void*, size_t, off_t, size_t);
ssize_t __real_readv(int, const struct iovec*, int);
ssize_t __real_preadv(int, const struct iovec*, int, off_t);
ssize_t __real_preadv2(int, const struct iovec*, int, off_t, int);
off_t __real_lseek(int, off_t, int);
off_t __real_lseek64(int, off_t, int);
void* __real_mmap(void*, size_t, int, int, int, off_t);
void* __real_mmap64(void*, size_t, int, int, int, off_t);
int __real_fstat(int, struct stat*);
int __real_fstat64(int, struct stat*);
int __real_stat(const char*, struct stat*);
int __real_stat64(const char*, struct stat*);
int __real_lstat(const char*, struct stat*);
int __real_fstatat(int, const char*, struct stat*, int);
int __real_statx(int, const char*, int, unsigned, struct statx*);
FILE* __real_fopen(const char*, const char*);
FILE* __real_fopen64(const char*, const char*);
int __real_posix_fadvise(int, off_t, off_t, int);
ssize_t __real_readahead(int, off_t, size_t);

namespace {

// With neither flag set the variable arguments are left unread and 0 is returned. The wrappers can
// still pass that 0 on, because the real call ignores the mode when it creates nothing.
mode_t ModeArg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

// The descriptor fills both fd and result, so a failed open is recorded with -1 in each. The path
// is not kept.
int Opened(int fd, int flags) {
  Note(Event{Call::kOpen, fd, -1, 0, flags, fd});
  return fd;
}

// The wrappers make the real call inside the argument list, so it has finished before this body
// runs and r is already its result.
ssize_t Positioned(ssize_t r, int fd, off_t offset, size_t n) {
  Note(Event{Call::kPread, fd, offset, n, 0, r});
  return r;
}

ssize_t AtPosition(ssize_t r, int fd, size_t n) {
  Note(Event{Call::kRead, fd, -1, n, 0, r});
  return r;
}

// Size is the sum of the buffer lengths, so buffers of 100 and 28 bytes are recorded as 128. An
// offset of -1 stands for the current position, which is also what preadv2 itself means by -1.
ssize_t Vectored(ssize_t r, int fd, const struct iovec* iov, int count, off_t offset) {
  size_t n = 0;
  for (int i = 0; i < count; ++i) n += iov[i].iov_len;
  Note(Event{Call::kReadv, fd, offset, n, 0, r});
  return r;
}

// Calls that take only a path pass -1 as fd. Those relative to a folder pass its descriptor, which
// may be the negative AT_FDCWD.
int Stated(int r, int fd) {
  Note(Event{Call::kStat, fd, -1, 0, 0, r});
  return r;
}

}  // namespace

int __wrap_open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  return Opened(__real_open(path, flags, mode), flags);
}
int __wrap_open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  return Opened(__real_open64(path, flags, mode), flags);
}
int __wrap___open_2(const char* path, int flags) {
  return Opened(__real___open_2(path, flags), flags);
}
int __wrap___open64_2(const char* path, int flags) {
  return Opened(__real___open64_2(path, flags), flags);
}
int __wrap_openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  return Opened(__real_openat(dir, path, flags, mode), flags);
}
int __wrap_openat64(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  return Opened(__real_openat64(dir, path, flags, mode), flags);
}

// The kernel may hand the same number out again after this, so events for one descriptor have to
// be matched by their order, not by number alone.
int __wrap_close(int fd) {
  const int r = __real_close(fd);
  Note(Event{Call::kClose, fd, -1, 0, 0, r});
  return r;
}

ssize_t __wrap_read(int fd, void* buf, size_t n) {
  return AtPosition(__real_read(fd, buf, n), fd, n);
}
// The extra len is the buffer's real size, used by glibc's overflow check. When that check fails
// the process ends inside the real call, so no event is written.
ssize_t __wrap___read_chk(int fd, void* buf, size_t n, size_t len) {
  return AtPosition(__real___read_chk(fd, buf, n, len), fd, n);
}
ssize_t __wrap_pread(int fd, void* buf, size_t n, off_t offset) {
  return Positioned(__real_pread(fd, buf, n, offset), fd, offset, n);
}
ssize_t __wrap_pread64(int fd, void* buf, size_t n, off_t offset) {
  return Positioned(__real_pread64(fd, buf, n, offset), fd, offset, n);
}
ssize_t __wrap___pread_chk(int fd, void* buf, size_t n, off_t offset, size_t len) {
  return Positioned(__real___pread_chk(fd, buf, n, offset, len), fd, offset, n);
}
ssize_t __wrap___pread64_chk(int fd, void* buf, size_t n, off_t offset, size_t len) {
  return Positioned(__real___pread64_chk(fd, buf, n, offset, len), fd, offset, n);
}
ssize_t __wrap_readv(int fd, const struct iovec* iov, int count) {
  return Vectored(__real_readv(fd, iov, count), fd, iov, count, -1);
}
ssize_t __wrap_preadv(int fd, const struct iovec* iov, int count, off_t offset) {
  return Vectored(__real_preadv(fd, iov, count, offset), fd, iov, count, offset);
}
ssize_t __wrap_preadv2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
  return Vectored(__real_preadv2(fd, iov, count, offset, flags), fd, iov, count, offset);
}

// Offset holds what was asked for and result the position reached: seeking 0 from SEEK_END in a
// 500-byte file records offset 0 and result 500.
off_t __wrap_lseek(int fd, off_t offset, int whence) {
  const off_t r = __real_lseek(fd, offset, whence);
  Note(Event{Call::kLseek, fd, offset, 0, whence, r});
  return r;
}
off_t __wrap_lseek64(int fd, off_t offset, int whence) {
  const off_t r = __real_lseek64(fd, offset, whence);
  Note(Event{Call::kLseek, fd, offset, 0, whence, r});
  return r;
}

// The address differs from run to run, so the result is reduced to 0 for success and -1 for
// failure. Only prot goes into flags; the mapping flags are dropped.
void* __wrap_mmap(void* addr, size_t n, int prot, int flags, int fd, off_t offset) {
  void* r = __real_mmap(addr, n, prot, flags, fd, offset);
  Note(Event{Call::kMmap, fd, offset, n, prot, r == MAP_FAILED ? -1 : 0});
  return r;
}
void* __wrap_mmap64(void* addr, size_t n, int prot, int flags, int fd, off_t offset) {
  void* r = __real_mmap64(addr, n, prot, flags, fd, offset);
  Note(Event{Call::kMmap, fd, offset, n, prot, r == MAP_FAILED ? -1 : 0});
  return r;
}

int __wrap_fstat(int fd, struct stat* st) {
  const int r = __real_fstat(fd, st);
  Note(Event{Call::kFstat, fd, -1, 0, 0, r});
  return r;
}
int __wrap_fstat64(int fd, struct stat* st) {
  const int r = __real_fstat64(fd, st);
  Note(Event{Call::kFstat, fd, -1, 0, 0, r});
  return r;
}
int __wrap_stat(const char* path, struct stat* st) {
  return Stated(__real_stat(path, st), -1);
}
int __wrap_stat64(const char* path, struct stat* st) {
  return Stated(__real_stat64(path, st), -1);
}
int __wrap_lstat(const char* path, struct stat* st) {
  return Stated(__real_lstat(path, st), -1);
}
int __wrap_fstatat(int dir, const char* path, struct stat* st, int flags) {
  return Stated(__real_fstatat(dir, path, st, flags), dir);
}
int __wrap_statx(int dir, const char* path, int flags, unsigned mask, struct statx* st) {
  return Stated(__real_statx(dir, path, flags, mask, st), dir);
}

// The stream's descriptor is not looked up: fd is -1 even on success, and result alone tells
// whether the open worked.
FILE* __wrap_fopen(const char* path, const char* mode) {
  FILE* r = __real_fopen(path, mode);
  Note(Event{Call::kFopen, -1, -1, 0, 0, r ? 0 : -1});
  return r;
}
FILE* __wrap_fopen64(const char* path, const char* mode) {
  FILE* r = __real_fopen64(path, mode);
  Note(Event{Call::kFopen, -1, -1, 0, 0, r ? 0 : -1});
  return r;
}

// Unlike the other calls, this one returns an error number directly, so a failure shows as a
// positive result rather than -1.
int __wrap_posix_fadvise(int fd, off_t offset, off_t len, int advice) {
  const int r = __real_posix_fadvise(fd, offset, len, advice);
  Note(Event{Call::kAdvise, fd, offset, static_cast<size_t>(len), advice, r});
  return r;
}
ssize_t __wrap_readahead(int fd, off_t offset, size_t n) {
  const ssize_t r = __real_readahead(fd, offset, n);
  Note(Event{Call::kAdvise, fd, offset, n, 0, r});
  return r;
}

}  // extern "C"

namespace kovrel::iotrace {

// The store outlives each recording, and events keeps pointing at it. Reserving before the flag
// goes up keeps that allocation out of the recording and lets the first 1024 events be added
// without another one.
void Start() {
  static std::vector<Event> store;
  store.clear();
  store.reserve(1024);
  events = &store;
  recording = true;
}

// Recording ends first, so nothing done here is noted. The clear makes the moved-from vector
// definitely empty, so a second Stop without a Start returns no events; so does a Stop before any
// Start.
std::vector<Event> Stop() {
  recording = false;
  if (events == nullptr) return {};
  std::vector<Event> out = std::move(*events);
  events->clear();
  return out;
}

// Any failure aborts, since a snapshot with made-up numbers would make later comparisons
// meaningless.
KernelSnapshot TakeKernelSnapshot() {
  const int fd = __real_open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  char text[1024];
  // One byte is held back for the terminator that strtoull needs.
  const ssize_t n = __real_pread(fd, text, sizeof text - 1, 0);
  __real_close(fd);
  if (n <= 0) std::abort();
  text[n] = '\0';
  // The key includes its colon, and strtoull skips the blank after it, so "rchar: 3000" gives
  // 3000. A missing key aborts rather than reading as 0.
  const auto field = [&](std::string_view key) -> std::uint64_t {
    const std::string_view all(text, static_cast<std::size_t>(n));
    const auto at = all.find(key);
    if (at == std::string_view::npos) std::abort();
    return std::strtoull(text + at + key.size(), nullptr, 10);
  };
  return KernelSnapshot{{field("syscr:"), field("rchar:")}, static_cast<std::uint64_t>(n)};
}

// Before must be the earlier snapshot, or the unsigned differences wrap. From 10 calls and 5000
// bytes, with 100 own bytes, to 14 calls and 9100 bytes, the result is 3 calls and 4000 bytes.
KernelReads KernelReadsBetween(const KernelSnapshot& before, const KernelSnapshot& after) {
  // The earlier snapshot's read is counted only in the later one.
  return KernelReads{after.seen.calls - before.seen.calls - 1,
                     after.seen.bytes - before.seen.bytes - before.ownBytes};
}

std::string Describe(const Event& e) {
  // Indexed by the value of Call, so the names must stay in the enum's order and a new kind needs
  // its name here too.
  static constexpr const char* kNames[] = {"open", "close", "read", "pread", "readv", "lseek",
                                           "mmap", "fstat", "stat", "fopen", "advise"};
  return std::string(kNames[static_cast<int>(e.call)]) + "(fd " + std::to_string(e.fd) +
         ", offset " + std::to_string(e.offset) + ", size " + std::to_string(e.size) + ", flags " +
         std::to_string(e.flags) + ") = " + std::to_string(e.result);
}

}  // namespace kovrel::iotrace
