/*
 * Turns fixed-size name fields into UTF-8 and makes a path's file name fit to show. Names are cut
 * at the first zero byte and decoded by DecodeAnsi; reading one from the file also moves the
 * file's position. ShownFileName instead keeps well-formed UTF-8 as it is.
 */
#include "ReadingRules.h"

#include <algorithm>
#include <cstring>

namespace kovrel {

namespace {

// The view points into field, so decode it while those bytes are still in place.
std::string_view FieldText(const std::uint8_t* field, std::size_t size) {
  const void* zero = std::memchr(field, 0, size);
  const std::size_t len =
      zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - field) : size;
  return {reinterpret_cast<const char*>(field), len};
}

}  // namespace

std::string NameFromField(const std::uint8_t* field, std::size_t size) {
  return DecodeAnsi(FieldText(field, size));
}

std::string ReadNameBlock(InputFile& file, std::int32_t offset) {
  std::string name;
  ReadNameBlock(file, offset, name);
  return name;
}

void ReadNameBlock(InputFile& file, std::int32_t offset, std::string& out) {
  file.Seek(offset);
  Record<kNameBlockSize> scratch;
  DecodeAnsi(FieldText(file.ReadSpan(kNameBlockSize, scratch.data()), kNameBlockSize), out);
}

namespace {

// Length of the well-formed UTF-8 sequence at s, or 0.
std::size_t Utf8SequenceLength(std::string_view s) {
  // Reads s[0] at once, so s must not be empty; cont checks the bound for later bytes, and a
  // sequence cut off at the end yields 0.
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const std::uint8_t lead = b(0);
  if (lead < 0x80) return 1;
  // C0 and C1 are left out because they could only begin overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) return cont(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (lead == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (lead == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (lead == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (lead == 0xF4 && b(1) > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string ShownFileName(std::string_view path) {
  const std::string name = FileNamePart(path);
  std::string out;
  out.reserve(name.size());
  std::string_view rest = name;
  while (!rest.empty()) {
    const std::size_t n = Utf8SequenceLength(rest);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Dropping one byte at a time lets the next valid character survive; a trailing E2 82
      // becomes two replacement characters.
      rest.remove_prefix(1);
    } else {
      out.append(rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace kovrel
