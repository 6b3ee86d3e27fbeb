// What the file-reading fuzz targets share: how a broken rule stops the
// fuzzer, the input handed over as a file, and a descriptor-leak probe.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

/// Stops the fuzzer with the rule that broke, so the input is kept.
[[noreturn]] inline void Broken(const char* rule, std::string_view detail = {}) {
  std::fprintf(stderr, "broke a rule: %s %.*s\n", rule, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

inline void Check(bool ok, const char* rule, std::string_view detail = {}) {
  if (!ok) Broken(rule, detail);
}

/// The input as the contents of one in-memory file, rewritten for each input;
/// returns a path that opens it.
inline const std::string& InputAsFile(const std::uint8_t* data, std::size_t size) {
  static const int memfd = ::memfd_create("kovrel-fuzz", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(memfd);
  if (memfd < 0 || ::ftruncate(memfd, 0) != 0) Broken("memfd unusable");
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(memfd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) Broken("memfd write failed");
    done += static_cast<std::size_t>(n);
  }
  return path;
}

/// The lowest free descriptor: it moves if a run leaks one.
inline int LowestFreeDescriptor() {
  const int fd = ::dup(STDERR_FILENO);
  if (fd < 0) Broken("dup failed");
  ::close(fd);
  return fd;
}
