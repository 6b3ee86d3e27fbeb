/*
 * Turns numbers, paths and text in other encodings into std::string. Both decoders walk their
 * input unit by unit, settle on a code point and hand it to AppendUtf8, which writes one to four
 * bytes, so their results are UTF-8. Neither refuses odd input: undefined bytes and unpaired
 * surrogates still yield a character. The functions share no state and need no order of calls.
 */
#include "kovrel/Text.h"

#include <algorithm>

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
  // The loop runs at least once, so zero already has one digit; this pads 5 to "05", while 0x1A3
  // stays "1A3".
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

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string DecodeAnsi(std::string_view bytes) {
  std::string out;
  DecodeAnsi(bytes, out);
  return out;
}

void DecodeAnsi(std::string_view bytes, std::string& out) {
  // Names are nearly always plain ASCII, which is already UTF-8.
  if (std::all_of(bytes.begin(), bytes.end(),
                  [](char ch) { return static_cast<std::uint8_t>(ch) < 0x80; })) {
    out.assign(bytes);
    return;
  }
  // bytes must not view out's own storage: out is emptied here before bytes is read.
  out.clear();
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto b = static_cast<std::uint8_t>(ch);
    // 0x80 maps to U+20AC and becomes E2 82 AC; 0xE9 lies past the table, keeps its value and
    // becomes C3 A9.
    const char16_t cp = (b >= 0x80 && b < 0xA0) ? kCp1252High[b - 0x80] : char16_t{b};
    AppendUtf8(out, std::uint32_t{cp});
  }
}

std::string Utf16Text(const std::uint8_t* p, std::size_t units) {
  std::string out;
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t u = static_cast<std::uint32_t>(p[2 * i] | p[2 * i + 1] << 8);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      const auto lo = static_cast<std::uint32_t>(p[2 * i + 2] | p[2 * i + 3] << 8);
      if (lo >= 0xDC00 && lo < 0xE000) {
        // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; both units are consumed.
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate that found no partner above has no UTF-8 form, so U+FFFD stands in for it.
    if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
    AppendUtf8(out, u);
  }
  return out;
}

}  // namespace kovrel
