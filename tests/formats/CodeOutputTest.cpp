// The code reading written out: the "program" key of a JSON line and the
// text block, on a description and code reading built by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "CodeSample.h"
#include "kovrel/formats/CollectingSink.h"
#include "kovrel/formats/DumpOutput.h"

namespace kovrel::formats {
namespace {

using ordered_json = nlohmann::ordered_json;
using test::CodeSample;

std::vector<std::string> Keys(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

ordered_json ProgramJson(const ProgramDescription& program, const ProgramCode& code) {
  CollectingSink run;
  std::ostringstream out;
  WriteJsonLine(out, "x.exe", run, program, code, nullptr);
  EXPECT_EQ(out.str().back(), '\n');
  EXPECT_EQ(out.str().find('\n'), out.str().size() - 1) << "one line";
  return ordered_json::parse(out.str())["program"];
}

TEST(CodeJson, ProgramGainsGroupsUnplacedAndTouches) {
  const CodeSample s;
  const ordered_json p = ProgramJson(s.program, s.code);
  EXPECT_EQ(Keys(p), (std::vector<std::string>{"runtime", "code", "subMain", "subMainAddress",
                                               "project", "declares", "modules", "moduleGroups",
                                               "unplaced", "touches", "problems"}));
  EXPECT_EQ(p["moduleGroups"].dump(),
            R"([{"kind":"module group","modules":["modA","modB"],"code":[{"name":null,)"
            R"("index":null,"address":"00402E00","offset":"2E00","pcodeSize":null,)"
            R"("discovered":true,"end":"00402E30","calls":[{"kind":"procedure",)"
            R"("address":"00402D00","name":"Main","at":["00402E08"]}],"indirectCalls":0,)"
            R"("strings":[],"callers":[],"touches":[],"problems":[]}]}])");
  ASSERT_EQ(p["unplaced"].size(), 1u);
  EXPECT_EQ(p["unplaced"][0]["address"], "00403000");
  EXPECT_EQ(p["unplaced"][0]["discovered"], true);
  EXPECT_EQ(p["touches"].dump(), R"(["processes","windows and input"])");
  EXPECT_EQ(p["problems"].dump(), R"(["frmMain.cmdGo event table cannot be read at 1C40",)"
                                  R"("more than 262144 procedures; the rest are left out"])")
      << "the description's problems, then the reading's";
}

TEST(CodeJson, EachProcedureSaysWhatItsCodeDoes) {
  const CodeSample s;
  const ordered_json modules = ProgramJson(s.program, s.code)["modules"];
  ASSERT_EQ(modules.size(), 4u);
  EXPECT_EQ(Keys(modules[0]), (std::vector<std::string>{"name", "kind", "procedureCount",
                                                        "procedures", "controls", "code", "pool"}));
  EXPECT_EQ(modules[0]["code"][0].dump(),
            R"({"name":"cmdGo_Click","index":2,"address":"00402C10","offset":"2C10",)"
            R"("pcodeSize":null,"discovered":false,"end":"00402C40","calls":[)"
            R"({"kind":"import","library":"MSVBVM60.DLL","function":"rtcShell",)"
            R"("at":["00402C1A","00402C30"]},)"
            R"({"kind":"declare","library":"user32","function":"mouse_event","at":["00402C24"]},)"
            R"({"kind":"procedure","address":"00402D00","name":null,"at":["00402C3A"]},)"
            R"({"kind":"procedure","address":"00402C60","name":"Helper","at":["00402C3F"]}],)"
            R"("indirectCalls":3,"strings":[{"text":"notepad.exe","address":"00401044"},)"
            R"({"text":"tab\there \"q\"","address":"00401064"}],"callers":[],)"
            R"("touches":["processes","windows and input"],"problems":[]})");
  EXPECT_EQ(modules[0]["code"][1]["callers"].dump(), R"(["00402C10"])");
  EXPECT_EQ(modules[0]["code"][1]["problems"][0],
            "frmMain.Helper runs off its section at 00403000");
  EXPECT_EQ(modules[0]["code"][2]["end"], nullptr) << "a walk that could not start";
  EXPECT_EQ(modules[0]["code"][2]["discovered"], true);
  EXPECT_EQ(modules[0]["pool"], nullptr) << "native code has no pool";
  EXPECT_EQ(modules[1]["code"][0]["name"], "Main");
  EXPECT_EQ(modules[1]["code"][0]["callers"].dump(), R"(["00402C10","00402E00"])");
  EXPECT_EQ(modules[2]["code"].dump(), "[]");
  EXPECT_EQ(modules[3]["code"][0]["pcodeSize"], 12);
  EXPECT_EQ(modules[3]["code"][0]["end"], nullptr);
  EXPECT_EQ(modules[3]["pool"].dump(),
            R"({"entries":5,"strings":[{"text":"Hello","address":"11001010"}],)"
            R"("declares":[{"library":"user32","function":"mouse_event"}],)"
            R"("imports":[{"library":"MSVBVM60.DLL","function":"rtcMsgBox"}]})");
}

