// Form layouts: every encoding a property can have, the nesting of
// containers and menus, and each kind of broken layout giving its problem
// while what was read before it is kept.
#include <array>
#include <functional>

#include "EngineTest.h"
#include "kovrel/Forms.h"
#include "kovrel/Program.h"

namespace kovrel::test {
namespace {

using fixture::FormLayoutDesc;
using fixture::Image;
using fixture::LayoutBlock;
using fixture::ProjectDesc;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
namespace field = fixture::field;
namespace l = fixture::layout;

// "name(index) type in parent" for each control, in layout order.
std::vector<std::string> Tree(const FormLayout& f) {
  // The index appears only when a control has one, so members of a control array stay apart from
  // plain controls: optSize with index 0 becomes "optSize(0) OptionButton in fraSize".
  std::vector<std::string> out;
  for (const FormControl& c : f.controls)
    out.push_back(c.name + (c.index ? "(" + std::to_string(*c.index) + ")" : "") + " " + c.type +
                  " in " + c.parent);
  return out;
}

// Written as "left,top widthxheight" with "-" for each value the layout did not give, so an absent
// value can't be taken for a 0. A timer with a place but no size reads "5400,120 -x-".
std::string Geometry(const FormControl& c) {
  const auto v = [](const std::optional<std::int32_t>& x) {
    return x ? std::to_string(*x) : std::string("-");
  };
  return v(c.left) + "," + v(c.top) + " " + v(c.width) + "x" + v(c.height);
}

// Gives the first property of that name, or null when there is none; several tests rely on the
// null to show that a value went to a field of its own. The pointer leads into the caller's
// vector, so it must not outlive it.
const FormProperty* Find(const std::vector<FormProperty>& props, std::string_view name) {
  for (const FormProperty& p : props)
    if (p.name == name) return &p;
  return nullptr;
}

// Goes straight from a description to the decoder, with no program file around the layout. The
// layout is said to start at 0, so positions in problems are plain offsets into its bytes, and the
// form is named Form1, which is the parent the tests expect for top-level controls.
FormLayout Decode(const FormLayoutDesc& desc, std::size_t items = kMaxResultNodes) {
  const fixture::BuiltLayout built = fixture::BuildLayout(desc);
  LayoutBudget budget;
  budget.itemsLeft = items;
  return DecodeFormLayout(built.bytes, 0, "Form1", budget);
}

// A form holding one control of the given type with the given properties.
FormLayoutDesc OneControl(std::uint8_t type, std::vector<fixture::LayoutProp> props) {
  // The control is named Ctl and has no index, so its problems begin with "Form1.Ctl".
  FormLayoutDesc d;
  d.controls = {{"Ctl", type, std::nullopt, std::move(props)}};
  return d;
}

// For the tests that need a whole program on disk. Tests of a bare layout call the decoder through
// Decode or DecodeBytes and need no fixture.
class FormsTest : public EngineTest {
 protected:
  // Writes the image to a file first, since ReadForms takes a path. maxItems becomes maxNodes, the
  // one limit shared by the forms, controls and menus of the read.
  FormsDescription Read(const Image& image, std::size_t maxItems = kMaxResultNodes) {
    return ReadForms(WriteImage(image), AnalyzeOptions{.maxNodes = maxItems});
  }
};

// The widest check of the reader: frmMain must come out with no problem, while frmAbout holds a
// property id that is not known and so shows what is kept around it.
TEST_F(FormsTest, GeneratedFormsAreReadWhole) {
  const FormsDescription d = Read(fixture::BuildVbImage(fixture::FormsProject()));
  EXPECT_THAT(d.problems, IsEmpty());
  ASSERT_THAT(d.forms, SizeIs(2)) << "the designer's layout is no form";
  const FormLayout& main = d.forms[0];
  EXPECT_EQ(main.name, "frmMain");
  EXPECT_EQ(main.kind, FormKind::kForm);
  EXPECT_EQ(main.caption, "Stock \"Keeper\"");
  EXPECT_EQ(main.clientLeft, 60);
  EXPECT_EQ(main.clientTop, 345);
  EXPECT_EQ(main.clientWidth, 6000);
  EXPECT_EQ(main.clientHeight, 4200);
  EXPECT_FALSE(main.mdiChild);
  ASSERT_TRUE(main.font);
  EXPECT_EQ(main.font->name, "Tahoma");
  EXPECT_EQ(main.font->size, 8.25);
  EXPECT_EQ(main.font->weight, 700);
  EXPECT_TRUE(main.font->italic);
  EXPECT_FALSE(main.font->underline);
  EXPECT_THAT(main.problems, IsEmpty());
  // The order is depth first: a container comes directly before what it holds, and the menus
  // follow the controls. The numbers used on the controls below are places in this list, so a
  // control added to the project's form moves them.
  EXPECT_THAT(Tree(main),
              ElementsAre("cmdOK CommandButton in frmMain", "fraSize Frame in frmMain",
                          "optSize(0) OptionButton in fraSize",
                          "optSize(1) OptionButton in fraSize", "txtNote TextBox in fraSize",
                          "picTool PictureBox in frmMain", "lblHint Label in picTool",
                          "cboKind ComboBox in picTool", "lvwItems MSComctlLib.ListView in frmMain",
                          "tmrPoll Timer in frmMain", "lblFar Label in frmMain",
                          "mnuFile Menu in frmMain", "mnuFileOpen Menu in mnuFile",
                          "mnuFileSep Menu in mnuFile", "mnuFileExit Menu in mnuFile",
                          "mnuHelp Menu in frmMain", "mnuHelpAbout Menu in mnuHelp"));
  const auto& c = main.controls;
  EXPECT_EQ(Geometry(c[0]), "4680,3600 1215x495");
  EXPECT_EQ(c[0].caption, "&OK");
  // A left of -67680 lies below -32768, the least a signed 16-bit value can hold, so this control
  // only reads right if the wider encoding of its rectangle is recognized.
  EXPECT_EQ(Geometry(c[10]), "-67680,120 1215x255") << "32-bit geometry";
  EXPECT_EQ(Geometry(c[9]), "5400,120 -x-") << "a timer has a place but no size";
  EXPECT_EQ(Geometry(c[11]), "-,- -x-") << "a menu has neither";
  EXPECT_EQ(c[4].caption, "Fragile") << "a TextBox's Text";
  EXPECT_EQ(c[4].visible, false);
  EXPECT_EQ(c[6].enabled, false);
  EXPECT_EQ(c[9].enabled, false);
  // Compare lblVersion below: a missing Visible counts as true only because this block was read to
  // its end. In a block cut short the same absence says nothing, and the value stays empty.
  EXPECT_EQ(c[0].visible, true) << "absent from a block read whole: the default";
  EXPECT_TRUE(c[8].activeX);
  EXPECT_EQ(c[7].caption, std::nullopt) << "a Style 2 ComboBox stores no Text";
  EXPECT_EQ(c[13].caption, "-");
  EXPECT_EQ(c[16].enabled, false);

  const FormLayout& about = d.forms[1];
  EXPECT_EQ(about.name, "frmAbout");
  EXPECT_THAT(Tree(about),
              ElementsAre("lblVersion Label in frmAbout", "cmdClose CommandButton in frmAbout"));
  ASSERT_THAT(about.problems, SizeIs(1));
  // Length, number, name, type (18 + 1), Caption (15), Rect (9): id 29 is 43 bytes in.
  const std::size_t id29 =
      fixture::BuildVbImage(fixture::FormsProject()).at.modules[1].blocks[1] + 43;
  // The 43 is made of 4 bytes of length, 1 number, 2 of name length, 10 for "lblVersion", its
  // ending zero and 1 type, giving 19; then id, length, 11 characters and a zero for the Caption,
  // 15; then an id and four 16-bit values for the rectangle, 9. Changing the name or caption in
  // the project moves it. The position is an offset in the image, without kBase.
  EXPECT_EQ(about.problems[0], "frmAbout.lblVersion: property id 29 of Label at " +
                                   HexText(static_cast<std::uint32_t>(id29)) +
                                   " is not known; the rest of the block is left out");
  const FormControl& lbl = about.controls[0];
  EXPECT_FALSE(lbl.complete);
  EXPECT_EQ(lbl.caption, "Version 1.0") << "what came before the unknown id is kept";
  EXPECT_EQ(Geometry(lbl), "120,120 2000x255");
  EXPECT_EQ(lbl.visible, std::nullopt) << "the rest of the block is not known";
  EXPECT_EQ(Find(lbl.properties, "ToolTipText"), nullptr);
  // The block's own length leads to the next block, so an id of unknown size costs only the rest
  // of lblVersion.
  EXPECT_EQ(about.controls[1].caption, "Close") << "the next block is read";
}

TEST_F(FormsTest, FileAlignedTo512BytesReadsTheSame) {
  ProjectDesc p = fixture::FormsProject();
  // With this alignment a section can lie at a file offset that differs from its offset in memory,
  // so addresses have to be turned into file positions through the section table.
  p.fileAlignment = 0x200;
  const FormsDescription d = Read(fixture::BuildVbImage(p));
  EXPECT_THAT(d.problems, IsEmpty());
  ASSERT_THAT(d.forms, SizeIs(2));
  EXPECT_THAT(d.forms[0].controls, SizeIs(17));
}

TEST_F(FormsTest, DeepDescriptionNamesActiveXControlsByProgId) {
  // Takes the other way in, DescribeProgram, to check that the types found in the form layouts
  // reach the module descriptions too.
  const ProgramDescription d =
      DescribeProgram(WriteImage(fixture::BuildVbImage(fixture::FormsProject())));
  EXPECT_THAT(d.problems, IsEmpty());
  ASSERT_FALSE(d.modules.empty());
  std::vector<std::string> types;
  // Only one built-in and one ActiveX control are picked out, so the test does not depend on what
  // else the form holds.
  for (const ControlFacts& c : d.modules[0].controls)
    if (c.name == "lvwItems" || c.name == "cmdOK") types.push_back(c.name + " " + c.type);
  EXPECT_THAT(types, ElementsAre("cmdOK CommandButton", "lvwItems MSComctlLib.ListView"));
}

TEST_F(FormsTest, MdiFormsAndChildren) {
  ProjectDesc p = fixture::FormsProject();
  // The two forms get opposite roles, one a child and the other the MDI parent, so a flag carried
  // over from the first form to the second would show in the last expectation.
  p.modules[0].layout->mdiChild = true;
  // The root block's type and its class are changed together, so that the two agree on the kind of
  // form.
  p.modules[1].layout->root.type = 0x14;
  p.modules[1].layout->rootClass = 0x33AD4F72;
  const FormsDescription d = Read(fixture::BuildVbImage(p));
  ASSERT_THAT(d.forms, SizeIs(2));
  EXPECT_TRUE(d.forms[0].mdiChild);
  EXPECT_EQ(d.forms[1].kind, FormKind::kMdiForm);
  EXPECT_FALSE(d.forms[1].mdiChild);
}

TEST_F(FormsTest, NotAProgramGivesTheRunsReason) {
  // Failure comes back as text in problems with no forms, both for a file that can be opened but
  // is no VB program and for a path where no file exists.
  const FormsDescription d = Read(fixture::BuildNonVbPe());
  EXPECT_THAT(d.forms, IsEmpty());
  EXPECT_THAT(d.problems, ElementsAre("This is not a VB executable (pointer #68 byte sign error)"));
  EXPECT_THAT(ReadForms((dir_ / "missing.exe").string()).problems,
              ElementsAre("Cannot open file."));
}

TEST_F(FormsTest, ProgramWithoutFormsHasNone) {
  // Having no forms is a normal result, so problems must be empty as well; this keeps it apart
  // from the failed reads above.
  const FormsDescription d = Read(fixture::BuildVbImage(fixture::DeepProject()));
  EXPECT_THAT(d.forms, IsEmpty());
  EXPECT_THAT(d.problems, IsEmpty());
}

TEST_F(FormsTest, FormTableCountLargerThanTheTable) {
  Image img = fixture::BuildVbImage(fixture::FormsProject());
  // A count of 0xFFFF is 65535, far more entries than the project has, so the reader walks on
  // beyond the two real ones until an entry can't be read.
  img.Put16(img.at.mainStruct + field::kHeaderFormCount, 0xFFFF);
  const FormsDescription d = Read(img);
  // At least two, not exactly two: the bytes after the real entries are taken as entries as well,
  // and the test leaves open whether some of them give a form.
  ASSERT_GE(d.forms.size(), 2u) << "the entries that are there are still read";
  EXPECT_EQ(d.forms[0].name, "frmMain");
  EXPECT_EQ(d.forms[1].name, "frmAbout");
  ASSERT_FALSE(d.problems.empty());
  EXPECT_THAT(d.problems, ::testing::Contains(HasSubstr(" of 65535 cannot be read at ")));
}

// Each form handed over as it is read gives what the whole value holds, in
// its order; the value then keeps only the problems.
TEST_F(FormsTest, FormsHandedOverOneByOneAreTheWholeValuesForms) {
  // Turns a form into text holding its name, its number of problems and each control's left and
  // parent in order. The callback gets a reference, and copying what matters out at once means
  // nothing depends on that form after the call returns. A missing left is written as -1.
  const auto summary = [](const FormLayout& f) {
    std::string s = f.name + "/" + std::to_string(f.problems.size());
    for (const FormControl& c : f.controls)
      s += " " + c.name + "@" + std::to_string(c.left.value_or(-1)) + ":" + c.parent;
    return s;
  };
  Image damaged = fixture::BuildVbImage(fixture::FormsProject());
  damaged.Put16(damaged.at.mainStruct + field::kHeaderFormCount, 0xFFFF);
  // The limit of 12 runs out inside frmMain, which has 17 controls besides its root, so the two
  // ways of reading are also compared when a form is cut short.
  for (const std::size_t limit : {kMaxResultNodes, std::size_t{12}}) {
    // The damaged image adds problems that belong to the whole read, not to one form. With the two
    // limits this makes four runs.
    for (const Image& img : {fixture::BuildVbImage(fixture::FormsProject()), damaged}) {
      const std::string path = WriteImage(img);
      const AnalyzeOptions options{.maxNodes = limit};
      const FormsDescription whole = ReadForms(path, options);
      std::vector<std::string> handed;
      // With a callback, the forms go to it and the returned value has none, so its problems must
      // still match those of the plain read in text and order.
      const FormsDescription rest =
          ReadForms(path, options, [&](FormLayout& f) { handed.push_back(summary(f)); });
      std::vector<std::string> kept;
      for (const FormLayout& f : whole.forms) kept.push_back(summary(f));
      EXPECT_EQ(handed, kept);
      EXPECT_THAT(rest.forms, IsEmpty());
      EXPECT_EQ(rest.problems, whole.problems);
    }
  }
}

TEST_F(FormsTest, LayoutPastTheFileIsAProblemAndTheOthersAreRead) {
  Image img = fixture::BuildVbImage(fixture::FormsProject());
  // Points the first entry's layout about 2 GB past the image base, where the file has nothing.
  // The second entry is left as it was and has to be read normally.
  img.Put32(img.at.modules[0].formEntry + field::kFormEntryLayout, fixture::kBase + 0x7FFF0000);
  const FormsDescription d = Read(img);
  EXPECT_THAT(d.problems, ElementsAre(HasSubstr("form table entry 0 layout cannot be read at ")));
  // The entry whose layout can't be reached gives no empty form in its place, so frmAbout moves up
  // to index 0.
  ASSERT_THAT(d.forms, SizeIs(1));
  EXPECT_EQ(d.forms[0].name, "frmAbout");
}

TEST_F(FormsTest, HugeRecordedLayoutIsNotRead) {
  Image img = fixture::BuildVbImage(fixture::FormsProject());
  // This size must be refused before memory is set aside or an end is worked out from it: in 32
  // bits a start of 0x1000 plus 0xFFFFFFF0 wraps round to 0xFF0, which would look like an end
  // before the start.
  img.Put32(img.at.modules[0].formEntry + field::kFormEntryLayoutSize, 0xFFFFFFF0);
  const FormsDescription d = Read(img);
  EXPECT_THAT(d.problems, ElementsAre(HasSubstr("more than any form holds")));
  EXPECT_THAT(d.forms, SizeIs(1));
}

TEST_F(FormsTest, UnmatchedFormIsNamedByItsRootBlock) {
  Image img = fixture::BuildVbImage(fixture::FormsProject());
  img.Put8(img.at.modules[1].formEntry + 4, 0x77);  // the entry's GUID no longer matches
  const FormsDescription d = Read(img);
  ASSERT_THAT(d.forms, SizeIs(2));
  EXPECT_EQ(d.forms[1].name, "frmAbout");
  // Contains and not ElementsAre, because frmAbout also has its problem about property id 29.
  EXPECT_THAT(d.forms[1].problems, ::testing::Contains(HasSubstr("matches no object's GUID")));
}

TEST_F(FormsTest, ItemLimitEndsTheReadWithItsProblemLast) {
  // The form's root counts as an item too, so a limit of 5 is used up by the root and four
  // controls. Nothing is left for frmAbout, hence one form in the result.
  const FormsDescription d = Read(fixture::BuildVbImage(fixture::FormsProject()), 5);
  ASSERT_THAT(d.forms, SizeIs(1));
  EXPECT_THAT(d.forms[0].controls, SizeIs(4)) << "the root and four controls";
  ASSERT_FALSE(d.problems.empty());
  EXPECT_EQ(d.problems.back(), "more than 5 forms, controls and menus; the rest is left out");
}

// ---- one property of each encoding ----

struct EncodingCase {
  // One row of the table below: a control type, the properties to encode, and what must come out.
  // The name is shown when a case fails.
  const char* name;
  // The type byte written in the control's block. It decides how the ids in props are read: id 03
  // is BackColor on type 01 but Picture on type 00.
  std::uint8_t type;
  // Pairs of property id and encoded value, in the order they stand in the block. Several cases
  // add a second property only to show that reading goes on at the right byte after the first.
  std::vector<fixture::LayoutProp> props;
  const char* property;  // the property looked at
  // Gets the control and the named property, or null when the control has no such property. Some
  // cases expect the null, so each check must test the pointer before using it.
  std::function<void(const FormControl&, const FormProperty*)> check;
};

// GoogleTest finds this through the argument's namespace and uses it to print the case; otherwise
// a failure would show the struct's raw bytes.
void PrintTo(const EncodingCase& c, std::ostream* os) {
  *os << c.name;
}

// Built on TestWithParam and not on EngineTest, since a single layout is decoded from memory.
class EncodingTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(EncodingTest, Decodes) {
  const EncodingCase& c = GetParam();
  const FormLayout f = Decode(OneControl(c.type, c.props));
  // No problem and a complete block are demanded here for every case, so the checks in the table
  // only look at the values.
  EXPECT_THAT(f.problems, IsEmpty());
  ASSERT_THAT(f.controls, SizeIs(1));
  EXPECT_TRUE(f.controls[0].complete);
  c.check(f.controls[0], Find(f.controls[0].properties, c.property));
}

using K = FormProperty::Kind;

// Bools, colors, picture and state sizes and plain numbers share the number field, so the kind is
// checked along with it. ASSERT_NE leaves only this helper: a null is not followed, but the
// calling check goes on.
void ExpectNumber(const FormProperty* p, K kind, double value) {
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->kind, kind);
  EXPECT_EQ(p->number, value);
}

// No name generator is given, so GoogleTest numbers the cases by their place here; a case added in
// the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodingTest,
    ::testing::Values(
        EncodingCase{"ansi_text",
                     0x01,
                     {{0x01, l::Ansi("Na\xE9me")}, {0x2A, l::Ansi("tip")}},
                     "ToolTipText",
                     [](const FormControl& c, const FormProperty* p) {
                       // The single byte E9 is U+00E9 in Windows-1252 and becomes the two bytes C3
                       // A9 in UTF-8.
                       EXPECT_EQ(c.caption, "Na\xC3\xA9me") << "Windows-1252, as names are";
                       ASSERT_NE(p, nullptr);
                       EXPECT_EQ(p->kind, K::kText);
                       EXPECT_EQ(p->text, "tip");
                       EXPECT_EQ(Find(c.properties, "Caption"), nullptr) << "a field of its own";
                     }},
        EncodingCase{"wide_text",
                     0x01,
                     {{0x1D, l::Wide(u"t\u00E4g\u20AC")}},
                     "Tag",
                     [](const FormControl&, const FormProperty* p) {
                       ASSERT_NE(p, nullptr);
                       // Two UTF-16 units become five bytes here: U+00E4 gives C3 A4 and U+20AC
                       // gives E2 82 AC.
                       EXPECT_EQ(p->text, "t\xC3\xA4g\xE2\x82\xAC");
                     }},
        EncodingCase{
            "bool_true",
            0x04,
            {{0x13, l::Bool(true)}},
            "Default",
            [](const FormControl&, const FormProperty* p) { ExpectNumber(p, K::kBool, 1); }},
        EncodingCase{"bool_false_visible",
                     0x04,
                     {{0x08, l::Bool(true)}, {0x09, l::Bool(false)}},
                     "Visible",
                     [](const FormControl& c, const FormProperty* p) {
                       EXPECT_EQ(p, nullptr) << "a field of its own";
                       // Opposite values are written for the two ids, so swapping Enabled (08) and
                       // Visible (09) would fail.
                       EXPECT_EQ(c.visible, false);
                       EXPECT_EQ(c.enabled, true);
                     }},
        EncodingCase{
            "byte",
            0x01,
            {{0x14, l::Byte(2)}},
            "Alignment",
            [](const FormControl&, const FormProperty* p) { ExpectNumber(p, K::kNumber, 2); }},
        EncodingCase{
            "word_negative",
            0x09,
            {{0x0A, l::Word(-5)}},
            "Min",
            [](const FormControl&, const FormProperty* p) { ExpectNumber(p, K::kNumber, -5); }},
        EncodingCase{
            "dword",
            0x02,
            {{0x25, l::Dword(100000)}},
            "MaxLength",
            [](const FormControl&, const FormProperty* p) { ExpectNumber(p, K::kNumber, 100000); }},
        EncodingCase{"color",
                     0x01,
                     {{0x03, l::Dword(static_cast<std::int32_t>(0x8000000F))}},
                     "BackColor",
                     [](const FormControl&, const FormProperty* p) {
                       // The encoder takes a signed value, but a color must come back unsigned:
                       // 2147483663 and not -2147483633. A double holds every 32-bit value
                       // exactly, so comparing with == is sound.
                       ExpectNumber(p, K::kColor, 0x8000000F);
                     }},
        EncodingCase{"rect_16",
                     0x04,
                     {{0x04, l::Rect(-120, 240, 1215, 495)}},
                     "Left",
                     [](const FormControl& c, const FormProperty*) {
                       // All four values fit in 16 bits, the short form of the rectangle; the
                       // negative left shows that they are read as signed.
                       EXPECT_EQ(Geometry(c), "-120,240 1215x495");
                     }},
        EncodingCase{"rect_32",
                     0x04,
                     {{0x04, l::Rect(75000, 240, 40000, 495)}},
                     "Left",
                     [](const FormControl& c, const FormProperty*) {
                       // 75000 and 40000 are above 32767, so the rectangle is written in its wider
                       // form. 40000 would turn negative if it were cut down to a signed 16-bit
                       // value.
                       EXPECT_EQ(Geometry(c), "75000,240 40000x495");
                     }},
        EncodingCase{
            "picture",
            0x00,
            {{0x03, l::Picture(300)}},
            "Picture",
            [](const FormControl&, const FormProperty* p) { ExpectNumber(p, K::kPicture, 300); }},
        EncodingCase{"picture_none",
                     0x00,
                     {{0x03, l::Dword(-1)}, {0x04, l::Dword(7)}},
                     "Picture",
                     [](const FormControl& c, const FormProperty* p) {
                       // A size of -1 stands for no picture, so there is no property and no
                       // picture data to skip. ForeColor coming out as 7 shows that just those
                       // four bytes were taken.
                       EXPECT_EQ(p, nullptr);
                       ExpectNumber(Find(c.properties, "ForeColor"), K::kColor, 7);
                     }},
        EncodingCase{"font",
                     0x01,
                     {{0x25, l::Font("Courier New", 120000, 400, 0x0C, 204)}},
                     "",
                     [](const FormControl& c, const FormProperty*) {
                       // The size is stored in ten-thousandths of a point, so 120000 gives 12. The
                       // flags 0C are 08 and 04, strikethrough and underline; italic has a bit of
                       // its own, which is clear.
                       ASSERT_TRUE(c.font);
                       EXPECT_EQ(c.font->name, "Courier New");
                       EXPECT_EQ(c.font->size, 12);
                       EXPECT_EQ(c.font->charset, 204);
                       EXPECT_FALSE(c.font->italic);
                       EXPECT_TRUE(c.font->underline);
                       EXPECT_TRUE(c.font->strikethrough);
                     }},
        EncodingCase{
            "scale_user_mode",
            0x00,
            {{0x1A, l::Byte(0) + l::Byte(0) + l::Dword(0x3F800000) +
                        l::Dword(static_cast<std::int32_t>(0xC0000000)) + l::Dword(0x41700000) +
                        l::Dword(0x41700000) + l::Byte(0x20) + l::Byte(0)},
             {0x1C, l::Byte(1)}},
            "ScaleLeft",
            [](const FormControl& c, const FormProperty* p) {
              // Mode 0 carries four floats after its first two bytes: 3F800000 is 1.0 for the
              // left, C0000000 is -2.0 for the top, and 41700000 is 15.0 for each of the two
              // units. The 20 after them turns AutoRedraw on.
              ExpectNumber(p, K::kNumber, 1.0);
              ExpectNumber(Find(c.properties, "ScaleTop"), K::kNumber, -2.0);
              ExpectNumber(Find(c.properties, "ScaleMode"), K::kNumber, 0);
              ExpectNumber(Find(c.properties, "AutoRedraw"), K::kBool, 1);
              // DrawStyle comes after the scale, so it reads right only if the longer form with
              // its 16 bytes of floats was stepped over exactly.
              ExpectNumber(Find(c.properties, "DrawStyle"), K::kNumber, 1);
              ASSERT_TRUE(c.scale);
              EXPECT_EQ(c.scale->mode, 0);
              EXPECT_EQ(c.scale->twipsPerUnitX, 15.0);
              EXPECT_EQ(c.scale->twipsPerUnitY, 15.0);
            }},
        EncodingCase{"scale_twips_is_the_default",
                     0x00,
                     {{0x1A, l::Byte(1) + l::Byte(0) + l::Byte(0) + l::Byte(0)}},
                     "ScaleMode",
                     [](const FormControl& c, const FormProperty* p) {
                       // Mode 1 is written in four bytes with no floats. Since it is the default
                       // it gives no property, and a clear AutoRedraw gives none either.
                       EXPECT_EQ(p, nullptr);
                       EXPECT_EQ(Find(c.properties, "AutoRedraw"), nullptr);
                     }},
        EncodingCase{"list",
                     0x08,
                     {{0x14, l::List({"one", "two", ""})}},
                     "List",
                     [](const FormControl&, const FormProperty* p) {
                       ASSERT_NE(p, nullptr);
                       EXPECT_EQ(p->kind, K::kList);
                       // The empty last entry must be kept: dropping it would change the number of
                       // items.
                       EXPECT_THAT(p->items, ElementsAre("one", "two", ""));
                     }},
        EncodingCase{"list_empty",
                     0x08,
                     {{0x14, l::List({})}, {0x15, l::Bool(true)}},
                     "List",
                     [](const FormControl& c, const FormProperty* p) {
                       // An empty list still gives a property, with no items in it, unlike a
                       // default value, which gives none. Sorted after it shows that the empty
                       // list took up the right number of bytes.
                       ASSERT_NE(p, nullptr);
                       EXPECT_THAT(p->items, IsEmpty());
                       ExpectNumber(Find(c.properties, "Sorted"), K::kBool, 1);
                     }},
        EncodingCase{"activex_state",
                     0xFF,
                     {{0x2D, l::State(17)}, {0x3B, l::Byte(1)}},
                     "State",
                     [](const FormControl& c, const FormProperty* p) {
                       // Only the size of the state is kept as the number. Align, read after it,
                       // shows that the 17 bytes were stepped over.
                       ExpectNumber(p, K::kState, 17);
                       ExpectNumber(Find(c.properties, "Align"), K::kNumber, 1);
                     }},
        EncodingCase{"activex_without_size_has_a_place",
                     0xFF,
                     {{0x39, l::Dword(480)}, {0x3A, l::Dword(960)}},
                     "Left",
                     [](const FormControl& c, const FormProperty*) {
                       // Here the place comes from two separate properties, 39 and 3A, and not
                       // from one rectangle, so left and top can be known while width and height
                       // are not.
                       EXPECT_EQ(Geometry(c), "480,960 -x-");
                     }},
        EncodingCase{
            "combo_text_with_style_0",
            0x07,
            {{0x01, l::Byte(0)}, {0x0C, l::Ansi("Pick")}},
            "Text",
            [](const FormControl& c, const FormProperty*) { EXPECT_EQ(c.caption, "Pick"); }},
        EncodingCase{"combo_style_2_stores_no_text",
                     0x07,
                     {{0x01, l::Byte(2)}, {0x0C, ""}, {0x17, l::Bool(true)}},
                     "Text",
                     [](const FormControl& c, const FormProperty* p) {
                       // With Style 2, id 0C stands alone with no value after it. The decoder has
                       // to remember the Style read earlier in the block; otherwise it would take
                       // the 17 of Sorted and the byte after it as a text length.
                       EXPECT_EQ(p, nullptr);
                       ExpectNumber(Find(c.properties, "Sorted"), K::kBool, 1);
                     }},
        EncodingCase{"line_ends",
                     0x17,
                     {{0x03, l::Dword(10)},
                      {0x04, l::Dword(20)},
                      {0x05, l::Dword(300)},
                      {0x06, l::Dword(-40)}},
                     "Y2",
                     [](const FormControl& c, const FormProperty* p) {
                       // A line is given by its two end points. These stay ordinary numbers and do
                       // not fill the control's left, top, width or height.
                       ExpectNumber(p, K::kNumber, -40);
                       EXPECT_EQ(Geometry(c), "-,- -x-");
                     }}));

