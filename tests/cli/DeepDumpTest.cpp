// kovrel-dump --deep: the program description after each file's usual
// output, as a text block or as the "program" key of its JSON line; without
// --deep nothing changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "CliTestSupport.h"
#include "ImageBuilder.h"
#include "kovrel/Engine.h"
#include "kovrel/Program.h"
#include "kovrel/cli/DumpCommand.h"
#include "kovrel/formats/CollectingSink.h"
#include "kovrel/formats/DumpOutput.h"

namespace kovrel::cli {
namespace {

// The writers kovrel-dump prints with.
using namespace kovrel::formats;

namespace fs = std::filesystem;
using test::Keys;
using ordered_json = nlohmann::ordered_json;

// The images are built once for the whole suite and then just read. Tests that need another
// program write it under a new name (FromMain.exe, Aligned.exe, GridKit.ocx), so the tests do not
// depend on the order they run in.
class DeepDump : public test::FolderSuite<DeepDump> {
 protected:
  // GoogleTest calls this once, before the suite's first test. folder_ has to be set before the
  // first File call, since the paths File returns lie in that folder.
  static void SetUpTestSuite() {
    folder_ = new test::SuiteFolder("kovrel-deep");
    fixture::BuildVbImage(fixture::DeepProject()).WriteTo(File("Inventory.exe"));
    fixture::BuildNonVbPe().WriteTo(File("NotVb.exe"));

    // Every text here holds a byte that is awkward to print: ESC in the exe name, a backslash in
    // the library, BEL in the function, 0x9b in the module name and a newline in the control name.
    // HostileTextsAreEscapedInTextAndExactInJson looks for each of them in both formats, so a
    // change here has to be carried over there.
    fixture::ProjectDesc hostile;
    hostile.programFacts = true;
    hostile.anchor = 0x20;
    hostile.name = "P";
    hostile.exeName = "run\x1b[2J";
    hostile.externals = {{7, "lib\\x", "Fn\x07"}};
    // The handler is given as a memory address and comes out as an offset. The base is 0x400000,
    // so 0x401A2C is printed as "Timer at 1A2C".
    hostile.modules = {{fixture::kKindForm,
                        "frm\x9b",
                        {{0x10040,
                          "tmr\n",
                          fixture::kBase + 0x1A2C,
                          0,
                          {},
                          fixture::IntrinsicGuid(fixture::kGuidTimer)}},
                        {}}};
    fixture::BuildVbImage(hostile).WriteTo(File("Hostile.exe"));
  }

