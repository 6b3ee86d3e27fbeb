// The program description: each fact read right, and each structure that
// cannot be read giving its one problem while the rest is still read.
#include <functional>

#include "EngineTest.h"
#include "kovrel/Program.h"

namespace kovrel::test {
namespace {

using fixture::Addr;
using fixture::ControlDesc;
using fixture::Image;
using fixture::IntrinsicGuid;
using fixture::ModuleDesc;
using fixture::ProjectDesc;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace field = fixture::field;

// Builds small VB program images in memory, writes them to disk and compares what DescribeProgram
// reads back with what went in. Tests shape a ProjectDesc, turn it into an Image with
// BuildVbImage, and may then overwrite single fields of it at the positions recorded in img.at.
// Describe writes the result out and reads it by path, and ControlLines flattens controls and
// handlers to text so that a whole module compares as one list. Addresses stored in an image
// include the load base, while expected offsets and problem texts have it taken off, so a stored 0
// shows up as FFC00000. The three parameterized suites keep their variations in tables of named
// cases.
constexpr std::uint32_t kBase = fixture::kBase;

// "Event@offset" for each handler, in slot order.
std::vector<std::string> Handlers(const ControlFacts& c) {
  std::vector<std::string> out;
  // The offset is signed, so the cast makes a negative one print as its eight-digit bit pattern.
  // Small ones keep two digits: 6 gives "06".
  for (const HandlerFacts& h : c.handlers)
    out.push_back(h.event + "@" + HexText(static_cast<std::uint32_t>(h.offset)));
  return out;
}

std::vector<std::string> ControlLines(const ModuleFacts& m) {
  std::vector<std::string> out;
  // Controls stay in the order they were read, so expected lists check the order as well as the
  // content. A control without handlers gives just "name (type)", and one whose class is unknown
  // for want of a readable GUID gives "name ()".
  for (const ControlFacts& c : m.controls) {
    std::string line = c.name + " (" + c.type + ")";
    for (const std::string& h : Handlers(c)) line += " " + h;
    out.push_back(line);
  }
  return out;
}

// A project with program facts and one form holding the given controls.
ProjectDesc OneForm(std::vector<ControlDesc> controls) {
  // Fields not set here keep the fixture's defaults, which read as a native VB6 program with no
  // Sub Main. The first header case relies on that by changing nothing.
  ProjectDesc p;
  p.programFacts = true;
  p.anchor = 0x20;
  // The control list is taken by value and moved into the one module, so callers can pass a braced
  // list directly. The last member, left empty, is the fourth field of the module description.
  p.modules = {{fixture::kKindForm, "Form1", std::move(controls), {}}};
  return p;
}

// Base of all the suites here, including the parameterized ones. It adds only the step from an
// in-memory image to a description.
class DescribeProgramTest : public EngineTest {
 protected:
  // Goes through a real file, since DescribeProgram takes a path. maxItems becomes maxNodes, the
  // limit shared by modules, controls, procedure slots and externals; the other options keep their
  // defaults.
  ProgramDescription Describe(const Image& image, std::size_t maxItems = kMaxResultNodes) {
    return DescribeProgram(WriteImage(image), AnalyzeOptions{.maxNodes = maxItems});
  }
};

TEST_F(DescribeProgramTest, GeneratedProgramIsDescribedWhole) {
  const ProgramDescription d = Describe(fixture::BuildVbImage(fixture::DeepProject()));
  EXPECT_THAT(d.problems, IsEmpty());
  EXPECT_EQ(d.runtime, Runtime::kVb6);
  EXPECT_EQ(d.code, CodeKind::kNative);
  EXPECT_EQ(d.subMain, std::nullopt);
  EXPECT_EQ(d.project.name, "Inventory");
  EXPECT_EQ(d.project.exeName, "Inventory");
  EXPECT_EQ(d.project.description, "Stock keeping for the warehouse");
  EXPECT_EQ(d.project.helpFile, "INVENTORY.HLP");
  // ASSERT rather than EXPECT, because the next lines index the list and a shorter one would be
  // read past its end. The project has three external entries, so a position in declares is not a
  // position in the external table.
  ASSERT_EQ(d.declares.size(), 2u) << "the COM type between them is no Declare";
  EXPECT_EQ(d.declares[0].library + "!" + d.declares[0].function, "kernel32!GetTickCount");
  EXPECT_EQ(d.declares[1].library + "!" + d.declares[1].function, "user32!MessageBeep");

  ASSERT_EQ(d.modules.size(), 4u);
  const ModuleFacts& main = d.modules[0];
  EXPECT_EQ(main.name, "frmMain");
  EXPECT_EQ(main.kind, ModuleKind::kForm);
  // The count comes from the module's own record and is independent of the names found: nine
  // procedures here, of which one has a name to show.
  EXPECT_EQ(main.procedureCount, 9u);
  EXPECT_THAT(main.procedures, ElementsAre("RefreshList"));
  // cmdCancel has no handler and still gets its line. The handler offsets climb in steps of 1C
  // from 1A2C to 1B0C, so a handler credited to the wrong control or slot shows as a wrong number.
  EXPECT_THAT(
      ControlLines(main),
      ElementsAre("cmdOK (CommandButton) Click@1A2C", "cmdCancel (CommandButton)",
                  "lblTitle (Label) Click@1A48", "txtName (TextBox) Change@1A64 GotFocus@1A80",
                  "cboKind (ComboBox) Click@1A9C", "lstItems (ListBox) DblClick@1AB8",
                  "tmrRefresh (Timer) Timer@1AD4", "Form (Form) Load@1AF0 Unload@1B0C"));
  EXPECT_THAT(ControlLines(d.modules[1]),
              ElementsAre("lblVersion (Label)", "cmdClose (CommandButton) Click@1C00",
                          "Form (Form) Load@1C1C"));
  const ModuleFacts& mod = d.modules[2];
  EXPECT_EQ(mod.kind, ModuleKind::kModule);
  EXPECT_EQ(mod.procedureCount, 4u);
  EXPECT_THAT(mod.procedures, IsEmpty());
  EXPECT_THAT(mod.controls, IsEmpty());
  const ModuleFacts& cls = d.modules[3];
  EXPECT_EQ(cls.kind, ModuleKind::kClass);
  // Names are kept one per slot and not merged, so a repeated name must stay repeated.
  EXPECT_THAT(cls.procedures, ElementsAre("Price", "Price", "Describe"))
      << "a Property Get and Let keep one name each";
  EXPECT_THAT(ControlLines(cls), ElementsAre("Class (Class) Initialize@1D00"));
}

TEST_F(DescribeProgramTest, ControlLibraryIsDescribedWhole) {
  const ProgramDescription d = Describe(fixture::BuildVbImage(fixture::ControlLibraryProject()));
  EXPECT_THAT(d.problems, IsEmpty());
  EXPECT_EQ(d.runtime, Runtime::kVb6);
  EXPECT_EQ(d.project.name, "GridKit");
  // In a library a description equal to the project name counts as no description, hence nullopt
  // and not "GridKit".
  EXPECT_EQ(d.project.description, std::nullopt) << "the name kept in the description's place";
  ASSERT_EQ(d.modules.size(), 5u);
  EXPECT_EQ(d.modules[0].kind, ModuleKind::kUserControl);
  // The accented letter is stored as one byte of the build's code page and comes out decoded.
  EXPECT_THAT(d.modules[0].procedures, ElementsAre("Refresh", "prtCentr\u00E9"));
  // A user control's slots follow a form's up to 30; 31 and 32 hold
  // ReadProperties and WriteProperties in no fixed order.
  EXPECT_THAT(
      ControlLines(d.modules[0]),
      ElementsAre("cmdSort (CommandButton) Click@1A2C",
                  "UserControl (UserControl) Resize@1A48 Initialize@1A64 WriteProperties@1A80"));
  EXPECT_EQ(d.modules[1].kind, ModuleKind::kPropertyPage);
  EXPECT_THAT(ControlLines(d.modules[1]),
              ElementsAre("PropertyPage (PropertyPage) ApplyChanges@1B00"));
  EXPECT_EQ(d.modules[2].kind, ModuleKind::kClass);
  EXPECT_THAT(d.modules[2].procedures, ElementsAre("paramMod\u00E8le_Init"));
  EXPECT_EQ(d.modules[3].kind, ModuleKind::kForm);
  EXPECT_THAT(ControlLines(d.modules[3]), ElementsAre("Form (Form) Load@1B80"));
  EXPECT_EQ(d.modules[4].kind, ModuleKind::kModule);

  // Only a library's description is read that way: an executable's equal
  // to its name is a description.
  ProjectDesc exe = fixture::DeepProject();
  // The same equality in an executable, where the text has to survive.
  exe.description = exe.name;
  EXPECT_EQ(Describe(fixture::BuildVbImage(exe)).project.description, "Inventory");
}

// Feeds an image that carries program facts to the ordinary run, to show that the extra structures
// do not stop its walk.
TEST_F(DescribeProgramTest, TheRunWalksTheSameImageCompletely) {
  ProjectDesc deep = fixture::DeepProject();
  const TraceSink withFacts = Run(fixture::BuildVbImage(deep));
  // rfind with start position 0 can match only at index 0, so this tests that the last log line
  // begins with the text, whatever address follows.
  EXPECT_EQ(withFacts.log.back().rfind("Module List start address at ", 0), 0u);
  EXPECT_TRUE(withFacts.root().expanded);
}

// ---- header facts ----

struct HeaderCase {
  const char* name;
  // Applied to a fresh OneForm project before the image is built, so a case names only the field
  // it is about.
  std::function<void(ProjectDesc&)> change;
  Runtime runtime;
  CodeKind code;
  // Offset from the load base, signed because an address below the base is still reported. nullopt
  // stands for a program without a Sub Main.
  std::optional<std::int32_t> subMain;
};

// GoogleTest finds this overload by the argument's type and prints the case name in failure
// messages instead of the struct's raw bytes.
void PrintTo(const HeaderCase& c, std::ostream* os) {
  *os << c.name;
}

// Joins the Describe helper with a HeaderCase parameter, so each case runs as a test of its own.
class HeaderFactsTest : public DescribeProgramTest,
                        public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderFactsTest, Reads) {
  const HeaderCase& c = GetParam();
  ProjectDesc p = OneForm({});
  c.change(p);
  const ProgramDescription d = Describe(fixture::BuildVbImage(p));
  // Unusual values are facts and not damage: an unknown revision or a Sub Main below the base must
  // not add a problem.
  EXPECT_THAT(d.problems, IsEmpty());
  EXPECT_EQ(d.runtime, c.runtime);
  EXPECT_EQ(d.code, c.code);
  EXPECT_EQ(d.subMain, c.subMain);
}

// Each case moves one input away from the default and lists all three results, so a side effect on
// the other two would show. Revisions 4 and 5 both mean VB5, and 7 is unknown. For the last case
// 0x1000 - 0x400000 is FFC01000 in 32 bits, a negative offset.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderFactsTest,
    ::testing::Values(HeaderCase{"vb6_native_from_a_form", [](ProjectDesc&) {}, Runtime::kVb6,
                                 CodeKind::kNative, std::nullopt},
                      HeaderCase{"vb5_revision_4", [](ProjectDesc& p) { p.revision = 4; },
                                 Runtime::kVb5, CodeKind::kNative, std::nullopt},
                      HeaderCase{"vb5_revision_5", [](ProjectDesc& p) { p.revision = 5; },
                                 Runtime::kVb5, CodeKind::kNative, std::nullopt},
                      HeaderCase{"unknown_revision", [](ProjectDesc& p) { p.revision = 7; },
                                 Runtime::kUnknown, CodeKind::kNative, std::nullopt},
                      HeaderCase{"p_code_has_no_native_data",
                                 [](ProjectDesc& p) { p.startOfData = 0; }, Runtime::kVb6,
                                 CodeKind::kPCode, std::nullopt},
                      HeaderCase{"sub_main", [](ProjectDesc& p) { p.subMain = kBase + 0x1A2C; },
                                 Runtime::kVb6, CodeKind::kNative, 0x1A2C},
                      HeaderCase{"sub_main_below_the_base_is_a_negative_offset",
                                 [](ProjectDesc& p) { p.subMain = 0x1000; }, Runtime::kVb6,
                                 CodeKind::kNative, static_cast<std::int32_t>(0xFFC01000)}));