TEST(FormLayoutRoot, FormPropertiesAndClientArea) {
  FormLayoutDesc d;
  // A color above 0x7FFFFFFF is no client coordinate: only those are made whole.
  d.root.props = {{0x01, l::Ansi("Main")},
                  {0x03, l::Dword(static_cast<std::int32_t>(0xFFFFFFF0))},
                  {0x19, l::Byte(3) + l::Byte(0) + l::Byte(0) + l::Byte(0)},
                  {0x30, l::Bool(true)},
                  {0x35, l::Client(-100, 200, 70000, 5000)},
                  {0x4A, l::Bool(false)}};
  // Goes through Decode, with no project around the form, so MDIChild can only come from the
  // layout itself.
  const FormLayout f = Decode(d);
  EXPECT_THAT(f.problems, IsEmpty());
  EXPECT_EQ(f.caption, "Main");
  EXPECT_EQ(f.clientLeft, -100);
  // 70000 does not fit in 16 bits, so the client area is written in its wide form; a left of -100
  // must still come out negative from it.
  EXPECT_EQ(f.clientWidth, 70000);
  EXPECT_TRUE(f.mdiChild) << "from its MDIChild property";
  ExpectNumber(Find(f.properties, "ScaleMode"), K::kNumber, 3);
  ExpectNumber(Find(f.properties, "Moveable"), K::kBool, 0);
  // The same high bit is read in two ways in one block: the color stays unsigned at 0xFFFFFFF0,
  // while a client coordinate with that bit set is negative.
  ExpectNumber(Find(f.properties, "BackColor"), K::kColor, 0xFFFFFFF0);
  EXPECT_EQ(Find(f.properties, "ClientWidth"), nullptr) << "a field of its own";
}

