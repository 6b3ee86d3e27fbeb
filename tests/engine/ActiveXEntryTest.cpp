// ActiveX DLLs and controls: the header found through the exported stubs or
// by searching for them, each way of failing, and the walk that follows;
// with the module kinds' flag bits and the object count that ends the walk.
#include "EngineTest.h"

namespace kovrel::test {
namespace {

using fixture::Image;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace field = fixture::field;

const std::string kNotVb = "ERROR: This is not a VB executable (pointer #68 byte sign error)";

Image Library() {
  return fixture::BuildVbImage(fixture::ControlLibraryProject());
}

// The export directory's file offset (RVA = offset in the 4 KiB layout).
std::size_t Directory(const Image& img) {
  return img.at.exportDirectory;
}

class ActiveXEntryTest : public EngineTest {
 protected:
  std::vector<std::string> LogOf(const Image& img, const AnalyzeOptions& options = {}) {
    return AfterAnnounce(Run(img, options));
  }
  // The lines of the intact library, which every way of finding its header
  // must give.
  std::vector<std::string> Expected() { return LogOf(Library()); }
};

TEST_F(ActiveXEntryTest, ControlLibraryWalksLikeAnExecutable) {
  const Image img = Library();
  const TraceSink sink = Run(img);
  EXPECT_THAT(AfterAnnounce(sink),
              ElementsAre("Application entry point at 1020",
                          "VB RT_MainStruct address at " + Hex(img.at.mainStruct),
                          "This is a true VB executable !",
                          "Project Info address at " + Hex(img.at.projectInfo),
                          "Project Struct address at " + Hex(img.at.projectStruct),
                          "Tree Struct address at " + Hex(img.at.treeStruct),
                          "Module List start address at " + Hex(img.at.moduleList)));
  ASSERT_FALSE(sink.nodes.empty());
  const TraceNode& root = sink.nodes[0];
  EXPECT_TRUE(root.expanded);
  ASSERT_EQ(root.children.size(), 5u);
  std::vector<std::string> kinds;
  for (const std::size_t child : root.children) kinds.push_back(sink.nodes[child].properties.at(1));
  // A form whose type word has bit 0x20 is walked as a form, with its
  // controls; a module with bit 0x40 is a module.
  EXPECT_THAT(kinds,
              ElementsAre("Type=Class", "Type=Class", "Type=Class", "Type=Form", "Type=Module"));
  EXPECT_EQ(sink.nodes[root.children[3]].children.size(), 1u);
}

struct FallbackCase {
  const char* name;
  void (*damage)(Image&);
};
void PrintTo(const FallbackCase& c, std::ostream* os) {
  *os << c.name;
}

class ActiveXFallback : public ActiveXEntryTest,
                        public ::testing::WithParamInterface<FallbackCase> {};

// Whatever the directory route lacks, the search of the entry's section
// finds one of the three stubs that push the header.
TEST_P(ActiveXFallback, StillFindsTheHeader) {
  Image img = Library();
  GetParam().damage(img);
  EXPECT_EQ(LogOf(img), Expected());
}

INSTANTIATE_TEST_SUITE_P(
    Damaged, ActiveXFallback,
    ::testing::Values(
        FallbackCase{"directory_zeroed",
                     [](Image& img) {
                       img.Put32(img.at.peHeader + field::kPeExportDirectory, 0);
                       img.Put32(img.at.peHeader + field::kPeExportDirectory + 4, 0);
                     }},
        FallbackCase{"no_data_directories",
                     [](Image& img) { img.Put32(img.at.peHeader + 0x74, 0); }},
        FallbackCase{"factory_stub_broken",
                     [](Image& img) { img.Put8(img.at.exportStubs[1] + 16, 0x90); }},
        FallbackCase{"factory_stub_with_other_operands",
                     [](Image& img) { img.Put32(img.at.exportStubs[1] + 7, 0x11000000); }},
        FallbackCase{"every_name_broken",
                     [](Image& img) {
                       for (std::size_t i = 0; i < 4; ++i) {
                         const std::size_t name = img.Get32(img.at.exportNames + 4 * i);
                         img.Put8(name, 'X');
                       }
                     }},
        FallbackCase{
            "directory_outside_the_file",
            [](Image& img) { img.Put32(img.at.peHeader + field::kPeExportDirectory, 0x7FFFF000); }},
        FallbackCase{
            "name_table_outside_the_file",
            [](Image& img) { img.Put32(Directory(img) + field::kExportNames, 0x00FFFFF0); }},
        FallbackCase{
            "name_count_FFFFFFFF",
            [](Image& img) { img.Put32(Directory(img) + field::kExportNameCount, 0xFFFFFFFF); }},
        FallbackCase{
            "ordinal_beyond_the_functions",
            [](Image& img) { img.Put32(Directory(img) + field::kExportFunctionCount, 1); }}),
    [](const ::testing::TestParamInfo<FallbackCase>& p) { return std::string(p.param.name); });

TEST_F(ActiveXEntryTest, NameCountFFFFFFFFStillReadsTheFirstNames) {
  // The four names are first: found through the directory even when the
  // search would find nothing.
  Image img = Library();
  img.Put32(Directory(img) + field::kExportNameCount, 0xFFFFFFFF);
  img.Put8(img.at.exportStubs[0] + 1, 0x90);  // the search's other hits
  img.Put8(img.at.exportStubs[2] + 1, 0x90);
  img.Put8(img.at.exportStubs[3] + 1, 0x90);
  EXPECT_EQ(LogOf(img), Expected());
}

TEST_F(ActiveXEntryTest, TheDirectoryAloneFindsTheHeader) {
  // Only the stub the directory names still has its bytes.
  Image img = Library();
  img.Put8(img.at.exportStubs[2], 0x90);
  img.Put8(img.at.exportStubs[3], 0x90);
  img.Put8(img.at.exportStubs[0], 0x90);
  EXPECT_EQ(LogOf(img), Expected());
}

struct RejectCase {
  const char* name;
  void (*damage)(Image&);
};
void PrintTo(const RejectCase& c, std::ostream* os) {
  *os << c.name;
}

class ActiveXRejected : public ActiveXEntryTest,
                        public ::testing::WithParamInterface<RejectCase> {};

TEST_P(ActiveXRejected, GivesThePushError) {
  Image img = Library();
  GetParam().damage(img);
  EXPECT_THAT(LogOf(img), ElementsAre("Application entry point at 1020", kNotVb));
}

void NoStubAnywhere(Image& img) {
  for (const std::size_t stub : img.at.exportStubs) img.Put8(stub, 0xC3);
}

INSTANTIATE_TEST_SUITE_P(
    Damaged, ActiveXRejected,
    ::testing::Values(RejectCase{"no_stub_anywhere", NoStubAnywhere},
                      RejectCase{"entry_without_its_jump",
                                 [](Image& img) { img.Put8(img.at.entryPoint + 12, 0xE8); }},
                      RejectCase{"entry_without_push_edx",
                                 [](Image& img) { img.Put8(img.at.entryPoint + 11, 0x50); }},
                      RejectCase{"stubs_with_other_operands",
                                 [](Image& img) {
                                   // The entry's first operand no longer matches any stub.
                                   img.Put32(img.at.entryPoint + 2, 0x11000004);
                                 }},
                      RejectCase{"no_section_table",
                                 [](Image& img) {
                                   img.Put16(img.at.peHeader + field::kPeSectionCount, 0);
                                 }}),
    [](const ::testing::TestParamInfo<RejectCase>& p) { return std::string(p.param.name); });

TEST_F(ActiveXEntryTest, EntryCutShortIsNoLibrary) {
  // The 13 bytes at the entry run past the end of the file.
  Image img = Library();
  const auto entry = static_cast<std::uint32_t>(img.bytes.size() - 8);
  img.Put32(img.at.peHeader + field::kPeEntryPoint, entry);
  img.Put8(entry, 0x5A);
  EXPECT_THAT(LogOf(img), ElementsAre("Application entry point at " + Hex(entry), kNotVb));
}

TEST_F(ActiveXEntryTest, StubsWithoutTheSignatureBehindThem) {
  Image img = Library();
  img.PutBytes(img.at.mainStruct, "VB6?");
  EXPECT_THAT(LogOf(img),
              ElementsAre("Application entry point at 1020",
                          "VB RT_MainStruct address at " + Hex(img.at.mainStruct),
                          "ERROR: This is not a VB executable (main struct sign error)"));
}

TEST_F(ActiveXEntryTest, SearchStopsWhereTheFileEnds) {
  // A section claiming far more file data than the file holds: the search
  // reads what is there, and a stub in the last bytes is still found.
  Image img = Library();
  img.Put32(img.at.sectionTable + field::kSectionRawSize, 0x7FFF0000);
  img.Put32(img.at.peHeader + field::kPeExportDirectory, 0);
  NoStubAnywhere(img);
  const std::size_t tail = img.bytes.size();
  img.PadTo(tail + 22 + 5, 0);
  const std::size_t stub = tail + 5;  // not aligned to anything
  const std::uint32_t a = img.Get32(img.at.entryPoint + 2), b = img.Get32(img.at.entryPoint + 7);
  img.Put8(stub, 0x58).Put8(stub + 1, 0x68).Put32(stub + 2, img.AddressOf(img.at.mainStruct));
  img.Put8(stub + 6, 0x68).Put32(stub + 7, a).Put8(stub + 11, 0x68).Put32(stub + 12, b);
  img.Put8(stub + 16, 0x50).Put8(stub + 17, 0xE9);
  img.TruncateAt(stub + 18);
  EXPECT_EQ(LogOf(img), Expected());
}

TEST_F(ActiveXEntryTest, LiteralRulesKnowOnlyThePush) {
  EXPECT_THAT(LogOf(Library(), AnalyzeOptions{.literal = true}),
              ElementsAre("Application entry point at 1020", kNotVb));
}

TEST_F(ActiveXEntryTest, Aligned512LibraryMapsEveryAddress) {
  fixture::ProjectDesc p = fixture::ControlLibraryProject();
  p.fileAlignment = 0x200;
  const Image img = fixture::BuildVbImage(p);
  const TraceSink sink = Run(img);
  EXPECT_EQ(sink.log.back(), "Module List start address at " + Hex(img.at.moduleList));
  ASSERT_FALSE(sink.nodes.empty());
  EXPECT_EQ(sink.nodes[0].children.size(), 5u);
}

// The object table's count ends the walk even where the slot after the last
// descriptor still carries the marker; a count of 0 leaves it to the marker.
TEST_F(ActiveXEntryTest, ObjectCountEndsTheWalk) {
  struct Case {
    std::uint16_t count;
    bool extraMarker;
    std::size_t modules;
    bool complete;
  };
  for (const Case c : {Case{5, true, 5, true}, Case{3, false, 3, true}, Case{0, false, 5, true},
                       Case{9, false, 5, true}, Case{0, true, 5, false}}) {
    Image img = Library();
    img.Put16(img.at.treeStruct + field::kObjectCount, c.count);
    if (c.extraMarker) img.Put32(img.at.listEnd + field::kModuleMarker, 0xFFFFFFFF);
    const TraceSink sink = Run(img);
    SCOPED_TRACE("count " + std::to_string(c.count));
    ASSERT_FALSE(sink.nodes.empty());
    EXPECT_EQ(sink.nodes[0].children.size(), c.modules);
    EXPECT_EQ(sink.log.back() != kReadFailureLine, c.complete);
    EXPECT_EQ(sink.nodes[0].expanded, c.complete);
  }
}

TEST_F(ActiveXEntryTest, LiteralRulesIgnoreTheCountAndTheFlagBits) {
  fixture::ProjectDesc p = fixture::RealisticProject();
  p.modules[0].kind = 0x180A3;
  p.modules[3].kind = 0x18041;
  Image img = fixture::BuildVbImage(p);
  img.Put16(img.at.treeStruct + field::kObjectCount, 2);
  const TraceSink mended = Run(img);
  const TraceSink literal = Run(img, AnalyzeOptions{.literal = true});
  ASSERT_FALSE(mended.nodes.empty());
  ASSERT_FALSE(literal.nodes.empty());
  EXPECT_EQ(mended.nodes[0].children.size(), 2u);
  EXPECT_EQ(literal.nodes[0].children.size(), 5u);
  EXPECT_EQ(mended.nodes[mended.nodes[0].children[0]].properties.at(1), "Type=Form");
  EXPECT_EQ(literal.nodes[literal.nodes[0].children[0]].properties.at(1), "Type=Class");
  EXPECT_EQ(literal.nodes[literal.nodes[0].children[3]].properties.at(1), "Type=Class");
}

TEST_F(ActiveXEntryTest, KindsLessTheirFlagBits) {
  struct Case {
    std::uint32_t kind;
    const char* line;
  };
  for (const Case c :
       {Case{0x180A3, "Type=Form"}, Case{0x180C3, "Type=Form"}, Case{0x180E3, "Type=Form"},
        Case{0x18021, "Type=Module"}, Case{0x18041, "Type=Module"}, Case{0x18061, "Type=Module"},
        Case{0x18082, "Type=Class"}, Case{0x18183, "Type=Class"}, Case{0x1DA803, "Type=Class"}}) {
    fixture::ProjectDesc p;
    p.modules = {{c.kind, "M", {{fixture::kCommandButton, "cmd", 0, 0}}, {}}};
    const TraceSink sink = Run(fixture::BuildVbImage(p));
    SCOPED_TRACE(Hex(c.kind));
    ASSERT_EQ(sink.nodes.size(), 2u + (std::string(c.line) == "Type=Form"));
    EXPECT_EQ(sink.nodes[1].properties.at(1), c.line);
  }
}

}  // namespace
}  // namespace kovrel::test
