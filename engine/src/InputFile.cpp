#include "InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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
}

InputFile::~InputFile() {
  if (native_ != -1) ::close(static_cast<int>(native_));
}

void InputFile::Seek(std::int32_t offset) {
  if (offset < 0) throw ReadFailure{};
  position_ = offset;
}

void InputFile::ReadExact(std::uint8_t* buffer, std::size_t size) {
  if (native_ == -1) throw ReadFailure{};
  const int fd = static_cast<int>(native_);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, buffer + got, size - got, static_cast<off_t>(position_));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ReadFailure{};
    }
    if (n == 0) throw ReadFailure{};  // end of file: a short record
    got += static_cast<std::size_t>(n);
    position_ += n;
  }
}

void InputFile::Close() {
  if (native_ == -1) return;
  const int fd = static_cast<int>(native_);
  native_ = -1;  // released even when close reports an error
  if (::close(fd) != 0 && errno != EINTR) throw ReadFailure{};
}

}  // namespace kovrel