TEST_F(DescribeProgramTest, AbsentProjectTextsAreNone) {
  ProjectDesc p = OneForm({});
  // The project name is the one text set, and it is a plain string in the description, while the
  // other three are optional and must stay empty.
  p.name = "P";
  const ProgramDescription d = Describe(fixture::BuildVbImage(p));
  EXPECT_EQ(d.project.name, "P");
  EXPECT_EQ(d.project.exeName, std::nullopt);
  EXPECT_EQ(d.project.description, std::nullopt);
  EXPECT_EQ(d.project.helpFile, std::nullopt);

  // An offset to an empty text is as good as none.
  Image img = fixture::BuildVbImage(p);
  // The header keeps this text as a distance from its own start and not as an address, so
  // mainStruct is subtracted and no load base is added.
  img.Put32(img.at.mainStruct + field::kHeaderHelpFile,
            static_cast<std::uint32_t>(img.at.projectInfo + 300 - img.at.mainStruct));
  EXPECT_EQ(Describe(img).project.helpFile, std::nullopt);
}

// ---- module kinds ----

struct KindCase {
  const char* name;
  // Stored as the object's type word. It does not settle the kind alone: forms and MDI forms share
  // one, as do property pages and user documents, and ownRecord tells those apart.
  std::uint32_t type;
  std::optional<std::uint32_t> ownRecord;  // GUID data1 of the object's own record
  ModuleKind kind;
};

