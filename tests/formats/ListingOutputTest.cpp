// The listing's text: each line, a range of lines, a procedure's heading
// and the names procedures are listed by.
#include <gtest/gtest.h>

#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "CodeSample.h"
#include "kovrel/Code.h"
#include "kovrel/formats/ListingOutput.h"

namespace kovrel::formats {
namespace {

// Builds a line from literals. The bytes are copied in one by one, so the list must fit the array
// in ListingLine; the longest here has eleven. The length is taken from the same list, which keeps
// the two in step.
ListingLine Line(ListingLine::Kind kind, std::uint32_t address,
                 std::initializer_list<std::uint8_t> bytes, std::string text,
                 std::string annotation = {}) {
  ListingLine line;
  line.kind = kind;
  line.address = address;
  std::size_t i = 0;
  for (const std::uint8_t b : bytes) line.bytes[i++] = b;
  line.length = static_cast<std::uint8_t>(bytes.size());
  line.text = std::move(text);
  line.annotation = std::move(annotation);
  return line;
}

std::string Written(const ListingLine& line) {
  std::ostringstream out;
  WriteListingLine(out, line);
  return out.str();
}

// The name becomes the end of the test's name, where GoogleTest takes only letters, digits and
// underscores.
struct LineCase {
  const char* name;
  ListingLine line;
  std::string text;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing case by its name instead
// of dumping the object's bytes.
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

class ListingLineTest : public ::testing::TestWithParam<LineCase> {};

// The layout pinned here is eight hex digits of address, two spaces, a byte column 30 characters
// wide, then the text. A byte takes three characters with its space, so ten fill the column
// exactly and eleven take 33 and push the text right instead of being cut. An annotation follows
// after two spaces and a semicolon.
TEST_P(ListingLineTest, IsWrittenAsOneLine) {
  EXPECT_EQ(Written(GetParam().line), GetParam().text);
}

using Kind = ListingLine::Kind;

// Control characters come out as \x and two hex digits in text and annotation alike, so a line
// stays one line. Backslashes differ: an annotation that opens with a quote is taken as already
// escaped and keeps its backslashes single, while a bare name has them doubled, so lib\x is
// written lib\\x. A note leaves the byte column blank even when the line carries bytes, as the
// 0x90 in its case shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListingLineTest,
    ::testing::Values(
        LineCase{"one_byte", Line(Kind::kInstruction, 0x00402C10, {0x55}, "push ebp"),
                 "00402C10  55                            push ebp\n"},
        LineCase{"annotated_call",
                 Line(Kind::kInstruction, 0x00402C1A, {0xFF, 0x15, 0x00, 0x10, 0x40, 0x00},
                      "call [0x00401000]", "MSVBVM60.DLL!rtcMsgBox"),
                 "00402C1A  FF 15 00 10 40 00             call [0x00401000]"
                 "  ; MSVBVM60.DLL!rtcMsgBox\n"},
        LineCase{"ten_bytes_fill_the_column",
                 Line(Kind::kInstruction, 0x10, {0xC7, 0x85, 1, 2, 3, 4, 5, 6, 7, 8},
                      "mov dword ptr [ebp-0x...], 0x..."),
                 "00000010  C7 85 01 02 03 04 05 06 07 08 mov dword ptr [ebp-0x...], "
                 "0x...\n"},
        LineCase{"eleven_bytes_push_the_text",
                 Line(Kind::kInstruction, 0xFFFFFFF0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, "x"),
                 "FFFFFFF0  01 02 03 04 05 06 07 08 09 0A 0B x\n"},
        LineCase{"data_row",
                 Line(Kind::kData, 0x00402C48, {0x40, 0x2C, 0x40, 0x00}, "dd 0x00402C40"),
                 "00402C48  40 2C 40 00                   dd 0x00402C40\n"},
        LineCase{"note_has_no_bytes",
                 Line(Kind::kNote, 0x00402C60, {0x90}, "P-code is not decoded"),
                 "00402C60                                ; P-code is not decoded\n"},
        LineCase{
            "a_quoted_literal_keeps_its_escapes",
            Line(Kind::kInstruction, 0x1000, {0x68, 0, 0, 0, 0}, "push 0x\x1b", "\"two\nlines\\\""),
            "00001000  68 00 00 00 00                push 0x\\x1b"
            "  ; \"two\\x0alines\\\"\n"},
        LineCase{"longer_than_any_instruction",
                 Line(Kind::kNote, 0x1000, {}, std::string(300, 'x'), std::string(100, 'y')),
                 "00001000                                ; " + std::string(300, 'x') + "  ; " +
                     std::string(100, 'y') + "\n"},
        LineCase{
            "a_name_keeps_its_backslashes_apart",
            Line(Kind::kInstruction, 0x1000, {0xE8, 0, 0, 0, 0}, "call 0x00401FD2", "lib\\x!f\x07"),
            "00001000  E8 00 00 00 00                call 0x00401FD2  ; lib\\\\x!f\\x07\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ListingLines, RangeIsClampedToTheListing) {
  Listing listing;
  for (std::uint32_t i = 0; i < 4; ++i)
    listing.lines.push_back(Line(Kind::kInstruction, 0x100 + i, {0x90}, "nop"));
  // Rebuilds the expected text from the addresses alone; every line in the listing is the same
  // one-byte nop, so the address tells which lines were chosen.
  const auto lines = [&](std::initializer_list<std::uint32_t> addresses) {
    std::string text;
    for (const std::uint32_t a : addresses)
      text += Written(Line(Kind::kInstruction, a, {0x90}, "nop"));
    return text;
  };
  // A first at or past the four lines gives empty text, and a huge count means up to the end. For
  // first 9 with the largest count, the sum wraps round to 8, so the end of the range cannot be
  // had by simply adding the two.
  struct {
    std::size_t first, count;
    std::string text;
  } const cases[] = {
      {0, 4, lines({0x100, 0x101, 0x102, 0x103})},
      {1, 2, lines({0x101, 0x102})},
      {3, 100, lines({0x103})},
      {2, 0, ""},
      {4, 1, ""},
      {9, static_cast<std::size_t>(-1), ""},
      {0, static_cast<std::size_t>(-1), lines({0x100, 0x101, 0x102, 0x103})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << "+" << c.count);
    EXPECT_EQ(ListingLinesText(listing, c.first, c.count), c.text);
    std::ostringstream out;
    // The stream form has to give the same text as the string form for the same range.
    WriteListingLines(out, listing, c.first, c.count);
    EXPECT_EQ(out.str(), c.text);
  }
}

// Gives every procedure a length of 0x20, so one at 00402C10 ends at 00402C30, the first address
// after it. Leaving out name and index forces a name made from the address.
ProcedureCode Code(std::uint32_t address, std::optional<std::string> name = {},
                   std::optional<std::uint32_t> index = {}, bool discovered = false) {
  ProcedureCode c = test::CodeAt(address, std::move(name), discovered);
  c.procedure.index = index;
  c.end = address + 0x20;
  return c;
}

// A description of four modules and a code reading with a procedure in
// every place one can be.
struct Sample {
  ProgramDescription program;
  ProgramCode code;
  Sample() {
    for (const char* name : {"frmMain", "modA", "modB", "clsItem"})
      program.modules.emplace_back().name = name;
    // Code is matched to the description by position: entry i here belongs to program.modules[i].
    // The entry for modB stays empty, so a module without procedures is covered too.
    code.modules.resize(4);
    // One procedure for each way to a name: its own, its index, its address, and its address when
    // it was discovered.
    code.modules[0].code = {Code(0x00402C10, "cmdOK_Click"), Code(0x00402C40, {}, 7),
                            Code(0x00402C80), Code(0x00402CC0, {}, {}, true)};
    code.modules[1].code = {Code(0x00402D00, "Main", {}, true)};
    ProcedureCode pcode = Code(0x11002040, "Describe");
    pcode.procedure.pcode = true;
    // A procedure may have no end, which the heading has to say and the address search has to cope
    // with.
    pcode.end.reset();
    code.modules[3].code = {pcode};
    // The pair holds module positions, so this group belongs to modA and modB together.
    code.groups.push_back({{1, 2}, {Code(0x00402E00, {}, {}, true)}});
    code.unplaced = {Code(0x00403000, {}, {}, true)};
  }
};

// The result runs through the modules in order, then the groups, then the unplaced. A given name
// wins even for a discovered procedure, as modA.Main shows; otherwise it is proc_ with the index
// or address, or sub_ with the address if discovered. Groups and unplaced code get no module
// prefix, so there the full and the short name are equal.
TEST(NameProcedures, NamesEachInItsPlace) {
  const Sample s;
  const std::vector<NamedProcedure> named = NameProcedures(s.program, s.code);
  struct Expected {
    const char* name;
    const char* shortName;
    NamedProcedure::Place place;
    const char* owner;
    const ProcedureCode* code;
  };
  using P = NamedProcedure::Place;
  const Expected expected[] = {
      {"frmMain.cmdOK_Click", "cmdOK_Click", P::kModule, "frmMain", &s.code.modules[0].code[0]},
      {"frmMain.proc_7", "proc_7", P::kModule, "frmMain", &s.code.modules[0].code[1]},
      {"frmMain.proc_00402C80", "proc_00402C80", P::kModule, "frmMain", &s.code.modules[0].code[2]},
      {"frmMain.sub_00402CC0", "sub_00402CC0", P::kModule, "frmMain", &s.code.modules[0].code[3]},
      {"modA.Main", "Main", P::kModule, "modA", &s.code.modules[1].code[0]},
      {"clsItem.Describe", "Describe", P::kModule, "clsItem", &s.code.modules[3].code[0]},
      {"sub_00402E00", "sub_00402E00", P::kGroup, "modA, modB", &s.code.groups[0].code[0]},
      {"sub_00403000", "sub_00403000", P::kUnplaced, "", &s.code.unplaced[0]},
  };
  ASSERT_EQ(named.size(), std::size(expected));
  for (std::size_t i = 0; i < named.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(named[i].name, expected[i].name);
    EXPECT_EQ(named[i].shortName, expected[i].shortName);
    EXPECT_EQ(named[i].place, expected[i].place);
    EXPECT_EQ(named[i].owner, expected[i].owner);
    // Compares pointers, not contents: each entry points into the ProgramCode it was made from,
    // which therefore has to outlive it.
    EXPECT_EQ(named[i].code, expected[i].code);
  }
}

TEST(ListingHeading, SaysNameModuleStartAndEnd) {
  const Sample s;
  std::vector<NamedProcedure> named = NameProcedures(s.program, s.code);
  // The owner is a field of its own, so changing it alters the module part of the heading but not
  // the name, and its control character must come out escaped.
  named[0].owner = "frm\x1bMain";
  const std::string expected[] = {
      "Procedure frmMain.cmdOK_Click, module frm\\x1bMain, start 00402C10, end 00402C30\n",
      "Procedure frmMain.proc_7, module frmMain, start 00402C40, end 00402C60\n",
      "Procedure frmMain.proc_00402C80, module frmMain, start 00402C80, end 00402CA0\n",
      "Procedure frmMain.sub_00402CC0, module frmMain, start 00402CC0, end 00402CE0, "
      "discovered\n",
      "Procedure modA.Main, module modA, start 00402D00, end 00402D20, discovered\n",
      "Procedure clsItem.Describe, module clsItem, start 11002040, no end, P-code\n",
      "Procedure sub_00402E00, modules modA, modB, start 00402E00, end 00402E20, discovered\n",
      "Procedure sub_00403000, no module, start 00403000, end 00403020, discovered\n",
  };
  ASSERT_EQ(named.size(), std::size(expected));
  for (std::size_t i = 0; i < named.size(); ++i) {
    std::ostringstream out;
    WriteListingHeading(out, named[i]);
    EXPECT_EQ(out.str(), expected[i]);
  }
}

TEST(WriteListing, HeadingLinesThenProblems) {
  const Sample s;
  // Copying one element out of the temporary vector is fine, because its code pointer leads into
  // s, not into that vector.
  const NamedProcedure named = NameProcedures(s.program, s.code)[0];
  Listing listing;
  listing.lines = {Line(Kind::kInstruction, 0x00402C10, {0x55}, "push ebp"),
                   Line(Kind::kInstruction, 0x00402C11, {0xC3}, "ret")};
  // The trailing newline is part of the message, so it is escaped like other control characters
  // and the problem still takes one line.
  listing.problems = {"frmMain.cmdOK_Click runs off its section at 00402C12\n"};
  std::ostringstream out;
  WriteListing(out, named, listing);
  std::ostringstream heading;
  WriteListingHeading(heading, named);
  EXPECT_EQ(out.str(), heading.str() + ListingLinesText(listing, 0, 2) +
                           "Problem: frmMain.cmdOK_Click runs off its section at 00402C12\\x0a\n");
}

TEST(WriteListings, EachInOrderABlankLineBetweenAskedForAsWritten) {
  const Sample s;
  const std::vector<NamedProcedure> named = NameProcedures(s.program, s.code);
  ASSERT_GE(named.size(), 3u);
  Listing one;
  one.lines = {Line(Kind::kInstruction, 0x00402C10, {0xC3}, "ret")};
  // Returns the text together with the addresses in the order the callback was asked for them, so
  // the order of output and of requests can both be checked.
  const auto write = [&](const std::vector<const NamedProcedure*>& procedures) {
    std::vector<std::uint32_t> asked;
    std::ostringstream out;
    WriteListings(out, procedures, [&](const ProcedureCode& c) {
      asked.push_back(c.procedure.address);
      return one;
    });
    return std::pair(out.str(), asked);
  };
  const auto alone = [&](const NamedProcedure& p) {
    std::ostringstream out;
    WriteListing(out, p, one);
    return out.str();
  };
  EXPECT_EQ(write({}).first, "");
  EXPECT_EQ(write({&named[1]}).first, alone(named[1]));
  // Passed with the higher address first, to show that the caller's order is kept and nothing is
  // sorted. The blank line stands between the two listings, with none after the last.
  const auto [text, asked] = write({&named[2], &named[0]});
  EXPECT_EQ(text, alone(named[2]) + "\n" + alone(named[0]));
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{named[2].code->procedure.address,
                                               named[0].code->procedure.address}));
  // Nothing more is asked for once the output has failed.
  std::ostringstream failed;
  // The stream has failed before the first listing, so its state must be looked at before the
  // callback is called, not just after a write.
  failed.setstate(std::ios::badbit);
  int calls = 0;
  WriteListings(failed, {&named[0], &named[1]}, [&](const ProcedureCode&) {
    ++calls;
    return one;
  });
  EXPECT_EQ(calls, 0);
}

TEST(FindProcedures, ByNameShortNameOrAddress) {
  Sample s;
  // A second Form_Load, so a short name can name two procedures.
  s.program.modules.emplace_back().name = "frmAbout";
  // The fifth entry pairs with frmAbout, added just above; without it, modules[4] would be out of
  // range.
  s.code.modules.resize(5);
  s.code.modules[0].code.push_back(Code(0x00402CF0, "Form_Load"));
  s.code.modules[4].code.push_back(Code(0x00402F00, "Form_Load"));
  // Has to come after the code is added: the entries point into those vectors, and a push_back or
  // resize may move the elements.
  const std::vector<NamedProcedure> named = NameProcedures(s.program, s.code);
  const auto found = [&](std::string_view what) {
    std::vector<std::string> names;
    for (const NamedProcedure* p : FindProcedures(named, what)) names.push_back(p->name);
    return names;
  };
  using Names = std::vector<std::string>;
  // Names match whatever their case, and a short name returns all its bearers in listing order. An
  // address is hex, with or without 0x, and finds the procedure it falls within: 402C1F lies in
  // 402C10 to 402C30, while 402C30 is the end and already outside. A procedure without an end is
  // not found by an address past its start, such as 11002041. A bare 0x, a trailing h and nine
  // digits, too many for 32 bits, find nothing.
  struct {
    const char* what;
    Names names;
  } const cases[] = {
      {"frmMain.cmdOK_Click", {"frmMain.cmdOK_Click"}},
      {"FRMMAIN.CMDOK_CLICK", {"frmMain.cmdOK_Click"}},
      {"cmdok_click", {"frmMain.cmdOK_Click"}},
      {"Form_Load", {"frmMain.Form_Load", "frmAbout.Form_Load"}},
      {"frmAbout.Form_Load", {"frmAbout.Form_Load"}},
      {"sub_00402E00", {"sub_00402E00"}},
      {"modA.Main", {"modA.Main"}},
      {"00402C10", {"frmMain.cmdOK_Click"}},
      {"0x402c10", {"frmMain.cmdOK_Click"}},
      {"0X402C10", {"frmMain.cmdOK_Click"}},
      {"402C1F", {"frmMain.cmdOK_Click"}},
      {"402C30", {}},
      {"11002041", {}},
      {"00402E10", {"sub_00402E00"}},
      {"0x", {}},
      {"", {}},
      {"402C10h", {}},
      {"123456789", {}},
      {"cmdCancel_Click", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(found(c.what), c.names);
  }
}

}  // namespace
}  // namespace kovrel::formats