TEST(FormLayoutRoot, UserControlReadsFormIdsOnlyUpTo35) {
  FormLayoutDesc d;
  // Replaces the whole root: another type, a name of its own and two properties. Id 01 means the
  // same as on a form, while 3F lies above the last id a user control shares with one. The form
  // test above reads an id as high as 4A.
  d.root = {"ucGauge", 0x28, std::nullopt, {{0x01, l::Ansi("x")}, {0x3F, l::Byte(0)}}};
  d.rootClass = 0x33AD5012;
  const FormLayout f = Decode(d);
  EXPECT_EQ(f.kind, FormKind::kUserControl);
  ASSERT_THAT(f.problems, SizeIs(1));
  EXPECT_THAT(f.problems[0], HasSubstr("property id 3F of UserControl"));
}

// ---- nesting ----

TEST(FormLayoutNesting, ContainersInContainersAndMenusInMenus) {
  FormLayoutDesc d;
  // The picture box within the frame ends before cmdSide, so the walk has to go back up exactly
  // one level: cmdSide belongs to fraOuter, not to picInner or the form.
  d.controls = {{"fraOuter",
                 0x03,
                 std::nullopt,
                 {},
                 {{"picInner", 0x00, std::nullopt, {}, {{"cmdDeep", 0x04}}}, {"cmdSide", 0x04}}},
                {"ocxTab", 0xFF, std::nullopt, {}, {{"lblOnTab", 0x01}}, "TabDlg.SSTab"},
                {"cmdLast", 0x04}};
  // The same for menus: mnuD follows the deeper mnuC but belongs to mnuA, and mnuE is back under
  // the form.
  d.menus = {{"mnuA",
              0x13,
              std::nullopt,
              {},
              {{"mnuB", 0x13, std::nullopt, {}, {{"mnuC", 0x13}}}, {"mnuD", 0x13}}},
             {"mnuE", 0x13}};
  const FormLayout f = Decode(d);
  EXPECT_THAT(f.problems, IsEmpty());
  EXPECT_THAT(
      Tree(f),
      ElementsAre("fraOuter Frame in Form1", "picInner PictureBox in fraOuter",
                  "cmdDeep CommandButton in picInner", "cmdSide CommandButton in fraOuter",
                  "ocxTab TabDlg.SSTab in Form1", "lblOnTab Label in ocxTab",
                  "cmdLast CommandButton in Form1", "mnuA Menu in Form1", "mnuB Menu in mnuA",
                  "mnuC Menu in mnuB", "mnuD Menu in mnuA", "mnuE Menu in Form1"));
}

