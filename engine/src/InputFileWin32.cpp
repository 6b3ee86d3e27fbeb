// The Windows file layer: the same contract as the POSIX one. Paths arrive
// as UTF-8; others may go on reading, writing and deleting the file.
#include <windows.h>

#include <string>

#include "InputFile.h"

namespace kovrel {
namespace {

HANDLE Native(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

std::wstring Widen(std::string_view utf8) {
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                      static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) throw OpenFailure{};
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        wide.data(), n);
  return wide;
}

}  // namespace

InputFile::InputFile(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) throw OpenFailure{};
  const HANDLE h = ::CreateFileW(Widen(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw OpenFailure{};
  // Devices and pipes are not files to analyse (folders fail CreateFileW).
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    throw OpenFailure{};
  }
  native_ = reinterpret_cast<std::intptr_t>(h);
}

InputFile::~InputFile() {
  if (native_ != -1) ::CloseHandle(Native(native_));
}

void InputFile::Seek(std::int32_t offset) {
  if (offset < 0) throw ReadFailure{};
  position_ = offset;
}

void InputFile::ReadExact(std::uint8_t* buffer, std::size_t size) {
  if (native_ == -1) throw ReadFailure{};
  std::size_t got = 0;
  while (got < size) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(position_);
    at.OffsetHigh = static_cast<DWORD>(position_ >> 32);
    DWORD n = 0;
    if (!::ReadFile(Native(native_), buffer + got, static_cast<DWORD>(size - got), &n, &at))
      throw ReadFailure{};  // includes ERROR_HANDLE_EOF
    if (n == 0) throw ReadFailure{};
    got += n;
    position_ += n;
  }
}

void InputFile::Close() {
  if (native_ == -1) return;
  const HANDLE h = Native(native_);
  native_ = -1;
  if (!::CloseHandle(h)) throw ReadFailure{};
}

}  // namespace kovrel
