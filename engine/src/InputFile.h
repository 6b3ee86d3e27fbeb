// The analysed file: opened read-only, read one record at a time at a position
// set just before. Never mapped, never buffered, its length never asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kovrel {

/// Any failure up to and including the open.
struct OpenFailure {};
/// Any failure of a positioning, read or close once the file is open.
struct ReadFailure {};

class InputFile {
 public:
  /// Opens an existing regular file for reading. Throws OpenFailure for an
  /// empty path, a missing or unreadable file, or anything but a regular
  /// file (a FIFO must not block the run).
  explicit InputFile(std::string_view path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  /// Sets the read position; a negative offset fails here. Past the end is
  /// accepted: the next read comes up short.
  void Seek(std::int32_t offset);
  /// Reads exactly size bytes at the current position and advances it;
  /// fewer bytes or a file-system error is a ReadFailure.
  void ReadExact(std::uint8_t* buffer, std::size_t size);
  /// Closes the file; a failing close is a ReadFailure. Idempotent.
  void Close();

 private:
  // A POSIX descriptor or a Windows HANDLE; -1 (INVALID_HANDLE_VALUE) when closed.
  std::intptr_t native_ = -1;
  std::int64_t position_ = 0;
};

}  // namespace kovrel
