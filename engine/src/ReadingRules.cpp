#include "ReadingRules.h"

#include <algorithm>
#include <cstring>

namespace kovrel {

std::string HexText(std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char buf[8];
  char* const end = buf + sizeof buf;
  char* first = end;
  do {
    *--first = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  if (end - first < 2) *--first = '0';
  return std::string(first, end);
}

std::string FileNamePart(std::string_view path) {
#ifdef _WIN32
  const auto cut = path.find_last_of("\\/:");
#else
  const auto cut = path.find_last_of('/');
#endif
  if (cut == std::string_view::npos) return std::string(path);
  return std::string(path.substr(cut + 1));
}

namespace {

// Windows-1252 0x80..0x9F; the five bytes it leaves undefined keep their C1 value.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  //
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

void AppendUtf8(std::string& out, char16_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string DecodeAnsi(std::string_view bytes) {
  // Names are nearly always plain ASCII, which is already UTF-8.
  if (std::all_of(bytes.begin(), bytes.end(),
                  [](char ch) { return static_cast<std::uint8_t>(ch) < 0x80; }))
    return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto b = static_cast<std::uint8_t>(ch);
    const char16_t cp = (b >= 0x80 && b < 0xA0) ? kCp1252High[b - 0x80] : char16_t{b};
    AppendUtf8(out, cp);
  }
  return out;
}

std::string NameFromField(const std::uint8_t* field, std::size_t size) {
  const void* zero = std::memchr(field, 0, size);
  const std::size_t len =
      zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - field) : size;
  return DecodeAnsi(std::string_view(reinterpret_cast<const char*>(field), len));
}

std::string ReadNameBlock(InputFile& file, std::int32_t offset) {
  const auto block = RecordRead<kNameBlockSize>(file, offset);
  return NameFromField(block.data(), block.size());
}

namespace {

// Length of the well-formed UTF-8 sequence at s, or 0.
std::size_t Utf8SequenceLength(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const std::uint8_t lead = b(0);
  if (lead < 0x80) return 1;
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
      rest.remove_prefix(1);
    } else {
      out.append(rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace kovrel