// Same purpose as the printer for HeaderCase: failures name the case.
void PrintTo(const KindCase& c, std::ostream* os) {
  *os << c.name;
}

// Same arrangement as HeaderFactsTest, with a KindCase as the parameter.
class ModuleKindTest : public DescribeProgramTest,
                       public ::testing::WithParamInterface<KindCase> {};

TEST_P(ModuleKindTest, FromTypeWordAndOwnRecord) {
  const KindCase& c = GetParam();
  ProjectDesc p = OneForm({});
  // Replaces the form type that OneForm put in, so the type word under test is the only one in the
  // image.
  p.modules[0].kind = c.type;
  // Without an own record the module has no controls, and the kind has to follow from the type
  // word alone.
  if (c.ownRecord)
    p.modules[0].controls = {{0x1F0040, "Own", 0, 0, {}, IntrinsicGuid(*c.ownRecord)}};
  const ProgramDescription d = Describe(fixture::BuildVbImage(p));
  // Stops here if the module was not read, since the next line indexes it.
  ASSERT_EQ(d.modules.size(), 1u);
  EXPECT_EQ(d.modules[0].kind, c.kind) << ModuleKindName(d.modules[0].kind);
}

// Two pairs differ only in the own record's GUID: "form" against "mdi_form", and "property_page"
// against "user_document". The two class cases run the other way, with different type words giving
// one kind.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleKindTest,
    ::testing::Values(
        KindCase{"module", fixture::kKindModule, std::nullopt, ModuleKind::kModule},
        KindCase{"form", fixture::kKindForm, fixture::kGuidForm, ModuleKind::kForm},
        KindCase{"mdi_form", fixture::kKindForm, fixture::kGuidMdiForm, ModuleKind::kMdiForm},
        KindCase{"class", fixture::kKindClass, std::nullopt, ModuleKind::kClass},
        KindCase{"private_class", 0x118003, std::nullopt, ModuleKind::kClass},
        KindCase{"user_control", fixture::kKindUserControl, std::nullopt, ModuleKind::kUserControl},
        KindCase{"property_page", fixture::kKindPropertyPage, std::nullopt,
                 ModuleKind::kPropertyPage},
        KindCase{"user_document", fixture::kKindPropertyPage, fixture::kGuidUserDocument,
                 ModuleKind::kUserDocument},
        KindCase{"designer", fixture::kKindDesigner, std::nullopt, ModuleKind::kDesigner},
        KindCase{"no_optional_info_is_a_module_whatever_else", 0x1DA81, std::nullopt,
                 ModuleKind::kModule}));

// ---- procedure names ----

TEST_F(DescribeProgramTest, ProcedureNamesOnlyWherePointersReachIdentifiers) {
  ProjectDesc p = OneForm({});
  p.modules[0].methodCount = 7;
  // One slot for each reason to refuse a name: no pointer, a leading digit, a space, an empty
  // text. Slots 0, 2 and 3 hold the valid ones.
  p.modules[0].methodNames = {"Alpha", std::nullopt, "Beta_2", "x", "1st", "has space", ""};
  Image img = fixture::BuildVbImage(p);
  const ProgramDescription d = Describe(img);
  // Refused slots are skipped silently. Many procedures simply have no name, so a missing one is
  // not a problem to report.
  EXPECT_THAT(d.problems, IsEmpty());
  EXPECT_THAT(d.modules[0].procedures, ElementsAre("Alpha", "Beta_2", "x"));

  // Every byte from 0x80 up is a letter of the build's code page, first or
  // later; the name is shown decoded.
  ProjectDesc national = OneForm({});
  national.modules[0].methodCount = 5;
  // The first three are accepted. "_x\xE9" is refused because an underscore cannot come first, and
  // "a\x7F" because 7F lies just under the accepted high bytes.
  national.modules[0].methodNames = {"prtCentr\xE9", "\xC9tat", "\xFF", "_x\xE9", "a\x7F"};
  EXPECT_THAT(Describe(fixture::BuildVbImage(national)).modules[0].procedures,
              ElementsAre("prtCentr\u00E9", "\u00C9tat", "\u00FF"));

  // Leftover bytes in a slot: an address below the image, one past the file.
  const std::size_t names = img.at.modules[0].methodNames;
  // 0x3A0043 is less than the base 0x400000, so it maps to a negative offset. Slot 1 had no name
  // before either; the point is that such a value is passed over.
  img.Put32(names + 4, 0x3A0043);
  // Slot 3 held "x", which therefore drops out of the list expected next.
  img.Put32(names + 12, Addr(img.bytes.size() + 0x100));
  EXPECT_THAT(Describe(img).modules[0].procedures, ElementsAre("Alpha", "Beta_2"));

  // A name that does not end within a name block is no identifier.
  Image longName = fixture::BuildVbImage(p);
  // The 256 letters start 300 bytes before the end and stop 44 bytes short of it, so the name is
  // refused for its length and not because the file ends inside it.
  const std::size_t at = longName.bytes.size() - 300;
  longName.PutBytes(at, std::string(256, 'a'));
  // Takes the place of "Alpha" in slot 0. longName is built afresh from p, so slot 3 still holds
  // "x" here.
  longName.Put32(longName.at.modules[0].methodNames, Addr(at));
  EXPECT_THAT(Describe(longName).modules[0].procedures, ElementsAre("Beta_2", "x"));
}

