/*
 * Checks the engine's small conversion rules on plain values, without a file: hexadecimal text,
 * addresses to file offsets, the file name in a path, and ANSI text to UTF-8. The first two work
 * as a chain, since an address becomes a signed offset and its 32 bits become the text that is
 * shown. The cases do not depend on each other, except that the decoding table reuses one output
 * string to show that old content is replaced.
 */
#include <gtest/gtest.h>

#include <string>

#include "kovrel/Engine.h"

namespace kovrel {
namespace {

// Short values are padded to two digits, while longer ones take just the digits they need, so
// 0x100 gives three.
TEST(HexText, WritesUppercaseWithAtLeastTwoDigits) {
  const struct {
    std::uint32_t value;
    const char* text;
  } cases[] = {
      {0, "00"},
      {0x0A, "0A"},
      {0x10, "10"},
      {0xFF, "FF"},
      {0x100, "100"},
      {0x1A2C, "1A2C"},
      {0x400000, "400000"},
      {0x80000000, "80000000"},
      {0xFFFFFFFF, "FFFFFFFF"},
      {0xFFC00000, "FFC00000"},
      {0xABCDEF, "ABCDEF"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexText(c.value), c.text) << c.value;
}

// 0x300000 less the base 0x400000 is -0x100000, and its 32 bits read as unsigned are FFF00000.
TEST(HexText, NegativeOffsetShowsEightDigits) {
  EXPECT_EQ(HexText(static_cast<std::uint32_t>(OffsetOfAddress(0x300000))), "FFF00000");
  EXPECT_EQ(HexText(static_cast<std::uint32_t>(OffsetOfAddress(0))), "FFC00000");
}

// Address 0x803FFFFF gives the largest offset, 0x7FFFFFFF. From 0x80400000 on the result turns
// negative, and the file layer refuses such positions.
TEST(OffsetOfAddress, WrapsOn32BitsAndIsSigned) {
  EXPECT_EQ(OffsetOfAddress(0x400000), 0);
  EXPECT_EQ(OffsetOfAddress(0x401A2C), 0x1A2C);
  EXPECT_EQ(OffsetOfAddress(0x803FFFFF), 0x7FFFFFFF);
  EXPECT_LT(OffsetOfAddress(0x80400000), 0);
  EXPECT_LT(OffsetOfAddress(0x3FFFFF), 0);
  EXPECT_EQ(OffsetOfAddress(0x3FFFFF), -1);
}

// A path that ends in a separator has an empty name, not the name of its last directory.
TEST(FileNamePart, TakesTheTextAfterTheLastSeparator) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"", ""},
      {"a.exe", "a.exe"},
      {"/tmp/a.exe", "a.exe"},
      {"/tmp/dir/", ""},
      {"/", ""},
      {"rel/dir/b c.exe", "b c.exe"},
#ifdef _WIN32
      {"C:\\TOOLS\\A.EXE", "A.EXE"},
      {"C:A.EXE", "A.EXE"},
#else
      // Backslashes and colons are ordinary characters in POSIX names.
      {"/x/C:\\TOOLS\\A.EXE", "C:\\TOOLS\\A.EXE"},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(FileNamePart(c.path), c.name) << c.path;
}

TEST(DecodeAnsi, MapsWindows1252ToUtf8) {
  const struct {
    std::string bytes;
    std::string utf8;
  } cases[] = {
      {"Form1", "Form1"},
      {"\x80", "\xE2\x82\xAC"},  // euro sign
      {"\x85", "\xE2\x80\xA6"},  // ellipsis
      {"\x8A", "\xC5\xA0"},      // S caron
      {"\x99", "\xE2\x84\xA2"},  // trade mark
      {"\x9F", "\xC5\xB8"},      // Y diaeresis
      {"\xA0", "\xC2\xA0"},      // no-break space
      {"\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},
      {"\xFF", "\xC3\xBF"},
      // Undefined in 1252: kept as the C1 control of the same value.
      {"\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
      {std::string("\x1B[2J", 4), std::string("\x1B[2J", 4)},
  };
  // Into a text that held something else, longer or shorter.
  std::string into = "held before, and longer than any case";
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeAnsi(c.bytes), c.utf8);
    // The same string goes through all the cases, so appending to it or leaving an old tail would
    // show.
    DecodeAnsi(c.bytes, into);
    EXPECT_EQ(into, c.utf8);
  }
}

TEST(DecodeAnsi, EveryByteGivesValidUtf8OfOneCharacter) {
  for (int b = 1; b < 256; ++b) {
    const std::string out = DecodeAnsi(std::string(1, static_cast<char>(b)));
    ASSERT_FALSE(out.empty());
    const auto lead = static_cast<unsigned char>(out[0]);
    // The first byte tells the length: 0xE9 becomes C3 A9, two bytes, and 0x80 becomes E2 82 AC,
    // three.
    const std::size_t expected = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : 3;
    EXPECT_EQ(out.size(), expected) << b;
    for (std::size_t i = 1; i < out.size(); ++i)
      EXPECT_EQ(static_cast<unsigned char>(out[i]) & 0xC0, 0x80) << b;
  }
}

}  // namespace
}  // namespace kovrel