  // Runs the command in this process and returns what it printed. The exit status is not checked,
  // so the helper also serves files whose run fails, such as NotVb.exe. Anything on the error
  // stream fails the test, yet the output is still returned because EXPECT does not stop the
  // function.
  static std::string Dump(std::vector<std::string> files, bool json, bool deep) {
    DumpOptions options;
    options.json = json;
    options.deep = deep;
    for (const std::string& f : files) options.files.push_back(File(f));
    const test::Result r = test::RunOptions(options);
    EXPECT_EQ(r.err, "");
    return r.out;
  }
};

TEST(DeepOption, IsOffUnlessGiven) {
  const std::vector<std::string_view> plain = {"a.exe"};
  EXPECT_FALSE(ParseDumpArguments(plain).deep);
  const std::vector<std::string_view> deep = {"a.exe", "--deep", "--json"};
  const DumpOptions o = ParseDumpArguments(deep);
  EXPECT_EQ(o.action, DumpOptions::Action::kDump);
  EXPECT_TRUE(o.deep);
  EXPECT_TRUE(o.json);
  // Options may follow the file. They must not end up in the file list, nor end the list of files.
  EXPECT_EQ(o.files, std::vector<std::string>{"a.exe"});
  const std::vector<std::string_view> literal = {"--literal", "--deep", "a.exe"};
  const DumpOptions l = ParseDumpArguments(literal);
  EXPECT_TRUE(l.deep);
  EXPECT_TRUE(l.literal) << "the description then reads as the literal run does";
  EXPECT_NE(DumpUsage().find("--deep"), std::string_view::npos);
}

// Two steps: the plain output must equal what AnalyzeFile and WriteText give for the same path,
// and the deep output must then be that plain output with the block appended, compared to the last
// byte.
TEST_F(DeepDump, TextBlockFollowsTheUnchangedOutput) {
  const std::string plain = Dump({"Inventory.exe"}, false, false);
  CollectingSink sink;
  AnalyzeFile(File("Inventory.exe"), sink);
  std::ostringstream run;
  WriteText(run, sink);
  EXPECT_EQ(plain, run.str()) << "without --deep, the run's output and nothing else";

  const std::string deep = Dump({"Inventory.exe"}, false, true);
  // This has to be an ASSERT. If the deep output were shorter than the plain one,
  // substr(plain.size()) on the next line would throw instead of reporting a difference.
  ASSERT_EQ(deep.substr(0, plain.size()), plain);
  // Handlers are listed by their own offset and, further down, by the code they lead to: cmdOK's
  // Click stands at 1A2C while its code is at offset 2C10. The address is that offset plus the
  // base 0x400000, giving 00402C10. Controls without handlers, such as cmdCancel, end after their
  // type, and a module with no code to list, such as modMain, has just its heading.
  EXPECT_EQ(deep.substr(plain.size()),
            "Program\n"
            "  Runtime: VB6\n"
            "  Code: native\n"
            "  Sub Main: none\n"
            "  Project: Inventory\n"
            "  Exe name: Inventory\n"
            "  Description: Stock keeping for the warehouse\n"
            "  Help file: INVENTORY.HLP\n"
            "  Declares: 2\n"
            "    kernel32: GetTickCount\n"
            "    user32: MessageBeep\n"
            "  Module frmMain (form), 9 procedures: RefreshList\n"
            "    cmdOK (CommandButton): Click at 1A2C\n"
            "    cmdCancel (CommandButton)\n"
            "    lblTitle (Label): Click at 1A48\n"
            "    txtName (TextBox): Change at 1A64, GotFocus at 1A80\n"
            "    cboKind (ComboBox): Click at 1A9C\n"
            "    lstItems (ListBox): DblClick at 1AB8\n"
            "    tmrRefresh (Timer): Timer at 1AD4\n"
            "    Form (Form): Load at 1AF0, Unload at 1B0C\n"
            "    Code 00402C10 (offset 2C10): cmdOK_Click\n"
            "    Code 00402C30 (offset 2C30): lblTitle_Click\n"
            "    Code 00402C50 (offset 2C50): txtName_Change\n"
            "    Code 00402C70 (offset 2C70): txtName_GotFocus\n"
            "    Code 00402C90 (offset 2C90): cboKind_Click\n"
            "    Code 00402CB0 (offset 2CB0): lstItems_DblClick\n"
            "    Code 00402CD0 (offset 2CD0): tmrRefresh_Timer\n"
            "    Code 00402CF0 (offset 2CF0): Form_Load\n"
            "    Code 00402D10 (offset 2D10): Form_Unload\n"
            "  Module frmAbout (form), 2 procedures\n"
            "    lblVersion (Label)\n"
            "    cmdClose (CommandButton): Click at 1C00\n"
            "    Form (Form): Load at 1C1C\n"
            "    Code 00402D30 (offset 2D30): cmdClose_Click\n"
            "    Code 00402D50 (offset 2D50): Form_Load\n"
            "  Module modMain (module), 4 procedures\n"
            "  Module clsItem (class), 4 procedures: Price, Price, Describe\n"
            "    Class (Class): Initialize at 1D00\n"
            "    Code 00402D70 (offset 2D70): Class_Initialize\n");
}

TEST_F(DeepDump, TextOfAFileThatIsNoProgram) {
  const std::string plain = Dump({"NotVb.exe"}, false, false);
  // The same file is given twice so that the place of the separator shows too: the blank line
  // comes after the first file's block, not between a file's output and its own block.
  const std::string deep = Dump({"NotVb.exe", "NotVb.exe"}, false, true);
  // Facts that could not be read are printed as "none" rather than left out, so the block keeps
  // its lines for a file that is no program. The reason stands last, as a problem.
  const std::string block =
      "Program\n"
      "  Runtime: none\n"
      "  Code: none\n"
      "  Sub Main: none\n"
      "  Project: none\n"
      "  Exe name: none\n"
      "  Description: none\n"
      "  Help file: none\n"
      "  Declares: 0\n"
      "  Problem: This is not a VB executable (pointer #68 byte sign error)\n";
  EXPECT_EQ(deep, plain + block + "\n" + plain + block) << "each block after its own file";
}

TEST_F(DeepDump, JsonProgramKeyComesAfterTheTree) {
  const std::string plain = Dump({"Inventory.exe"}, true, false);
  // The tail shared by both records. Cutting it off gives the point where the new key goes in:
  // everything before it must match byte for byte, and the tail must still close the line.
  const std::string deep = Dump({"Inventory.exe"}, true, true);
  // The record is the same up to the new key; the format version stays last.
  const std::string last = ",\"format\":1}\n";
  // head is computed on the assumption that the plain record ends in this tail, so the test stops
  // here if it does not.
  ASSERT_EQ(plain.substr(plain.size() - last.size()), last);
  const std::size_t head = plain.size() - last.size();
  EXPECT_EQ(deep.substr(0, head), plain.substr(0, head));
  EXPECT_EQ(deep.substr(deep.size() - last.size()), last);
  EXPECT_EQ(ordered_json::parse(plain).count("program"), 0u);

  const ordered_json doc = ordered_json::parse(deep);
  // Comparing keys in sequence works because ordered_json keeps the order of the text. The default
  // nlohmann::json would sort them by name and hide a misplaced key.
  EXPECT_EQ(Keys(doc), (std::vector<std::string>{"path", "log", "tree", "program", "format"}));
  const ordered_json& p = doc["program"];
  EXPECT_EQ(Keys(p), (std::vector<std::string>{"runtime", "code", "subMain", "subMainAddress",
                                               "project", "declares", "modules", "problems"}));
  EXPECT_EQ(p["runtime"], "VB6");
  EXPECT_EQ(p["code"], "native");
  EXPECT_TRUE(p["subMain"].is_null());
  // Comparing the dumped text of a part checks values, key order and the absence of extra keys in
  // one step. Several expectations below rely on the same thing.
  EXPECT_EQ(p["project"].dump(),
            R"({"name":"Inventory","exeName":"Inventory","description":"Stock keeping for the )"
            R"(warehouse","helpFile":"INVENTORY.HLP"})");
  EXPECT_EQ(p["declares"].dump(), R"([{"library":"kernel32","function":"GetTickCount"},)"
                                  R"({"library":"user32","function":"MessageBeep"}])");
  ASSERT_EQ(p["modules"].size(), 4u);
  const ordered_json& main = p["modules"][0];
  EXPECT_EQ(Keys(main), (std::vector<std::string>{"name", "kind", "procedureCount", "procedures",
                                                  "controls", "code"}));
  EXPECT_EQ(main["kind"], "form");
  EXPECT_EQ(main["procedureCount"], 9);
  EXPECT_EQ(main["procedures"].dump(), R"(["RefreshList"])");
  // txtName is the fourth control and the first with two handlers, so this also covers the
  // separator between handlers and their order.
  EXPECT_EQ(main["controls"][3].dump(),
            R"({"name":"txtName","type":"TextBox","handlers":[{"event":"Change","offset":"1A64"},)"
            R"({"event":"GotFocus","offset":"1A80"}]})");
  // Native code has no p-code size, and this procedure has no index. Both keys are still written,
  // as null, so a reader can count on finding them.
  EXPECT_EQ(main["code"][0].dump(), R"({"name":"cmdOK_Click","index":null,"address":"00402C10",)"
                                    R"("offset":"2C10","pcodeSize":null})");
  EXPECT_EQ(p["modules"][2]["kind"], "module");
  EXPECT_EQ(p["modules"][2]["code"].dump(), "[]")
      << "a standard module's procedures are not stored";
  EXPECT_EQ(p["modules"][3]["controls"][0]["type"], "Class");
  EXPECT_EQ(p["problems"].dump(), "[]");
}