TEST_F(DescribeProgramTest, ProcedureNamesOnlyFromTheNameTablesSection) {
  ProjectDesc p = OneForm({});
  p.modules[0].methodCount = 2;
  p.modules[0].methodNames = {"Alpha", "Beta"};
  Image img = fixture::BuildVbImage(p);
  // The PE header holds "PE\0\0", an identifier, but in no section's data:
  // the fixed base would still find it at offset 80.
  img.Put32(img.at.modules[0].methodNames + 4, kBase + 0x80);
  // "Beta" lost its slot to the header address, and "PE" must not appear in its place.
  EXPECT_THAT(Describe(img).modules[0].procedures, ElementsAre("Alpha"));
}

TEST_F(DescribeProgramTest, AddressesGoThroughTheRunsSectionTable) {
  // Differs from the usual base, so an offset found by subtracting the fixed 0x400000 would come
  // out wrong.
  constexpr std::uint32_t kImageBase = 0x10000000;
  ProjectDesc p = OneForm({
      {fixture::kCommandButton,
       "cmdGo",
       kImageBase + 0x1A2C,
       0,
       {},
       IntrinsicGuid(fixture::kGuidCommandButton)},
  });
  p.modules[0].methodCount = 1;
  p.modules[0].methodNames = {"Go"};
  p.externals = {{7, "user32", "MessageBeep"}};
  p.imageBase = kImageBase;
  p.fileAlignment = 0x200;  // the section's data 0xC00 below its address
  p.subMain = kImageBase + 0x1B00;
  // The path is kept because the same file is described twice, first with default options and then
  // literally.
  const std::string path = WriteImage(fixture::BuildVbImage(p));

  const ProgramDescription d = DescribeProgram(path);
  EXPECT_THAT(d.problems, IsEmpty());
  // File offset and not distance from the base: 0x1B00 - 0xC00 = 0xF00.
  EXPECT_EQ(d.subMain, 0xF00);
  ASSERT_EQ(d.declares.size(), 1u);
  EXPECT_EQ(d.declares[0].function, "MessageBeep");
  ASSERT_EQ(d.modules.size(), 1u);
  EXPECT_THAT(d.modules[0].procedures, ElementsAre("Go"));
  // The same shift applies to handlers: 0x1A2C - 0xC00 = 0xE2C. The control's name and GUID, the
  // Declare and the procedure name are reached through addresses as well, so reading them at all
  // depends on the mapping.
  EXPECT_THAT(ControlLines(d.modules[0]), ElementsAre("cmdGo (CommandButton) Click@E2C"));

  // Literal, the run takes the entry point as a file offset and finds no
  // push there: so does the description.
  EXPECT_THAT(DescribeProgram(path, AnalyzeOptions{.literal = true}).problems,
              ElementsAre("This is not a VB executable (pointer #68 byte sign error)"));
}

TEST_F(DescribeProgramTest, ProcedureCountWithoutNameArrayReadsNothing) {
  ProjectDesc p = OneForm({});
  p.modules[0].kind = fixture::kKindModule;
  // The largest 32-bit count, with no names given. It must be reported unchanged, yet it must
  // neither drive a loop nor use up the item limit, which would have added a problem.
  p.modules[0].methodCount = 0xFFFFFFFF;
  const ProgramDescription d = Describe(fixture::BuildVbImage(p));
  EXPECT_THAT(d.problems, IsEmpty());
  EXPECT_EQ(d.modules[0].procedureCount, 0xFFFFFFFFu);
  EXPECT_THAT(d.modules[0].procedures, IsEmpty());
}

// ---- controls: type and handlers ----

TEST_F(DescribeProgramTest, ControlTypeComesFromTheClassGuid) {
  fixture::Guid activeX = IntrinsicGuid(0x12345678);
  // Only the last of the sixteen bytes changes, so one differing byte is enough to leave the
  // intrinsic family. The type is then the GUID in braces, which ends in 00 here, and its events
  // go by number.
  activeX[15] = 0x00;  // not the intrinsic family
  // The first three entries share one type code and differ in the GUID, so a type taken from the
  // code would call the CheckBox a Label.
  const ProgramDescription d = Describe(fixture::BuildVbImage(OneForm({
      {fixture::kLabel, "lblOne", 0, 0, {}, IntrinsicGuid(fixture::kGuidLabel)},
      // The same type code, a CheckBox.
      {fixture::kLabel, "chkOne", 0, 0, {}, IntrinsicGuid(0x33AD4EFA)},
      // An odd first field: a control array of Labels.
      {fixture::kLabel, "lblMany", 0, 0, {}, IntrinsicGuid(fixture::kGuidLabel | 1)},
      {0x30040, "ocx", 0, 0, {{2, kBase + 0x1A00}}, activeX},
      {0x20040, "Class", 0, 0, {}, fixture::ClassModuleGuid()},
  })));
  EXPECT_THAT(d.problems, IsEmpty());
  EXPECT_THAT(
      ControlLines(d.modules[0]),
      ElementsAre("lblOne (Label)", "chkOne (CheckBox)", "lblMany (Label)",
                  "ocx ({12345678-6699-11CF-B70C-00AA0060D300}) Event 2@1A00", "Class (Class)"));
}

TEST_F(DescribeProgramTest, HandlersAreNamedBySlot) {
  // The upper 16 bits of the first field are the slot count: 0x18 gives 24 slots, numbered 0 to
  // 23, and 0x17 gives 23. The address after the name fills slot 0, and the list in braces fills
  // others by number. So Validate is slot 23 of the longer TextBox table, while the shorter one
  // ends with OLECompleteDrag at 22.
  const ProgramDescription d = Describe(fixture::BuildVbImage(OneForm({
      {0x180040,
       "txt",
       kBase + 0x10,
       0,
       {{23, kBase + 0x17}},
       IntrinsicGuid(fixture::kGuidTextBox)},
      // A VB5 TextBox: one slot fewer, the same order without Validate.
      {0x170040, "txt5", 0, 0, {{22, kBase + 0x22}}, IntrinsicGuid(fixture::kGuidTextBox)},
      {0x1F0040,
       "Form",
       0,
       0,
       {{6, kBase + 0x06}, {30, kBase + 0x30}},
       IntrinsicGuid(fixture::kGuidForm)},
      // More slots than the class's events: the rest are numbered.
      {0x20040, "tmr", kBase + 0x40, 0, {{1, kBase + 0x41}}, IntrinsicGuid(fixture::kGuidTimer)},
  })));
  EXPECT_THAT(d.problems, IsEmpty());
  EXPECT_THAT(
      ControlLines(d.modules[0]),
      ElementsAre("txt (TextBox) Change@10 Validate@17", "txt5 (TextBox) OLECompleteDrag@22",
                  "Form (Form) Load@06 OLECompleteDrag@30", "tmr (Timer) Timer@40 Event 1@41"));
}

