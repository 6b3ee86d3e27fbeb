// Every operation on a file's bytes in memory gives what it gives on the
// file, under the name the bytes are given, and never opens that name.
#include <vector>

#include "EngineTest.h"
#include "kovrel/Code.h"
#include "kovrel/Forms.h"
#include "kovrel/Program.h"

namespace kovrel::test {
namespace {

class SourceTest : public EngineTest {};

void ExpectSameRun(const TraceSink& bytes, const TraceSink& file) {
  EXPECT_EQ(bytes.log, file.log);
  EXPECT_EQ(bytes.calls, file.calls);
  EXPECT_TRUE(bytes.violations.empty());
  ASSERT_EQ(bytes.nodes.size(), file.nodes.size());
  for (std::size_t i = 0; i < file.nodes.size(); ++i) {
    EXPECT_EQ(bytes.nodes[i].caption, file.nodes[i].caption);
    EXPECT_EQ(bytes.nodes[i].image, file.nodes[i].image);
    EXPECT_EQ(bytes.nodes[i].expanded, file.nodes[i].expanded);
    EXPECT_EQ(bytes.nodes[i].properties, file.nodes[i].properties);
    EXPECT_EQ(bytes.nodes[i].children, file.nodes[i].children);
  }
}

TEST_F(SourceTest, BytesGiveWhatTheFileGives) {
  fixture::Image truncated = fixture::BuildVbImage(fixture::RealisticProject());
  truncated.TruncateAt(truncated.at.modules[0].controls[1].record + 10);
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"Realistic.exe", fixture::BuildVbImage(fixture::RealisticProject()).bytes},
      {"Forms.exe", fixture::BuildVbImage(fixture::FormsProject()).bytes},
      {"Deep.exe", fixture::BuildVbImage(fixture::DeepProject()).bytes},
      {"PCode.exe", fixture::BuildVbImage(fixture::PCodeProject()).bytes},
      {"Code.exe", fixture::BuildVbImage(fixture::CodeProject()).bytes},
      {"Vb5.exe", fixture::BuildVbImage(fixture::Vb5Project()).bytes},
      {"Truncated.exe", truncated.bytes},
      {"NotVb.exe", fixture::BuildNonVbPe().bytes},
      {"Empty.exe", {}},
  };
  for (const bool literal : {false, true}) {
    const AnalyzeOptions options{.literal = literal};
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (literal ? " literal" : ""));
      const std::string path = WriteFile(c.bytes, c.name);
      // The name is only shown: the same bytes under a name no file has.
      const std::string unopened = (dir_ / "nowhere" / c.name).string();
      const Source bytes = Source::Bytes(c.bytes, unopened);
      EXPECT_TRUE(bytes.inMemory());
      EXPECT_EQ(bytes.name(), unopened);

      TraceSink fromBytes;
      AnalyzeFile(bytes, fromBytes, options);
      ExpectSameRun(fromBytes, RunPath(path, options));
      TraceSink fromPathSource;
      AnalyzeFile(Source::Path(path), fromPathSource, options);
      ExpectSameRun(fromPathSource, RunPath(path, options));

      for (const CodeReading code : {CodeReading::kSkip, CodeReading::kLocate})
        EXPECT_EQ(DescribeProgram(bytes, options, code), DescribeProgram(path, options, code));

      const ProgramDescription located = DescribeProgram(path, options, CodeReading::kLocate);
      const ProgramCode code = ReadCode(path, options, located);
      EXPECT_EQ(ReadCode(bytes, options, located), code);
      CodeLister fromFile(path, options, located, code);
      CodeLister fromMemory(bytes, options, located, code);
      for (const ModuleCode& module : code.modules) {
        for (const ProcedureCode& procedure : module.code) {
          const Listing a = fromMemory.List(procedure);
          const Listing b = fromFile.List(procedure);
          EXPECT_EQ(a.lines, b.lines);
          EXPECT_EQ(a.problems, b.problems);
        }
      }

      const FormsDescription formsOfBytes = ReadForms(bytes, options);
      const FormsDescription formsOfFile = ReadForms(path, options);
      EXPECT_EQ(formsOfBytes.forms, formsOfFile.forms);
      EXPECT_EQ(formsOfBytes.problems, formsOfFile.problems);
    }
  }
}

TEST_F(SourceTest, PathThatCannotBeOpenedFailsAsBefore) {
  const std::string missing = (dir_ / "missing.exe").string();
  TraceSink sink;
  AnalyzeFile(Source::Path(missing), sink);
  EXPECT_THAT(sink.log,
              ::testing::ElementsAre("Analyzing missing.exe ...", std::string(kOpenFailureLine)));
  EXPECT_FALSE(Source::Path(missing).inMemory());
  EXPECT_EQ(DescribeProgram(Source::Path(missing), {}, CodeReading::kSkip).problems,
            DescribeProgram(missing).problems);
  EXPECT_EQ(ReadForms(Source::Path(missing)).problems, ReadForms(missing).problems);
  const ProgramDescription none = DescribeProgram(missing, {}, CodeReading::kLocate);
  EXPECT_EQ(ReadCode(Source::Path(missing), {}, none).problems,
            ReadCode(missing, {}, none).problems);
}

}  // namespace
}  // namespace kovrel::test