TEST(FormLayoutNesting, MenuWithoutSubmenusTakes02AsItsSibling) {
  FormLayoutDesc d;
  d.menus = {{"mnuA", 0x13}, {"mnuB", 0x13}};
  // After a control, 02 closes a level, but after a menu with no submenu it leads to the next
  // menu. mnuB under Form1 with no problem shows that the level stayed open.
  const FormLayout f = Decode(d);
  EXPECT_THAT(f.problems, IsEmpty());
  EXPECT_THAT(Tree(f), ElementsAre("mnuA Menu in Form1", "mnuB Menu in Form1"));
}

// ---- broken layouts ----

// A layout with its recorded size put right after an edit.
std::vector<std::uint8_t> Resized(std::vector<std::uint8_t> bytes) {
  // The recorded size counts from its own field to the end of the layout, so the bytes before the
  // field are taken off. The layout must reach past the field, or the subtraction would wrap
  // round.
  const auto rest = static_cast<std::uint32_t>(bytes.size() - field::kLayoutRestSize);
  // Lowest byte first, as the format stores its numbers. The vector was passed by value, so the
  // caller's bytes stay as they were.
  for (std::size_t i = 0; i < 4; ++i)
    bytes[field::kLayoutRestSize + i] = static_cast<std::uint8_t>(rest >> (8 * i));
  return bytes;
}