// Each handler is found wherever it lies among the empty slots around it,
// in tables of every length up to a few runs of four slots.
TEST_F(DescribeProgramTest, EveryHandlerSlotIsFoundAmongEmptyOnes) {
  // A class of no known events: every slot is numbered.
  fixture::Guid unknown = IntrinsicGuid(0x12345678);
  // As with the ActiveX GUID above, the changed last byte takes the class out of the intrinsic
  // family.
  unknown[15] = 0x00;
  const std::string type = " ({12345678-6699-11CF-B70C-00AA0060D300})";
  std::vector<fixture::ControlDesc> controls;
  std::vector<std::string> expected;
  // Thirteen slots are three runs of four and one over, so tables with every remainder occur. Over
  // all lengths there are 91 positions, with two controls for each.
  for (std::uint32_t slots = 1; slots <= 13; ++slots) {
    for (std::uint32_t at = 0; at < slots; ++at) {
      const auto line = [](std::uint32_t slot, std::uint32_t address) {
        return " Event " + std::to_string(slot) + "@" + HexText(address);
      };
      // Makes the address tell which table and slot it came from: 13 slots with the handler in
      // slot 5 gives 0xD05, and 0x2D05 for the handler in the last slot.
      const std::uint32_t first = 0x100 * slots + at;
      const std::uint32_t last = 0x2000 + first;
      // The slot count goes into the upper 16 bits, and the slot 0 address stays 0, so the list in
      // braces holds the only handler.
      fixture::ControlDesc c{slots << 16 | 0x40, "c", 0, 0, {{at, kBase + first}}, unknown};
      std::string want = "c" + type + line(at, first);
      // And with the last slot taken as well.
      fixture::ControlDesc both = c;
      std::string wantBoth = want;
      // If the handler already sits in the last slot there is no second one to add. The control is
      // then pushed twice unchanged, with its text twice as well, which keeps the two lists in
      // step.
      if (at + 1 < slots) {
        both.handlers.emplace_back(slots - 1, kBase + last);
        wantBoth += line(slots - 1, last);
      }
      controls.push_back(c);
      expected.push_back(want);
      controls.push_back(both);
      expected.push_back(wantBoth);
    }
  }
  const ProgramDescription d = Describe(fixture::BuildVbImage(OneForm(controls)));
  EXPECT_THAT(d.problems, IsEmpty());
  // The controls are all named "c", so the comparison rests on order: expected was filled in the
  // same order as controls.
  EXPECT_EQ(ControlLines(d.modules[0]), expected);
}

TEST_F(DescribeProgramTest, OnlyTheSlotsTheControlHasAreRead) {
  // A Timer has one slot; what lies where a tenth would be is not its own.
  ProjectDesc p = OneForm({
      {0x10040, "tmr", kBase + 0x1A00, kBase + 0x1B00, {}, IntrinsicGuid(fixture::kGuidTimer)},
      {0x10040, "tmrLast", 0, 0, {}, IntrinsicGuid(fixture::kGuidTimer)},
      {0x0040, "none", 0, 0, {}, IntrinsicGuid(fixture::kGuidLabel)},
  });
  Image img = fixture::BuildVbImage(p);
  // The last table ends the file: one slot fits, a 64-byte read would not.
  const std::size_t end = img.bytes.size();
  // Becomes the handler of tmrLast, in the last four bytes of the file.
  img.Put32(end - 4, kBase + 0x1C00);
  // Slot 0 lies 0x18 bytes into an event table, so a table starting 0x1C before the end has its
  // one slot at end - 4.
  img.Put32(img.at.modules[0].controls[1].record + field::kControlEventTable, Addr(end - 0x1C));
  // No slots: the table is not read at all, whatever its address.
  img.Put32(img.at.modules[0].controls[2].record + field::kControlEventTable, 0);
  const ProgramDescription d = Describe(img);
  EXPECT_THAT(d.problems, IsEmpty());
  EXPECT_THAT(ControlLines(d.modules[0]),
              ElementsAre("tmr (Timer) Timer@1A00", "tmrLast (Timer) Timer@1C00", "none (Label)"));
}

// ---- each structure unreadable ----

struct ProblemCase {
  const char* name;
  // Changes the finished image, so the layout is already fixed and img.at still tells where each
  // structure lies.
  std::function<void(Image&)> damage;
  // A function and not a fixed list, because the addresses in the messages depend on the layout
  // and the length of the built image.
  std::function<std::vector<std::string>(const Image&)> problems;
  // Checks what must survive the damage. A reader that gave up at the first problem would pass the
  // message check and fail here.
  std::function<void(const ProgramDescription&)> kept;
};

// Failures name the damaged structure.
void PrintTo(const ProblemCase& c, std::ostream* os) {
  *os << c.name;
}

// Same arrangement as the other parameterized suites, with a ProblemCase as the parameter.
class ProblemTest : public DescribeProgramTest,
                    public ::testing::WithParamInterface<ProblemCase> {};

TEST_P(ProblemTest, LeavesThePartEmptyAndSaysWhy) {
  const ProblemCase& c = GetParam();
  Image img = fixture::BuildVbImage(fixture::DeepProject());
  // Must come before Describe and before c.problems, which both work on the damaged image.
  c.damage(img);
  const ProgramDescription d = Describe(img);
  // Compares the whole list, so an extra message from a follow-up error fails as well as a missing
  // one.
  EXPECT_EQ(d.problems, c.problems(img));
  c.kept(d);
}

