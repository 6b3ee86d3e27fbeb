// kovrel-dump on packed files: the line that says so, the "packed" key of
// --json, --no-unpack, and every other output the same as the original's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "CliTestSupport.h"
#include "ImageBuilder.h"
#include "UpxPacker.h"
#include "kovrel/cli/DumpCommand.h"

namespace kovrel::cli {
namespace {

using ordered_json = nlohmann::ordered_json;

// Shares one set of image files among the tests: each project is written twice, plain and packed,
// so a test can dump both and compare the two outputs.
class PackedDump : public test::FolderSuite<PackedDump> {
 protected:
  static void SetUpTestSuite() {
    folder_ = new test::SuiteFolder("kovrel-dump-packed");
    const fixture::Image original = fixture::BuildVbImage(fixture::FormsProject());
    original.WriteTo(File("Original.exe"));
    // Kept for the whole suite because the JSON test needs its packedSize and unpackedSize; the
    // other packed images are only written to disk. Method 5 is what the dump reports as NRV2D.
    packed_ =
        new fixture::PackedImage(fixture::PackUpx(original, {.method = 5, .version = "3.91"}));
    packed_->file.WriteTo(File("Packed.exe"));
    const fixture::Image code = fixture::BuildVbImage(fixture::CodeProject());
    code.WriteTo(File("Code.exe"));
    fixture::PackUpx(code, {.method = 2}).file.WriteTo(File("PackedCode.exe"));
    // Native code with an import directory, for the code reading.
    const fixture::Image native = fixture::BuildVbImage(fixture::NativeCodeProject());
    native.WriteTo(File("Native.exe"));
    fixture::PackUpx(native, {.method = 8}).file.WriteTo(File("PackedNative.exe"));
  }
  // This hides the base's static function of the same name, so the base's teardown runs only
  // because it is called here.
  static void TearDownTestSuite() {
    FolderSuite::TearDownTestSuite();
    delete packed_;
  }

  using Output = test::Result;
  // Parses and runs the arguments in-process. The views don't own their text, so the strings
  // behind them must live until the call returns; a File(...) temporary inside the call's braces
  // does.
  static Output Dump(std::vector<std::string_view> args) {
    return test::RunOptions(ParseDumpArguments(args));
  }

  static fixture::PackedImage* packed_;
};
fixture::PackedImage* PackedDump::packed_ = nullptr;

// A final newline adds no empty last line, but empty lines in between stay: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines, NAME standing where each of names first stands in one.
std::vector<std::string> Unnamed(std::vector<std::string> lines,
                                 std::initializer_list<std::string_view> names) {
  // Names are tried in the order given, each replaced at most once per line. When one name
  // contains another, the longer must come first.
  for (std::string& line : lines)
    for (const std::string_view name : names)
      if (const auto at = line.find(name); at != std::string::npos)
        line.replace(at, name.size(), "NAME");
  return lines;
}

// The text output writes the filter in hexadecimal: 26 here is the 38 that the JSON test expects.
const std::string kLine = "Packed with UPX 3.91 (NRV2D, filter 26): read unpacked in memory.";

TEST_F(PackedDump, TextSaysSoAfterTheFirstLineAndShowsTheOriginal) {
  // The first element spells out its type because the bare braces after it give the loop nothing
  // to deduce one from.
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, {"--deep"}, {"--forms"}, {"--deep", "--forms"}}) {
    SCOPED_TRACE(::testing::PrintToString(options));
    std::vector<std::string_view> plainArgs(options.begin(), options.end());
    std::vector<std::string_view> packedArgs = plainArgs;
    // Named strings, not temporaries, since the argument lists hold only views of them until both
    // dumps have run.
    const std::string original = File("Original.exe"), packed = File("Packed.exe");
    plainArgs.push_back(original);
    packedArgs.push_back(packed);
    const Output plain = Dump(plainArgs);
    const Output run = Dump(packedArgs);
    EXPECT_EQ(run.status, plain.status);
    std::vector<std::string> expected = Lines(plain.out);
    std::vector<std::string> lines = Lines(run.out);
    // Guards the index and the erase below. Once the packed line is checked and removed, the rest
    // must match the plain dump line for line.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], kLine);
    lines.erase(lines.begin() + 1);
    // The file's own name, in the first line and the root's caption.
    EXPECT_EQ(Unnamed(lines, {"Original.exe", "Packed.exe"}),
              Unnamed(expected, {"Original.exe", "Packed.exe"}));
  }
}

