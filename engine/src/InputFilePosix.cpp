// The POSIX file layer.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "InputFile.h"

namespace kovrel {

InputFile::InputFile(std::string_view path) {
  // An embedded NUL would silently open a different, shorter path.
  if (path.empty() || path.find('\0') != std::string_view::npos) throw OpenFailure{};
  const std::string zpath(path);
  // O_NONBLOCK keeps a FIFO from hanging the open; it does nothing to a
  // regular file's reads. O_NOCTTY keeps a terminal device from becoming ours.
  int fd;
  do {
    fd = ::open(zpath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw OpenFailure{};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw OpenFailure{};
  }
  native_ = fd;
  openedLength_ = st.st_size;
}

InputFile::~InputFile() {
  if (native_ != -1) ::close(static_cast<int>(native_));
}

std::size_t InputFile::ReadSome(std::int64_t offset, std::uint8_t* buffer, std::size_t size) {
  const int fd = static_cast<int>(native_);
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw ReadFailure{};
  }
}

void InputFile::Close() {
  inMemory_ = false;
  if (native_ == -1) return;
  const int fd = static_cast<int>(native_);
  native_ = -1;  // released even when close reports an error
  if (::close(fd) != 0 && errno != EINTR) throw ReadFailure{};
}

}  // namespace kovrel