// Returns a reference into d, so d must outlive it. An absent module throws, which fails the test
// with the module's name in the message.
const ModuleFacts& ModuleNamed(const ProgramDescription& d, std::string_view name) {
  for (const ModuleFacts& m : d.modules)
    if (m.name == name) return m;
  throw std::runtime_error("no module " + std::string(name));
}

void AllModulesKept(const ProgramDescription& d) {
  // ASSERT leaves only this helper and not the lambda that called it, but it does protect the
  // index below. The three procedure names belong to clsItem, the last module, so the walk must
  // have reached the end.
  ASSERT_EQ(d.modules.size(), 4u);
  EXPECT_EQ(d.modules[3].procedures.size(), 3u);
}

// Addresses that cannot be read are made in two ways. A stored 0 minus the base gives FFC00000, a
// negative offset; a structure moved close to the end of the file is cut off, and the message
// gives the offset where the failed read began.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProblemTest,
    ::testing::Values(
        ProblemCase{"header_cut", [](Image& img) { img.TruncateAt(img.at.mainStruct + 0x40); },
                    [](const Image& img) {
                      return std::vector<std::string>{"VB header cannot be read at " +
                                                      Hex(img.at.mainStruct)};
                    },
                    [](const ProgramDescription& d) {
                      EXPECT_EQ(d.runtime, Runtime::kUnknown);
                      EXPECT_THAT(d.modules, IsEmpty());
                    }},
        ProblemCase{"project_data_negative",
                    [](Image& img) { img.Put32(img.at.mainStruct + field::kHeaderProjectData, 0); },
                    [](const Image&) {
                      return std::vector<std::string>{"project data cannot be read at FFC00000"};
                    },
                    [](const ProgramDescription& d) {
                      // Runtime and texts in the header do not depend on the project data, so they
                      // stay. Code kind, Declares and modules are reached through it and are left
                      // at their empty values.
                      EXPECT_EQ(d.runtime, Runtime::kVb6);
                      EXPECT_EQ(d.project.name, "Inventory");
                      EXPECT_EQ(d.code, CodeKind::kUnknown);
                      EXPECT_THAT(d.declares, IsEmpty());
                      EXPECT_THAT(d.modules, IsEmpty());
                    }},
        ProblemCase{"com_data_cut",
                    [](Image& img) {
                      img.Put32(img.at.mainStruct + field::kHeaderComData,
                                Addr(img.bytes.size() - 8));
                    },
                    [](const Image& img) {
                      return std::vector<std::string>{"COM registration data cannot be read at " +
                                                      Hex(img.bytes.size() - 8)};
                    },
                    [](const ProgramDescription& d) {
                      // Project name and description come from the COM registration data, while
                      // the exe name is reached from the header and is unaffected.
                      EXPECT_EQ(d.project.name, "");
                      EXPECT_EQ(d.project.description, std::nullopt);
                      EXPECT_EQ(d.project.exeName, "Inventory");
                      AllModulesKept(d);
                    }},
        ProblemCase{
            "exe_name_past_the_end",
            [](Image& img) { img.Put32(img.at.mainStruct + field::kHeaderExeName, 0x100000); },
            [](const Image& img) {
              // The exe name is stored as a distance from the header, so the reported offset is
              // the header's plus 0x100000.
              return std::vector<std::string>{"exe name cannot be read at " +
                                              Hex(img.at.mainStruct + 0x100000)};
            },
            [](const ProgramDescription& d) {
              EXPECT_EQ(d.project.exeName, std::nullopt);
              EXPECT_EQ(d.project.helpFile, "INVENTORY.HLP");
            }},
        ProblemCase{
            "declare_library_negative",
            [](Image& img) { img.Put32(img.at.externalData[0] + field::kDeclareLibrary, 0); },
            [](const Image&) {
              return std::vector<std::string>{
                  "external table entry 0 library name cannot be read at FFC00000"};
            },
            [](const ProgramDescription& d) {
              // The damaged entry is left out whole, function name included, so the other Declare
              // moves up to index 0.
              ASSERT_EQ(d.declares.size(), 1u);
              EXPECT_EQ(d.declares[0].function, "MessageBeep");
            }},
        ProblemCase{"declare_count_huge",
                    [](Image& img) {
                      // The table moved to the file's zero tail: two empty
                      // entries fit, the third is cut.
                      img.Put32(img.at.projectStruct + field::kProjectExternals,
                                Addr(img.bytes.size() - 20));
                      img.Put32(img.at.projectStruct + field::kProjectExternalCount, 0xFFFFFFFF);
                    },
                    [](const Image& img) {
                      // Entries are 8 bytes. From 20 bytes before the end, entries 0 and 1 fit and
                      // entry 2 starts with 4 bytes left, which is where reading stops despite the
                      // count.
                      return std::vector<std::string>{"external table entry 2 cannot be read at " +
                                                      Hex(img.bytes.size() - 4)};
                    },
                    [](const ProgramDescription& d) {
                      EXPECT_THAT(d.declares, IsEmpty());
                      AllModulesKept(d);
                    }},
        ProblemCase{"object_table_marker",
                    [](Image& img) { img.Put32(img.at.treeStruct + field::kTreeMarker, 0); },
                    [](const Image& img) {
                      return std::vector<std::string>{"object table has no FFFFFFFF marker at " +
                                                      Hex(img.at.treeStruct + field::kTreeMarker)};
                    },
                    [](const ProgramDescription& d) {
                      // The Declares come from the project data and not through the object table,
                      // so a bad marker costs only the modules.
                      EXPECT_EQ(d.declares.size(), 2u);
                      EXPECT_THAT(d.modules, IsEmpty());
                    }},
        ProblemCase{"object_count_huge",
                    [](Image& img) {
                      img.Put16(img.at.treeStruct + field::kObjectCount, 0xFFFF);
                      img.Put32(img.at.treeStruct + field::kObjectDescriptors,
                                Addr(img.bytes.size() - 56));
                    },
                    [](const Image& img) {
                      // Descriptors are 48 bytes, so from 56 before the end the first fits and the
                      // second starts with 8 bytes left. The first is all zero: its name address 0
                      // gives the first message, and the unreadable second one ends the walk.
                      return std::vector<std::string>{
                          "module 0 name cannot be read at FFC00000",
                          "module 1 cannot be read at " + Hex(img.bytes.size() - 8)};
                    },
                    [](const ProgramDescription& d) {
                      ASSERT_EQ(d.modules.size(), 1u);
                      // A zero type word reads as a plain module, which has no optional
                      // information, so no further message comes from it.
                      EXPECT_EQ(d.modules[0].kind, ModuleKind::kModule);
                    }},
        ProblemCase{
            "module_name_negative",
            [](Image& img) { img.Put32(img.at.modules[1].descriptor + field::kModuleName, 0); },
            [](const Image&) {
              return std::vector<std::string>{"module 1 name cannot be read at FFC00000"};
            },
            [](const ProgramDescription& d) {
              ASSERT_EQ(d.modules.size(), 4u);
              // The module keeps its place with an empty name, and its controls are still read.
              EXPECT_EQ(d.modules[1].name, "");
              EXPECT_EQ(d.modules[1].controls.size(), 3u);
            }},
        ProblemCase{"procedure_count_huge",
                    [](Image& img) {
                      img.Put32(img.at.modules[3].descriptor + field::kModuleMethodCount,
                                0x7FFFFFFF);
                      img.Put32(img.at.modules[3].descriptor + field::kModuleMethodNames,
                                Addr(img.bytes.size() - 8));
                    },
                    [](const Image& img) {
                      // Two 4-byte slots fit in the last 8 bytes, so the failing read starts
                      // exactly at the end of the file. The message gives that offset and not the
                      // start of the array.
                      return std::vector<std::string>{"clsItem procedure names cannot be read at " +
                                                      Hex(img.bytes.size())};
                    },
                    [](const ProgramDescription& d) {
                      EXPECT_THAT(ModuleNamed(d, "clsItem").procedures, IsEmpty());
                      EXPECT_EQ(ModuleNamed(d, "clsItem").controls.size(), 1u);
                    }},
        ProblemCase{"object_information_negative",
                    [](Image& img) {
                      img.Put32(img.at.modules[1].descriptor + field::kModuleObjectInfo, 0);
                    },
                    [](const Image&) {
                      return std::vector<std::string>{
                          "frmAbout object information cannot be read at FFC00000"};
                    },
                    [](const ProgramDescription& d) {
                      // The controls are reached through the object information, so they go with
                      // it, while the modules after frmAbout are still read.
                      EXPECT_THAT(ModuleNamed(d, "frmAbout").controls, IsEmpty());
                      EXPECT_EQ(ModuleNamed(d, "clsItem").controls.size(), 1u);
                    }},
        ProblemCase{"control_count_huge",
                    [](Image& img) {
                      const std::size_t objectInfo = img.at.modules[1].objectInfo;
                      img.Put32(objectInfo + field::kFormControlCount, 0x7FFFFFFF);
                      img.Put32(objectInfo + field::kFormControlArray, Addr(img.bytes.size() - 48));
                    },
                    [](const Image& img) {
                      // Control records are 40 bytes: from 48 before the end one fits, and the
                      // next starts with 8 bytes left. The first is all zero, so its name and GUID
                      // fail, but its slot count of 0 means that no event table is read and no
                      // third message follows. With no name to show, the control goes by its
                      // number.
                      return std::vector<std::string>{
                          "frmAbout control 0 name cannot be read at FFC00000",
                          "frmAbout control 0 class GUID cannot be read at FFC00000",
                          "frmAbout control 1 cannot be read at " + Hex(img.bytes.size() - 8)};
                    },
                    [](const ProgramDescription& d) {
                      EXPECT_THAT(ControlLines(ModuleNamed(d, "frmAbout")), ElementsAre(" ()"));
                      AllModulesKept(d);
                    }},
        ProblemCase{"class_guid_negative",
                    [](Image& img) {
                      img.Put32(img.at.modules[0].controls[0].record + field::kControlGuid, 0);
                    },
                    [](const Image&) {
                      return std::vector<std::string>{
                          "frmMain.cmdOK class GUID cannot be read at FFC00000"};
                    },
                    [](const ProgramDescription& d) {
                      // Event names depend on the class, so without the GUID slot 0 is shown as
                      // "Event 0" and no longer as Click.
                      EXPECT_EQ(ControlLines(d.modules[0])[0], "cmdOK () Event 0@1A2C")
                          << "the handler stays, unnamed";
                    }},
        ProblemCase{"event_table_cut",
                    [](Image& img) {
                      // Sixteen of cmdOK's seventeen slots are in the file.
                      img.Put32(img.at.modules[0].controls[0].record + field::kControlEventTable,
                                Addr(img.bytes.size() - field::EventSlot(16)));
                    },
                    [](const Image& img) {
                      // The table begins where its slot 16, the seventeenth, falls exactly on the
                      // end of the file. The message gives the start of the table and not the
                      // missing slot.
                      return std::vector<std::string>{
                          "frmMain.cmdOK event table cannot be read at " +
                          Hex(img.bytes.size() - field::EventSlot(16))};
                    },
                    [](const ProgramDescription& d) {
                      EXPECT_EQ(ControlLines(d.modules[0])[0], "cmdOK (CommandButton)");
                      EXPECT_EQ(ControlLines(d.modules[0])[1], "cmdCancel (CommandButton)");
                    }},
        ProblemCase{"event_table_negative",
                    [](Image& img) {
                      img.Put32(img.at.modules[0].controls[7].record + field::kControlEventTable,
                                kBase - 4);
                    },
                    [](const Image&) {
                      // kBase - 4 maps to offset -4, printed as FFFFFFFC: an address just below
                      // the base is as unreadable as 0.
                      return std::vector<std::string>{
                          "frmMain.Form event table cannot be read at FFFFFFFC"};
                    },
                    [](const ProgramDescription& d) {
                      // Index 7 is the form's own record, the last of frmMain's eight. It keeps
                      // its name and type and loses only its handlers.
                      EXPECT_EQ(ControlLines(d.modules[0])[7], "Form (Form)");
                    }}));

