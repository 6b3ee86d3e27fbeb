// The reading rules every stage shares: fixed-size records, little-endian
// fields at named offsets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "InputFile.h"
#include "kovrel/Engine.h"

namespace kovrel {

template <std::size_t Size>
using Record = std::array<std::uint8_t, Size>;

/// The little-endian 32-bit value in the four bytes at p. For entries of a
/// table read at once, whose place is known only at run time; a record's
/// fields use U32At.
constexpr std::uint32_t U32Le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

/// The little-endian 16-bit value in the two bytes at p, as U32Le.
constexpr std::uint16_t U16Le(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

/// Little-endian 32-bit field at a fixed offset; the bound is checked when
/// the reading code is compiled.
template <std::size_t Offset, std::size_t Size>
constexpr std::uint32_t U32At(const Record<Size>& r) {
  static_assert(Offset + 4 <= Size, "field lies outside its record");
  return U32Le(r.data() + Offset);
}

template <std::size_t Offset, std::size_t Size>
constexpr std::uint16_t U16At(const Record<Size>& r) {
  static_assert(Offset + 2 <= Size, "field lies outside its record");
  return U16Le(r.data() + Offset);
}

template <std::size_t Offset, std::size_t Size>
constexpr std::int32_t I32At(const Record<Size>& r) {
  return static_cast<std::int32_t>(U32At<Offset>(r));
}

/// A file offset moved on by delta with 32-bit wrap-around: a cursor pushed
/// past 0x7FFFFFFF turns negative and its next read fails.
constexpr std::int32_t Advance(std::int32_t offset, std::uint32_t delta) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(offset) + delta);
}

/// Reads the remaining bytes of a record at the current position.
template <std::size_t Size>
Record<Size> ReadHere(InputFile& file) {
  Record<Size> r;
  file.ReadExact(r.data(), Size);
  return r;
}

/// Positions the file at offset and reads exactly Size bytes.
template <std::size_t Size>
Record<Size> RecordRead(InputFile& file, std::int32_t offset) {
  file.Seek(offset);
  return ReadHere<Size>(file);
}

inline constexpr std::size_t kNameBlockSize = 256;

/// The zero-terminated name held in a fixed field (all of it when no byte
/// is zero), decoded from the ANSI code page.
std::string NameFromField(const std::uint8_t* field, std::size_t size);

/// The file name of the run's path as the log and the root node show it:
/// FileNamePart with any byte sequence that is not UTF-8 (a POSIX name may
/// hold any bytes) replaced by U+FFFD, so the sink only ever sees UTF-8.
std::string ShownFileName(std::string_view path);

/// The name stored at a file offset: 256 bytes are always read there.
std::string ReadNameBlock(InputFile& file, std::int32_t offset);
/// The same into out, replacing what it held and keeping its room.
void ReadNameBlock(InputFile& file, std::int32_t offset, std::string& out);

}  // namespace kovrel