FormLayout DecodeBytes(const std::vector<std::uint8_t>& bytes) {
  // The start of 0x1000 is added to each position in a problem, so these tests would notice a
  // position given relative to the layout instead.
  LayoutBudget budget;
  return DecodeFormLayout(bytes, 0x1000, "Form1", budget);
}

// Blocks: the root, then cmdA, cmdB, cmdC.
FormLayoutDesc ThreeButtons() {
  FormLayoutDesc d;
  // The three blocks have names and captions of equal length, so their bytes are laid out alike
  // and a test can count from the start of any of them.
  d.controls = {{"cmdA", 0x04, std::nullopt, {{0x01, l::Ansi("A")}}},
                {"cmdB", 0x04, std::nullopt, {{0x01, l::Ansi("B")}}},
                {"cmdC", 0x04, std::nullopt, {{0x01, l::Ansi("C")}}}};
  return d;
}

void PutLength(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t length) {
  // Overwrites the four bytes at the given place, lowest first: 0x7000 becomes 00 70 00 00. The
  // recorded size of the layout is left alone.
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(length >> (8 * i));
}

TEST(FormLayoutBroken, BlockLengthPastTheEndStopsTheWalkKeepingWhatWasRead) {
  fixture::BuiltLayout b = fixture::BuildLayout(ThreeButtons());
  // 0x7000 is the 28672 named in the problem. Without a usable length there is no way to tell
  // where the next block begins, so the walk ends here, with cmdA and cmdB kept.
  PutLength(b.bytes, b.blocks[3], 0x7000);
  const FormLayout f = DecodeBytes(b.bytes);
  EXPECT_THAT(Tree(f), ElementsAre("cmdA CommandButton in Form1", "cmdB CommandButton in Form1"));
  EXPECT_THAT(
      f.problems,
      ElementsAre("Form1: block at " + HexText(static_cast<std::uint32_t>(0x1000 + b.blocks[3])) +
                  " has length 28672, past the layout's end at " +
                  HexText(static_cast<std::uint32_t>(0x1000 + b.bytes.size()))));
}

