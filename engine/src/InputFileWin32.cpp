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
  LARGE_INTEGER length{};
  if (::GetFileSizeEx(h, &length)) openedLength_ = length.QuadPart;
  native_ = reinterpret_cast<std::intptr_t>(h);
}

InputFile::~InputFile() {
  if (native_ != -1) ::CloseHandle(Native(native_));
}

std::size_t InputFile::ReadSome(std::int64_t offset, std::uint8_t* buffer, std::size_t size) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  // At most kLongestRead bytes are asked for, so the size fits a DWORD.
  if (!::ReadFile(Native(native_), buffer, static_cast<DWORD>(size), &n, &at)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    throw ReadFailure{};
  }
  return n;
}

void InputFile::Close() {
  inMemory_ = false;
  if (native_ == -1) return;
  const HANDLE h = Native(native_);
  native_ = -1;
  if (!::CloseHandle(h)) throw ReadFailure{};
}

}  // namespace kovrel
