// Addresses through the section table, the VB5 runtime header and handler
// slots a control does not have; and the literal rules that ignore all three.
#include "EngineTest.h"

namespace kovrel::test {
namespace {

using fixture::ControlDesc;
using fixture::Image;
using fixture::ProjectDesc;
using ::testing::ElementsAre;
namespace field = fixture::field;

// A VB6 project laid out with 512-byte file alignment: only the section
// table finds its records.
ProjectDesc Aligned512() {
  ProjectDesc p = fixture::RealisticProject();
  p.fileAlignment = 0x200;
  return p;
}

class AddressMappingTest : public EngineTest {
 protected:
  // A run with the mends and one with the literal rules, which must agree.
  void ExpectSameAsLiteral(const Image& img, const std::string& why) {
    const std::string path = WriteImage(img);
    const TraceSink mended = RunPath(path);
    const TraceSink literal = RunPath(path, AnalyzeOptions{.literal = true});
    EXPECT_EQ(mended.log, literal.log) << why;
    EXPECT_EQ(mended.calls, literal.calls) << why;
  }

  static std::size_t SectionField(const Image& img, std::size_t index, std::size_t field) {
    return img.at.sectionTable + index * field::kSectionHeaderSize + field;
  }
};

TEST_F(AddressMappingTest, FourKilobyteLayoutReadsAsTheLiteralRulesDo) {
  ExpectSameAsLiteral(fixture::BuildVbImage(fixture::RealisticProject()), "realistic");
  ProjectDesc tall;
  tall.modules = {{fixture::kKindForm, "F", {{0xA0040, "ten", 0x401234, 0x405678}}, {}}};
  ExpectSameAsLiteral(fixture::BuildVbImage(tall), "a control with exactly ten slots");
}

TEST_F(AddressMappingTest, Vb5ProgramWalksCompletelyWithTrueOffsets) {
  const Image img = fixture::BuildVbImage(fixture::Vb5Project());
  ASSERT_EQ(img.sectionShift, 0xC00u);
  const TraceSink sink = Run(img);
  EXPECT_THAT(AfterAnnounce(sink),
              ElementsAre("Application entry point at 1020",
                          "VB RT_MainStruct address at " + Hex(img.at.mainStruct),
                          "This is a true VB executable !",
                          "Project Info address at " + Hex(img.at.projectInfo),
                          "Project Struct address at " + Hex(img.at.projectStruct),
                          "Tree Struct address at " + Hex(img.at.treeStruct),
                          "Module List start address at " + Hex(img.at.moduleList)));
  EXPECT_EQ(img.at.mainStruct, 0x500u);
  const TraceNode& root = sink.root();
  EXPECT_TRUE(root.expanded);
  // startOfData lies beyond the section's file data: the fixed base applies.
  EXPECT_THAT(root.properties, ElementsAre("Name=DiskTool", "Type=Project", "startOfCode=400",
                                           "endOfCode=500", "startOfData=2000"));
  ASSERT_EQ(root.children.size(), 2u);
  const TraceNode& form = sink.child(root, 0);
  ASSERT_EQ(form.children.size(), 4u);
  EXPECT_THAT(sink.child(form, 0).properties, ElementsAre("Name=cmdCopy", "Type=CommandButton",
                                                          "OnClickEvent=E40", "OnOverEvent=none"));
  EXPECT_THAT(sink.child(form, 1).properties,
              ElementsAre("Name=txtSource", "Type=TextBox", "OnClickEvent=E90", "OnOverEvent=EE0"));
  EXPECT_THAT(sink.child(form, 2).properties, ElementsAre("Name=tmrPoll", "Type=Other (10040)",
                                                          "OnClickEvent=F30", "OnOverEvent=none"));
  EXPECT_EQ(sink.child(root, 1).caption, "modDisk");

  const TraceSink literal = Run(img, AnalyzeOptions{.literal = true});
  EXPECT_EQ(literal.log.back(), "ERROR: This is not a VB executable (pointer #68 byte sign error)");
}

TEST_F(AddressMappingTest, UnusableSectionTablesFallBackToTheFixedBase) {
  // Each image keeps its records where the fixed base finds them, so a run
  // that fell back must match the literal one exactly.
  const Image base = fixture::BuildVbImage(fixture::RealisticProject());
  const struct {
    const char* name;
    std::size_t field;
    std::uint32_t value;
    bool wide;
  } cases[] = {
      {"no sections", base.at.peHeader + field::kPeSectionCount, 0, false},
      {"97 sections", base.at.peHeader + field::kPeSectionCount, 97, false},
      {"table past the end of the file", base.at.peHeader + field::kPeOptionalHeaderSize, 0xFFF0,
       false},
      {"zero-length section", SectionField(base, 0, field::kSectionRawSize), 0, true},
      {"mapped offsets above 0x7FFFFFFF", SectionField(base, 0, field::kSectionRawOffset),
       0x80000000, true},
  };
  for (const auto& c : cases) {
    Image img = base;
    if (c.wide)
      img.Put32(c.field, c.value);
    else
      img.Put16(c.field, static_cast<std::uint16_t>(c.value));
    ExpectSameAsLiteral(img, c.name);
    EXPECT_TRUE(Run(img).root().expanded) << c.name;
  }

  // The same tables on a 512-byte layout leave the entry point unmapped.
  for (const auto& c : cases) {
    Image img = fixture::BuildVbImage(Aligned512());
    if (c.wide)
      img.Put32(c.field, c.value);
    else
      img.Put16(c.field, static_cast<std::uint16_t>(c.value));
    EXPECT_EQ(Run(img).log.back(),
              "ERROR: This is not a VB executable (pointer #68 byte sign error)")
        << c.name;
  }
}

TEST_F(AddressMappingTest, AnAddressInNoSectionUsesTheFixedBase) {
  // A name placed where address - 0x400000 finds it, beyond the section's
  // file data of a 512-byte layout.
  Image img = fixture::BuildVbImage(Aligned512());
  const std::size_t at = 0x3000;
  img.bytes.resize(at + 256, 0);
  img.PutBytes(at, "frmOutside");
  const auto address = static_cast<std::uint32_t>(fixture::kBase + at);
  ASSERT_GE(address - fixture::kBase,
            0x1000 + img.Get32(SectionField(img, 0, field::kSectionRawSize)))
      << "the address must lie beyond the section";
  img.Put32(img.at.modules[0].descriptor + field::kModuleName, address);
  const TraceSink sink = Run(img);
  EXPECT_TRUE(sink.root().expanded);
  EXPECT_EQ(sink.child(sink.root(), 0).caption, "frmOutside");
}

TEST_F(AddressMappingTest, OverlappingSectionsMapThroughTheFirst) {
  // A second header claims the same addresses with file data past the end.
  const auto withDecoy = [&](bool decoyFirst) {
    Image img = fixture::BuildVbImage(Aligned512());
    const std::size_t real = SectionField(img, 0, 0);
    const std::size_t second = SectionField(img, 1, 0);
    for (std::size_t i = 0; i < field::kSectionHeaderSize; i += 4)
      img.Put32(second + i, img.Get32(real + i));
    img.Put32(second + field::kSectionRawOffset, 0x40000000);
    if (decoyFirst)
      for (std::size_t i = 0; i < field::kSectionHeaderSize; i += 4) {
        const std::uint32_t a = img.Get32(real + i);
        img.Put32(real + i, img.Get32(second + i));
        img.Put32(second + i, a);
      }
    img.Put16(img.at.peHeader + field::kPeSectionCount, 2);
    return Run(img);
  };
  EXPECT_TRUE(withDecoy(false).root().expanded);
  const TraceSink decoyFirst = withDecoy(true);
  EXPECT_THAT(AfterAnnounce(decoyFirst),
              ElementsAre("Application entry point at 1020", std::string(kReadFailureLine)));
}

TEST_F(AddressMappingTest, SectionsAfterTheFirstMapTheirOwnAddresses) {
  // A second section at address 0x80000 whose file data is appended at the
  // end of the file holds the project's name block.
  Image img = fixture::BuildVbImage(Aligned512());
  const std::size_t at = img.bytes.size();
  img.bytes.resize(at + 0x200, 0);
  img.PutBytes(at, "Elsewhere");
  const std::size_t second = SectionField(img, 1, 0);
  img.PutBytes(second, ".data");
  img.Put32(second + field::kSectionVirtualAddress, 0x80000);
  img.Put32(second + field::kSectionRawSize, 0x200);
  img.Put32(second + field::kSectionRawOffset, static_cast<std::uint32_t>(at));
  img.Put16(img.at.peHeader + field::kPeSectionCount, 2);
  // The Project Info name field lies at +0x30: point Project Info 0x30 below.
  img.Put32(img.at.anchorBlock + field::kAnchorProjectInfo,
            fixture::kBase + 0x80000 - 0x30 + 0x100);
  img.PutBytes(at + 0x100 - 0x30 + 0x30, "Elsewhere");
  img.Put8(at + 0x100 + 9, 0);
  const TraceSink sink = Run(img);
  EXPECT_EQ(sink.log.at(4), "Project Info address at " + Hex(at + 0x100 - 0x30));
  EXPECT_THAT(sink.root().properties, ::testing::Contains("Name=Elsewhere"));
  EXPECT_TRUE(sink.root().expanded);
}

TEST_F(AddressMappingTest, ImageBaseFromTheHeaderIsHonoured) {
  ProjectDesc p = Aligned512();
  p.imageBase = 0x10000000;
  const Image img = fixture::BuildVbImage(p);
  const TraceSink sink = Run(img);
  EXPECT_TRUE(sink.root().expanded);
  EXPECT_EQ(sink.log.back(), "Module List start address at " + Hex(img.at.moduleList));
  ASSERT_FALSE(sink.root().children.empty());
  EXPECT_EQ(sink.child(sink.root(), 0).caption, "frmMain");
  // Without the table the pushed address is 0x10000000-based: no "VB5!" there.
  EXPECT_EQ(Run(img, AnalyzeOptions{.literal = true}).log.back(),
            "ERROR: This is not a VB executable (pointer #68 byte sign error)");
}

TEST_F(AddressMappingTest, Vb5RuntimeHeaderPlacesTheAnchorBlock) {
  const auto build = [](std::uint8_t revision, std::size_t anchor) {
    ProjectDesc p;
    p.revision = revision;
    p.anchor = anchor;
    return fixture::BuildVbImage(p);
  };
  const struct {
    const char* name;
    std::uint8_t revision;
    std::size_t anchor;
    bool walks;
  } cases[] = {
      {"VB5 revision 4", 4, 0x20, true},
      {"VB5 revision 5", 5, 0x20, true},
      {"revision 6 is not VB5", 6, 0x20, false},
      {"VB5 revision away from 0x20", 4, 0x2C, false},
      {"VB6 header", 10, 0x2C, true},
      {"VB6 header at 0x20", 10, 0x20, true},
  };
  for (const auto& c : cases) {
    const TraceSink sink = Run(build(c.revision, c.anchor));
    EXPECT_EQ(sink.log.back() != "ERROR: Invalid RTMainStruct.", c.walks) << c.name;
    EXPECT_EQ(!sink.nodes.empty() && sink.root().expanded, c.walks) << c.name;
  }
  EXPECT_EQ(Run(build(4, 0x20), AnalyzeOptions{.literal = true}).log.back(),
            "ERROR: Invalid RTMainStruct.");
}

TEST_F(AddressMappingTest, Vb5MarksWinOverAChanceAnchorLaterInTheHeader) {
  ProjectDesc p;
  p.revision = 4;
  p.anchor = 0x20;
  Image img = fixture::BuildVbImage(p);
  img.Put32(img.at.mainStruct + 0x9F, 0x000A0000);
  const TraceSink sink = Run(img);
  EXPECT_TRUE(sink.root().expanded);
  EXPECT_EQ(sink.log.at(4), "Project Info address at " + Hex(img.at.projectInfo));

  // The literal search finds the chance match and reads a block of filler.
  const TraceSink literal = Run(img, AnalyzeOptions{.literal = true});
  EXPECT_EQ(literal.log.at(4), "Project Info address at " + Hex(0x11111111 - fixture::kBase));
}

TEST_F(AddressMappingTest, HandlerSlotsTheControlDoesNotHaveShowNone) {
  const struct {
    std::uint32_t code;
    const char* click;
    const char* over;
  } cases[] = {
      {0x00040, "none", "none"},     // no slots
      {0x10040, "1A2C", "none"},     // one: Timer or Menu
      {0x90040, "1A2C", "none"},     // nine
      {0xA0040, "1A2C", "1B40"},     // ten
      {0x1F0040, "1A2C", "1B40"},    // a form's 31
      {0xFFFF0040, "1A2C", "1B40"},  // as many as a code can say
  };
  for (const auto& c : cases) {
    ProjectDesc p;
    p.modules = {{fixture::kKindForm, "F", {{c.code, "c", 0x401A2C, 0x401B40}}, {}}};
    const Image img = fixture::BuildVbImage(p);
    const TraceSink sink = Run(img);
    const TraceNode& control = sink.child(sink.child(sink.root(), 0), 0);
    EXPECT_THAT(control.properties, ElementsAre("Name=c", ::testing::StartsWith("Type="),
                                                std::string("OnClickEvent=") + c.click,
                                                std::string("OnOverEvent=") + c.over))
        << std::hex << c.code;
    const TraceSink literal = Run(img, AnalyzeOptions{.literal = true});
    EXPECT_THAT(literal.child(literal.child(literal.root(), 0), 0).properties,
                ElementsAre("Name=c", ::testing::StartsWith("Type="), "OnClickEvent=1A2C",
                            "OnOverEvent=1B40"))
        << std::hex << c.code;
  }
}

TEST_F(AddressMappingTest, AMissingSlotStillHasItsTableRead) {
  // The table is read whole whatever the slot count: one cut short fails.
  ProjectDesc p;
  p.modules = {{fixture::kKindForm, "F", {{0x10040, "tmr", 0x401A2C, 0}}, {}}};
  Image img = fixture::BuildVbImage(p);
  img.Put32(img.at.modules[0].controls[0].record + field::kControlEventTable,
            static_cast<std::uint32_t>(fixture::kBase + img.bytes.size() - 60));
  EXPECT_EQ(Run(img).log.back(), kReadFailureLine);
}

}  // namespace
}  // namespace kovrel::test
