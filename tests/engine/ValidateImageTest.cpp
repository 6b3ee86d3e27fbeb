// The four header checks, the reads between them and the lines they leave.
#include <functional>

#include "EngineTest.h"

namespace kovrel::test {
namespace {

using fixture::Image;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// These strings are declared above kOutcomes because its entries copy some of them, and
// namespace-scope objects in one file are initialised top to bottom.
const std::string kInternal(kReadFailureLine);
const std::string kTrueVb = "This is a true VB executable !";
// Both addresses are where EmptyProject() places the entry code and the main struct. If that
// layout moves, these lines and the literal offsets 0x1100 to 0x1104 below must move with it.
const std::string kEntry1020 = "Application entry point at 1020";
const std::string kRt1100 = "VB RT_MainStruct address at 1100";

Image Bytes(std::vector<std::uint8_t> bytes) {
  Image img;
  img.bytes = std::move(bytes);
  return img;
}

// "MZ" and e_lfanew = 0, padded to size bytes.
Image MzOnly(std::size_t size) {
  Image img = Bytes(std::vector<std::uint8_t>(size, 0));
  img.PutBytes(0, "MZ");
  return img;
}

struct OutcomeCase {
  // Also becomes the test name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // A function, so that the image is built when its case runs and not during static
  // initialisation.
  std::function<Image()> image;
  std::vector<std::string> lines;  // after the "Analyzing" line
};

class ValidateOutcome : public EngineTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(ValidateOutcome, WritesTheLinesOfItsOutcome) {
  const TraceSink sink = Run(GetParam().image());
  // Stops the test here, since front() on an empty log is undefined.
  ASSERT_FALSE(sink.log.empty());
  EXPECT_EQ(sink.log.front(), "Analyzing t.exe ...");
  // Matches the whole list in order, so an extra line fails as well as a missing one.
  EXPECT_THAT(AfterAnnounce(sink), ElementsAreArray(GetParam().lines));
  EXPECT_TRUE(sink.nodes.empty()) << "no node before the project records";
}

Image Accepted() {
  return EmptyProject();
}

// Changes only the header field. The push stays at 0x1020, so the run looks for it elsewhere.
Image WithEntryPoint(std::uint32_t entry) {
  Image img = Accepted();
  img.Put32(img.at.peHeader + fixture::field::kPeEntryPoint, entry);
  return img;
}

// The operand is a virtual address: less the base 0x400000 it gives the file offset of the main
// struct. 0x3FFFFF gives -1, and 0x80400000 gives 0x80000000, negative as a signed 32-bit offset.
Image WithOperand(std::uint32_t operand) {
  Image img = Accepted();
  img.Put32(img.at.entryPoint + fixture::field::kStubOperand, operand);
  return img;
}

// Most cases break one thing in an accepted image, often by a single byte. The entry point line
// comes before the stub is read, so it precedes a failure there; the main struct line comes only
// after its 8-byte head was read, so a cut head leaves no such line.
const OutcomeCase kOutcomes[] = {
    {"empty_file", [] { return Bytes({}); }, {kInternal}},
    {"shorter_than_dos_header",
     [] { return Bytes(std::vector<std::uint8_t>(63, 'M')); },
     {kInternal}},
    {"no_mz",
     [] { return Accepted().Put16(0, 0x4D5A); },
     {"ERROR: This is not a valid executable."}},
    {"mz_lfanew_zero_reads_mz_as_pe_header",
     [] { return MzOnly(120); },
     {"ERROR: This is not a Windows executable."}},
    {"mz_lfanew_zero_shorter_than_pe_header", [] { return MzOnly(119); }, {kInternal}},
    {"negative_lfanew", [] { return Accepted().Put32(0x3C, 0x80000000); }, {kInternal}},
    {"pe_header_cut_short", [] { return Accepted().TruncateAt(0x80 + 119); }, {kInternal}},
    {"pe_signature_fourth_byte_differs",
     [] { return Accepted().Put8(0x83, 1); },
     {"ERROR: This is not a Windows executable."}},
    {"win16_ne_program",
     [] { return fixture::BuildNeImage(); },
     {"ERROR: This is not a Windows executable."}},
    {"entry_code_not_a_push",
     [] { return fixture::BuildNonVbPe(); },
     {"Application entry point at 1010",
      "ERROR: This is not a VB executable (pointer #68 byte sign error)"}},
    {"entry_point_zero",
     [] { return WithEntryPoint(0); },
     {"Application entry point at 00", kInternal}},
    {"entry_point_above_2g",
     [] { return WithEntryPoint(0x80000002); },
     {"Application entry point at 80000002", kInternal}},
    {"entry_point_in_last_four_bytes",
     [] {
       Image img = Accepted();
       const auto size = static_cast<std::uint32_t>(img.bytes.size());
       // The file is 0x2000 bytes long, so the entry is 0x1FFC. The six-byte stub starts one byte
       // earlier, at 0x1FFB, and would end at 0x2001, one byte past the end.
       return img.Put32(img.at.peHeader + fixture::field::kPeEntryPoint, size - 4);
     },
     {"Application entry point at 1FFC", kInternal}},
    {"main_struct_signature_wrong",
     [] { return Accepted().Put8(0x1103, '?'); },
     {kEntry1020, kRt1100, "ERROR: This is not a VB executable (main struct sign error)"}},
    {"main_struct_head_cut_short",
     [] { return WithOperand(fixture::kBase + 0x2000 - 7); },
     {kEntry1020, kInternal}},
    {"operand_below_image_base", [] { return WithOperand(0x3FFFFF); }, {kEntry1020, kInternal}},
    {"operand_at_or_above_0x80400000",
     [] { return WithOperand(0x80400000); },
     {kEntry1020, kInternal}},
};

// Found by GoogleTest through the argument's type; failures then show the case name instead of raw
// bytes.
void PrintTo(const OutcomeCase& c, std::ostream* os) {
  *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ValidateOutcome, ::testing::ValuesIn(kOutcomes),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

class ValidateImageTest : public EngineTest {};

TEST_F(ValidateImageTest, EntryPointIsUsedAsAFileOffsetAsStored) {
  fixture::ProjectDesc p;
  p.entryPoint = 0x1A2C;  // the push lies at 0x1A2C, so the stub is read from 0x1A2B
  p.mainStruct = 0x1B00;
  const TraceSink sink = Run(fixture::BuildVbImage(p));
  ASSERT_GE(sink.log.size(), 4u);
  EXPECT_EQ(sink.log[1], "Application entry point at 1A2C");
  EXPECT_EQ(sink.log[2], "VB RT_MainStruct address at 1B00");
  EXPECT_EQ(sink.log[3], kTrueVb);
}

TEST_F(ValidateImageTest, HeadIsAcceptedOnItsSignatureAlone) {
  // 0x1104 is the first byte after the four-byte signature, so the rest of the head is
  // overwritten.
  const TraceSink sink = Run(Accepted().Put32(0x1104, 0xFFFFFFFF));
  EXPECT_THAT(std::vector<std::string>(sink.log.begin(), sink.log.begin() + 4),
              ElementsAre("Analyzing t.exe ...", kEntry1020, kRt1100, kTrueVb));
}

TEST_F(ValidateImageTest, SmallOperandReadsTheHeadNearTheStartOfTheFile) {
  Image img = WithOperand(0x00400040);
  // Offset 0x40 lies between the 64-byte DOS header and the PE header at 0x80, so neither is
  // disturbed.
  img.PutBytes(0x40, "VB5!");
  const TraceSink sink = Run(img);
  ASSERT_GE(sink.log.size(), 4u);
  EXPECT_EQ(sink.log[2], "VB RT_MainStruct address at 40");
  EXPECT_EQ(sink.log[3], kTrueVb);
}

// The pushed operand is an address like any other: its high half counts.
TEST_F(ValidateImageTest, RuntimeHeaderBeyondTheFirst64KiBIsFound) {
  fixture::ProjectDesc p = fixture::RealisticProject();
  // Needs more than 16 bits: cut to its low half it would be 0x2345.
  p.mainStruct = 0x12345;
  const TraceSink sink = Run(fixture::BuildVbImage(p));
  ASSERT_GE(sink.log.size(), 4u);
  EXPECT_EQ(sink.log[2], "VB RT_MainStruct address at 12345");
  EXPECT_EQ(sink.log[3], kTrueVb);
  EXPECT_TRUE(sink.root().expanded) << "the run completes";
  EXPECT_EQ(sink.root().children.size(), 5u);
}

TEST_F(ValidateImageTest, LowHalfOfTheOperandAloneIsNotTheOffset) {
  fixture::ProjectDesc p;
  p.mainStruct = 0x2345;
  Image img = fixture::BuildVbImage(p);
  // The real head stays at 0x2345 as a decoy, while the operand now points to 0x12345.
  img.Put32(img.at.entryPoint + fixture::field::kStubOperand, 0x00412345);
  // Makes the file long enough for the head to be read at 0x12345, so the run ends on the
  // signature and not on a failed read.
  img.PadTo(0x12345 + 0x400);
  const TraceSink sink = Run(img);
  EXPECT_THAT(AfterAnnounce(sink),
              ElementsAre(kEntry1020, "VB RT_MainStruct address at 12345",
                          "ERROR: This is not a VB executable (main struct sign error)"));
}

}  // namespace
}  // namespace kovrel::test