TEST_F(PackedDump, JsonHasThePackedKeyAfterThePath) {
  const ordered_json packed =
      ordered_json::parse(Dump({"--json", "--deep", File("Packed.exe")}).out);
  // ordered_json keeps the keys in the order they were printed, so this checks the position of
  // "packed" too; the default json type would sort them.
  EXPECT_EQ(test::Keys(packed),
            (std::vector<std::string>{"path", "packed", "log", "tree", "program", "format"}));
  // The sizes come from the packer's own result, so they follow the fixture when it changes.
  EXPECT_EQ(packed["packed"],
            ordered_json::parse("{\"packer\":\"UPX\",\"version\":\"3.91\",\"method\":\"NRV2D\","
                                "\"filter\":38,\"packedSize\":" +
                                std::to_string(packed_->packedSize) + ",\"unpackedSize\":" +
                                std::to_string(packed_->unpackedSize) + "}"));
  const ordered_json plain =
      ordered_json::parse(Dump({"--json", "--deep", File("Original.exe")}).out);
  // For a plain file the key is absent, not null.
  EXPECT_EQ(test::Keys(plain),
            (std::vector<std::string>{"path", "log", "tree", "program", "format"}));
  EXPECT_EQ(packed["program"], plain["program"]);
  // Without a version the key is null.
  fixture::PackUpx(fixture::BuildVbImage(fixture::RealisticProject()), {.version = ""})
      .file.WriteTo(File("NoVersion.exe"));
  EXPECT_TRUE(ordered_json::parse(Dump({"--json", File("NoVersion.exe")}).out)["packed"]["version"]
                  .is_null());
}

TEST_F(PackedDump, SymbolsAreTheRunningProgramsAddresses) {
  for (const std::string_view format : {"ghidra", "x64dbg"}) {
    const Output plain = Dump({"--symbols", format, File("Code.exe")});
    const Output packed = Dump({"--symbols", format, File("PackedCode.exe")});
    // Makes sure there are symbols to compare, as two empty outputs would also be equal.
    EXPECT_NE(plain.out.find("frmLedger.Form_Load"), std::string::npos) << plain.out;
    std::string expected = plain.out;
    // Steps over the 14 characters of "PackedCode.exe" just written. The new name contains
    // "Code.exe" at offset 6, so a smaller step such as 1 would find it again and never end.
    for (std::size_t at = 0; (at = expected.find("Code.exe", at)) != std::string::npos; at += 14)
      expected.replace(at, 8, "PackedCode.exe");
    EXPECT_EQ(packed.out, expected);
  }
}

TEST_F(PackedDump, CodeIsReadFromTheUnpackedImage) {
  // Its import names lie apart from one another: rebuilt where they were.
  const Output plain = Dump({"--code", File("Native.exe")});
  EXPECT_NE(plain.out.find("Calls import ADVAPI32.DLL!RegOpenKeyExA"), std::string::npos);
  std::vector<std::string> lines = Lines(Dump({"--code", File("PackedNative.exe")}).out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Packed with UPX 3.91 (NRV2E, filter 26): read unpacked in memory.");
  lines.erase(lines.begin() + 1);
  std::vector<std::string> expected = Lines(plain.out);
  // "PackedNative.exe" goes first: the other way round, its tail would be replaced and leave
  // "PackedNAME", which matches nothing in the plain dump.
  EXPECT_EQ(Unnamed(lines, {"PackedNative.exe", "Native.exe"}),
            Unnamed(expected, {"PackedNative.exe", "Native.exe"}));
}

TEST_F(PackedDump, NoUnpackReadsTheFileAsItIs) {
  EXPECT_TRUE(ParseDumpArguments(std::vector<std::string_view>{"--no-unpack", "a.exe"}).noUnpack);
  EXPECT_FALSE(ParseDumpArguments(std::vector<std::string_view>{"a.exe"}).noUnpack);
  const Output run = Dump({"--no-unpack", File("Packed.exe")});
  EXPECT_EQ(run.status, kExitRunError);
  const std::vector<std::string> lines = Lines(run.out);
  // Exactly four lines, so the indexes below are valid and nothing follows the error. The packing
  // notice is now the third line, not the second.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "This file seems packed with UPX: read as it is, not unpacked.");
  EXPECT_EQ(lines[3], "ERROR: This is not a VB executable (pointer #68 byte sign error)");
  const ordered_json json =
      ordered_json::parse(Dump({"--json", "--no-unpack", File("Packed.exe")}).out);
  // The key stands for a file that was unpacked, so it is missing here although the text output
  // still names UPX.
  EXPECT_FALSE(json.contains("packed"));
}

}  // namespace
}  // namespace kovrel::cli
