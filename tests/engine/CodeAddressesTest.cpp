// Where the code is: each procedure of a form or class found behind its
// event thunk or stub and its method link entry (P-code: its method table
// slot), named and numbered; each thunk, stub or table that does not match
// what VB writes left out with its one problem.
#include <functional>

#include "EngineTest.h"
#include "kovrel/Program.h"

namespace kovrel::test {
namespace {

using fixture::Image;
using fixture::ProjectDesc;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace field = fixture::field;

constexpr std::uint32_t kBase = fixture::kBase;

// "address name #index (size)" for each procedure; the offset is checked
// against the address separately.
std::vector<std::string> CodeLines(const ModuleFacts& m) {
  std::vector<std::string> out;
  for (const ProcedureFacts& c : m.code) {
    // A procedure whose name the file does not give is printed as "-". The optional index is
    // tested for presence, not for its value, so index 0 still shows as "#0".
    std::string line = HexText(c.address) + " " + c.name.value_or("-");
    if (c.index) line += " #" + std::to_string(*c.index);
    if (c.pcodeSize) line += " (" + std::to_string(*c.pcodeSize) + ")";
    if (c.pcode) line += " p";
    out.push_back(line);
  }
  return out;
}

class CodeAddressesTest : public EngineTest {
 protected:
  // Writes the image to a file and describes it with the code search switched on. maxItems is the
  // limit on everything counted during the read, not on procedures alone.
  ProgramDescription Locate(const Image& image, std::size_t maxItems = kMaxResultNodes) {
    return DescribeProgram(WriteImage(image), AnalyzeOptions{.maxNodes = maxItems},
                           CodeReading::kLocate);
  }
};

// The addresses the builder chose for CodeProject: bodies of 32 bytes in
// source order after the records, two of them one folded body.
std::vector<std::string> NativeFormLines(const Image& img) {
  // Expected lines for the form of CodeProject, with addresses taken from the image's own layout,
  // so they hold for another image base too. The indices begin at 1 because method 0 of this form
  // is its Declare; the sixth procedure has no name to show.
  const auto& procs = img.at.modules[0].procedures;
  const auto a = [&](std::size_t k) { return Hex(img.AddressOf(procs[k].code)); };
  return {a(0) + " Form_Load #1",     a(1) + " cmdAdd_Click #2", a(2) + " cmdClear_Click #3",
          a(3) + " cmdUndo_Click #4", a(4) + " Form_Unload #5",  a(5) + " - #6",
          a(6) + " Total #7"};
}

TEST_F(CodeAddressesTest, NativeProceduresAreFoundNamedAndNumbered) {
  const Image img = fixture::BuildVbImage(fixture::CodeProject());
  const ProgramDescription d = Locate(img);
  EXPECT_THAT(d.problems, IsEmpty());
  ASSERT_EQ(d.modules.size(), 3u);
  EXPECT_EQ(CodeLines(d.modules[0]), NativeFormLines(img));
  const auto& form = img.at.modules[0].procedures;
  EXPECT_EQ(form[3].code, form[2].code) << "the fixture folds cmdUndo_Click onto cmdClear_Click";
  // One folded body is reached through two thunks, and both procedures must be listed, each with
  // its own name and index. Merging entries by address would lose cmdUndo_Click.
  EXPECT_EQ(d.modules[0].code[3].address, d.modules[0].code[2].address);

  const auto& cls = img.at.modules[1].procedures;
  const auto a = [&](std::size_t k) { return Hex(img.AddressOf(cls[k].code)); };
  // The class has no Declare, so its numbering begins at 0. Two procedures share the name Amount
  // and differ only in index and address.
  EXPECT_THAT(CodeLines(d.modules[1]),
              ElementsAre(a(0) + " Class_Initialize #0", a(1) + " Amount #1", a(2) + " Amount #2",
                          a(3) + " Post #3"))
      << "the public variable's accessors are no procedures";
  EXPECT_THAT(d.modules[2].code, IsEmpty()) << "a standard module's procedures are not stored";

  for (const ModuleFacts& m : d.modules) {
    for (const ProcedureFacts& c : m.code) {
      // The file offset and the address are separate facts, and the image's own mapping has to
      // lead from one to the other for each procedure.
      EXPECT_EQ(img.AddressOf(static_cast<std::size_t>(c.offset)), c.address);
      EXPECT_FALSE(c.pcode);
      EXPECT_EQ(c.pcodeSize, std::nullopt);
    }
  }
  EXPECT_EQ(d.subMainAddress, kBase + 0x14C0);
  EXPECT_EQ(d.imageBase, kBase);
}

TEST_F(CodeAddressesTest, PCodeDescriptorsComeWithTheirSize) {
  const Image img = fixture::BuildVbImage(fixture::PCodeProject());
  const ProgramDescription d = Locate(img);
  EXPECT_THAT(d.problems, IsEmpty());
  ASSERT_EQ(d.code, CodeKind::kPCode);
  const auto& procs = img.at.modules[0].procedures;
  // For P-code, the address reported is that of the procedure's descriptor, the same place the
  // damage cases below write descriptor fields to.
  const auto a = [&](std::size_t k) { return Hex(img.AddressOf(procs[k].code)); };
  EXPECT_THAT(CodeLines(d.modules[0]),
              ElementsAre(a(0) + " Form_Load #1 (32) p", a(1) + " cmdAdd_Click #2 (68) p",
                          a(2) + " cmdClear_Click #3 (32) p", a(3) + " cmdUndo_Click #4 (32) p",
                          a(4) + " Form_Unload #5 (32) p", a(5) + " - #6 (32) p",
                          a(6) + " Total #7 (32) p"));
  // Only the count is checked here: four procedures, as many as the native class has.
  EXPECT_EQ(CodeLines(d.modules[1]).size(), 4u);
}

TEST_F(CodeAddressesTest, Vb5PCodeIsNumberedThroughTheLinkTable) {
  // VB5 keeps no method table: the link entries, in address order, after
  // the methods that have none (the Declare).
  ProjectDesc p = fixture::PCodeProject();
  p.revision = 4;
  const Image img = fixture::BuildVbImage(p);
  // Makes sure the fixture really built an image without a method table; otherwise the comparison
  // below would run the same path twice.
  ASSERT_EQ(img.at.modules[0].methodTable, 0u);
  const ProgramDescription d = Locate(img);
  EXPECT_THAT(d.problems, IsEmpty());
  // The VB6 build of the same project is the yardstick: addresses, names, indices and sizes must
  // all agree, although the numbers come from another table.
  EXPECT_EQ(CodeLines(d.modules[0]),
            CodeLines(Locate(fixture::BuildVbImage(fixture::PCodeProject())).modules[0]));
}

// The default call leaves the code lists empty while the modules themselves are still described.
TEST_F(CodeAddressesTest, OnlyWhenAsked) {
  const std::string path = WriteImage(fixture::BuildVbImage(fixture::CodeProject()));
  const ProgramDescription d = DescribeProgram(path);
  ASSERT_EQ(d.modules.size(), 3u);
  EXPECT_THAT(d.modules[0].code, IsEmpty());
  EXPECT_EQ(d.subMainAddress, kBase + 0x14C0) << "the stored address costs no read";
}

TEST_F(CodeAddressesTest, SectionFileDataBelowItsAddressAndAnotherBase) {
  ProjectDesc p = fixture::CodeProject();
  p.fileAlignment = 0x200;
  p.imageBase = 0x11000000;
  for (auto& m : p.modules) {
    for (auto& c : m.controls) {
      // A zero means that there is no click handler and has to stay zero; moved to the new base it
      // would become an address. All other handler addresses keep their distance from the base:
      // kBase + 0x1420 becomes 0x11001420.
      if (c.onClick != 0) c.onClick = c.onClick - kBase + p.imageBase;
      for (auto& [slot, address] : c.handlers) address = address - kBase + p.imageBase;
    }
  }
  p.subMain = p.subMain - kBase + p.imageBase;
  const Image img = fixture::BuildVbImage(p);
  const ProgramDescription d = Locate(img);
  EXPECT_THAT(d.problems, IsEmpty());
  EXPECT_EQ(d.imageBase, 0x11000000u);
  EXPECT_EQ(CodeLines(d.modules[0]), NativeFormLines(img));
  const ProcedureFacts& load = d.modules[0].code[0];
  EXPECT_EQ(load.offset, static_cast<std::int32_t>(img.at.modules[0].procedures[0].code));
  // With a file alignment of 0x200 the section's data lies 0xC00 lower in the file than in memory.
  // Address minus offset is therefore the base plus 0xC00, where an image whose offsets equal its
  // relative addresses would give the bare base.
  EXPECT_EQ(load.address - static_cast<std::uint32_t>(load.offset), 0x11000C00u);
}

TEST_F(CodeAddressesTest, RuntimeDefaultSlotIsNoProcedure) {
  Image img = fixture::BuildVbImage(fixture::CodeProject());
  // A WithEvents sink's slot the program does not handle: the import jump.
  const auto& cmdAdd = img.at.modules[0].controls[0];
  // Slot 1 of cmdAdd now holds an address in the image that is neither a handler nor damage. The
  // expected result is the same list as before, with no problem reported.
  img.Put32(cmdAdd.eventTable + field::EventSlot(1), img.AddressOf(0x1000));
  const ProgramDescription d = Locate(img);
  EXPECT_THAT(d.problems, IsEmpty());
  EXPECT_EQ(CodeLines(d.modules[0]), NativeFormLines(img));
}

// ---- each thunk, stub or table that does not match ----

struct BrokenCase {
  const char* name;
  bool pcode;
  // Changes the finished image in place, so the damage is the only difference from a project that
  // reads without problems.
  std::function<void(Image&)> damage;
  // A function rather than a fixed list, because many of the texts contain offsets that are known
  // only once the image has been laid out.
  std::function<std::vector<std::string>(const Image&)> problems;
  // Checks what must survive the damage: the rest of the module, and in some cases the modules
  // after it.
  std::function<void(const ProgramDescription&, const Image&)> kept;
};

// GoogleTest finds this by the argument's type and prints the case's name in its messages instead
// of the bytes of the struct.
void PrintTo(const BrokenCase& c, std::ostream* os) {
  *os << c.name;
}

class BrokenCodeTest : public CodeAddressesTest,
                       public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenCodeTest, IsLeftOutWithItsProblem) {
  const BrokenCase& c = GetParam();
  Image img = fixture::BuildVbImage(c.pcode ? fixture::PCodeProject() : fixture::CodeProject());
  c.damage(img);
  const ProgramDescription d = Locate(img);
  // The whole list is compared, so a second problem caused by the same damage fails the case just
  // as a lost one does.
  EXPECT_EQ(d.problems, c.problems(img));
  // Stops here when a module is gone, because the kept functions index into the modules without
  // checking.
  ASSERT_EQ(d.modules.size(), 3u);
  c.kept(d, img);
}

// The form's procedure k as laid out.
std::size_t Thunk(const Image& img, std::size_t k) {
  // File offset of the procedure's thunk, or of its stub in a P-code image. This is where an event
  // slot leads.
  return img.at.modules[0].procedures[k].thunk;
}
// File offset of what the thunk or stub leads to: the native body, or the descriptor of a P-code
// procedure.
std::size_t Code(const Image& img, std::size_t k) {
  return img.at.modules[0].procedures[k].code;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenCodeTest,
    ::testing::Values(
        BrokenCase{
            "thunk_pattern_broken", false, [](Image& img) { img.Put8(Thunk(img, 1) + 1, 0x6D); },
            [](const Image&) {
              // Only the handler complains. It enters the thunk at 1420 and meets the changed byte
              // at 1421, while the link entry enters 8 bytes later, at 1428, and finds its jump
              // intact.
              return std::vector<std::string>{
                  "frmLedger.cmdAdd Click handler at 1420 is no procedure thunk"};
            },
            [](const ProgramDescription& d, const Image& img) {
              // The link table still leads to it; only the handler's name is lost.
              EXPECT_EQ(CodeLines(d.modules[0])[1], Hex(img.AddressOf(Code(img, 1))) + " - #2");
            }},
        BrokenCase{"thunk_jump_leaves_the_section", false,
                   [](Image& img) { img.Put32(Thunk(img, 1) + 9, 0x7FFF0000); },
                   [](const Image& img) {
                     // The value is written 9 bytes into the thunk, inside the jump that both ways
                     // share, so the handler at 1420 and the link entry at 1428 each report it.
                     // The table is then one short: 6 procedures and 1 Declare make 7, not the 8
                     // methods counted, and no index can be relied on.
                     return std::vector<std::string>{
                         "frmLedger.cmdAdd Click handler at 1420 jumps out of its section",
                         "frmLedger method link entry 2 at 1428 jumps out of its section",
                         "frmLedger method link table at " + Hex(img.at.modules[0].linkTable) +
                             " holds 6 procedures besides 1 Declares, not 8 methods: their "
                             "indices are left out"};
                   },
                   [](const ProgramDescription& d, const Image&) {
                     EXPECT_EQ(d.modules[0].code.size(), 6u);
                     EXPECT_EQ(d.modules[0].code[0].name, "Form_Load");
                     // Form_Load's own thunk is intact, yet it loses its index too, because the
                     // numbering is given up for the whole module. Its name stays, since it comes
                     // from the event slot.
                     EXPECT_EQ(d.modules[0].code[0].index, std::nullopt);
                   }},
        BrokenCase{"link_table_count_beyond_its_section", false,
                   [](Image& img) {
                     const std::size_t oi = img.at.modules[0].objectInfo;
                     // A count of 65535 entries of 4 bytes would need 262140 bytes. The table is
                     // refused as a whole, so there is one problem and not one for each entry.
                     img.Put16(oi + field::kObjectLinkCount, 0xFFFF);
                   },
                   [](const Image& img) {
                     return std::vector<std::string>{
                         "frmLedger method link table of 65535 entries at " +
                         Hex(img.at.modules[0].linkTable) + " leaves its section"};
                   },
                   [](const ProgramDescription& d, const Image&) {
                     // The handlers are still found, without their indices;
                     // the methods no slot reaches are not.
                     EXPECT_EQ(d.modules[0].code.size(), 5u);
                     for (const ProcedureFacts& c : d.modules[0].code)
                       EXPECT_EQ(c.index, std::nullopt);
                     EXPECT_EQ(d.modules[1].code.size(), 4u) << "the class is read as before";
                   }},
        BrokenCase{"link_entry_is_no_thunk", false,
                   [](Image& img) {
                     // Entry 3, the last of the class's four, now leads to the tree structure,
                     // which is readable data but has no jump where one is expected.
                     img.Put32(img.at.modules[1].linkTable + 4 * 3,
                               img.AddressOf(img.at.treeStruct));
                   },
                   [](const Image& img) {
                     return std::vector<std::string>{
                         "clsEntry method link entry 3 at " + Hex(img.at.treeStruct) +
                             " is no procedure thunk",
                         "clsEntry method link table at " + Hex(img.at.modules[1].linkTable) +
                             " holds 3 procedures besides 0 Declares, not 4 methods: their "
                             "indices are left out"};
                   },
                   [](const ProgramDescription& d, const Image&) {
                     // Three procedures and no Declares do not add up to four methods, so the
                     // three that remain are kept without indices.
                     EXPECT_EQ(d.modules[1].code.size(), 3u);
                     EXPECT_EQ(d.modules[1].code[0].name, "Class_Initialize");
                   }},
        BrokenCase{"stub_pattern_broken", true,
                   [](Image& img) { img.Put8(Thunk(img, 1) + 5, 0x67); },
                   [](const Image&) {
                     // There is one problem only, since a P-code module is numbered through its
                     // method table and that table does not pass through the stub. The procedure
                     // keeps index 2 and its size of 68; just the name given by the event slot is
                     // gone.
                     return std::vector<std::string>{
                         "frmLedger.cmdAdd Click handler at 1420 is no P-code stub"};
                   },
                   [](const ProgramDescription& d, const Image& img) {
                     // The method table still leads to its descriptor.
                     EXPECT_EQ(CodeLines(d.modules[0])[1],
                               Hex(img.AddressOf(Code(img, 1))) + " - #2 (68) p");
                   }},
        BrokenCase{"descriptor_not_pointing_back_to_its_object", true,
                   [](Image& img) {
                     // The descriptor now names the class's object information as its owner. It
                     // can be read without trouble, so only this back pointer shows that it does
                     // not belong to the form.
                     img.Put32(Code(img, 1) + field::kDescriptorObject,
                               img.AddressOf(img.at.modules[1].objectInfo));
                   },
                   [](const Image& img) {
                     return std::vector<std::string>{
                         "frmLedger.cmdAdd Click handler at 1420 leads to a P-code descriptor at " +
                         Hex(Code(img, 1)) + " that is not frmLedger's"};
                   },
                   [](const ProgramDescription& d, const Image&) {
                     // The method table also leads to this descriptor and must leave it out as
                     // well, without a second problem. The next procedure, cmdClear_Click,
                     // therefore moves up to position 1.
                     EXPECT_EQ(d.modules[0].code.size(), 6u);
                     EXPECT_EQ(d.modules[0].code[1].name, "cmdClear_Click");
                   }},
        BrokenCase{"p_code_size_beyond_its_section", true,
                   [](Image& img) { img.Put16(Code(img, 1) + field::kDescriptorCodeSize, 0xFFFF); },
                   [](const Image& img) {
                     return std::vector<std::string>{"frmLedger P-code descriptor at " +
                                                     Hex(Code(img, 1)) +
                                                     " counts 65535 bytes of P-code outside its "
                                                     "section"};
                   },
                   [](const ProgramDescription& d, const Image&) {
                     // The size is the only fact that is lost; the procedure is still listed with
                     // its name.
                     EXPECT_EQ(d.modules[0].code[1].name, "cmdAdd_Click");
                     EXPECT_EQ(d.modules[0].code[1].pcodeSize, std::nullopt);
                   }},
        BrokenCase{"stale_method_table_slot_is_no_problem", true,
                   [](Image& img) {
                     // The Declare's slot holds leftover bytes naming another descriptor.
                     img.Put32(img.at.modules[0].methodTable,
                               img.AddressOf(img.at.modules[1].procedures[0].code));
                   },
                   [](const Image&) { return std::vector<std::string>{}; },
                   [](const ProgramDescription& d, const Image&) {
                     // Seven, not eight: the class's descriptor named by the Declare's slot is not
                     // taken for a procedure of the form.
                     EXPECT_EQ(d.modules[0].code.size(), 7u);
                   }},
        BrokenCase{"method_count_disagrees", false,
                   [](Image& img) {
                     // Four procedures and two Declares make six against a count of four methods.
                     // Here every thunk is good and just the sum is wrong, which is enough to drop
                     // the indices.
                     img.Put16(img.at.modules[1].objectInfo + field::kObjectDeclareCount, 2);
                   },
                   [](const Image& img) {
                     return std::vector<std::string>{
                         "clsEntry method link table at " + Hex(img.at.modules[1].linkTable) +
                         " holds 4 procedures besides 2 Declares, not 4 methods: their indices "
                         "are left out"};
                   },
                   [](const ProgramDescription& d, const Image&) {
                     // The line ends with the name because no index follows it. The name itself
                     // comes from the event slot and needs no index.
                     EXPECT_THAT(CodeLines(d.modules[1])[0],
                                 ::testing::EndsWith(" Class_Initialize"));
                     EXPECT_EQ(d.modules[1].code[1].name, std::nullopt)
                         << "without an index the file's name cannot be matched";
                   }}));

TEST_F(CodeAddressesTest, LinkTableCutShortByTheFileEndsAtTheFirstEntryMissing) {
  // The section says the table is there; the file ends within its third entry.
  Image img = fixture::BuildVbImage(fixture::CodeProject());
  const std::size_t table = img.at.modules[0].linkTable;
  // Keeps two whole entries and two bytes of the third, so the problem is reported at the table's
  // offset plus 8.
  img.bytes.resize(table + 4 * 2 + 2);
  const ProgramDescription d = Locate(img);
  // Contains, not an exact list, because whatever lies beyond the cut may add problems of its own.
  EXPECT_THAT(d.problems, ::testing::Contains("frmLedger method link table cannot be read at " +
                                              Hex(table + 8)));
  ASSERT_FALSE(d.modules.empty());
  // The handlers are still found, without the indices the table would give.
  const auto& code = d.modules[0].code;
  // The five event handlers. The two other procedures of the form could be reached through the
  // link table alone.
  ASSERT_EQ(code.size(), 5u);
  EXPECT_EQ(code[0].name, "Form_Load");
  for (const ProcedureFacts& c : code) EXPECT_EQ(c.index, std::nullopt);
}

TEST_F(CodeAddressesTest, EntriesCountAgainstTheItemLimit) {
  // Before the form's code: the external, the form, its eight name slots
  // and four controls (14); its five handlers and seven link entries follow.
  // The class takes 13 more, the module one.
  const Image img = fixture::BuildVbImage(fixture::CodeProject());
  // The form takes 14 + 5 + 7 = 26 items, the class 13 and the module 1, which is 40 in all. A
  // limit equal to the total is not exceeded.
  EXPECT_THAT(Locate(img, 40).problems, IsEmpty());
  // At 39 the item that no longer fits is the module, the last one, so the class before it is
  // complete.
  EXPECT_EQ(Locate(img, 39).modules[1].code.size(), 4u) << "the class was read whole";
  // One less than the 26 items the form needs up to its last link entry. The cut falls among its
  // code entries, after the controls have been stored.
  const ProgramDescription cut = Locate(img, 25);
  EXPECT_THAT(cut.problems, ElementsAre("more than 25 modules, controls, procedure slots and "
                                        "externals; the rest is left out"));
  ASSERT_EQ(cut.modules.size(), 1u);
  EXPECT_EQ(cut.modules[0].controls.size(), 4u);
  EXPECT_THAT(cut.modules[0].code, IsEmpty()) << "a module cut short keeps no code";
}

}  // namespace
}  // namespace kovrel::test
