// The texts the engine writes numbers, paths and stored names with; front
// ends and tests use the same helpers to show what a run shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kovrel {

/// Uppercase hexadecimal of the unsigned 32-bit value, at least two digits.
std::string HexText(std::uint32_t value);

/// The file name of a path: the text after its last separator ("/" here;
/// "\", "/" or ":" on Windows builds).
std::string FileNamePart(std::string_view path);

/// Windows-1252 bytes as UTF-8 (the five bytes undefined there map to the
/// C1 control of the same value, as Windows does).
std::string DecodeAnsi(std::string_view bytes);
/// The same into out, replacing what it held and keeping its room.
void DecodeAnsi(std::string_view bytes, std::string& out);

/// units UTF-16LE code units at p as UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf16Text(const std::uint8_t* p, std::size_t units);

}  // namespace kovrel