TEST(FormLayoutBroken, BlockTooShortForABlock) {
  fixture::BuiltLayout b = fixture::BuildLayout(ThreeButtons());
  // A block's length includes its own four bytes, so 3 can't even cover the length field. Only
  // cmdA, read before it, is kept.
  PutLength(b.bytes, b.blocks[2], 3);
  const FormLayout f = DecodeBytes(b.bytes);
  EXPECT_THAT(f.controls, SizeIs(1));
  EXPECT_THAT(f.problems, ElementsAre(HasSubstr("has length 3, too short for a block")));
}

TEST(FormLayoutBroken, NestingNeverClosed) {
  fixture::BuiltLayout b = fixture::BuildLayout(ThreeButtons());
  b.bytes.resize(b.bytes.size() - 2);  // no closing 02, no 04
  // The recorded size is brought into line with the shortened bytes, so the open nesting is the
  // only problem reported and not a difference in size as well.
  const FormLayout f = DecodeBytes(Resized(b.bytes));
  EXPECT_THAT(f.controls, SizeIs(3));
  EXPECT_THAT(f.problems, ElementsAre("Form1: layout ends at " +
                                      HexText(static_cast<std::uint32_t>(0x1000 + b.bytes.size())) +
                                      " before its nesting is closed"));
}