// Each code entry begins as the description's entry of the same procedure
// does, for names short and long, plain and escaped.
TEST(CodeJson, EntriesBeginWithTheDescriptionsKeys) {
  ProgramDescription program;
  program.modules.emplace_back().name = "m";
  ProgramCode code;
  code.modules.resize(1);
  for (std::size_t length = 0; length <= 40; length += 4) {
    std::string name(length, 'n');
    if (length % 8 == 4) name[length / 2] = '"';
    ProcedureCode c = test::CodeAt(0x00401000 + static_cast<std::uint32_t>(length), name);
    c.procedure.index = static_cast<std::uint32_t>(length);
    code.modules[0].code.push_back(c);
    program.modules[0].code.push_back(c.procedure);
  }
  ProcedureCode unnamed = test::CodeAt(0xFFFFFFF0);
  code.modules[0].code.push_back(unnamed);
  program.modules[0].code.push_back(unnamed.procedure);

  CollectingSink run;
  std::ostringstream deep;
  WriteJsonLine(deep, "x.exe", run, &program);
  const ordered_json described = ordered_json::parse(deep.str())["program"]["modules"][0]["code"];
  const ordered_json read = ProgramJson(program, code)["modules"][0]["code"];
  ASSERT_EQ(read.size(), described.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(described[i].dump());
    ordered_json head;
    for (const auto& [key, value] : read[i].items()) {
      if (described[i].contains(key)) head[key] = value;
    }
    EXPECT_EQ(head, described[i]);
    EXPECT_EQ(Keys(read[i]).size(), Keys(described[i]).size() + 8);
  }
}

// An address is eight uppercase hex digits, an offset two or more, the
// digits a number has beyond those kept: at every length of number.
TEST(CodeJson, AddressesAndOffsetsAreUppercaseHexOfTheirLeastDigits) {
  std::vector<std::uint32_t> values = {0, 0xFFFFFFFF, 0x80000000, 0xA, 0xABCDEF01, 0x9F0A3C5B};
  for (int bits = 1; bits <= 32; ++bits) {
    values.push_back(std::uint32_t{1} << (bits - 1));  // one digit more at each 4
    values.push_back(static_cast<std::uint32_t>((std::uint64_t{1} << bits) - 1));  // all ones
  }
  ProgramDescription program;
  program.modules.emplace_back().name = "m";
  ProgramCode code;
  code.modules.resize(1);
  for (const std::uint32_t v : values) {
    ProcedureCode c = test::CodeAt(v);
    c.procedure.offset = static_cast<std::int32_t>(v);
    c.end = ~v;
    code.modules[0].code.push_back(c);
  }
  const ordered_json entries = ProgramJson(program, code)["modules"][0]["code"];
  ASSERT_EQ(entries.size(), values.size());
  const auto hex = [](std::uint32_t v, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, v);
    return std::string(text);
  };
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(hex(values[i], 8));
    EXPECT_EQ(entries[i]["address"], hex(values[i], 8));
    EXPECT_EQ(entries[i]["offset"], hex(values[i], 2));
    EXPECT_EQ(entries[i]["end"], hex(~values[i], 8));
  }
}

