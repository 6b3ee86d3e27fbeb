// kovrel-dump end to end: the real executable run as a child process on
// files the fixture builder writes into a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "CliTestSupport.h"
#include "ComFixtures.h"
#include "ImageBuilder.h"
#include "kovrel/Engine.h"
#include "kovrel/cli/DumpCommand.h"
#include "kovrel/formats/CollectingSink.h"

namespace kovrel::cli {
namespace {

// The writers kovrel-dump prints with.
using namespace kovrel::formats;

namespace fs = std::filesystem;
using test::ReadAll;
using ordered_json = nlohmann::ordered_json;
using Action = DumpOptions::Action;

// ---- argument parsing ----

struct ParseCase {
  // Becomes the last part of the test's name, so it may hold nothing but letters, digits and
  // underscores and has to be unique among the cases.
  const char* name;
  std::vector<std::string_view> args;
  // Decides which of the fields below are compared: for kUsageError none of them, for help and
  // version just json and literal, for kDump all.
  Action action;
  bool json;
  std::vector<std::string> files;
  // From here on the fields have defaults, so a case lists no more than it needs. The order
  // matters, because the cases fill the struct by position.
  bool literal = false;
  std::optional<std::string> filesFrom = std::nullopt;
  bool nulSeparated = false;
  std::optional<std::string> stdinName = std::nullopt;
  std::vector<std::string> typeLibraries = {};
};

// GoogleTest finds this by the argument's namespace and prints the case by its name in failure
// messages, instead of dumping the bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseArgumentsTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseArgumentsTest, Parses) {
  const ParseCase& c = GetParam();
  const DumpOptions o = ParseDumpArguments(c.args);
  EXPECT_EQ(o.action, c.action);
  if (c.action == Action::kUsageError) {
    // The wording is left to the exit tests further down, which check it where it reaches the
    // user. Here it is enough that a reason was given.
    EXPECT_FALSE(o.error.empty());
    return;
  }
  EXPECT_EQ(o.json, c.json);
  EXPECT_EQ(o.literal, c.literal);
  if (c.action == Action::kDump) {
    EXPECT_EQ(o.files, c.files);
    EXPECT_EQ(o.filesFrom, c.filesFrom);
    EXPECT_EQ(o.nulSeparated, c.nulSeparated);
    EXPECT_EQ(o.stdinName, c.stdinName);
    EXPECT_EQ(o.typeLibraries, c.typeLibraries);
  }
}

// Some rules these cases fix: help and version win over an unknown option, whether it comes before
// or after them; after "--" everything is a file, even a second "--"; standard input can be used
// once, either as a file or as the list. The folders of --typelibs are checked while parsing,
// which is why the accepted case uses "/" and ".", folders that exist wherever the test runs.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseArgumentsTest,
    ::testing::Values(
        ParseCase{"one_file", {"a.exe"}, Action::kDump, false, {"a.exe"}},
        ParseCase{"literal", {"a.exe", "--literal"}, Action::kDump, false, {"a.exe"}, true},
        ParseCase{"json_after_files",
                  {"a.exe", "--json", "b.exe"},
                  Action::kDump,
                  true,
                  {"a.exe", "b.exe"}},
        ParseCase{"double_dash_ends_options",
                  {"--", "-x.exe", "--json", "--"},
                  Action::kDump,
                  false,
                  {"-x.exe", "--json", "--"}},
        ParseCase{"lone_dash_and_empty_are_files", {"-", ""}, Action::kDump, false, {"-", ""}},
        ParseCase{"no_arguments", {}, Action::kUsageError, false, {}},
        ParseCase{"only_options", {"--json", "--"}, Action::kUsageError, false, {}},
        ParseCase{"unknown_long", {"--jsn", "a.exe"}, Action::kUsageError, false, {}},
        ParseCase{"unknown_short", {"-x.exe"}, Action::kUsageError, false, {}},
        ParseCase{"help_wins_over_missing_files", {"--help"}, Action::kHelp, false, {}},
        ParseCase{"short_help", {"a.exe", "-h"}, Action::kHelp, false, {}},
        ParseCase{"version", {"--version", "--bogus"}, Action::kVersion, false, {}},
        ParseCase{
            "files_from_stdin_alone", {"--files-from", "-"}, Action::kDump, false, {}, false, "-"},
        ParseCase{"files_from_with_equals_and_files",
                  {"a.exe", "--files-from=list", "--json", "b.exe"},
                  Action::kDump,
                  true,
                  {"a.exe", "b.exe"},
                  false,
                  "list"},
        ParseCase{"nul_short_before_list",
                  {"-0", "--files-from", "-"},
                  Action::kDump,
                  false,
                  {},
                  false,
                  "-",
                  true},
        ParseCase{"nul_long_after_list",
                  {"--files-from", "list", "--null", "--", "-0"},
                  Action::kDump,
                  false,
                  {"-0"},
                  false,
                  "list",
                  true},
        ParseCase{
            "files_from_without_value", {"a.exe", "--files-from"}, Action::kUsageError, false, {}},
        ParseCase{"files_from_twice",
                  {"--files-from", "a", "--files-from", "b"},
                  Action::kUsageError,
                  false,
                  {}},
        ParseCase{"nul_without_files_from", {"-0", "a.exe"}, Action::kUsageError, false, {}},
        ParseCase{"help_after_unknown", {"--bogus", "--help"}, Action::kHelp, false, {}},
        ParseCase{"stdin_named",
                  {"--stdin-name", "feed/x.exe", "-", "--json"},
                  Action::kDump,
                  true,
                  {"-"},
                  false,
                  std::nullopt,
                  false,
                  "feed/x.exe"},
        ParseCase{"stdin_after_double_dash", {"--", "-"}, Action::kDump, false, {"-"}},
        ParseCase{"stdin_twice", {"-", "a.exe", "-"}, Action::kUsageError, false, {}},
        ParseCase{
            "stdin_as_file_and_list", {"--files-from", "-", "-"}, Action::kUsageError, false, {}},
        ParseCase{
            "stdin_name_without_value", {"-", "--stdin-name"}, Action::kUsageError, false, {}},
        ParseCase{"typelibs_repeated_between_files",
                  {"a.exe", "--typelibs", "/", "--typelibs=.", "b.exe"},
                  Action::kDump,
                  false,
                  {"a.exe", "b.exe"},
                  false,
                  std::nullopt,
                  false,
                  std::nullopt,
                  {"/", "."}},
        ParseCase{"typelibs_not_a_folder",
                  {"--typelibs", "/no/such/folder", "a.exe"},
                  Action::kUsageError,
                  false,
                  {}},
        ParseCase{
            "typelibs_without_value", {"a.exe", "--typelibs"}, Action::kUsageError, false, {}}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- the executable ----

struct Result {
  // Stays -1 when the child could not be started or waited for, a value no finished child gives.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs kovrel-dump in dir with args and input as its standard input.
// stdoutFd, when given, replaces the captured standard output.
Result RunTool(const fs::path& dir, const std::vector<std::string>& args, int stdoutFd = -1,
               const std::string& input = "") {
  // The three streams go through files rather than pipes. The input is complete before the child
  // starts and the output is read after it has ended, so neither side can block on a full pipe.
  const fs::path inPath = dir / ".stdin";
  const fs::path outPath = dir / ".stdout";
  const fs::path errPath = dir / ".stderr";
  // The stream is a temporary that is destroyed at the end of this statement, so the input is
  // flushed and closed before the fork.
  std::ofstream(inPath, std::ios::binary) << input;
  std::vector<char*> argv;
  std::string program = KOVREL_DUMP_PATH;
  argv.push_back(program.data());
  // execv wants writable char pointers, so the arguments are copied. All copies exist before the
  // first pointer is taken and the vector does not grow afterwards, which keeps the pointers valid
  // until the exec.
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Everything that allocates is done before the fork. The child just opens, redirects and
  // replaces itself.
  const pid_t pid = fork();
  if (pid == 0) {
    const int out =
        stdoutFd >= 0 ? stdoutFd : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open(inPath.c_str(), O_RDONLY);
    // The folder is changed after the files are opened, so their paths are still resolved from the
    // parent's folder. dup2 makes descriptors without the close-on-exec flag, which is how a
    // stdoutFd opened with O_CLOEXEC still reaches the tool as its standard output.
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(dir.c_str()) != 0)
      _exit(126);
    // Returns only if it failed. The exit code 127 then tells a tool that could not be started
    // from a failed redirection, 126. _exit leaves out the exit handlers and buffered output that
    // the child inherited from the test process.
    execv(argv[0], argv.data());
    _exit(127);
  }
  Result r;
  int raw = 0;
  if (pid < 0 || waitpid(pid, &raw, 0) != pid) return r;
  // A child ended by a signal is reported as a shell would do it: signal 11 gives 139. That keeps
  // a crash apart from the tool's own exit codes.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  // With a descriptor of the caller's, nothing was written to .stdout in this run, and the file
  // may still hold the output of an earlier one. out then stays empty.
  if (stdoutFd < 0) r.out = ReadAll(outPath);
  r.err = ReadAll(errPath);
  return r;
}

// The newline at the end does not produce an extra empty line, while blank lines in between are
// kept: "a\n\nb\n" gives three lines. A last line without a newline counts as well.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Names a terminal would act on, and bytes cp1252 maps to C1 controls,
// the euro sign and y-diaeresis.
const std::string kHostileProject = "Evil\x1b]0;pwned\x07\\end";
// 0x81 and 0x8d decode to the control characters U+0081 and U+008D and have to be escaped in the
// text output. 0x80, 0xff and 0x9b decode to printable characters and have to appear as they are.
const std::string kHostileModule = "frm\x81\x8d\x80\xff\x9b";
// The length is that of the whole literal: three letters, seven control bytes and the three
// characters of "[2J". It has to be adjusted when the text changes.
const std::string kHostileControl = std::string("cmd\x7f\x01\x1f\t\n\r\x1b[2J", 13);

// The program files are written once and shared by the tests. Run starts the tool inside their
// folder, so tests pass bare file names and find the same names in the output.
class DumpTool : public test::FolderSuite<DumpTool> {
 protected:
  static void SetUpTestSuite() {
    folder_ = new test::SuiteFolder("kovrel-dump");
    const fixture::Image realistic = fixture::BuildVbImage(fixture::RealisticProject());
    realistic.WriteTo(File("Realistic.exe"));
    // The same program under two awkward names: one that looks like an option and one with bytes
    // that are not valid UTF-8.
    realistic.WriteTo(File("-x.exe"));
    realistic.WriteTo(File("bad\xff\xfe.exe"));
    fixture::Image truncated = realistic;
    // The cut falls 20 bytes into the record of the first module's fourth control. By then the
    // root, the module and some controls can be built, so the run fails with a partial tree to
    // show.
    truncated.TruncateAt(realistic.at.modules[0].controls[3].record + 20);
    truncated.WriteTo(File("Truncated.exe"));
    fixture::BuildNonVbPe().WriteTo(File("NotVb.exe"));
    fixture::BuildVbImage(fixture::Vb5Project()).WriteTo(File("Vb5Program.exe"));

    fixture::ProjectDesc hostile;
    hostile.name = kHostileProject;
    hostile.modules = {
        {fixture::kKindForm,
         kHostileModule,
         {{fixture::kCommandButton, kHostileControl, 0, 0}, {fixture::kLabel, "back\\slash", 0, 0}},
         {}}};
    fixture::BuildVbImage(hostile).WriteTo(File("Hostile.exe"));
  }
  // Passing -1 for stdoutFd keeps the output captured, which is needed when just the input is to
  // be given. Without input the tool gets an empty standard input, not the one of the test
  // process.
  static Result Run(const std::vector<std::string>& args, int stdoutFd = -1,
                    const std::string& input = "") {
    return RunTool(folder_->path(), args, stdoutFd, input);
  }
};

// Walks the JSON and the collected tree side by side. A failed ASSERT leaves just the current
// call, so the siblings of a node that differs are still compared.
void ExpectSameTree(const ordered_json& json, const NodeView& node, bool isRoot) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // Compares names and order of the keys, so a key that is added, missing or moved fails here,
  // before the values are looked up.
  ASSERT_EQ(keys,
            (std::vector<std::string>{"caption", "image", "expanded", "properties", "children"}));
  EXPECT_EQ(json["caption"], node.caption());
  EXPECT_EQ(json["image"], node.image());
  // After a completed run the root is the one expanded node. Its descendants are compared with
  // isRoot false.
  EXPECT_EQ(json["expanded"], isRoot);
  std::vector<std::string> lines;
  node.forEachProperty([&lines](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(json["properties"].get<std::vector<std::string>>(), lines);
  // Has to hold before the loop, which indexes both sides by the same number.
  ASSERT_EQ(json["children"].size(), node.childCount());
  for (std::size_t i = 0; i < node.childCount(); ++i) {
    ExpectSameTree(json["children"][i], node.child(i), false);
  }
}

TEST_F(DumpTool, JsonOfRealisticSampleIsTheRecordedRun) {
  const Result r = Run({"--json", "Realistic.exe"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  const ordered_json doc = ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  // Without --deep there is no program key between tree and format.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "log", "tree", "format"}));
  EXPECT_EQ(doc["path"], "Realistic.exe");

  // The same file through our own sink, in this process.
  CollectingSink sink;
  AnalyzeFile(File("Realistic.exe"), sink);
  // The tool was given the bare name and this process a path with the folder in it, so the logs
  // can be equal only if the folder does not show in them.
  EXPECT_EQ(doc["log"].get<std::vector<std::string>>(), sink.log());
  ASSERT_EQ(doc["tree"].size(), 1u);
  ExpectSameTree(doc["tree"][0], *sink.root(), true);

  // And it is the project the fixture described.
  const fixture::ProjectDesc desc = fixture::RealisticProject();
  const ordered_json& modules = doc["tree"][0]["children"];
  ASSERT_EQ(modules.size(), desc.modules.size());
  for (std::size_t m = 0; m < desc.modules.size(); ++m) {
    // The comparison above would also pass if engine and tool were wrong in the same way. This one
    // goes back to the description the file was built from.
    EXPECT_EQ(modules[m]["caption"], desc.modules[m].name);
    ASSERT_EQ(modules[m]["children"].size(), desc.modules[m].controls.size());
    for (std::size_t c = 0; c < desc.modules[m].controls.size(); ++c) {
      EXPECT_EQ(modules[m]["children"][c]["caption"], desc.modules[m].controls[c].name);
    }
  }
}

// A failed read does not discard the work done: the record is still one valid line with the root
// in its tree. The failure shows in the last log line, in the status, and in the root not being
// expanded as it is after a complete run.
TEST_F(DumpTool, TruncatedFileKeepsWhatWasBuiltAndFails) {
  const Result r = Run({"--json", "Truncated.exe"});
  EXPECT_EQ(r.status, 1);
  const ordered_json doc = ordered_json::parse(r.out);
  EXPECT_EQ(doc["log"].back(), std::string(kReadFailureLine));
  ASSERT_EQ(doc["tree"].size(), 1u);
  EXPECT_EQ(doc["tree"][0]["expanded"], false);
}

// Uses the JSON writer as the validator. Only type_error is taken to mean invalid text; another
// exception would reach the test and fail it.
bool IsValidUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();  // strict: throws on invalid UTF-8
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

TEST_F(DumpTool, TextShowsHostileNamesEscaped) {
  const Result r = Run({"Hostile.exe"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string& out = r.out;
  EXPECT_TRUE(IsValidUtf8(out));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto b = static_cast<unsigned char>(out[i]);
    // The newline is the one control byte the output may hold, since it ends the lines.
    ASSERT_FALSE((b < 0x20 && b != '\n') || b == 0x7F) << "raw byte " << int{b} << " at " << i;
    // The C1 controls U+0080 to U+009F are encoded as c2 followed by 80 to 9f, so c2 with a next
    // byte below a0 is such a control in raw form. From a0 on the characters are printable.
    ASSERT_FALSE(b == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) < 0xA0)
        << "raw C1 control at " << i;
  }
  EXPECT_NE(out.find("Name=Evil\\x1b]0;pwned\\x07\\\\end\n"), std::string::npos) << out;
  // A decoded control character is escaped byte by byte, so U+0081 gives \xc2\x81 in plain
  // letters, while the euro sign, y-diaeresis and U+203A behind it stay as UTF-8.
  EXPECT_NE(out.find("  frm\\xc2\\x81\\xc2\\x8d\xe2\x82\xac\xc3\xbf\xe2\x80\xba  [icon 1]\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("    cmd\\x7f\\x01\\x1f\\x09\\x0a\\x0d\\x1b[2J  [icon 4]\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("    back\\\\slash  [icon 7]\n"), std::string::npos) << out;

  // Nothing split a line: one line per log line, node and property.
  CollectingSink sink;
  AnalyzeFile(File("Hostile.exe"), sink);
  std::size_t expected = sink.log().size();
  // A std::function with a declared type, because the lambda calls itself and could not do so by
  // an auto name. Each node counts as one line for its caption plus one for each of its
  // properties.
  std::function<void(const NodeView&)> count = [&](const NodeView& n) {
    expected += 1 + n.propertyCount();
    for (const NodeView& c : n.children()) count(c);
  };
  count(*sink.root());
  // The hostile control's name holds a newline and a carriage return. If the newline reached the
  // output unescaped, there would be more lines than counted.
  EXPECT_EQ(Lines(out).size(), expected);
}

TEST_F(DumpTool, JsonCarriesHostileNamesExactly) {
  const Result r = Run({"--json", "Hostile.exe"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(Lines(r.out).size(), 1u);
  const ordered_json doc = ordered_json::parse(r.out);
  const ordered_json& root = doc["tree"][0];
  // The fixture holds raw cp1252 bytes and JSON has to be UTF-8, so the expected values go through
  // the same decoding as the names in the program.
  EXPECT_EQ(root["properties"][0], "Name=" + DecodeAnsi(kHostileProject));
  const ordered_json& form = root["children"][0];
  EXPECT_EQ(form["caption"], DecodeAnsi(kHostileModule));
  EXPECT_EQ(form["children"][0]["caption"], DecodeAnsi(kHostileControl));
  EXPECT_EQ(form["children"][1]["caption"], "back\\slash");
  // Parsing and writing the line again must reproduce it byte for byte. That fixes the compact
  // form, the key order and the way characters are escaped, and it works because ordered_json
  // keeps the keys in place.
  EXPECT_EQ(doc.dump() + "\n", r.out);
}

// The folders of --typelibs and KOVREL_TYPELIBS name an ActiveX control's
// events in the text, the JSON and the symbols; without them the event is
// shown by its slot and DISPID.
TEST_F(DumpTool, TypeLibraryFoldersFromTheCommandLineAndTheEnvironment) {
  fixture::ProjectDesc p;
  p.programFacts = true;
  p.code = true;
  p.anchor = 0x20;
  // One control with one handler, in slot 9 at offset 0x1400. Its GUID leads to the component
  // table added below, and the type library in GRID.OCX supplies the name ItemClick for that slot.
  p.modules = {{fixture::kKindForm,
                "Form1",
                {{11 << 16, "lvw", 0, 0, {{9, fixture::kBase + 0x1400}}, fixture::TestGuid(0xA0)}},
                {}}};
  fixture::Image image = fixture::BuildVbImage(p);
  // The table goes into the finished image, so this has to come before WriteTo.
  fixture::AddComponentTable(image, {fixture::GridComponent()});
  image.WriteTo(File("Grid.exe"));
  // The library lies in a subfolder and not beside Grid.exe, so the first case really runs without
  // it and shows slot and DISPID.
  fs::create_directories(File("libs"));
  fixture::WriteFile(File("libs/GRID.OCX"), fixture::GridLibraryPe());

  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* environment;  // KOVREL_TYPELIBS, or none
    const char* wanted;
  };
  // The environment variable takes several folders separated by colons and passes over one that
  // does not exist. On the command line a missing folder is a usage error, as the parsing cases
  // above show.
  for (const Case& c : {
           Case{"neither",
                {"--deep", "Grid.exe"},
                nullptr,
                "lvw (GridLib.ListGrid, GRID.OCX): "
                "Event 9 (DISPID 4) at 1400"},
           Case{"option",
                {"--deep", "--typelibs", "libs", "Grid.exe"},
                nullptr,
                "lvw (GridLib.ListGrid, GRID.OCX): ItemClick at 1400"},
           Case{"environment, a missing folder first",
                {"--deep", "Grid.exe"},
                "missing:libs",
                "lvw (GridLib.ListGrid, GRID.OCX): ItemClick at 1400"},
           Case{"json",
                {"--deep", "--json", "Grid.exe"},
                nullptr,
                R"({"event":null,"slot":9,"dispid":4,"offset":"1400"})"},
           Case{"json named",
                {"--deep", "--json", "--typelibs=libs", "Grid.exe"},
                nullptr,
                R"({"event":"ItemClick","dispid":4,"offset":"1400"})"},
           Case{"symbols", {"--symbols", "ghidra", "Grid.exe"}, "libs", "lvw_ItemClick"},
       }) {
    SCOPED_TRACE(c.name);
    // Set in this process, because the child inherits its environment. It is unset right after the
    // run so that it does not reach the next case.
    if (c.environment != nullptr) ::setenv("KOVREL_TYPELIBS", c.environment, 1);
    const Result r = Run(c.args);
    ::unsetenv("KOVREL_TYPELIBS");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.wanted), std::string::npos) << r.out;
  }
}

struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  // Given as a beginning, because complete outputs are long and contain addresses. The empty
  // string is treated apart, since every output begins with it and the check would say nothing.
  const char* outStart;  // what stdout begins with ("" = empty output)
  const char* errStart;
};

void PrintTo(const ExitCase& c, std::ostream* os) {
  *os << c.name;
}

// Joins the shared files of DumpTool with a parameter. GoogleTest treats this as a suite of its
// own and calls the inherited SetUpTestSuite for it again.
class DumpToolExit : public DumpTool, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(DumpToolExit, Status) {
  const ExitCase& c = GetParam();
  const Result r = Run(c.args);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  // An empty expectation means no output at all.
  if (std::string_view(c.outStart).empty()) {
    EXPECT_EQ(r.out, "");
  } else {
    EXPECT_TRUE(r.out.starts_with(c.outStart)) << r.out;
  }
  if (std::string_view(c.errStart).empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_TRUE(r.err.starts_with(c.errStart)) << r.err;
  }
}

// The statuses follow one scheme: 0 when the runs completed, 1 when a run failed, 2 when the
// command could not be carried out as given. With status 2 standard output stays empty even if a
// good file was named, as in list_missing, where the list is tried before Realistic.exe is run. An
// empty list is no error, unlike no file at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, DumpToolExit,
    ::testing::Values(
        ExitCase{"completed", {"Realistic.exe"}, 0, "Analyzing Realistic.exe ...\n", ""},
        ExitCase{"json_option_after_file",
                 {"Realistic.exe", "--json"},
                 0,
                 "{\"path\":\"Realistic.exe\"",
                 ""},
        ExitCase{"not_vb", {"NotVb.exe"}, 1, "Analyzing NotVb.exe ...\n", ""},
        ExitCase{"missing",
                 {"missing.exe"},
                 1,
                 "Analyzing missing.exe ...\nERROR: Cannot open file.\n",
                 ""},
        ExitCase{"empty_path", {""}, 1, "Analyzing  ...\nERROR: Cannot open file.\n", ""},
        ExitCase{"no_file", {}, 2, "", "kovrel-dump: no file given\nusage: "},
        ExitCase{"only_json", {"--json"}, 2, "", "kovrel-dump: no file given\nusage: "},
        ExitCase{
            "unknown_option", {"--bogus", "Realistic.exe"}, 2, "", "kovrel-dump: unknown option"},
        ExitCase{"dash_file_without_double_dash", {"-x.exe"}, 2, "", "kovrel-dump: unknown option"},
        ExitCase{"dash_file_after_double_dash", {"--", "-x.exe"}, 0, "Analyzing -x.exe ...\n", ""},
        ExitCase{"option_name_after_double_dash",
                 {"--", "--json"},
                 1,
                 "Analyzing --json ...\nERROR: ",
                 ""},
        ExitCase{"help", {"--help"}, 0, "usage: kovrel-dump", ""},
        ExitCase{"list_missing",
                 {"--files-from", "missing.txt", "Realistic.exe"},
                 2,
                 "",
                 "kovrel-dump: cannot read file list 'missing.txt': No such file or directory\n"},
        ExitCase{"list_is_a_folder",
                 {"--files-from", ".", "Realistic.exe"},
                 2,
                 "",
                 "kovrel-dump: cannot read file list '.': Is a directory\n"},
        ExitCase{"empty_list_from_stdin", {"--files-from", "-"}, 0, "", ""},
        ExitCase{"nul_without_list",
                 {"-0", "Realistic.exe"},
                 2,
                 "",
                 "kovrel-dump: --null requires --files-from\nusage: "},
        ExitCase{"version", {"--version"}, 0, "kovrel-dump " KOVREL_VERSION "\n", ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(DumpTool, LiteralRulesOnlyChangeWhatTheyMisread) {
  // A VB5 program linked with 512-byte alignment: read right by default,
  // rejected by the literal rules.
  const Result mended = Run({"Vb5Program.exe"});
  EXPECT_EQ(mended.status, 0) << mended.out;
  EXPECT_NE(mended.out.find("Module List start address at "), std::string::npos);
  const Result literal = Run({"--literal", "Vb5Program.exe"});
  EXPECT_EQ(literal.status, 1);
  // Compared in full, so this also shows that the run gets as far as the entry point before the
  // literal rules reject the file.
  EXPECT_EQ(literal.out,
            "Analyzing Vb5Program.exe ...\nApplication entry point at 1020\n"
            "ERROR: This is not a VB executable (pointer #68 byte sign error)\n");
  // Where the first rules were right, the output is the same to the byte.
  for (const char* format : {"--json", "--literal"}) {
    const Result plain = Run({format, "Realistic.exe", "Truncated.exe"});
    const Result both = Run({format, "--literal", "Realistic.exe", "Truncated.exe"});
    EXPECT_EQ(plain.out, both.out) << format;
    EXPECT_EQ(plain.status, both.status) << format;
  }
}

// A failure in the middle must not stop the files after it, and it must still show in the status:
// the last file succeeds, yet the result is 1.
TEST_F(DumpTool, SeveralFilesInOrderEvenAfterFailures) {
  const std::vector<std::string> files = {"Realistic.exe", "NotVb.exe", "missing.exe",
                                          "Truncated.exe", "Realistic.exe"};
  std::vector<std::string> args = {"--json"};
  args.insert(args.end(), files.begin(), files.end());
  const Result json = Run(args);
  EXPECT_EQ(json.status, 1);
  const auto lines = Lines(json.out);
  ASSERT_EQ(lines.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ordered_json doc = ordered_json::parse(lines[i]);
    EXPECT_EQ(doc["path"], files[i]);
    EXPECT_EQ(doc["log"][0], "Analyzing " + files[i] + " ...");
  }
  // The same file first and last, with failing ones in between. Equal lines show that no run
  // leaves anything behind that changes a later one.
  EXPECT_EQ(lines.front(), lines.back());

  // Text: the same runs, separated by one blank line each.
  const Result text = Run(files);
  EXPECT_EQ(text.status, 1);
  std::vector<std::string> blocks;
  std::size_t start = 0;
  // Splits at the blank lines and leaves each block its own final newline: "a\n\nb\n" becomes
  // "a\n" and "b\n". This relies on no run printing a blank line itself.
  for (std::size_t sep; (sep = text.out.find("\n\n", start)) != std::string::npos;
       start = sep + 2) {
    blocks.push_back(text.out.substr(start, sep + 1 - start));
  }
  blocks.push_back(text.out.substr(start));
  ASSERT_EQ(blocks.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_TRUE(blocks[i].starts_with("Analyzing " + files[i] + " ...\n")) << blocks[i];
  }
  EXPECT_EQ(blocks.front(), blocks.back());
}

// The path of each record in order of output, which shows both which files were run and in what
// order.
std::vector<std::string> JsonPaths(const std::string& out) {
  std::vector<std::string> paths;
  for (const std::string& line : Lines(out)) paths.push_back(ordered_json::parse(line)["path"]);
  return paths;
}

TEST_F(DumpTool, FilesFromListRunAfterTheCommandLineFiles) {
  // A blank line names no file; the last line needs no newline.
  std::ofstream(File("list.txt"), std::ios::binary) << "NotVb.exe\n\nmissing.exe";
  // The option comes after the file here, but the order is fixed by the rule and not by the
  // position: files from the command line first, then those from the list.
  const Result fromFile = Run({"--json", "Truncated.exe", "--files-from", "list.txt"});
  EXPECT_EQ(fromFile.status, 1) << fromFile.err;
  EXPECT_EQ(fromFile.err, "");
  EXPECT_EQ(JsonPaths(fromFile.out),
            (std::vector<std::string>{"Truncated.exe", "NotVb.exe", "missing.exe"}));

  const Result fromStdin =
      Run({"--files-from", "-", "--json"}, -1, "Realistic.exe\nRealistic.exe\n\n");
  EXPECT_EQ(fromStdin.status, 0) << fromStdin.err;
  const auto lines = Lines(fromStdin.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], lines[1]);
  // at(0) rather than [0], so that an empty output throws instead of reading past the end.
  EXPECT_EQ(lines[0], Lines(Run({"--json", "Realistic.exe"}).out).at(0));

  // Text output separates the runs as with files on the command line.
  const Result text = Run({"--files-from", "-"}, -1, "NotVb.exe\nRealistic.exe\n");
  EXPECT_EQ(text.out, Run({"NotVb.exe", "Realistic.exe"}).out);
}

TEST_F(DumpTool, NulSeparatedListCarriesAnyName) {
  const fixture::Image realistic = fixture::BuildVbImage(fixture::RealisticProject());
  realistic.WriteTo(File("new\nline.exe"));
  realistic.WriteTo(File(" lead space.exe"));
  // The length has to be given, as the constructor would otherwise stop at the first NUL. The
  // written characters are 30 bytes, and the literal's own terminator makes 31. The list therefore
  // ends in three NULs: one closes the second name and the others enclose empty names, which must
  // be skipped.
  const std::string list("new\nline.exe\0 lead space.exe\0\0", 31);

  const Result nul = Run({"-0", "--json", "--files-from", "-"}, -1, list);
  EXPECT_EQ(nul.status, 0) << nul.out << nul.err;
  // The newline and the leading space both survive, so names are neither split nor trimmed.
  EXPECT_EQ(JsonPaths(nul.out), (std::vector<std::string>{"new\nline.exe", " lead space.exe"}));

  // Read by lines, the same name is two names, neither of them a file.
  const Result lines = Run({"--json", "--files-from", "-"}, -1, "new\nline.exe\n");
  EXPECT_EQ(lines.status, 1);
  EXPECT_EQ(JsonPaths(lines.out), (std::vector<std::string>{"new", "line.exe"}));
}

// A list that hands out one path per read and notes how much output had
// been written before each; after its paths it ends or fails.
class OnePathPerRead final : public std::streambuf {
 public:
  // out is kept as a reference, since its size is read again at each underflow. The stream has to
  // outlive this buffer.
  OnePathPerRead(std::vector<std::string> paths, const std::ostringstream& out, bool fail)
      : paths_(std::move(paths)), out_(out), fail_(fail) {}

  const std::vector<std::size_t>& outputBeforeRead() const { return outputBeforeRead_; }

 protected:
  // The stream calls this when it has used up what it was given, so each call marks the moment at
  // which the reader needs another path.
  int_type underflow() override {
    if (next_ == paths_.size()) {
      // std::istream catches exceptions from its buffer and sets badbit. The reader can thereby
      // tell a list that broke off from one that ended, which sets just eofbit and failbit.
      if (fail_) throw std::runtime_error("device gone");
      return traits_type::eof();
    }
    outputBeforeRead_.push_back(out_.str().size());
    // A member and not a local, because setg makes the stream read straight from this string until
    // the next call.
    current_ = paths_[next_++] + '\n';
    setg(current_.data(), current_.data(), current_.data() + current_.size());
    // underflow returns the next character without consuming it. to_int_type keeps a byte of 0xff
    // from being taken for the end of input.
    return traits_type::to_int_type(current_[0]);
  }

 private:
  std::vector<std::string> paths_;
  const std::ostringstream& out_;
  bool fail_;
  std::size_t next_ = 0;
  std::string current_;
  std::vector<std::size_t> outputBeforeRead_;
};

// Runs in this process, because the test has to see the output while the list is still being read,
// which a child process with files for its streams could not show.
TEST_F(DumpTool, ListIsReadAsTheRunsGo) {
  DumpOptions options;
  options.json = true;
  // The dash stands for the stream handed to RunDump as its input, which here is the list below.
  options.filesFrom = "-";
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "list fails after its paths" : "list ends");
    std::ostringstream out;
    std::ostringstream err;
    OnePathPerRead list({File("Realistic.exe"), File("NotVb.exe")}, out, fail);
    std::istream in(&list);
    const int status = RunDump(options, out, err, in);

    // Each path was read only once the run before it had been written.
    const std::vector<std::size_t>& before = list.outputBeforeRead();
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0], 0u);
    // The first run's record was already written when the second path was asked for. Reading the
    // list in full first would give 0 here as well.
    EXPECT_GT(before[1], 0u);
    EXPECT_EQ(Lines(out.str()).size(), 2u);
    if (fail) {
      // The failing list takes precedence over the failed run of NotVb.exe, which alone would give
      // kExitRunError. Both records are still printed, as the line count above shows.
      EXPECT_EQ(status, kExitUsage);
      EXPECT_EQ(err.str(), "kovrel-dump: reading the file list failed\n");
    } else {
      EXPECT_EQ(status, kExitRunError);  // NotVb.exe
      EXPECT_EQ(err.str(), "");
    }
  }
}

TEST_F(DumpTool, PathIsPrintedAsGivenEvenWhenNotUtf8) {
  const Result text = Run({"bad\xff\xfe.exe"});
  EXPECT_EQ(text.status, 0);
  // The run shows the name as UTF-8, each stray byte as U+FFFD.
  EXPECT_TRUE(text.out.starts_with("Analyzing bad\xef\xbf\xbd\xef\xbf\xbd.exe ...\n")) << text.out;

  // The path key keeps the "./" that was typed. Of the name, just the two stray bytes are
  // replaced, because a JSON text has to be valid UTF-8.
  const Result json = Run({"--json", "./bad\xff\xfe.exe"});
  EXPECT_EQ(json.status, 0);
  EXPECT_TRUE(IsValidUtf8(json.out));
  const ordered_json doc = ordered_json::parse(json.out);
  const std::string path = doc["path"];
  EXPECT_TRUE(path.starts_with("./bad\xef\xbf\xbd")) << path;
  EXPECT_TRUE(path.ends_with("\xef\xbf\xbd.exe")) << path;
  // The replacement is for display alone: the file was opened under its real bytes, or there would
  // be no tree.
  ASSERT_EQ(doc["tree"].size(), 1u);
}

TEST_F(DumpTool, UnwritableOutputIsReported) {
  // A full device and a pipe nobody reads.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  // Writing to /dev/full fails with "no space left on device". The analysis itself succeeds, so
  // the status can come from nothing but the output.
  const Result toFull = Run({"Realistic.exe"}, full);
  close(full);
  EXPECT_EQ(toFull.status, kExitOutput);
  EXPECT_NE(toFull.err.find("cannot write output"), std::string::npos) << toFull.err;

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // The reading end has to be closed before the tool starts, so that its write finds no reader.
  close(fds[0]);
  const Result toClosedPipe = Run({"--json", "Realistic.exe"}, fds[1]);
  close(fds[1]);
  // By default SIGPIPE would end the process, which RunTool would report as 128 + 13 = 141. The
  // status kExitOutput shows that the tool outlives the signal and reports the failure itself.
  EXPECT_EQ(toClosedPipe.status, kExitOutput);
  EXPECT_NE(toClosedPipe.err.find("cannot write output"), std::string::npos) << toClosedPipe.err;
}

// What a run on a file prints, byte for byte, is what it prints on the same
// bytes from standard input under the file's name.
TEST_F(DumpTool, StandardInputIsReadAsTheFile) {
  // Covers the text and JSON forms of several outputs, so that no output is left depending on a
  // path it could open again.
  const std::vector<std::vector<std::string>> optionSets = {{},
                                                            {"--json"},
                                                            {"--json", "--deep", "--forms"},
                                                            {"--deep", "--forms"},
                                                            {"--symbols", "r2"},
                                                            {"--json", "--code"},
                                                            {"--code"},
                                                            {"--disasm"}};
  for (const char* name : {"Realistic.exe", "Truncated.exe", "NotVb.exe", "Vb5Program.exe"}) {
    const std::string bytes = ReadAll(File(name));
    for (const std::vector<std::string>& options : optionSets) {
      SCOPED_TRACE(std::string(name) + " " + (options.empty() ? "" : options[0]));
      std::vector<std::string> fromFile = options;
      fromFile.push_back(name);
      std::vector<std::string> fromStdin = options;
      // The name given is the one the file run uses, so names in the output agree and the two can
      // be compared in full.
      for (const char* a : {"--stdin-name", name, "-"}) fromStdin.emplace_back(a);
      const Result file = Run(fromFile);
      const Result piped = Run(fromStdin, -1, bytes);
      EXPECT_EQ(piped.status, file.status);
      EXPECT_EQ(piped.out, file.out);
      EXPECT_EQ(piped.err, file.err);
    }
  }

  // Unnamed, it is "-" in the output; among other files it keeps its place.
  const Result unnamed =
      Run({"--json", "NotVb.exe", "-", "Realistic.exe"}, -1, ReadAll(File("Realistic.exe")));
  EXPECT_EQ(unnamed.status, 1);
  // Standard input is taken in its turn between the two files and not first or last.
  EXPECT_EQ(JsonPaths(unnamed.out), (std::vector<std::string>{"NotVb.exe", "-", "Realistic.exe"}));
  const auto lines = Lines(unnamed.out);
  ASSERT_EQ(lines.size(), 3u);
  const ordered_json piped = ordered_json::parse(lines[1]);
  EXPECT_EQ(piped["log"][0], "Analyzing - ...");
  EXPECT_EQ(piped["tree"][0]["caption"], "-");
  // Just the children are compared, because the captions of the roots differ: "-" here and the
  // file name there. The bytes are the same, so the modules must be too.
  EXPECT_EQ(piped["tree"][0]["children"], ordered_json::parse(lines[2])["tree"][0]["children"]);

  // Empty input is an empty file; "./-" is the file called "-".
  const Result empty = Run({"--json", "-"});
  // "-" is the name used when none is given, so stating it must change nothing.
  EXPECT_EQ(empty.out, Run({"--json", "--stdin-name", "-", "-"}).out);
  EXPECT_EQ(ordered_json::parse(empty.out)["log"].back(), std::string(kReadFailureLine));
  fs::copy_file(File("Realistic.exe"), File("-"), fs::copy_options::overwrite_existing);
  // The text on standard input is no program, so the run would fail if "./-" were taken to mean
  // standard input.
  const Result dashFile = Run({"--json", "./-"}, -1, "not read");
  EXPECT_EQ(dashFile.status, 0) << dashFile.err;
  EXPECT_EQ(ordered_json::parse(dashFile.out)["tree"][0]["children"],
            ordered_json::parse(lines[2])["tree"][0]["children"]);
}

TEST_F(DumpTool, StandardInputBeyondTheLimitIsRefused) {
  const std::string bytes = ReadAll(File("Realistic.exe"));
  DumpOptions options;
  options.json = true;
  // Standard input comes first and a good file second. When the input is refused, the empty output
  // shows that the second file was not run either.
  options.files = {"-", File("Realistic.exe")};
  struct Case {
    std::size_t limit;
    bool accepted;
  };
  // The limit is inclusive: input of exactly that size is accepted and one byte more is refused.
  // The large limit shows that input well below it passes, and 0 refuses any input that is not
  // empty.
  for (const Case c : {Case{bytes.size(), true}, Case{bytes.size() - 1, false}, Case{0, false},
                       Case{bytes.size() * 4, true}}) {
    SCOPED_TRACE(c.limit);
    options.stdinLimit = c.limit;
    // A new stream for each case, since the run before has read the last one.
    std::istringstream in(bytes);
    std::ostringstream out;
    std::ostringstream err;
    const int status = RunDump(options, out, err, in);
    if (c.accepted) {
      EXPECT_EQ(status, kExitCompleted) << err.str();
      EXPECT_EQ(Lines(out.str()).size(), 2u);
      EXPECT_EQ(err.str(), "");
    } else {
      // Refused before any run, as an unreadable file list is.
      EXPECT_EQ(status, kExitUsage);
      EXPECT_EQ(out.str(), "");
      EXPECT_EQ(err.str(), "kovrel-dump: standard input holds more than " +
                               std::to_string(c.limit) +
                               " bytes, the most read as one file; give the file by its path\n");
    }
  }
}

}  // namespace
}  // namespace kovrel::cli
