// kovrel-dump --code and --disasm: the options and their errors, what the
// code reading adds to the text and JSON outputs and to the symbols, and the
// listing of one procedure or of all; without the options nothing changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CliTestSupport.h"
#include "ImageBuilder.h"
#include "kovrel/Code.h"
#include "kovrel/Program.h"
#include "kovrel/cli/DumpCommand.h"
#include "kovrel/formats/CollectingSink.h"
#include "kovrel/formats/DumpOutput.h"
#include "kovrel/formats/ListingOutput.h"

namespace kovrel::cli {
namespace {

// The writers kovrel-dump prints with.
using namespace kovrel::formats;

using ordered_json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tests the reading of compiled code through kovrel-dump, first at the argument parser and then in
// whole runs. A table of command lines goes through ParseDumpArguments alone, each row giving
// either the fields expected or a piece of the usage error. The CodeDump tests share one folder of
// images, generated before the first of them, and Run turns an image's bare name into its path
// there before it parses and runs. Some expected outputs are rebuilt by calling the library's own
// readers and writers, so they follow a change in those; the fixed names, addresses and stored
// listing are what hold the content still.
struct OptionCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold letters,
  // digits and underscores alone.
  const char* name;
  // Views into string literals, which live as long as the program; a row built from a temporary
  // string would leave them dangling.
  std::vector<std::string_view> args;
  std::optional<std::string> disasm;  // none: no --disasm
  bool code = false;
  const char* error = nullptr;  // a part of the usage error, when one
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in OptionCase's namespace.
// Without it a failing case is printed as the raw bytes of the struct.
void PrintTo(const OptionCase& c, std::ostream* os) {
  *os << c.name;
}

class CodeOptionsTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(CodeOptionsTest, Parses) {
  const OptionCase& c = GetParam();
  const DumpOptions o = ParseDumpArguments(c.args);
  // A row with an error stops here, so the disasm and code values it carries are placeholders that
  // nothing compares.
  if (c.error != nullptr) {
    EXPECT_EQ(o.action, DumpOptions::Action::kUsageError);
    EXPECT_THAT(o.error, HasSubstr(c.error));
    return;
  }
  ASSERT_EQ(o.action, DumpOptions::Action::kDump) << o.error;
  EXPECT_EQ(o.disasm, c.disasm);
  EXPECT_EQ(o.code, c.code);
  // Checked for each row that parses, so it also holds the other way: a row with --disasm and no
  // --code must leave deep false.
  EXPECT_EQ(o.deep, c.code) << "--code implies --deep";
  EXPECT_EQ(o.files, std::vector<std::string>{"a.exe"}) << "a bare --disasm takes no file";
}

// A bare --disasm, an empty value and a star all come out as the empty string, which is distinct
// from the missing value that means no --disasm was given. The rows that differ just in the place
// of the option, before or after a.exe, show that order does not matter.
INSTANTIATE_TEST_SUITE_P(
    Cases, CodeOptionsTest,
    ::testing::Values(
        OptionCase{"code", {"--code", "a.exe"}, {}, true},
        OptionCase{"code_with_json_and_forms", {"a.exe", "--json", "--forms", "--code"}, {}, true},
        OptionCase{"disasm_bare_before_the_file", {"--disasm", "a.exe"}, ""},
        OptionCase{"disasm_bare_after_the_file", {"a.exe", "--disasm"}, ""},
        OptionCase{"disasm_empty_value", {"--disasm=", "a.exe"}, ""},
        OptionCase{"disasm_star", {"--disasm=*", "a.exe"}, ""},
        OptionCase{"disasm_name", {"--disasm=frmMain.cmdOK_Click", "a.exe"}, "frmMain.cmdOK_Click"},
        OptionCase{"disasm_address", {"a.exe", "--disasm=0x402C10"}, "0x402C10"},
        OptionCase{"disasm_last_wins", {"--disasm=x", "--disasm=y", "a.exe"}, "y"},
        OptionCase{"disasm_literal", {"--literal", "--disasm", "a.exe"}, ""},
        OptionCase{"disasm_two_files",
                   {"--disasm", "a.exe", "b.exe"},
                   {},
                   false,
                   "--disasm lists the code of one file"},
        OptionCase{"disasm_files_from",
                   {"--disasm", "--files-from", "list"},
                   {},
                   false,
                   "--disasm lists the code of one file"},
        OptionCase{"disasm_json", {"--disasm", "--json", "a.exe"}, {}, false, "excludes"},
        OptionCase{"disasm_deep", {"--deep", "--disasm", "a.exe"}, {}, false, "excludes"},
        OptionCase{"disasm_code", {"--disasm", "--code", "a.exe"}, {}, false, "excludes"},
        OptionCase{"disasm_forms", {"--disasm", "--forms", "a.exe"}, {}, false, "excludes"},
        OptionCase{"disasm_export_forms",
                   {"--disasm", "--export-forms", "d", "a.exe"},
                   {},
                   false,
                   "excludes"},
        OptionCase{
            "disasm_symbols", {"--disasm", "--symbols", "ida", "a.exe"}, {}, false, "excludes"},
        OptionCase{"code_symbols", {"--code", "--symbols", "r2", "a.exe"}, {}, false, "excludes"},
        OptionCase{"disasm_export_project",
                   {"--disasm", "--export-project", "d", "a.exe"},
                   {},
                   false,
                   "excludes"},
        OptionCase{"disasm_export_pictures",
                   {"--export-pictures", "d", "--disasm", "a.exe"},
                   {},
                   false,
                   "excludes"},
        OptionCase{"disasm_no_file", {"--disasm=x"}, {}, false, "no file given"}),
    [](const auto& p) { return std::string(p.param.name); });

// The spaces and line ends are part of the match: --code needs at least two spaces after it, while
// --disasm[=PROCEDURE] must end its line, so moving its description up beside it fails here.
TEST(CodeUsage, NamesBothOptions) {
  const std::string usage = DumpUsage();
  EXPECT_THAT(usage, HasSubstr("  --code  "));
  EXPECT_THAT(usage, HasSubstr("  --disasm[=PROCEDURE]\n"));
  EXPECT_THAT(usage, ::testing::Not(HasSubstr("{*}")));
}

// Passing the class itself to FolderSuite gives this suite a static folder_ of its own; two suites
// sharing one instantiation would share the pointer. The tests read the images and never write
// them, so they can run in any order.
class CodeDump : public test::FolderSuite<CodeDump> {
 protected:
  static void SetUpTestSuite() {
    // Must come before the first File call, which goes through folder_ and would otherwise follow
    // a null pointer.
    folder_ = new test::SuiteFolder("kovrel-code");
    fixture::BuildVbImage(fixture::CodeProject()).WriteTo(File("Ledger.exe"));
    fixture::BuildVbImage(fixture::PCodeProject()).WriteTo(File("LedgerP.exe"));
    fixture::BuildVbImage(fixture::DeepProject()).WriteTo(File("Inventory.exe"));
    fixture::BuildVbImage(fixture::NativeCodeProject()).WriteTo(File("Code.exe"));
    fixture::BuildVbImage(fixture::PCodePoolProject()).WriteTo(File("CodePCode.exe"));
    fixture::BuildNonVbPe().WriteTo(File("NotVb.exe"));
  }
  using Result = test::Result;
  // Takes the arguments by value because it rewrites them: {"--json", "Ledger.exe"} becomes
  // "--json" and the full path of Ledger.exe. The test is on the ending alone, so an option whose
  // value ended in .exe, such as --disasm=x.exe, would be turned into a path as well.
  static Result Run(std::vector<std::string> args) {
    for (std::string& a : args) {
      if (a.ends_with(".exe")) a = File(a);
    }
    return test::RunArguments(args);
  }
};

// --code adds to what --deep writes and changes nothing before it: the
// run's text and the JSON record up to its "program" key are as without.
TEST_F(CodeDump, CodeAddsAfterTheUnchangedRun) {
  // NotVb.exe is in the list because the program section is written even for a file that is no VB
  // program. For the same reason the status is compared with the plain run's and not with 0.
  for (const char* file : {"Ledger.exe", "LedgerP.exe", "NotVb.exe"}) {
    SCOPED_TRACE(file);
    const Result plain = Run({file});
    const Result code = Run({"--code", file});
    EXPECT_EQ(code.status, plain.status);
    EXPECT_THAT(code.out, StartsWith(plain.out + "Program\n"));
    const Result json = Run({"--json", file});
    const Result codeJson = Run({"--json", "--code", file});
    // The record ends on its "format" key, after what an option adds.
    const std::size_t tail = json.out.rfind(",\"format\":");
    // Stops the test when the key is missing, since substr throws when it is given npos as its
    // start.
    ASSERT_NE(tail, std::string::npos);
    // The two records are compared in pieces around the insertion. With a plain record of A then
    // the format tail, the other must be A, the program key, and the same tail. Searching from the
    // end keeps an earlier occurrence of the same text from moving the cut.
    EXPECT_THAT(codeJson.out, StartsWith(json.out.substr(0, tail) + ",\"program\":"));
    EXPECT_EQ(codeJson.out.substr(codeJson.out.rfind(",\"format\":")), json.out.substr(tail));
  }
}

// The whole record is what the writers make of the engine's two values.
TEST_F(CodeDump, RecordIsTheDescriptionAndItsCodeReadingWritten) {
  // Both sides use the same readers and writers, so this proves how the command joins them, not
  // that their content is right. The program is described first because ReadCode takes that
  // description as input.
  for (const char* file : {"Ledger.exe", "LedgerP.exe", "NotVb.exe"}) {
    SCOPED_TRACE(file);
    const std::string path = File(file);
    const Source source = Source::Path(path);
    const ProgramDescription program = DescribeProgram(source, {}, CodeReading::kLocate);
    const ProgramCode code = ReadCode(path, {}, program);
    CollectingSink run;
    AnalyzeFile(source, run);
    std::ostringstream json, text;
    WriteJsonLine(json, path, run, program, code, nullptr);
    WriteText(text, run);
    WriteProgramText(text, program, code);
    EXPECT_EQ(Run({"--json", "--code", file}).out, json.str());
    EXPECT_EQ(Run({"--code", file}).out, text.str());
    // The record reads the code itself, after letting go of the run's
    // results; the run's log stays for the caller.
    const std::vector<std::string> log = run.log();
    std::ostringstream record;
    // Has to follow WriteJsonLine and WriteText, which still need the results in run; this call
    // empties them, as the check on topLevel shows. That is also why the log is copied beforehand,
    // to compare it afterwards.
    WriteJsonRecord(record, path, run, source, {}, {.code = true});
    EXPECT_EQ(record.str(), json.str());
    EXPECT_EQ(run.log(), log);
    EXPECT_TRUE(run.topLevel().empty());
  }
}

TEST_F(CodeDump, CodeWithFormsKeepsTheFormsAfterTheProgram) {
  const ordered_json doc =
      ordered_json::parse(Run({"--json", "--code", "--forms", "Ledger.exe"}).out);
  // The order can be checked because ordered_json keeps keys as they were read; the plain json
  // type would sort them by name.
  EXPECT_EQ(test::Keys(doc), (std::vector<std::string>{"path", "log", "tree", "program", "forms",
                                                       "formProblems", "format"}));
  EXPECT_TRUE(doc["program"].contains("moduleGroups"));
}

TEST_F(CodeDump, DisasmOfAllListsEveryProcedureInOrder) {
  const std::string path = File("Ledger.exe");
  const Source source = Source::Path(path);
  const ProgramDescription program = DescribeProgram(source, {}, CodeReading::kLocate);
  const ProgramCode code = ReadCode(path, {}, program);
  CodeLister lister(path, {}, program, code);
  std::ostringstream expected;
  bool first = true;
  for (const NamedProcedure& p : NameProcedures(program, code)) {
    // Puts one blank line between listings and none before the first or after the last, so three
    // procedures give two separators.
    if (!first) expected << '\n';
    first = false;
    WriteListing(expected, p, lister.List(*p.code));
  }
  const Result r = Run({"--disasm", "Ledger.exe"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected.str());
  // The expected text is computed, so it would still match if both sides came out empty. This
  // fixed opening rules that out and pins which procedure is first.
  EXPECT_THAT(r.out, StartsWith("Procedure frmLedger.Form_Load, module frmLedger, start 00401E40"));
}

TEST_F(CodeDump, DisasmOfOneByNameOrAddress) {
  const Result byName = Run({"--disasm=frmLedger.cmdAdd_Click", "Ledger.exe"});
  EXPECT_EQ(byName.status, 0);
  EXPECT_THAT(byName.out,
              StartsWith("Procedure frmLedger.cmdAdd_Click, module frmLedger, start 00401E60"));
  // The first header starts at offset 0 with no newline before it, so a match here could come just
  // from a second listing.
  EXPECT_EQ(byName.out.find("\nProcedure "), std::string::npos) << "one procedure only";
  // The name may lack its module and differ in case, and an address may go with or without 0x and
  // leading zeros. 401E61 is one byte past the start at 00401E60: an address inside the code
  // selects the procedure around it.
  for (const char* what : {"cmdadd_click", "00401E60", "0x401e60", "401E61"})
    EXPECT_EQ(Run({std::string("--disasm=") + what, "Ledger.exe"}).out, byName.out) << what;

  // A Property Get and Let share their name, and both are listed.
  const Result property = Run({"--disasm=clsEntry.Amount", "Ledger.exe"});
  EXPECT_EQ(property.status, 0);
  EXPECT_THAT(property.out,
              StartsWith("Procedure clsEntry.Amount, module clsEntry, start 00401F70"));
  EXPECT_THAT(property.out, HasSubstr("\n\nProcedure clsEntry.Amount, module clsEntry, start "
                                      "00401F90"));
}

TEST_F(CodeDump, DisasmOfAnUnknownOrAmbiguousProcedureIsAnError) {
  const Result unknown = Run({"--disasm=cmdNone_Click", "Ledger.exe"});
  EXPECT_EQ(unknown.status, kExitUsage);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "kovrel-dump: " + File("Ledger.exe") +
                             ": no procedure 'cmdNone_Click' (a name as Module.Procedure or "
                             "Procedure, or an address in its code)\n");
  // Reads as an address but lies in no procedure's code, and gets the same message as an unknown
  // name.
  const Result address = Run({"--disasm=0x10", "Ledger.exe"});
  EXPECT_EQ(address.status, kExitUsage);
  EXPECT_THAT(address.err, HasSubstr("no procedure '0x10'"));
  // The argument holds a real escape character, which the message must show as the four characters
  // \x1b; printed raw, it would make a terminal clear its screen.
  const Result hostile = Run({"--disasm=a\x1b[2J", "Ledger.exe"});
  EXPECT_THAT(hostile.err, HasSubstr("no procedure 'a\\x1b[2J'"));

  // Inventory's two forms each have a Form_Load.
  const Result twoForms = Run({"--disasm=form_load", "Inventory.exe"});
  // Unlike the Get and Let pair, these matches have different full names, so nothing is listed.
  // The message repeats the name as typed and gives each candidate's full name and start, either
  // of which can be used for the next try.
  EXPECT_EQ(twoForms.status, kExitUsage);
  EXPECT_EQ(twoForms.out, "");
  EXPECT_EQ(twoForms.err, "kovrel-dump: " + File("Inventory.exe") +
                              ": 'form_load' names 2 procedures: frmMain.Form_Load at 00402CF0, "
                              "frmAbout.Form_Load at 00402D50; give Module.Procedure or an "
                              "address\n");
  EXPECT_EQ(Run({"--disasm=frmAbout.Form_Load", "Inventory.exe"}).status, 0);
}

// The generated sample's listing, as kovrel-dump prints it: every form of
// call, a jump table and its byte index table, an info block, literals,
// discovered procedures and a module group. Written again, after a change
// checked by eye, with
//   build/cli/kovrel-dump --disasm build/samples/Code.exe > tests/cli/golden/Code.disasm
TEST_F(CodeDump, DisasmOfTheCodeSampleIsTheGolden) {
  const Result r = Run({"--disasm", "Code.exe"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // ReadAll gives empty text for a file it cannot open, so a missing golden shows up as a mismatch
  // with the whole listing. The folder macro must expand to a string literal, as it is joined to
  // the file name at compile time.
  EXPECT_EQ(r.out, test::ReadAll(KOVREL_CLI_GOLDEN_DIR "/Code.disasm"));
}

// What the code sample's reading holds reaches each output: every kind of
// call, literals, callers, discovered procedures in a module and in a
// group, what the program touches, a P-code pool.
TEST_F(CodeDump, CodeOfTheSamplesReachesTheRecord) {
  // Copies the program out of the parsed document, which is a temporary and is gone at the end of
  // this statement; a reference would dangle.
  const ordered_json p = ordered_json::parse(Run({"--json", "--code", "Code.exe"}).out)["program"];
  std::set<std::string> kinds;
  std::size_t strings = 0, callers = 0, discovered = 0;
  for (const ordered_json& m : p["modules"]) {
    for (const ordered_json& c : m["code"]) {
      for (const ordered_json& call : c["calls"]) kinds.insert(call["kind"].get<std::string>());
      strings += c["strings"].size();
      callers += c["callers"].size();
      // Adds 1 for each true, and get throws if the value is not a boolean.
      discovered += c["discovered"].get<bool>();
      EXPECT_TRUE(c["end"].is_string()) << c.dump();
    }
  }
  // Equality of the sets asks for two things: each of the three kinds occurs somewhere in the
  // sample, and no other kind does.
  EXPECT_EQ(kinds, (std::set<std::string>{"import", "declare", "procedure"}));
  EXPECT_GT(strings, 0u);
  EXPECT_GT(callers, 0u);
  EXPECT_GT(discovered, 0u);
  // An assertion that stops the test, because the next lines index element 0.
  ASSERT_FALSE(p["moduleGroups"].empty());
  EXPECT_EQ(p["moduleGroups"][0]["kind"], "module group");
  EXPECT_FALSE(p["moduleGroups"][0]["code"].empty());
  EXPECT_FALSE(p["touches"].empty());

  const ordered_json pcode =
      ordered_json::parse(Run({"--json", "--code", "CodePCode.exe"}).out)["program"];
  ASSERT_FALSE(pcode["modules"].empty());
  const ordered_json& pool = pcode["modules"][0]["pool"];
  ASSERT_TRUE(pool.is_object()) << pcode["modules"][0].dump();
  EXPECT_FALSE(pool["strings"].empty());
  EXPECT_FALSE(pool["declares"].empty());
  // P-code procedures have a null end, where those of Code.exe above have a string.
  for (const ordered_json& c : pcode["modules"][0]["code"]) EXPECT_TRUE(c["end"].is_null());
}

// The symbols name the discovered procedures and the literals besides the
// described procedures.
TEST_F(CodeDump, SymbolsOfTheCodeSampleNameItsCodeAndLiterals) {
  // Literals come first and procedures after them, each group by rising address. A discovered
  // procedure is named by its start, so the one at 0x00402260 is modMain.sub_00402260. The
  // addresses depend on the sample's layout, and a change to that image moves them.
  const Result r = Run({"--symbols", "ghidra", "Code.exe"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "str_Hello 0x00402034 l\n"
            "str_C_temp_log_txt 0x00402044 l\n"
            "str_ber 0x00402068 l\n"
            "str_zero 0x004020A4 l\n"
            "str_from_a_module 0x004020B4 l\n"
            "str_group 0x004020D4 l\n"
            "frmMain.Form_Load 0x004020E0 f\n"
            "frmMain.cmdGo_Click 0x00402160 f\n"
            "frmMain.Total 0x004021E0 f\n"
            "SubMain 0x00402230 f\n"
            "modMain.sub_00402260 0x00402260 f\n"
            "modMain.sub_00402290 0x00402290 f\n"
            "modMain.sub_004022C0 0x004022C0 f\n"
            "clsItem.Class_Initialize 0x004022F0 f\n"
            "sub_00402320 0x00402320 f\n");
}

TEST_F(CodeDump, DisasmOfAFileThatIsNoProgram) {
  const Result r = Run({"--disasm", "NotVb.exe"});
  // A file that cannot be listed is a run error, distinct from the usage error given for a
  // procedure that is not found.
  EXPECT_EQ(r.status, kExitRunError);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("This is not a VB executable"));
}

}  // namespace
}  // namespace kovrel::cli