TEST(FormLayoutBroken, UnexpectedNestingByte) {
  fixture::BuiltLayout b = fixture::BuildLayout(ThreeButtons());
  b.bytes[b.blocks[3] - 1] = 0x07;  // where 03 leads to cmdC
  // The block of cmdC is whole, but a nesting byte that can't be understood leaves its parent
  // unknown, so it is not read.
  const FormLayout f = DecodeBytes(b.bytes);
  EXPECT_THAT(Tree(f), ElementsAre("cmdA CommandButton in Form1", "cmdB CommandButton in Form1"));
  EXPECT_THAT(f.problems,
              ElementsAre(HasSubstr("nesting byte 07 at " +
                                    HexText(static_cast<std::uint32_t>(0x1000 + b.blocks[3] - 1)) +
                                    " where 01, 03 or 02 belongs")));
}

TEST(FormLayoutBroken, StringLongerThanItsBlock) {
  fixture::BuiltLayout b = fixture::BuildLayout(ThreeButtons());
  // cmdB's Caption: length, number, name, type, then id 01 and its u16 length.
  const std::size_t caption = b.blocks[2] + 4 + 1 + 2 + 4 + 1 + 1 + 1;
  // Makes the caption claim 64 characters, more than are left in the block. The block's own length
  // is untouched, which is why cmdC can still be found.
  b.bytes[caption] = 0x40;
  const FormLayout f = DecodeBytes(b.bytes);
  ASSERT_THAT(f.controls, SizeIs(3)) << "the next block is still read";
  EXPECT_FALSE(f.controls[1].complete);
  // The text is dropped as a whole; no part of it is taken from the bytes that are there.
  EXPECT_EQ(f.controls[1].caption, std::nullopt);
  EXPECT_EQ(f.controls[2].caption, "C");
  EXPECT_THAT(f.problems, ElementsAre(HasSubstr("Form1.cmdB: a value at ")));
  EXPECT_THAT(f.problems[0], HasSubstr("runs past its block's end"));
}

TEST(FormLayoutBroken, NameLongerThanItsBlock) {
  fixture::BuiltLayout b = fixture::BuildLayout(ThreeButtons());
  // Four bytes of length and one number come before the name, so this is the low byte of the
  // name's length: 255 characters in a block of a few bytes.
  b.bytes[b.blocks[2] + 5] = 0xFF;
  const FormLayout f = DecodeBytes(b.bytes);
  // The block with the unreadable name still counts as a control, and its length still leads to
  // cmdC.
  EXPECT_THAT(f.controls, SizeIs(3));
  EXPECT_THAT(f.problems, ElementsAre(HasSubstr("is shorter than its name and type")));
}

TEST(FormLayoutBroken, PropertiesEndingBeforeTheBlockDoes) {
  fixture::BuiltLayout b = fixture::BuildLayout(ThreeButtons());
  // cmdB's block one byte longer, swallowing the 03 before cmdC.
  PutLength(b.bytes, b.blocks[2], static_cast<std::uint32_t>(b.blocks[3] - b.blocks[2]));
  const FormLayout f = DecodeBytes(b.bytes);
  // Contains, because the swallowed 03 has a further effect: the walk goes on at the first byte of
  // cmdC's length, where a nesting byte belongs, and that can add problems of its own.
  EXPECT_THAT(f.problems, ::testing::Contains(HasSubstr("properties end at ")));
}

TEST(FormLayoutBroken, HeaderChecks) {
  std::vector<std::uint8_t> bytes = fixture::BuildLayout(ThreeButtons()).bytes;
  std::vector<std::uint8_t> badSignature = bytes;
  // Changes the CC of the signature. Nothing after a wrong signature is read, so this is the only
  // problem.
  badSignature[1] = 0;
  EXPECT_THAT(DecodeBytes(badSignature).problems,
              ElementsAre("Form1: layout at 1000 does not begin with FF CC 31"));
  // 40 bytes are fewer than the 0x5D, or 93, of the header, so the size has to be checked before
  // the fields in it are read.
  EXPECT_THAT(DecodeBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 40)).problems,
              ElementsAre(HasSubstr("shorter than its 5D-byte header")));
  std::vector<std::uint8_t> longer = bytes;
  // The extra byte makes the size handed to the decoder differ from the one the layout records.
  // That gives two problems, one for the sizes and one for the nesting ending early, but no
  // control is lost.
  longer.push_back(0);
  const FormLayout f = DecodeBytes(longer);
  EXPECT_THAT(f.controls, SizeIs(3));
  EXPECT_THAT(f.problems, ElementsAre(HasSubstr("records " + std::to_string(bytes.size()) +
                                                " bytes where its table entry gives " +
                                                std::to_string(longer.size())),
                                      HasSubstr("before its recorded end")));
}

// ---- one value for layout after layout ----

// Decoding layout after layout into one value leaves nothing of the one
// before: each comes out as a fresh decode gives it, whether it has more
// controls than the last, fewer, or ends early.
TEST(FormLayoutReuse, EachLayoutDecodedIntoOneValueIsAsIfNew) {
  // Fills as many kinds of field as it can: a client area, an index, a font, a user scale, a list,
  // nested controls and menus. Whatever a later decode fails to clear then shows up.
  FormLayoutDesc rich;
  rich.root.props = {{0x01, l::Ansi("Main")}, {0x35, l::Client(0, 0, 4800, 3600)}};
  rich.controls = {
      {"lblA",
       0x01,
       3,
       {{0x01, l::Ansi("caption")}, {0x25, l::Font("Arial", 90000, 700, 0x02, 0)}}},
      {"picA",
       0x00,
       std::nullopt,
       {{0x1A, l::Byte(0) + l::Byte(0) + l::Dword(0x3F800000) + l::Dword(0x3F800000) +
                   l::Dword(0x41700000) + l::Dword(0x41700000) + l::Byte(0x20) + l::Byte(0)}},
       {{"lstA", 0x08, std::nullopt, {{0x14, l::List({"one", "two"})}}}}},
      {"cmdA", 0x04, std::nullopt, {{0x01, l::Ansi("Go")}, {0x3F, l::Byte(0)}}}};
  rich.menus = {{"mnuA", 0x13, std::nullopt, {}, {{"mnuB", 0x13}}}};
  FormLayoutDesc plain;
  // A single control without properties, so anything left over from the rich layout stands out
  // against its empty fields.
  plain.controls = {{"txtB", 0x02}};
  fixture::BuiltLayout cut = fixture::BuildLayout(ThreeButtons());
  // The length of cmdB is broken, so the decode stops after cmdA. Leaving early must not leave
  // older controls behind it in the value.
  PutLength(cut.bytes, cut.blocks[2], 0x7000);

  // The order matters: large and small layouts take turns, so the reused value has to shrink, grow
  // again and recover after a layout that stops early or is only two bytes long.
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> layouts = {
      {"rich", fixture::BuildLayout(rich).bytes},
      {"plain", fixture::BuildLayout(plain).bytes},
      {"rich again", fixture::BuildLayout(rich).bytes},
      {"cut short", cut.bytes},
      {"three", fixture::BuildLayout(ThreeButtons()).bytes},
      {"no layout", {0xFF, 0xCC}},
      {"rich last", fixture::BuildLayout(rich).bytes}};
  // Declared outside the loop so that each round starts with what the last one left in it.
  FormLayout reused;
  for (const auto& [name, bytes] : layouts) {
    SCOPED_TRACE(name);
    // Each decode draws on its own budget, so both start with the same number of items and neither
    // uses up the other's.
    LayoutBudget freshBudget, reusedBudget;
    const FormLayout fresh = DecodeFormLayout(bytes, 0x1000, "Form1", freshBudget);
    DecodeFormLayout(bytes, 0x1000, "Form1", reusedBudget, reused);
    EXPECT_TRUE(reused == fresh) << Tree(reused).size() << " controls where a fresh decode has "
                                 << Tree(fresh).size();
    // Reuse must also cost the same: fields kept for another round are not to be counted as items
    // again, nor new ones missed.
    EXPECT_EQ(reusedBudget.itemsLeft, freshBudget.itemsLeft);
  }
}