TEST_F(DescribeProgramTest, NotAProgramGivesTheRunsReasonAndNothingElse) {
  const ProgramDescription notVb = Describe(fixture::BuildNonVbPe());
  EXPECT_THAT(notVb.problems,
              ElementsAre("This is not a VB executable (pointer #68 byte sign error)"));
  EXPECT_EQ(notVb.runtime, Runtime::kUnknown);
  EXPECT_THAT(notVb.modules, IsEmpty());

  EXPECT_THAT(DescribeProgram((dir_ / "missing.exe").string()).problems,
              ElementsAre("Cannot open file."));
  // Two bytes are enough to open the file but not to hold the headers, so the reason differs from
  // that for a missing file.
  EXPECT_THAT(DescribeProgram(WriteFile({'M', 'Z'})).problems, ElementsAre("internal error."));
  EXPECT_THAT(DescribeProgram("").problems, ElementsAre("Cannot open file."));
}

TEST_F(DescribeProgramTest, ItemLimitLeavesTheRestOut) {
  // Three external entries, frmMain, three of its procedure slots.
  const ProgramDescription d = Describe(fixture::BuildVbImage(fixture::DeepProject()), 7);
  EXPECT_THAT(d.problems,
              ElementsAre("more than 7 modules, controls, procedure slots and externals; the "
                          "rest is left out"));
  // The COM type between the two Declares counts towards the limit although it is not listed.
  EXPECT_EQ(d.declares.size(), 2u);
  // frmMain was being read: its first three procedure slots (unnamed) were.
  ASSERT_EQ(d.modules.size(), 1u);
  EXPECT_EQ(d.modules[0].name, "frmMain");
  EXPECT_THAT(d.modules[0].procedures, IsEmpty());
  // Procedure slots are read before controls, so the limit is used up before the first control.
  EXPECT_THAT(d.modules[0].controls, IsEmpty());
}