TEST_F(DeepDump, JsonUnknownsAreNullAndProblemsListed) {
  const ordered_json p = ordered_json::parse(Dump({"NotVb.exe"}, true, true))["program"];
  // The project name is an empty string here while the other unknown texts are null, and lists
  // without entries are [] rather than null. The last piece uses R"x(...)x" because the message
  // ends in a parenthesis followed by a quote, which would close a plain R"(...)" literal too
  // early.
  EXPECT_EQ(p.dump(),
            R"({"runtime":null,"code":null,"subMain":null,"subMainAddress":null,)"
            R"("project":{"name":"","exeName":null,)"
            R"("description":null,"helpFile":null},"declares":[],"modules":[],"problems":)"
            R"x(["This is not a VB executable (pointer #68 byte sign error)"]})x");

  fixture::ProjectDesc fromMain;
  fromMain.programFacts = true;
  fromMain.anchor = 0x20;
  // Sub Main is given as an address and reported twice: as offset 1A2C and as the full address
  // 00401A2C, which is the base 0x400000 plus the offset.
  fromMain.subMain = fixture::kBase + 0x1A2C;
  fromMain.startOfData = 0;
  fixture::BuildVbImage(fromMain).WriteTo(File("FromMain.exe"));
  const ordered_json q = ordered_json::parse(Dump({"FromMain.exe"}, true, true))["program"];
  EXPECT_EQ(q["subMain"], "1A2C");
  EXPECT_EQ(q["subMainAddress"], "00401A2C");
  EXPECT_EQ(q["code"], "p-code");
}

// With a file alignment of 0x200 a place in the file no longer equals its place in memory. The
// default rules allow for that and describe the program; the literal rules reject the file, and
// the description must reject it with them.
TEST_F(DeepDump, LiteralDescribesAsTheLiteralRunReads) {
  fixture::ProjectDesc aligned = fixture::DeepProject();
  aligned.fileAlignment = 0x200;
  fixture::BuildVbImage(aligned).WriteTo(File("Aligned.exe"));
  // Runs the command afresh with both JSON and deep on. The status is left unchecked because the
  // literal run is expected to fail.
  const auto program = [&](bool literal) {
    DumpOptions options;
    options.json = options.deep = true;
    options.literal = literal;
    options.files = {File("Aligned.exe")};
    return ordered_json::parse(test::RunOptions(options).out)["program"];
  };
  EXPECT_EQ(program(false)["problems"].dump(), "[]");
  // In Inventory.exe, built from the same project, this handler is at 1A2C. Here it is at E2C,
  // 0xC00 lower, which shows that the offset is a place in the file and not one relative to the
  // image base.
  EXPECT_EQ(program(false)["modules"][0]["controls"][0]["handlers"][0]["offset"], "E2C");
  EXPECT_EQ(program(true)["problems"].dump(),
            R"x(["This is not a VB executable (pointer #68 byte sign error)"])x");
}

TEST_F(DeepDump, ControlLibraryIsWalkedAndDescribedButNotUnderLiteralRules) {
  const fixture::Image gridKit = fixture::BuildVbImage(fixture::ControlLibraryProject());
  gridKit.WriteTo(File("GridKit.ocx"));
  // Returns the exit status and the parsed record, in that order, for the structured bindings
  // below. The record has to be valid JSON in the failing run as well, or the parse throws.
  const auto dump = [&](bool literal) {
    DumpOptions options;
    options.json = options.deep = true;
    options.literal = literal;
    options.files = {File("GridKit.ocx")};
    const test::Result r = test::RunOptions(options);
    return std::make_pair(r.status, ordered_json::parse(r.out));
  };
  const auto [status, doc] = dump(false);
  EXPECT_EQ(status, 0);
  // The builder records in image.at where it put things, so the expected address follows the
  // fixture and is not a fixed number that a change of layout would break.
  EXPECT_EQ(doc["log"].back(), "Module List start address at " +
                                   HexText(static_cast<std::uint32_t>(gridKit.at.moduleList)));
  EXPECT_EQ(doc["tree"][0]["children"].size(), 5u);
  const ordered_json& p = doc["program"];
  EXPECT_EQ(p["project"]["description"], nullptr);
  EXPECT_EQ(p["modules"][0]["kind"], "user control");
  EXPECT_EQ(p["modules"][0]["procedures"].dump(), R"(["Refresh","prtCentré"])");
  EXPECT_EQ(p["modules"][0]["controls"][1]["handlers"][0].dump(),
            R"({"event":"Resize","offset":"1A48"})");
  EXPECT_EQ(p["modules"][1]["kind"], "property page");
  // A user control's and a property page's handlers have their code located too.
  const auto codeAt = [&](std::size_t module, std::size_t k) {
    // Builds the expected address with its JSON quotes, because it is compared with dump() output.
    // The eight digits are the library's own image base plus the place where the builder stored
    // the code.
    return "\"" +
           HexText(gridKit.imageBase +
                   static_cast<std::uint32_t>(gridKit.at.modules[module].procedures[k].code)) +
           "\"";
  };
  EXPECT_EQ(p["modules"][0]["code"].size(), 4u);
  // replace(1, 4, "") drops the four digits after the opening quote, turning an address such as
  // "00402C10" into the offset "2C10". This holds as long as the base has zeros in its low four
  // digits and the offset needs exactly four digits.
  EXPECT_EQ(p["modules"][0]["code"][1].dump(),
            R"({"name":"UserControl_Resize","index":null,"address":)" + codeAt(0, 1) +
                R"(,"offset":)" + codeAt(0, 1).replace(1, 4, "") + R"(,"pcodeSize":null})");
  EXPECT_EQ(p["modules"][1]["code"][0]["address"].dump(), codeAt(1, 0));
  EXPECT_EQ(p["problems"].dump(), "[]");

  const auto [literalStatus, literal] = dump(true);
  // The program that was just walked with status 0 fails as a whole under the literal rules, and
  // the reason is the last log line.
  EXPECT_EQ(literalStatus, 1);
  EXPECT_EQ(literal["log"].back(),
            "ERROR: This is not a VB executable (pointer #68 byte sign error)");
}

TEST_F(DeepDump, HostileTextsAreEscapedInTextAndExactInJson) {
  const std::string text = Dump({"Hostile.exe"}, false, true);
  // Searching from the block's heading on keeps the usual output ahead of it from satisfying the
  // checks below. If there were no block, find would return npos and substr would throw.
  const std::string block = text.substr(text.find("Program\n"));
  EXPECT_NE(block.find("  Exe name: run\\x1b[2J\n"), std::string::npos) << block;
  // A backslash in the data is doubled, so lib\x is printed as lib\\x. Otherwise a real backslash
  // followed by x could not be told from an escaped byte such as \x07.
  EXPECT_NE(block.find("    lib\\\\x: Fn\\x07\n"), std::string::npos) << block;
  // Byte 0x9b is the character U+203A in cp1252, e2 80 ba in UTF-8. It is printable once decoded
  // and therefore shown as it is, not escaped.
  EXPECT_NE(block.find("  Module frm\xe2\x80\xba (form), 0 procedures\n"), std::string::npos)
      << block;
  EXPECT_NE(block.find("    tmr\\x0a (Timer): Timer at 1A2C\n"), std::string::npos) << block;

  // The JSON parser undoes JSON's own escapes, so the values must equal the original texts,
  // without the backslash forms of the text output.
  const ordered_json p = ordered_json::parse(Dump({"Hostile.exe"}, true, true))["program"];
  EXPECT_EQ(p["project"]["exeName"], "run\x1b[2J");
  EXPECT_EQ(p["declares"][0]["library"], "lib\\x");
  EXPECT_EQ(p["declares"][0]["function"], "Fn\x07");
  EXPECT_EQ(p["modules"][0]["name"], "frm\xe2\x80\xba");
  EXPECT_EQ(p["modules"][0]["controls"][0]["name"], "tmr\n");
}

// The program written module by module as it is read is the program
// written from the whole value: with modules, and with none (the head then
// comes at the end).
TEST_F(DeepDump, ProgramWrittenAsReadIsTheWholeValueWritten) {
  // Covers programs with modules, a file that is no program, and missing.exe, which is never
  // written, so the path that cannot be opened is covered too.
  for (const char* name : {"Inventory.exe", "Hostile.exe", "NotVb.exe", "missing.exe"}) {
    SCOPED_TRACE(name);
    const std::string path = File(name);
    const AnalyzeOptions options;
    const ProgramDescription whole = DescribeProgram(path, options, CodeReading::kLocate);
    // Hands the writer a function instead of a value. The writer calls it with its own
    // ModuleReader, and DescribeProgram passes the modules to that while it reads. The same reader
    // is used twice below, each use being a new reading of the file.
    const ProgramReader read = [&](const ModuleReader& each) {
      return DescribeProgram(path, options, CodeReading::kLocate, each);
    };
    CollectingSink run;
    AnalyzeFile(path, run, options);
    std::ostringstream fromWhole, asRead;
    WriteJsonLine(fromWhole, path, run, &whole);
    WriteJsonLine(asRead, path, run, read, nullptr);
    EXPECT_EQ(asRead.str(), fromWhole.str());
    // Guards the comparison above: two lines that both lacked the program key would be equal as
    // well.
    EXPECT_NE(fromWhole.str().find("\"program\":{\"runtime\""), std::string::npos);
    std::ostringstream textFromWhole, textAsRead;
    WriteProgramText(textFromWhole, whole);
    WriteProgramText(textAsRead, read);
    EXPECT_EQ(textAsRead.str(), textFromWhole.str());
  }
}

// Offsets and addresses are written digit by digit into the line: each as
// HexText writes an offset (two digits at least) and as eight digits.
TEST(DeepCodeOutput, OffsetsAndAddressesOfEveryLength) {
  ProgramDescription p;
  // m and c stay valid because p.modules and m.controls do not grow again. The lists that do grow
  // in the loop are m.handlers' counterpart in c and m.code, and code is used just until the next
  // emplace_back.
  ModuleFacts& m = p.modules.emplace_back();
  ControlFacts& c = m.controls.emplace_back();
  // The values lie at steps in the number of hex digits: 0 is written as "00", 0xF as "0F" and
  // 0x100 as "100". The last four surround the sign bit; 0x80000000 is stored as a negative int32
  // and must still come out as "80000000", without a minus sign.
  const std::uint32_t values[] = {0,          1,          0xF,        0x10,
                                  0xFF,       0x100,      0xABCDE,    0x1234567,
                                  0x7FFFFFFF, 0x80000000, 0xDEADBEEF, 0xFFFFFFFF};
  for (const std::uint32_t v : values) {
    c.handlers.push_back({"Click", static_cast<std::int32_t>(v)});
    ProcedureFacts& code = m.code.emplace_back();
    code.address = v;
    code.offset = static_cast<std::int32_t>(v);
  }
  CollectingSink run;
  std::ostringstream json;
  WriteJsonLine(json, "x.exe", run, &p);
  const ordered_json module = ordered_json::parse(json.str())["program"]["modules"][0];
  for (std::size_t i = 0; i < std::size(values); ++i) {
    SCOPED_TRACE(values[i]);
    EXPECT_EQ(module["controls"][0]["handlers"][i]["offset"], HexText(values[i]));
    EXPECT_EQ(module["code"][i]["offset"], HexText(values[i]));
    // Room for eight digits and the terminating NUL. The address is padded, so 0x10 gives
    // "00000010" while the offset beside it gives "10".
    char eight[9];
    std::snprintf(eight, sizeof eight, "%08X", values[i]);
    EXPECT_EQ(module["code"][i]["address"], eight);
  }
}

// Short names go into the line as whole words: a name, type, event and
// procedure name of every length around the word sizes, plain or with a
// byte JSON must escape (or a character of two bytes) at each position,
// comes back exact.
TEST(DeepCodeOutput, NamesOfEveryLengthComeBackExact) {
  // The empty entry stands for plain text. The others are a quote, a backslash, a newline, the
  // highest control character below the space, DEL, and a letter that takes two bytes in UTF-8.
  const std::string specials[] = {"", "\"", "\\", "\n", "\x1f", "\x7f", "\xC3\xA9"};
  std::vector<std::string> texts;
  for (std::size_t length = 0; length <= 40; ++length) {
    for (const std::string& special : specials) {
      // The max gives length 0 one pass, so the empty text is included. A length of n yields one
      // plain text and 6n with a special at some position; with the seven empty ones that makes
      // 4967 texts for the lengths 0 to 40.
      for (std::size_t at = 0; at < std::max<std::size_t>(length, 1); ++at) {
        std::string text(length, 'a');
        // Neighbouring letters differ, so a byte that is lost, repeated or moved by a word copy
        // shows in the comparison. A row of equal letters would hide it.
        for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
        // Replaces one letter, so the text keeps its length, except with the two-byte character,
        // which makes it one byte longer: 40 becomes 41.
        if (!special.empty() && length > 0) text.replace(at, 1, special);
        texts.push_back(text);
        // Without a special the position makes no difference, and further passes would add the
        // same text again.
        if (special.empty()) break;
      }
    }
  }
  ProgramDescription p;
  ModuleFacts& m = p.modules.emplace_back();
  for (const std::string& text : texts) {
    ControlFacts& c = m.controls.emplace_back();
    c.name = text;
    c.type = text;
    c.handlers.push_back({text, 0x1234});
    ProcedureFacts& code = m.code.emplace_back();
    code.name = text;
  }
  CollectingSink run;
  std::ostringstream json;
  WriteJsonLine(json, "x.exe", run, &p);
  const ordered_json module = ordered_json::parse(json.str())["program"]["modules"][0];
  ASSERT_EQ(module["controls"].size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(::testing::PrintToString(texts[i]));
    const ordered_json& c = module["controls"][i];
    EXPECT_EQ(c["name"], texts[i]);
    // An empty type is written as null, while an empty name or event stays an empty string.
    if (texts[i].empty()) {
      EXPECT_TRUE(c["type"].is_null());
    } else {
      EXPECT_EQ(c["type"], texts[i]);
    }
    EXPECT_EQ(c["handlers"][0]["event"], texts[i]);
    EXPECT_EQ(c["handlers"][0]["offset"], "1234");
    // A name that was set to "" comes back as "". One that was never set is written as null, which
    // the next test checks with its unnamed procedure.
    EXPECT_EQ(module["code"][i]["name"], texts[i]);
    EXPECT_EQ(module["code"][i]["address"], "00000000");
  }
}

TEST(DeepCodeOutput, NamesAreEscapedInTextAndExactInJson) {
  ProgramDescription p;
  ModuleFacts m;
  m.name = "frmMain";
  ProcedureFacts accented;
  accented.name = "prtCentr\xC3\xA9";
  accented.index = 3;
  accented.address = 0x00401000;
  accented.offset = 0x1000;
  ProcedureFacts quoted;
  quoted.name = "a\"b\x1b";
  quoted.address = 0x11002040;
  quoted.offset = 0x40;
  // This flag picks the word "P-code" over "Code" in the text output. The size of 1 below covers
  // the singular, "1 byte".
  quoted.pcode = true;
  quoted.pcodeSize = 1;
  ProcedureFacts unnamed;
  unnamed.address = 0x11002080;
  unnamed.offset = 0x80;
  m.code = {accented, quoted, unnamed};
  p.modules = {m};

  CollectingSink run;
  std::ostringstream json;
  WriteJsonLine(json, "x.exe", run, &p);
  const ordered_json code = ordered_json::parse(json.str())["program"]["modules"][0]["code"];
  // dump() leaves characters beyond ASCII as UTF-8 by default, so the accented letter in the
  // expected text matches the two bytes set above.
  EXPECT_EQ(code[0].dump(), R"({"name":"prtCentré","index":3,"address":"00401000",)"
                            R"("offset":"1000","pcodeSize":null})");
  EXPECT_EQ(code[1]["name"], "a\"b\x1b");
  EXPECT_EQ(code[1]["pcodeSize"], 1);
  EXPECT_EQ(code[2].dump(), R"({"name":null,"index":null,"address":"11002080","offset":"80",)"
                            R"("pcodeSize":null})");

  std::ostringstream text;
  WriteProgramText(text, p);
  // The text output escapes the ESC byte but leaves the quote alone, since nothing there is
  // quoted. Index and size are added after the name where they are known.
  EXPECT_THAT(text.str(),
              ::testing::HasSubstr("    Code 00401000 (offset 1000): prtCentr\xC3\xA9, "
                                   "index 3\n"
                                   "    P-code 11002040 (offset 40): a\"b\\x1b, 1 byte\n"
                                   "    Code 11002080 (offset 80): unnamed\n"));
}

// Controls from the component table carry their OCX and their handlers'
// DISPIDs; an unnamed one with a DISPID is null by its slot. Controls and
// handlers without them are written as they always were.
TEST(DeepCodeOutput, OcxAndDispidsOnlyWhereKnown) {
  ProgramDescription p;
  ModuleFacts m;
  m.name = "Form1";
  ControlFacts grid;
  grid.name = "lvw";
  grid.type = "MSComctlLib.ListView";
  grid.ocx = "MSCOMCTL.OCX";
  // The values are event text, offset, slot, whether the event's real name is known, and DISPID. A
  // known name is kept and gets its DISPID if there is one. An unknown one with a DISPID becomes
  // null plus slot and DISPID; without a DISPID the text "Event 3" remains and no slot is written.
  grid.handlers = {{"GotFocus", 0x10, 0, true, std::nullopt},
                   {"ItemClick", 0x20, 9, true, 4},
                   {"Event 12", 0x30, 12, false, -1550},
                   {"Event 3", 0x40, 3, false, std::nullopt}};
  ControlFacts own;
  own.name = "btn";
  own.type = "{00000000-0000-0000-0000-000000000000}";
  // An ocx that is set but empty differs from one that is not set: here the JSON has "ocx":null,
  // while the plain control below has no such key. The text output shows no file name for either.
  own.ocx = "";
  own.handlers = {{"Event 9", 0x50, 9, false, 1}};
  ControlFacts plain;
  plain.name = "cmd";
  plain.type = "CommandButton";
  plain.handlers = {{"Click", 0x60, 0, true, std::nullopt},
                    {"Event 20", 0x70, 20, false, std::nullopt}};
  m.controls = {grid, own, plain};
  p.modules = {m};

  CollectingSink run;
  std::ostringstream json;
  WriteJsonLine(json, "x.exe", run, &p);
  const ordered_json controls =
      ordered_json::parse(json.str())["program"]["modules"][0]["controls"];
  EXPECT_EQ(controls[0].dump(),
            R"({"name":"lvw","type":"MSComctlLib.ListView","ocx":"MSCOMCTL.OCX","handlers":[)"
            R"({"event":"GotFocus","offset":"10"},{"event":"ItemClick","dispid":4,"offset":"20"},)"
            R"({"event":null,"slot":12,"dispid":-1550,"offset":"30"},)"
            R"({"event":"Event 3","offset":"40"}]})");
  EXPECT_EQ(controls[1].dump(),
            R"({"name":"btn","type":"{00000000-0000-0000-0000-000000000000}","ocx":null,)"
            R"("handlers":[{"event":null,"slot":9,"dispid":1,"offset":"50"}]})");
  EXPECT_EQ(controls[2].dump(),
            R"({"name":"cmd","type":"CommandButton","handlers":[)"
            R"({"event":"Click","offset":"60"},{"event":"Event 20","offset":"70"}]})");

  std::ostringstream text;
  WriteProgramText(text, p);
  // In the text a DISPID appears just where the event has no real name: Event 12 carries -1550,
  // while ItemClick is printed without its 4.
  EXPECT_THAT(text.str(),
              ::testing::HasSubstr("    lvw (MSComctlLib.ListView, MSCOMCTL.OCX): GotFocus at 10, "
                                   "ItemClick at 20, Event 12 (DISPID -1550) at 30, Event 3 at 40\n"
                                   "    btn ({00000000-0000-0000-0000-000000000000}): "
                                   "Event 9 (DISPID 1) at 50\n"
                                   "    cmd (CommandButton): Click at 60, Event 20 at 70\n"));
}

}  // namespace
}  // namespace kovrel::cli