TEST(CodeText, EachCodeLineGainsWhatItsCodeDoes) {
  const CodeSample s;
  std::ostringstream text;
  WriteProgramText(text, s.program, s.code);
  EXPECT_EQ(text.str(),
            "Program\n"
            "  Runtime: VB6\n"
            "  Code: native\n"
            "  Sub Main: none\n"
            "  Project: Clicker\n"
            "  Exe name: none\n"
            "  Description: none\n"
            "  Help file: none\n"
            "  Declares: 1\n"
            "    user32: mouse_event\n"
            "  Module frmMain (form), 0 procedures\n"
            "    Code 00402C10 (offset 2C10): cmdGo_Click, index 2, end 00402C40\n"
            "      Calls import MSVBVM60.DLL!rtcShell at 00402C1A, 00402C30\n"
            "      Calls declare user32!mouse_event at 00402C24\n"
            "      Calls procedure 00402D00 at 00402C3A\n"
            "      Calls procedure 00402C60 (Helper) at 00402C3F\n"
            "      Indirect calls: 3\n"
            "      String 00401044 \"notepad.exe\"\n"
            "      String 00401064 \"tab\\x09here \"q\"\"\n"
            "      Touches: processes, windows and input\n"
            "    Code 00402C60 (offset 2C60): Helper, end 00402C90\n"
            "      Called by 00402C10\n"
            "      Problem: frmMain.Helper runs off its section at 00403000\n"
            "    Code 00402CA0 (offset 2CA0): unnamed, discovered, no end\n"
            "  Module modA (module), 0 procedures\n"
            "    Code 00402D00 (offset 2D00): Main, discovered, end 00402D30\n"
            "      Called by 00402C10, 00402E00\n"
            "  Module modB (module), 0 procedures\n"
            "  Module clsPool (class), 0 procedures\n"
            "    P-code 11002040 (offset 10C02040): Describe, 12 bytes\n"
            "    Pool: 5 entries\n"
            "      String 11001010 \"Hello\"\n"
            "      Declare user32!mouse_event\n"
            "      Import MSVBVM60.DLL!rtcMsgBox\n"
            "  Module group modA, modB\n"
            "    Code 00402E00 (offset 2E00): unnamed, discovered, end 00402E30\n"
            "      Calls procedure 00402D00 (Main) at 00402E08\n"
            "  No module\n"
            "    Code 00403000 (offset 3000): unnamed, discovered, end 00403030\n"
            "  Touches: processes, windows and input\n"
            "  Problem: frmMain.cmdGo event table cannot be read at 1C40\n"
            "  Problem: more than 262144 procedures; the rest are left out\n");
}

TEST(CodeText, HostileTextsAreEscapedInTextAndExactInJson) {
  CodeSample s;
  ProcedureCode& c = s.code.modules[0].code[0];
  c.calls[0].library = "lib\x1b[2J";
  c.calls[1].function = "fn\\x07";
  c.calls[3].name = "a\nb";
  c.strings[0].text =
      "\xc2\x9b"
      "31m";
  c.touches[0] = "t\x7f";
  c.problems = {"p\r"};
  std::ostringstream text;
  WriteProgramText(text, s.program, s.code);
  for (const char* line : {"      Calls import lib\\x1b[2J!rtcShell at 00402C1A, 00402C30\n",
                           "      Calls declare user32!fn\\\\x07 at 00402C24\n",
                           "      Calls procedure 00402C60 (a\\x0ab) at 00402C3F\n",
                           "      String 00401044 \"\\xc2\\x9b31m\"\n",
                           "      Touches: t\\x7f, windows and input\n", "      Problem: p\\x0d\n"})
    EXPECT_NE(text.str().find(line), std::string::npos) << line << text.str();

  const ordered_json entry = ProgramJson(s.program, s.code)["modules"][0]["code"][0];
  EXPECT_EQ(entry["calls"][0]["library"], "lib\x1b[2J");
  EXPECT_EQ(entry["calls"][1]["function"], "fn\\x07");
  EXPECT_EQ(entry["calls"][3]["name"], "a\nb");
  EXPECT_EQ(entry["strings"][0]["text"],
            "\xc2\x9b"
            "31m");
  EXPECT_EQ(entry["touches"][0], "t\x7f");
  EXPECT_EQ(entry["problems"][0], "p\r");
}

}  // namespace
}  // namespace kovrel::formats