// A user scale whose floats are no finite number is left out with a
// problem, so a layout holding one still decodes to a value equal to itself
// and to the same layout decoded into a used value.
TEST(FormLayoutReuse, ScaleThatIsNoNumberIsLeftOutAndComparesEqual) {
  // Bit patterns of 32-bit floats: an exponent of all ones with a nonzero fraction is NaN, with a
  // zero fraction infinity, and 3F800000 is 1.0.
  constexpr std::int32_t kNan = 0x7FC00000, kInf = 0x7F800000, kOne = 0x3F800000;
  const std::vector<std::pair<const char*, std::array<std::int32_t, 4>>> cases = {
      {"left NaN", {kNan, kOne, kOne, kOne}},
      {"top NaN", {kOne, kNan, kOne, kOne}},
      {"unit X infinite", {kOne, kOne, kInf, kOne}},
      {"unit Y negative infinite", {kOne, kOne, kOne, static_cast<std::int32_t>(0xFF800000)}}};
  for (const auto& [name, floats] : cases) {
    SCOPED_TRACE(name);
    // Mode 0 is the one that brings floats with it, so the four values under test follow these two
    // bytes.
    std::string scale = l::Byte(0) + l::Byte(0);
    for (std::int32_t f : floats) scale += l::Dword(f);
    scale += l::Byte(0x20) + l::Byte(0);
    // The same bytes go into a picture box as id 1A and into the form itself as id 19, so both
    // places that read a scale are covered.
    FormLayoutDesc d = OneControl(0x00, {{0x1A, scale}});
    d.root.props = {{0x19, scale}};
    const fixture::BuiltLayout built = fixture::BuildLayout(d);
    LayoutBudget b1, b2;
    const FormLayout fresh = DecodeFormLayout(built.bytes, 0, "Form1", b1);
    // Starts from a value that already holds three buttons, so the second decode has something to
    // clear.
    FormLayout used = Decode(ThreeButtons());
    DecodeFormLayout(built.bytes, 0, "Form1", b2, used);
    // NaN is not equal even to itself, so a single one kept in either value would make this
    // comparison fail although both were read from the same bytes.
    EXPECT_TRUE(fresh == used);
    EXPECT_THAT(fresh.problems, ElementsAre(HasSubstr("Form1: the user scale"),
                                            HasSubstr("Form1.Ctl: the user scale")));
    ASSERT_TRUE(fresh.scale);
    EXPECT_EQ(fresh.scale->mode, 0);
    // In the case with an infinite unit X, this 1 can't come from the layout: it is the value the
    // scale has when nothing was stored.
    EXPECT_EQ(fresh.scale->twipsPerUnitX, 1);
    ASSERT_THAT(fresh.controls, SizeIs(1));
    // Holds for each case, also where only the top or a unit is bad and the left is a good 1.0:
    // one bad float leaves out the scale as a whole.
    EXPECT_EQ(Find(fresh.controls[0].properties, "ScaleLeft"), nullptr);
    // AutoRedraw comes from the 20 after the floats, so the bad floats must still be stepped over
    // by their full size.
    EXPECT_NE(Find(fresh.controls[0].properties, "AutoRedraw"), nullptr)
        << "what follows the scale is still read";
  }
}

// The input the fuzz target found: a form's ScaleMode 0 whose floats hold
// a NaN made a layout differ from itself.
TEST(FormLayoutReuse, FuzzFoundLayoutDecodesEqualIntoAUsedValue) {
  const std::string hex =
      "ffcc3100110000dec09966cf11b70c00aa0060d342000000000000000000000000000000003a4fad3399"
      "66cf11b70c00aa0060d39300000000000000000000000000000000000000000000000000000000000000"
      "0000660000030000009b00000000070066726d4d61696e000d010e0053746f636b20224b656570657222"
      "00030f00008023400000006c7400005a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a1919191919191919191919"
      "19191919191919191919191919fd19191919191919191919191919191919191919191919191919191919"
      "19191919f019190019191919707400ffffffff7effffff9999ffff5f600006b3eb999999999999999999"
      "00ff030304";
  std::vector<std::uint8_t> bytes;
  // Two hex digits make one byte. The test on i + 1 keeps a single digit left at the end from
  // being read as a byte.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  // Guards the text above: a digit pair lost or added while editing would otherwise turn this into
  // some other layout that might pass without reaching the NaN.
  ASSERT_THAT(bytes, SizeIs(257));
  LayoutBudget b1, b2;
  const FormLayout fresh = DecodeFormLayout(bytes, 0x1000, "F", b1);
  FormLayout used = Decode(ThreeButtons());
  DecodeFormLayout(bytes, 0x1000, "F", b2, used);
  EXPECT_TRUE(fresh == used);
  // Comparing a value with itself fails only if it holds something unequal to itself, such as a
  // NaN, so this tells a kept NaN apart from leftovers in the used value.
  EXPECT_TRUE(fresh == fresh);
  EXPECT_EQ(b1.itemsLeft, b2.itemsLeft);
}

}  // namespace
}  // namespace kovrel::test
