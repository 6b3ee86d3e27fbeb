// Symbols with a code reading: the discovered procedures and the string
// literals named beside the described procedures, in each format's way.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "CodeSample.h"
#include "kovrel/formats/SymbolOutput.h"

namespace kovrel::formats {
namespace {

using test::CodeSample;

struct Expected {
  const char* name;
  std::uint32_t address;
  bool function, alias, literal;
};

TEST(CodeSymbols, DiscoveredProceduresAndLiteralsAreNamed) {
  CodeSample s;
  s.program.subMainAddress = 0x00402D00;
  // A literal two procedures use is named once.
  s.code.modules[0].code[1].strings = {s.code.modules[0].code[0].strings[0]};
  const std::vector<Symbol> symbols = ProgramSymbols(s.program, s.code);
  const Expected expected[] = {
      {"str_notepad_exe", 0x00401044, false, false, true},
      {"str_tab_here_q", 0x00401064, false, false, true},
      {"frmMain.cmdGo_Click", 0x00402C10, true, false, false},
      {"frmMain.Helper", 0x00402C60, true, false, false},
      {"frmMain.sub_00402CA0", 0x00402CA0, true, false, false},
      {"SubMain", 0x00402D00, true, false, false},  // not modA.Main again
      {"sub_00402E00", 0x00402E00, true, false, false},
      {"sub_00403000", 0x00403000, true, false, false},
      {"str_Hello", 0x11001010, false, false, true},
      {"clsPool.Describe", 0x11002040, false, false, false},
  };
  ASSERT_EQ(symbols.size(), std::size(expected));
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(symbols[i].name, expected[i].name);
    EXPECT_EQ(symbols[i].address, expected[i].address);
    EXPECT_EQ(symbols[i].function, expected[i].function);
    EXPECT_EQ(symbols[i].alias, expected[i].alias);
    EXPECT_EQ(symbols[i].literal, expected[i].literal);
  }
}

// The symbols of one module with one procedure that uses these literals.
std::vector<Symbol> SymbolsWithLiterals(std::vector<StringFacts> strings) {
  ProgramDescription program;
  program.modules.emplace_back().name = "m";
  ProgramCode code;
  ProcedureCode& p = code.modules.emplace_back().code.emplace_back(test::CodeAt(0x00402000));
  p.strings = std::move(strings);
  return ProgramSymbols(program, code);
}

TEST(CodeSymbols, LiteralNamesComeFromTheirText) {
  struct {
    std::string text;
    std::string name;
  } const cases[] = {
      {"Hello World!", "str_Hello_World"},
      {"  leading and trailing  ", "str_leading_and_trailing"},
      {"C:\\Program Files\\x.ini", "str_C_Program_Files_x_ini"},
      {std::string(30, 'a'), "str_" + std::string(24, 'a')},
      {"abcdefghijklmnopqrstuvw!xyz", "str_abcdefghijklmnopqrstuvw"},
      {"snake_case", "str_snake_case"},
      {"", "str_00401000"},
      {"\r\n", "str_00401000"},
      {"___", "str_00401000"},
      {"caf\xC3\xA9", "str_caf"},
      {"\xC3\xA9t\xC3\xA9", "str_t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<Symbol> symbols = SymbolsWithLiterals({{c.text, 0x00401000}});
    ASSERT_EQ(symbols.size(), 2u);
    EXPECT_EQ(symbols[0].name, c.name);
    EXPECT_TRUE(symbols[0].literal);
  }
}

TEST(CodeSymbols, SameTextAtTwoAddressesGetsTwoNames) {
  const std::vector<Symbol> symbols = SymbolsWithLiterals({{"OK", 0x00401000}, {"OK", 0x00401010}});
  ASSERT_EQ(symbols.size(), 3u);
  EXPECT_EQ(symbols[0].name, "str_OK");
  EXPECT_EQ(symbols[1].name, "str_OK_2");
}

// Every format writes a literal its own way: a label where that is all
// there is, a UTF-16 string made first in IDA.
TEST(CodeSymbols, EachFormatWritesLiteralsItsWay) {
  const std::vector<Symbol> symbols = {
      {"str_Hello", 0x00401044, false, false, true},
      {"frmMain.sub_00402CA0", 0x00402CA0, true, false, false},
  };
  const SymbolTarget target{"Clicker.exe", 0x00400000};
  const auto written = [&](std::string_view format) {
    std::ostringstream out;
    FindSymbolFormat(format)->write(out, symbols, target);
    return out.str();
  };
  EXPECT_EQ(written("ghidra"),
            "str_Hello 0x00401044 l\n"
            "frmMain.sub_00402CA0 0x00402CA0 f\n");
  EXPECT_EQ(written("ida"),
            "#include <idc.idc>\n\nstatic main()\n{\n"
            "  create_strlit(0x00401044, 0, STRTYPE_C_16);\n"
            "  set_name(0x00401044, \"str_Hello\", SN_NOWARN|SN_NOCHECK);\n"
            "  add_func(0x00402CA0);\n"
            "  set_name(0x00402CA0, \"frmMain.sub_00402CA0\", SN_NOWARN|SN_NOCHECK);\n"
            "}\n");
  EXPECT_EQ(written("r2"),
            "fs kovrel\n"
            "f str_Hello @ 0x00401044\n"
            "f frmMain.sub_00402CA0 @ 0x00402CA0\n"
            "af @ 0x00402CA0\n"
            "afn frmMain.sub_00402CA0 @ 0x00402CA0\n");
  EXPECT_EQ(written("x64dbg"),
            "{\"labels\":[\n"
            "{\"module\":\"Clicker.exe\",\"address\":\"0x1044\",\"manual\":true,"
            "\"text\":\"str_Hello\"},\n"
            "{\"module\":\"Clicker.exe\",\"address\":\"0x2CA0\",\"manual\":true,"
            "\"text\":\"frmMain.sub_00402CA0\"}\n"
            "],\"comments\":[\n]}\n");
}

}  // namespace
}  // namespace kovrel::formats
