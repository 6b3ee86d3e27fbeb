// kovrel-dump --symbols: each format's file for a generated program, names
// made safe and unique, one file per input with --output-dir (never over an
// input), and every native address the file names really starting a
// procedure, as a disassembler sees it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CliTestSupport.h"
#include "ImageBuilder.h"
#include "kovrel/Program.h"
#include "kovrel/cli/DumpCommand.h"
#include "kovrel/formats/SymbolOutput.h"

namespace kovrel::cli {
namespace {

// The writers kovrel-dump prints with.
using namespace kovrel::formats;

namespace fs = std::filesystem;
using test::ReadAll;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the command in-process on small generated executables and compares its exit status, output
// and error text with fixed expectations. The suite's set-up writes a native program, a p-code
// program and a PE that is not VB into one folder, and Symbols turns a format and file names into
// an argument list and returns the run's result. Name making, argument parsing and the addresses
// themselves are checked by calling the library directly. The folder is shared by the suite, so a
// test that puts an extra input beside the three must take it away again.
class SymbolsDump : public test::FolderSuite<SymbolsDump> {
 protected:
  static void SetUpTestSuite() {
    folder_ = new test::SuiteFolder("kovrel-symbols");
    fixture::BuildVbImage(fixture::CodeProject()).WriteTo(File("Ledger.exe"));
    fixture::BuildVbImage(fixture::PCodeProject()).WriteTo(File("LedgerP.exe"));
    fixture::BuildNonVbPe().WriteTo(File("NotVb.exe"));
  }
  using Result = test::Result;
  // The input names are resolved with File, but outputDir goes through unchanged, so callers pass
  // a full path for it. Without outputDir the option is left out and the symbols come back in
  // Result::out, which works for a single input: the parser refuses two.
  static Result Symbols(const std::string& format, std::vector<std::string> files,
                        std::optional<std::string> outputDir = std::nullopt) {
    std::vector<std::string> args = {"--symbols", format};
    if (outputDir) {
      args.push_back("--output-dir");
      args.push_back(*outputDir);
    }
    for (const std::string& f : files) args.push_back(File(f));
    return test::RunArguments(args);
  }
};

// The generated program's procedures: Sub Main, a form whose cmdUndo_Click
// shares cmdClear_Click's body and whose private Sub has no name the file
// keeps, and a class with a Property Get and Let of one name.
TEST_F(SymbolsDump, GhidraGolden) {
  const Result r = Symbols("ghidra", {"Ledger.exe"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The last column is f for a function and l for a plain label. cmdClear_Click comes first at
  // 0x00401E80 and becomes the function; cmdUndo_Click has the same address, so its name is kept
  // as a label there.
  EXPECT_EQ(r.out,
            "SubMain 0x004014C0 f\n"
            "frmLedger.Form_Load 0x00401E40 f\n"
            "frmLedger.cmdAdd_Click 0x00401E60 f\n"
            "frmLedger.cmdClear_Click 0x00401E80 f\n"
            "frmLedger.cmdUndo_Click 0x00401E80 l\n"
            "frmLedger.Form_Unload 0x00401EA0 f\n"
            "frmLedger.proc_6 0x00401EC0 f\n"
            "frmLedger.Total 0x00401EE0 f\n"
            "clsEntry.Class_Initialize 0x00401F50 f\n"
            "clsEntry.Amount 0x00401F70 f\n"
            "clsEntry.Amount_2 0x00401F90 f\n"
            "clsEntry.Post 0x00401FB0 f\n");
}

TEST_F(SymbolsDump, GhidraGoldenForPCodeHasLabelsOnly) {
  const Result r = Symbols("ghidra", {"LedgerP.exe"});
  EXPECT_EQ(r.status, 0);
  // P-code is not machine code, so an f here would have Ghidra disassemble bytes that are no x86
  // instructions. In this program cmdUndo_Click has an address of its own, 0x00401F20, unlike in
  // the native one.
  EXPECT_EQ(r.out,
            "SubMain 0x004014C0 l\n"
            "frmLedger.Form_Load 0x00401E6C l\n"
            "frmLedger.cmdAdd_Click 0x00401EC0 l\n"
            "frmLedger.cmdClear_Click 0x00401EF0 l\n"
            "frmLedger.cmdUndo_Click 0x00401F20 l\n"
            "frmLedger.Form_Unload 0x00401F50 l\n"
            "frmLedger.proc_6 0x00401F80 l\n"
            "frmLedger.Total 0x00401FB0 l\n"
            "clsEntry.Class_Initialize 0x00402058 l\n"
            "clsEntry.Amount 0x00402088 l\n"
            "clsEntry.Amount_2 0x004020B8 l\n"
            "clsEntry.Post 0x004020E8 l\n");
}

TEST_F(SymbolsDump, IdaGolden) {
  const Result r = Symbols("ida", {"Ledger.exe"});
  EXPECT_EQ(r.status, 0);
  // add_func comes before set_name so that the name lands on an existing function. An address
  // holds one name in IDA, so a second set_name at 0x00401E80 would replace cmdClear_Click; the
  // other name goes into a comment instead.
  EXPECT_EQ(r.out,
            "#include <idc.idc>\n"
            "\n"
            "static main()\n"
            "{\n"
            "  add_func(0x004014C0);\n"
            "  set_name(0x004014C0, \"SubMain\", SN_NOWARN|SN_NOCHECK);\n"
            "  add_func(0x00401E40);\n"
            "  set_name(0x00401E40, \"frmLedger.Form_Load\", SN_NOWARN|SN_NOCHECK);\n"
            "  add_func(0x00401E60);\n"
            "  set_name(0x00401E60, \"frmLedger.cmdAdd_Click\", SN_NOWARN|SN_NOCHECK);\n"
            "  add_func(0x00401E80);\n"
            "  set_name(0x00401E80, \"frmLedger.cmdClear_Click\", SN_NOWARN|SN_NOCHECK);\n"
            "  set_cmt(0x00401E80, \"also frmLedger.cmdUndo_Click\", 1);\n"
            "  add_func(0x00401EA0);\n"
            "  set_name(0x00401EA0, \"frmLedger.Form_Unload\", SN_NOWARN|SN_NOCHECK);\n"
            "  add_func(0x00401EC0);\n"
            "  set_name(0x00401EC0, \"frmLedger.proc_6\", SN_NOWARN|SN_NOCHECK);\n"
            "  add_func(0x00401EE0);\n"
            "  set_name(0x00401EE0, \"frmLedger.Total\", SN_NOWARN|SN_NOCHECK);\n"
            "  add_func(0x00401F50);\n"
            "  set_name(0x00401F50, \"clsEntry.Class_Initialize\", SN_NOWARN|SN_NOCHECK);\n"
            "  add_func(0x00401F70);\n"
            "  set_name(0x00401F70, \"clsEntry.Amount\", SN_NOWARN|SN_NOCHECK);\n"
            "  add_func(0x00401F90);\n"
            "  set_name(0x00401F90, \"clsEntry.Amount_2\", SN_NOWARN|SN_NOCHECK);\n"
            "  add_func(0x00401FB0);\n"
            "  set_name(0x00401FB0, \"clsEntry.Post\", SN_NOWARN|SN_NOCHECK);\n"
            "}\n");
}

TEST_F(SymbolsDump, R2Golden) {
  const Result r = Symbols("r2", {"Ledger.exe"});
  EXPECT_EQ(r.status, 0);
  std::string expected = "fs kovrel\n";
  // A function takes three lines: f sets a flag, af analyses a function at the address, and afn
  // renames it. The order matters, as afn needs the function af has made.
  const auto function = [&](const std::string& name, const std::string& at) {
    expected += "f " + name + " @ " + at + "\naf @ " + at + "\nafn " + name + " @ " + at + "\n";
  };
  function("SubMain", "0x004014C0");
  function("frmLedger.Form_Load", "0x00401E40");
  function("frmLedger.cmdAdd_Click", "0x00401E60");
  function("frmLedger.cmdClear_Click", "0x00401E80");
  // Flags may share an address, so the second name is one more flag. An af and afn here would
  // rename the function already called frmLedger.cmdClear_Click.
  expected += "f frmLedger.cmdUndo_Click @ 0x00401E80\n";
  function("frmLedger.Form_Unload", "0x00401EA0");
  function("frmLedger.proc_6", "0x00401EC0");
  function("frmLedger.Total", "0x00401EE0");
  function("clsEntry.Class_Initialize", "0x00401F50");
  function("clsEntry.Amount", "0x00401F70");
  function("clsEntry.Amount_2", "0x00401F90");
  function("clsEntry.Post", "0x00401FB0");
  EXPECT_EQ(r.out, expected);
}

TEST_F(SymbolsDump, X64dbgGolden) {
  const Result r = Symbols("x64dbg", {"Ledger.exe"});
  EXPECT_EQ(r.status, 0);
  // Addresses are relative to the module, in hex without leading zeros, so the entries hold
  // wherever the module is loaded: 0x004014C0 less the base 0x00400000 gives 0x14C0.
  const auto entry = [](const std::string& rva, const std::string& text) {
    return R"({"module":"Ledger.exe","address":"0x)" + rva + R"(","manual":true,"text":")" + text +
           "\"}";
  };
  // A label is one text per address, so the shared body's second name appears in the comments
  // array, with the same 0x1E80.
  EXPECT_EQ(
      r.out,
      "{\"labels\":[\n" + entry("14C0", "SubMain") + ",\n" + entry("1E40", "frmLedger.Form_Load") +
          ",\n" + entry("1E60", "frmLedger.cmdAdd_Click") + ",\n" +
          entry("1E80", "frmLedger.cmdClear_Click") + ",\n" +
          entry("1EA0", "frmLedger.Form_Unload") + ",\n" + entry("1EC0", "frmLedger.proc_6") +
          ",\n" + entry("1EE0", "frmLedger.Total") + ",\n" +
          entry("1F50", "clsEntry.Class_Initialize") + ",\n" + entry("1F70", "clsEntry.Amount") +
          ",\n" + entry("1F90", "clsEntry.Amount_2") + ",\n" + entry("1FB0", "clsEntry.Post") +
          "\n],\"comments\":[\n" + entry("1E80", "also frmLedger.cmdUndo_Click") + "\n]}\n");
}

TEST(SymbolNames, AreSafeUniqueAndNeverEmpty) {
  ProgramDescription p;
  p.code = CodeKind::kNative;
  ModuleFacts m;
  // Replacement goes byte by byte: the space gives one underscore, the quote another, and the two
  // UTF-8 bytes of the accented letter one each, hence "frm_Main___".
  m.name = "frm Main\"\xC3\xA9";
  const auto proc = [](std::optional<std::string> name, std::optional<std::uint32_t> index,
                       std::uint32_t address) {
    ProcedureFacts c;
    c.name = std::move(name);
    c.index = index;
    c.address = address;
    return c;
  };
  // Names are handed out in this order. A missing name falls back to the index (proc_3), then to
  // the address (proc_00401020). The second "Go" becomes "Go_2", so the procedure really called
  // "Go_2" finds its name taken and becomes "Go_2_2".
  m.code = {proc("Go", 0, 0x401000),
            proc(std::nullopt, 3, 0x401010),
            proc(std::nullopt, std::nullopt, 0x401020),
            proc("Go", 1, 0x401030),
            proc("Go_2", 2, 0x401040),
            proc("cmd'x_Click", std::nullopt, 0x401050)};
  p.modules = {m};
  std::vector<std::string> names;
  for (const Symbol& s : ProgramSymbols(p)) names.push_back(s.name);
  EXPECT_THAT(names,
              ElementsAre("frm_Main___.Go", "frm_Main___.proc_3", "frm_Main___.proc_00401020",
                          "frm_Main___.Go_2", "frm_Main___.Go_2_2", "frm_Main___.cmd_x_Click"));
  // The pointers are compared, so the lookup has to return the table's own element, not an equal
  // copy.
  for (const SymbolFormat& f : SymbolFormats()) EXPECT_EQ(FindSymbolFormat(f.name), &f);
  // "idc" is the extension of the ida format's file, not a format name.
  EXPECT_EQ(FindSymbolFormat("idc"), nullptr);
}

TEST_F(SymbolsDump, OutputDirHoldsOneFileEachAndNeverReplacesAnInput) {
  // Nothing here creates this folder; the run has to.
  const fs::path out = folder_->path() / "out";
  const Result r = Symbols("ida", {"Ledger.exe", "LedgerP.exe"}, out.string());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "") << "nothing on standard output";
  // The file name is the whole input name plus the format's extension, and its content is what the
  // same run prints without a folder.
  EXPECT_EQ(ReadAll(out / "Ledger.exe.idc"), Symbols("ida", {"Ledger.exe"}).out);
  EXPECT_THAT(ReadAll(out / "LedgerP.exe.idc"), HasSubstr("\"frmLedger.Total\""));
  // The ida round writes Ledger.exe.idc a second time and must still succeed: output of an earlier
  // run may be replaced, an input may not.
  for (const SymbolFormat& f : SymbolFormats()) {
    EXPECT_EQ(Symbols(std::string(f.name), {"Ledger.exe"}, out.string()).status, 0);
    EXPECT_TRUE(fs::exists(out / ("Ledger.exe" + std::string(f.extension)))) << f.name;
  }

  // An input that happens to carry the name another input's file would get.
  fs::copy_file(File("NotVb.exe"), File("Ledger.exe.r2"));
  const std::string before = ReadAll(File("Ledger.exe.r2"));
  // The output folder is the inputs' own, so the first input's file would be Ledger.exe.r2, which
  // is the second input. That input is no VB program, which alone gives kExitRunError; the output
  // failure decides the status here.
  const Result clash = Symbols("r2", {"Ledger.exe", "Ledger.exe.r2"}, folder_->path().string());
  EXPECT_EQ(clash.status, kExitOutput);
  EXPECT_THAT(clash.err, HasSubstr("is one of the files analysed; it is not replaced"));
  EXPECT_EQ(ReadAll(File("Ledger.exe.r2")), before);
  // Later tests share the folder, and copy_file fails if its target already exists.
  fs::remove(File("Ledger.exe.r2"));

  // A regular file stands where the folder should be. Unlike a permission bit, this stops root as
  // well.
  const Result unwritable = Symbols("r2", {"Ledger.exe"}, File("NotVb.exe"));
  EXPECT_EQ(unwritable.status, kExitOutput);
  EXPECT_THAT(unwritable.err, HasSubstr("cannot write"));
}

TEST_F(SymbolsDump, ExitStatusesAsWithoutSymbols) {
  const Result notVb = Symbols("ghidra", {"NotVb.exe"});
  EXPECT_EQ(notVb.status, kExitRunError);
  EXPECT_EQ(notVb.out, "");
  EXPECT_THAT(notVb.err, HasSubstr("NotVb.exe: This is not a VB executable"));

  // Parsing alone decides these cases, so the files named need not exist.
  const auto usage = [](std::vector<std::string_view> args) {
    return ParseDumpArguments(args).action == DumpOptions::Action::kUsageError;
  };
  EXPECT_TRUE(usage({"--symbols", "ghidra", "a.exe", "b.exe"})) << "two files, one output";
  EXPECT_TRUE(usage({"--symbols", "ghidra", "--files-from", "list"}));
  EXPECT_TRUE(usage({"--symbols", "idc", "a.exe"}));
  EXPECT_TRUE(usage({"--symbols", "ida", "--json", "a.exe"}));
  EXPECT_TRUE(usage({"--symbols", "ida", "--deep", "a.exe"}));
  EXPECT_TRUE(usage({"--output-dir", "d", "a.exe"}));
  // The two files refused above are accepted once each has a file of its own to go to.
  EXPECT_FALSE(usage({"--symbols", "x64dbg", "--output-dir", "d", "a.exe", "b.exe"}));
  EXPECT_NE(DumpUsage().find("--symbols FORMAT"), std::string::npos);
  EXPECT_NE(DumpUsage().find("--output-dir DIR"), std::string::npos);
}

// Every address named as native code starts the fixture's prologue, as
// binutils disassembles the bytes at its file offset.
TEST_F(SymbolsDump, NativeAddressesDisassembleToThePrologue) {
  if (std::system("objdump --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no objdump (binutils) here";
  const ProgramDescription p =
      DescribeProgram(File("Ledger.exe"), AnalyzeOptions{}, CodeReading::kLocate);
  // subMain is a file offset and is dereferenced unchecked, which holds because this project has a
  // Sub Main.
  std::vector<std::int32_t> offsets = {*p.subMain};
  for (const ModuleFacts& m : p.modules)
    for (const ProcedureFacts& c : m.code) offsets.push_back(c.offset);
  // Sub Main, seven procedures of the form and four of the class; the shared body counts twice.
  // Without this check an empty list would pass the loop untested.
  ASSERT_EQ(offsets.size(), 12u);
  for (const std::int32_t offset : offsets) {
    // A raw binary has no headers, so the machine must be given and addresses are file offsets.
    // The stop address is exclusive, and the prologue's three instructions take 1 + 2 + 3 = 6
    // bytes.
    const std::string command =
        "objdump -D -b binary -m i386 --start-address=" + std::to_string(offset) +
        " --stop-address=" + std::to_string(offset + 6) + " '" + File("Ledger.exe") + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    // The pipe has been read to its end by now, so objdump could finish and its exit status
    // counts.
    ASSERT_EQ(::pclose(pipe), 0) << command;
    std::vector<std::string> instructions;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // "  1e40:\t55                   \tpush   %ebp"
      const auto tab = line.rfind('\t');
      // Title and blank lines lack the colon and tab that follow an address. The instruction is
      // what stands after the last tab, past the byte column.
      if (line.find(":\t") == std::string::npos || tab == std::string::npos) continue;
      std::string instruction = line.substr(tab + 1);
      // objdump pads the mnemonic, so runs of spaces shrink to one: "push   %ebp" becomes "push
      // %ebp".
      instruction.erase(std::unique(instruction.begin(), instruction.end(),
                                    [](char a, char b) { return a == ' ' && b == ' '; }),
                        instruction.end());
      instructions.push_back(instruction);
    }
    EXPECT_THAT(instructions, ElementsAre("push %ebp", "mov %esp,%ebp", "sub $0xc,%esp"))
        << "at " << std::hex << offset << ":\n"
        << text;
  }
}

}  // namespace
}  // namespace kovrel::cli
