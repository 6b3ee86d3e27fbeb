// The anchor search, the three project records and the root node they build.
#include <functional>

#include "EngineTest.h"

namespace kovrel::test {
namespace {

using fixture::Addr;
using fixture::Image;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace field = fixture::field;

const std::string kInternal(kReadFailureLine);

// For an offset of 0x7777 the line ends in 7777: uppercase hexadecimal without a prefix.
std::string OffsetLine(const char* prefix, std::size_t offset) {
  return prefix + HexText(static_cast<std::uint32_t>(offset));
}

// One way to stop the run and what it must leave. The expected line is a function because the
// offsets in it are known only once the image is built and, in some cases, cut. The number of root
// lines tells how far the run came: 2 after the name and type, 5 once the three code and data
// offsets are added as well.
struct StopCase {
  const char* name;
  std::function<void(Image&)> corrupt;
  std::function<std::string(const Image&)> lineBefore;  // last line before the error
  std::string error;
  std::size_t rootLines;  // 0: no root at all
};

class ProjectRecordsStop : public EngineTest, public ::testing::WithParamInterface<StopCase> {};

// Each record's address is logged before the record is read, so the line just ahead of the error
// names the record that could not be used.
TEST_P(ProjectRecordsStop, EndsAfterItsLineWithTheTreeBuiltSoFar) {
  const StopCase& c = GetParam();
  Image img = EmptyProject();
  c.corrupt(img);
  const TraceSink sink = Run(img);
  // The expected line is worked out from the image after it was corrupted, so offsets counted back
  // from the end of the file match the file that was analysed.
  EXPECT_THAT(Tail(sink, 2), ElementsAre(c.lineBefore(img), c.error));
  if (c.rootLines == 0) {
    EXPECT_TRUE(sink.nodes.empty());
  } else {
    ASSERT_EQ(sink.nodes.size(), 1u);
    EXPECT_EQ(sink.root().properties.size(), c.rootLines);
    EXPECT_FALSE(sink.root().expanded);
  }
}

// Cases that stop before the first record address is logged all share this line. The image is
// taken only to fit the type of the field.
std::string TrueVb(const Image&) {
  return "This is a true VB executable !";
}

// The cases run in reading order: scan window, anchor, anchor block, project info, project struct,
// tree struct, first module descriptor. A wrong anchor or tree marker gets an error line of its
// own, while a failed read gives the common one.
const StopCase kStops[] = {
    {"scan_window_cut_short", [](Image& i) { i.TruncateAt(i.at.mainStruct + 255); }, TrueVb,
     kInternal, 0},
    {"no_anchor", [](Image& i) { i.Put8(i.at.anchorBlock + 2, 0x0B); }, TrueVb,
     "ERROR: Invalid RTMainStruct.", 0},
    {"anchor_block_cut_short",
     [](Image& i) {
       // Anchor at 249: the window is whole but the 56-byte block is not.
       i.Put8(i.at.anchorBlock + 2, 0x0B);
       // Stored with the low byte first this is 00 00 0A 00, the anchor pattern, at the last
       // position the search tries. The image's own anchor was spoiled above so that it cannot be
       // found first.
       i.Put32(i.at.mainStruct + 249, 0x000A0000);
       // The file ends at 249 + 55 = 304 bytes into the struct. That is beyond the 256-byte
       // window, so the search succeeds, but one byte short of the block's 56.
       i.TruncateAt(i.at.mainStruct + 249 + 55);
     },
     TrueVb, kInternal, 0},
    {"project_info_unreadable",
     [](Image& i) { i.Put32(i.at.anchorBlock + field::kAnchorProjectInfo, Addr(i.bytes.size())); },
     [](const Image& i) { return OffsetLine("Project Info address at ", i.bytes.size()); },
     kInternal, 0},
    {"project_info_address_zero",
     [](Image& i) { i.Put32(i.at.anchorBlock + field::kAnchorProjectInfo, 0); },
     [](const Image&) { return std::string("Project Info address at FFC00000"); }, kInternal, 0},
    {"project_struct_unreadable",
     [](Image& i) { i.Put32(i.at.anchorBlock + field::kAnchorProjectStruct, 0x300000); },
     [](const Image&) { return std::string("Project Struct address at FFF00000"); }, kInternal, 2},
    {"tree_struct_unreadable",
     [](Image& i) {
       // The 51 bytes left are too few for the tree struct. The root already has its five lines,
       // since they are added before this record is read.
       i.Put32(i.at.projectStruct + field::kProjectTreeStruct, Addr(i.bytes.size() - 51));
     },
     [](const Image& i) { return OffsetLine("Tree Struct address at ", i.bytes.size() - 51); },
     kInternal, 5},
    {"tree_struct_marker_wrong",
     [](Image& i) { i.Put32(i.at.treeStruct + field::kTreeMarker, 0xFFFFFFFE); },
     [](const Image& i) { return OffsetLine("Tree Struct address at ", i.at.treeStruct); },
     "ERROR: Invalid Tree Struct.", 5},
    {"first_module_descriptor_unreadable",
     [](Image& i) { i.Put32(i.at.treeStruct + field::kTreeModuleList, Addr(i.bytes.size() - 47)); },
     [](const Image& i) {
       // A descriptor takes 48 bytes and 47 are left.
       return OffsetLine("Module List start address at ", i.bytes.size() - 47);
     },
     kInternal, 5},
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ProjectRecordsStop, ::testing::ValuesIn(kStops),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

class ProjectRecordsTest : public EngineTest {};

// The three code and data values are shown as offsets: base + 0x1000 gives 1000 and base + 5 gives
// 05. An address of 0 is converted like the others, to FFC00000, unlike a control's handler, where
// 0 is shown as none.
TEST_F(ProjectRecordsTest, CompleteRecordsBuildTheRootAndLogEveryOffset) {
  fixture::ProjectDesc p;
  p.name = "Project1";
  p.startOfCode = fixture::kBase + 0x1000;
  p.endOfCode = fixture::kBase + 5;
  p.startOfData = 0;
  const Image img = fixture::BuildVbImage(p);
  const TraceSink sink = Run(img);
  EXPECT_THAT(Tail(sink, 5),
              ElementsAre("This is a true VB executable !",
                          OffsetLine("Project Info address at ", img.at.projectInfo),
                          OffsetLine("Project Struct address at ", img.at.projectStruct),
                          OffsetLine("Tree Struct address at ", img.at.treeStruct),
                          OffsetLine("Module List start address at ", img.at.moduleList)));
  ASSERT_EQ(sink.nodes.size(), 1u);
  // The caption is the name of the analysed file. The project's own name appears only as a
  // property.
  EXPECT_EQ(sink.root().caption, "t.exe");
  EXPECT_EQ(sink.root().image, kImageProject);
  EXPECT_THAT(sink.root().properties,
              ElementsAre("Name=Project1", "Type=Project", "startOfCode=1000", "endOfCode=05",
                          "startOfData=FFC00000"));
  // The root's calls come in the order the tree and the grid rely on.
  EXPECT_THAT(std::vector<std::string>(sink.calls.begin() + 2, sink.calls.begin() + 7),
              ElementsAre("AddRootNode t.exe", "SetNodeImage 0", "AttachPropertyList",
                          "AddProperty Name=Project1", "AddProperty Type=Project"));
}

// The limit is on where the pattern starts, not on whether it fits: at 250 its four bytes would
// end at 253, still inside the 256-byte window, and yet it is not found.
TEST_F(ProjectRecordsTest, AnchorSearchTriesPositionsZeroTo249) {
  const struct {
    std::size_t position;
    bool found;
  } cases[] = {{0x2C, true}, {249, true}, {250, false}, {251, false}, {252, false}};
  for (const auto& c : cases) {
    Image img = EmptyProject();
    const std::size_t ms = img.at.mainStruct;
    // The block is copied out first because the fill below overwrites the place it came from.
    const auto block = std::vector<std::uint8_t>(
        img.bytes.begin() + static_cast<std::ptrdiff_t>(img.at.anchorBlock),
        img.bytes.begin() + static_cast<std::ptrdiff_t>(img.at.anchorBlock + 56));
    // The filler holds no zeros, so it cannot form the pattern by chance. It covers the struct
    // from byte 4 up to byte 320, which leaves room for the whole block even at position 252,
    // where it ends at 308.
    std::fill_n(img.bytes.begin() + static_cast<std::ptrdiff_t>(ms + 4), 0x13C, std::uint8_t{0x11});
    std::copy(block.begin(), block.end(),
              img.bytes.begin() + static_cast<std::ptrdiff_t>(ms + c.position));
    const TraceSink sink = Run(img);
    if (c.found) {
      EXPECT_EQ(sink.log.back(), OffsetLine("Module List start address at ", img.at.moduleList))
          << c.position;
    } else {
      EXPECT_EQ(sink.log.back(), "ERROR: Invalid RTMainStruct.") << c.position;
      EXPECT_TRUE(sink.nodes.empty());
    }
  }
}

// Candidate anchors are tested byte by byte: the lowest one wins, and a
// pattern that starts one byte into a run of zeros is found there.
TEST_F(ProjectRecordsTest, AnchorIsTheLowestPositionMatched) {
  // At 0x10 the bytes 00 00 00 0A do not match, and one byte on 00 00 0A 00 does. A search that
  // moved on by more than one byte after a mismatch could step over it.
  Image img = EmptyProject();
  const std::size_t ms = img.at.mainStruct;
  // 00 00 00 0A 00 at 0x10: the anchor is 0x11. Its block's Project Info
  // address lies at 0x11 + 0x34 and leads to a sentinel offset.
  img.PutBytes(ms + 0x10, std::string_view("\0\0\0\x0A\0", 5));
  img.Put32(ms + 0x11 + field::kAnchorProjectInfo, Addr(0x7777));
  const TraceSink sink = Run(img);
  // The logged 7777 shows which block was used. The read failure after it only ends the run, as no
  // record lies at that offset.
  EXPECT_THAT(Tail(sink, 2), ElementsAre("Project Info address at 7777", kInternal));
}

// The name ends at its first zero or after 256 bytes, so text behind a leading zero is not shown
// and a full block needs no zero at all.
TEST_F(ProjectRecordsTest, ProjectNameIsTakenFromItsRecord) {
  const struct {
    std::string stored;
    std::string shown;
  } cases[] = {
      {std::string("\0Hidden", 7), ""},
      {std::string(256, 'N'), std::string(256, 'N')},  // no zero: all 256 bytes
      {"Caf\xE9", "Caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    Image img = EmptyProject();
    // The whole field is written, zeros included, so nothing of the name stored by the builder
    // remains behind a shorter one.
    std::string field256(256, '\0');
    field256.replace(0, c.stored.size(), c.stored);
    img.PutBytes(img.at.projectInfo + field::kProjectInfoName, field256);
    // The record's next bytes are not part of the name.
    img.Put8(img.at.projectInfo + 304, 'X');
    const TraceSink sink = Run(img);
    // A project with an empty name still gets its root node.
    ASSERT_EQ(sink.nodes.size(), 1u);
    EXPECT_EQ(sink.root().properties.at(0), "Name=" + c.shown);
  }
}

}  // namespace
}  // namespace kovrel::test