// Each module handed over as it is read is the whole value's, though the
// reader here copies it and leaves the value to be used for the next one; the
// head is complete by the first module, and the value returned keeps the rest.
TEST_F(DescribeProgramTest, ModulesHandedOverOneByOneAreTheWholeValuesModules) {
  ProjectDesc longNames = fixture::CodeProject();
  longNames.modules[0].controls[1].name = "cmdClearEverything";  // a name past the short-text room
  const std::vector<std::pair<const char*, ProjectDesc>> projects = {
      {"deep", fixture::DeepProject()},
      {"native code", longNames},
      {"p-code", fixture::PCodeProject()},
      {"control library", fixture::ControlLibraryProject()},
      {"ActiveX controls", fixture::FormsProject()}};
  // frmAbout's first control, after frmMain's, with no name, class or
  // event table to be read: nothing of frmMain's controls may show through.
  Image damaged = fixture::BuildVbImage(fixture::DeepProject());
  const std::size_t record = damaged.at.modules[1].controls[0].record;
  // Less the base, 0xFFFFFFF0 is FFBFFFF0, a negative offset, so all three reads fail.
  damaged.Put32(record + field::kControlName, 0xFFFFFFF0);
  damaged.Put32(record + field::kControlGuid, 0xFFFFFFF0);
  damaged.Put32(record + field::kControlEventTable, 0xFFFFFFF0);
  // clsEntry's first P-code procedure without a size, after frmLedger's sized ones.
  Image unsized = fixture::BuildVbImage(fixture::PCodeProject());
  unsized.Put16(unsized.at.modules[1].procedures[0].code + field::kDescriptorCodeSize, 0xFFFF);
  // The images are all written before the first is read, so each needs a file name of its own.
  std::vector<std::pair<std::string, std::string>> paths = {
      {"damaged", WriteImage(damaged, "damaged.exe")},
      {"p-code unsized", WriteImage(unsized, "unsized.exe")}};
  for (const auto& [name, project] : projects)
    paths.emplace_back(name,
                       WriteImage(fixture::BuildVbImage(project), name + std::string(".exe")));
  for (const auto& [name, path] : paths) {
    // The limit of 7 stops the deep project inside its first module, so a module handed over
    // incomplete is compared too.
    for (const std::size_t limit : {kMaxResultNodes, std::size_t{7}}) {
      SCOPED_TRACE(name + ", limit " + std::to_string(limit));
      const AnalyzeOptions options{.maxNodes = limit};
      const ProgramDescription whole = DescribeProgram(path, options, CodeReading::kLocate);
      // What every callback should see as the head. Modules are cleared because they are handed
      // over separately, and problems because the list can still grow while later modules are
      // read.
      ProgramDescription wholeHead = whole;
      wholeHead.modules.clear();
      wholeHead.problems.clear();
      std::vector<ModuleFacts> handed;
      std::size_t headsDiffering = 0;
      const ProgramDescription rest =
          DescribeProgram(path, options, CodeReading::kLocate,
                          [&](const ProgramDescription& head, ModuleFacts& module) {
                            // Compares a copy, so that clearing the problems leaves the reader's
                            // own list alone.
                            ProgramDescription seen = head;
                            seen.problems.clear();
                            // Adds 1 for a head that differs. Counting gives one failure for each
                            // file and limit instead of one for each module.
                            headsDiffering += !(seen == wholeHead);
                            // Copies and does not move, so the module keeps its contents and
                            // storage. Anything the reader failed to reset before the next module
                            // would then show up in it.
                            handed.push_back(module);
                          });
      // Without this, two empty lists would compare equal and the next check would prove nothing.
      EXPECT_FALSE(whole.modules.empty());
      EXPECT_TRUE(handed == whole.modules);
      EXPECT_EQ(headsDiffering, 0u);
      // Handed-over modules are not kept a second time in the returned value, but its problems
      // must be the full list.
      EXPECT_THAT(rest.modules, IsEmpty());
      EXPECT_EQ(rest.problems, whole.problems);
    }
  }
}

TEST_F(DescribeProgramTest, LeavesNoDescriptorOpen) {
  // Counted before the first file is written, so a descriptor left open by the writing would be
  // noticed too.
  const int before = OpenDescriptorCount();
  Image img = fixture::BuildVbImage(fixture::DeepProject());
  // Gives a full read with one problem, so the descriptor must be released on a path that reports
  // a failure.
  img.Put32(img.at.modules[0].controls[0].record + field::kControlEventTable, 0);
  const std::string path = WriteImage(img);
  // Repeating makes a leak add up. The second call covers the early stop: the three external
  // entries use up a limit of 3, so its one problem is the limit message and the damaged event
  // table is not reached.
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(DescribeProgram(path).problems, ::testing::SizeIs(1));
    EXPECT_THAT(DescribeProgram(path, AnalyzeOptions{.maxNodes = 3}).problems,
                ::testing::SizeIs(1));
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

}  // namespace
}  // namespace kovrel::test
