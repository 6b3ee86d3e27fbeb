// The module walk, each form's controls and what a failure leaves behind.
#include "EngineTest.h"

namespace kovrel::test {
namespace {

using fixture::Addr;
using fixture::ControlDesc;
using fixture::Image;
using fixture::ModuleDesc;
using fixture::ProjectDesc;
using ::testing::ElementsAre;
namespace field = fixture::field;

// The line a run logs when a read fails, kept as a string so that log lines can be compared with
// it directly.
const std::string kInternal(kReadFailureLine);

// The form is named Form1 because the expected property lines and captions further down repeat
// that name.
ProjectDesc OneForm(std::vector<ControlDesc> controls) {
  ProjectDesc p;
  p.modules = {{fixture::kKindForm, "Form1", std::move(controls), {}}};
  return p;
}

// The pairs keep their order, so pair i is also img.at.modules[i] once the image is built, and
// tests can corrupt one descriptor by its index.
ProjectDesc Modules(std::vector<std::pair<std::uint32_t, std::string>> kinds) {
  ProjectDesc p;
  for (auto& [kind, name] : kinds) p.modules.push_back({kind, name, {}, {}});
  return p;
}

// A node's children are indices into the sink's flat node list. The captions come back in child
// order with duplicates and empty ones kept, so comparing them checks order and number as well as
// names.
std::vector<std::string> Captions(const TraceSink& s, const TraceNode& parent) {
  std::vector<std::string> out;
  for (std::size_t i : parent.children) out.push_back(s.nodes[i].caption);
  return out;
}

class ModuleListTest : public EngineTest {};

// One healthy walk from end to end: modules in list order, controls in array order, and the root
// expanded last. Its 16 nodes are the root, five modules, the eight controls of frmMain and two
// more, a total that the node limit test relies on.
TEST_F(ModuleListTest, RealisticProjectIsWalkedCompletely) {
  const Image img = fixture::BuildVbImage(fixture::RealisticProject());
  const TraceSink sink = Run(img);
  // A walk that succeeds logs nothing of its own, so the line written just before it is still the
  // last.
  EXPECT_EQ(sink.log.back(), "Module List start address at " +
                                 HexText(static_cast<std::uint32_t>(img.at.moduleList)));
  const TraceNode& root = sink.root();
  EXPECT_TRUE(root.expanded);
  EXPECT_THAT(Captions(sink, root),
              ElementsAre("frmMain", "frmAbout", "frmSplash", "modMain", "clsItem"));
  // Since expanding comes last, an expanded root means that the whole list was walked. The failure
  // tests rely on this when they expect a collapsed one.
  EXPECT_EQ(sink.calls.back(), "ExpandNode") << "expanding the root is the walk's last act";

  const TraceNode& main = sink.child(root, 0);
  EXPECT_EQ(main.image, kImageForm);
  EXPECT_FALSE(main.expanded);
  EXPECT_THAT(main.properties, ElementsAre("Name=frmMain", "Type=Form"));
  EXPECT_THAT(Captions(sink, main), ElementsAre("cmdOK", "cmdCancel", "lblTitle", "txtName",
                                                "cboKind", "lstItems", "picLogo", "tmrRefresh"));
  EXPECT_THAT(sink.child(main, 0).properties, ElementsAre("Name=cmdOK", "Type=CommandButton",
                                                          "OnClickEvent=1A2C", "OnOverEvent=none"));
  EXPECT_THAT(sink.child(main, 3).properties,
              ElementsAre("Name=txtName", "Type=TextBox", "OnClickEvent=1C10", "OnOverEvent=1C88"));
  // A type without a name of its own is shown by its value in hexadecimal, so a control of type
  // 0x170040 still gets a node and both event lines.
  EXPECT_THAT(sink.child(main, 6).properties, ElementsAre("Name=picLogo", "Type=Other (170040)",
                                                          "OnClickEvent=none", "OnOverEvent=none"));
  EXPECT_TRUE(sink.child(root, 2).children.empty()) << "a form without controls";

  const TraceNode& mod = sink.child(root, 3);
  EXPECT_EQ(mod.image, kImageCodeModule);
  EXPECT_THAT(mod.properties, ElementsAre("Name=modMain", "Type=Module"));
  const TraceNode& cls = sink.child(root, 4);
  EXPECT_EQ(cls.image, kImageClass);
  EXPECT_THAT(cls.properties, ElementsAre("Name=clsItem", "Type=Class"));
  for (const TraceNode& n : sink.nodes) EXPECT_TRUE(n.hasList) << n.caption;
}

// Two exact values are told apart and the rest, even 0, fall to Class. 0x118083 differs from the
// form's 0x18083 in one high bit only and is still a class, so the whole 32-bit value is compared
// and not its low part.
TEST_F(ModuleListTest, ModuleKindTable) {
  const struct {
    std::uint32_t kind;
    const char* type;
    int image;
  } cases[] = {
      {0x18083, "Type=Form", kImageForm},   {0x18001, "Type=Module", kImageCodeModule},
      {0x18082, "Type=Class", kImageClass}, {0, "Type=Class", kImageClass},
      {0x1DA03, "Type=Class", kImageClass}, {0x118083, "Type=Class", kImageClass},
  };
  for (const auto& c : cases) {
    const TraceSink sink = Run(fixture::BuildVbImage(Modules({{c.kind, "M"}})));
    ASSERT_EQ(sink.root().children.size(), 1u) << c.kind;
    const TraceNode& m = sink.child(sink.root(), 0);
    EXPECT_THAT(m.properties, ElementsAre("Name=M", c.type)) << c.kind;
    EXPECT_EQ(m.image, c.image) << c.kind;
  }
}

// Handler addresses are shown as file offsets, that is, less the base 0x400000, wrapped on 32
// bits. So base + 5 gives 05, base - 1 gives FFFFFFFF and address 1 gives FFC00001. Only a stored
// 0 gives none: the base itself is offset 0 and shows as 00.
TEST_F(ModuleListTest, ControlTypeTableAndHandlerText) {
  const std::uint32_t base = fixture::kBase;
  const struct {
    std::uint32_t type;
    std::uint32_t onClick, onOver;
    const char* typeLine;
    int image;
    const char* click;
    const char* over;
  } cases[] = {
      {0x180040, 0, 0, "Type=TextBox", kImageTextBox, "none", "none"},
      {0x110040, base + 0x1A2C, 0, "Type=CommandButton", kImageCommandButton, "1A2C", "none"},
      {0x120040, 0, base + 0x1A2C, "Type=Label", kImageLabel, "none", "1A2C"},
      {0x130040, base + 5, base + 5, "Type=Option/ComboBox", kImageOptionComboBox, "05", "05"},
      {0x150040, base - 1, base - 1, "Type=ListBox", kImageListBox, "FFFFFFFF", "FFFFFFFF"},
      {0x170040, 1, base, "Type=Other (170040)", kImageOtherControl, "FFC00001", "00"},
      {5, 0, 0, "Type=Other (05)", kImageOtherControl, "none", "none"},
      {0xFFFFFFFF, 0, 0, "Type=Other (FFFFFFFF)", kImageOtherControl, "none", "none"},
      {0, 0, 0, "Type=Other (00)", kImageOtherControl, "none", "none"},
  };
  for (const auto& c : cases) {
    const TraceSink sink =
        Run(fixture::BuildVbImage(OneForm({{c.type, "C", c.onClick, c.onOver}})));
    const TraceNode& form = sink.child(sink.root(), 0);
    ASSERT_EQ(form.children.size(), 1u) << c.typeLine;
    const TraceNode& ctl = sink.child(form, 0);
    EXPECT_THAT(ctl.properties,
                ElementsAre("Name=C", c.typeLine, std::string("OnClickEvent=") + c.click,
                            std::string("OnOverEvent=") + c.over));
    EXPECT_EQ(ctl.image, c.image) << c.typeLine;
  }
}

// A list that ends at its first descriptor is an empty project and not an error: no error line
// follows the start address, and the root is expanded although it has no children.
TEST_F(ModuleListTest, FirstDescriptorWithoutMarkerGivesNoModuleButExpandsTheRoot) {
  Image img = fixture::BuildVbImage(Modules({{fixture::kKindForm, "Form1"}}));
  img.Put32(img.at.modules[0].descriptor + field::kModuleMarker, 0xFFFFFFFE);
  const TraceSink sink = Run(img);
  // Searching backwards from position 0 can match only at the start, so this asks whether the line
  // begins with the text.
  EXPECT_EQ(sink.log.back().rfind("Module List start address at ", 0), 0u);
  ASSERT_EQ(sink.nodes.size(), 1u);
  EXPECT_TRUE(sink.root().expanded);
}

// The marker is tested before the descriptor's other fields are followed. If the name or object
// info were read first, the normal end of a list would turn into a read failure.
TEST_F(ModuleListTest, WalkStopsAtTheFirstDescriptorWithoutMarker) {
  Image img = fixture::BuildVbImage(Modules(
      {{fixture::kKindModule, "A"}, {fixture::kKindClass, "B"}, {fixture::kKindForm, "C"}}));
  // Nothing of the closing descriptor is used: its name would be unreadable.
  img.Put32(img.at.listEnd + field::kModuleName, 0);
  // Address 0 becomes a negative offset, which the file layer refuses, so following either field
  // would end the run with an error line.
  img.Put32(img.at.listEnd + field::kModuleObjectInfo, 0);
  const TraceSink sink = Run(img);
  EXPECT_THAT(Captions(sink, sink.root()), ElementsAre("A", "B", "C"));
  EXPECT_TRUE(sink.root().expanded);
  EXPECT_EQ(sink.log.back().find("ERROR"), std::string::npos);
}

// The count is signed. Taken as unsigned, -1 would ask for 4294967295 controls, and the array
// address of 0 set below would then end the walk in a failure.
TEST_F(ModuleListTest, FormWithoutPositiveControlCountReadsNoControls) {
  for (const std::int32_t count : {0, -1, INT32_MIN}) {
    ProjectDesc p = OneForm({});
    // The stored count is set apart from the control list, which stays empty.
    p.modules[0].controlCount = count;
    Image img = fixture::BuildVbImage(p);
    img.Put32(img.at.modules[0].objectInfo + field::kFormControlArray, 0);  // never looked at
    const TraceSink sink = Run(img);
    const TraceNode& form = sink.child(sink.root(), 0);
    EXPECT_THAT(form.properties, ElementsAre("Name=Form1", "Type=Form")) << count;
    EXPECT_TRUE(form.children.empty()) << count;
    EXPECT_TRUE(sink.root().expanded) << count;
  }
}

// Names are labels and not keys: equal ones are neither merged nor numbered, and a form and a code
// module may share one. An empty name still makes a node, with a bare Name= line.
TEST_F(ModuleListTest, SameNamesAndEmptyNamesAreKeptAsTheyAre) {
  ProjectDesc p = OneForm({{fixture::kLabel, "Same", 0, 0},
                           {fixture::kLabel, "Same", 0, 0},
                           {fixture::kLabel, "", 0, 0}});
  p.modules.push_back({fixture::kKindModule, "Form1", {}, {}});
  const TraceSink sink = Run(fixture::BuildVbImage(p));
  EXPECT_THAT(Captions(sink, sink.root()), ElementsAre("Form1", "Form1"));
  const TraceNode& form = sink.child(sink.root(), 0);
  EXPECT_THAT(Captions(sink, form), ElementsAre("Same", "Same", ""));
  EXPECT_EQ(sink.child(form, 2).properties.front(), "Name=");
}

TEST_F(ModuleListTest, NamesAreWholeBlocksDecodedFromTheAnsiCodePage) {
  Image img = fixture::BuildVbImage(OneForm({{fixture::kLabel, "placeholder", 0, 0}}));
  // 256 non-zero bytes: the name is all of them, whatever follows.
  const std::size_t name = img.at.modules[0].controls[0].name;
  // The last byte, 0x80, is the euro sign in the ANSI code page and takes three bytes in UTF-8, so
  // the 256 bytes of the block become a caption of 258.
  img.PutBytes(name, std::string(255, 'x') + "\x80");
  // This byte stands right after the block. It would show up in the caption if the name were read
  // on to the next NUL.
  img.Put8(name + 256, 'Y');
  const TraceSink sink = Run(img);
  const TraceNode& ctl = sink.child(sink.child(sink.root(), 0), 0);
  EXPECT_EQ(ctl.caption, std::string(255, 'x') + "\xE2\x82\xAC");
}

// One way to break the image and the part of the tree that must survive it. The function gets the
// finished image, so it can find each record through the offsets kept in it. Empty form lines mean
// that the run fails before the form's node is made, and then the two fields after them are not
// looked at.
struct FailCase {
  const char* name;
  std::function<void(Image&)> corrupt;
  std::vector<std::string> formLines;  // of the form node, when it exists
  std::vector<std::string> controls;   // captions under the form
  // Fewer than four lines mean that the run failed while this control was being filled in: its
  // name and type were added, its events were not.
  std::vector<std::string> lastControlLines;
};

class ModuleWalkFailure : public EngineTest, public ::testing::WithParamInterface<FailCase> {};

// Form1 with two controls, then a code module.
Image TwoControls() {
  // The handlers lie at offsets 0x10 and 0x20 and each control has one of them, so the expected
  // lines, 10 for A's click and 20 for B's over, show which control and which event a value came
  // from.
  ProjectDesc p = OneForm({{fixture::kCommandButton, "A", fixture::kBase + 0x10, 0},
                           {fixture::kLabel, "B", 0, fixture::kBase + 0x20}});
  p.modules.push_back({fixture::kKindModule, "Mod", {}, {}});
  return fixture::BuildVbImage(p);
}

// A failure takes nothing back: nodes and property lines added before it stay, one error line is
// logged, and the root stays collapsed because the step that expands it is not reached.
TEST_P(ModuleWalkFailure, KeepsWhatWasBuiltAndLeavesTheRootCollapsed) {
  const FailCase& c = GetParam();
  Image img = TwoControls();
  c.corrupt(img);
  const TraceSink sink = Run(img);
  EXPECT_EQ(sink.log.back(), kInternal);
  // The line before the error must be the start address, which shows that the run failed within
  // the walk and not in the project records ahead of it.
  EXPECT_EQ(sink.log[sink.log.size() - 2].rfind("Module List start address at ", 0), 0u);
  EXPECT_FALSE(sink.root().expanded);
  // Without a form node the root has no child 0, so the test has to return before it asks for one.
  if (c.formLines.empty()) {
    EXPECT_TRUE(sink.root().children.empty());
    return;
  }
  const TraceNode& form = sink.child(sink.root(), 0);
  EXPECT_EQ(form.properties, c.formLines);
  EXPECT_EQ(Captions(sink, form), c.controls);
  if (!c.controls.empty()) {
    EXPECT_EQ(sink.nodes[form.children.back()].properties, c.lastControlLines);
  }
}

// These lists must stay above the failure table. Globals of one source file are initialised in the
// order they are defined, and the table copies them while it is being built.
const std::vector<std::string> kForm = {"Name=Form1", "Type=Form"};
const std::vector<std::string> kA = {"Name=A", "Type=CommandButton", "OnClickEvent=10",
                                     "OnOverEvent=none"};

// The cases follow the order in which the walk reads: module name, object info, form record,
// control records, control name, event table, next descriptor. Each later case therefore keeps
// more of the tree than the one before, or as much.
const FailCase kFailures[] = {
    {"module_name_near_end_of_file",
     [](Image& i) {
       // A name is a block of 256 bytes, and only 100 are left from here to the end of the file.
       i.Put32(i.at.modules[0].descriptor + field::kModuleName, Addr(i.bytes.size() - 100));
     },
     {},
     {},
     {}},
    {"module_object_info_negative",
     [](Image& i) { i.Put32(i.at.modules[0].descriptor + field::kModuleObjectInfo, 0x3FFFF0); },
     {},
     {},
     {}},
    {"form_object_info_cut_short",
     [](Image& i) {
       // Only 107 bytes are left, fewer than the walk reads for a form. The offset itself is
       // valid, so the form's node is made with both lines before the read fails; a negative
       // offset, as in the case above, fails before the node.
       i.Put32(i.at.modules[0].descriptor + field::kModuleObjectInfo, Addr(i.bytes.size() - 107));
     },
     kForm,
     {},
     {}},
    {"control_record_unreadable",
     [](Image& i) {
       // The two records moved to the end of the file and three counted:
       // the third would lie past the end.
       const std::size_t array = i.at.modules[0].controls[0].record;
       // Two records of 40 bytes each. They hold addresses and not distances from themselves, so
       // their names and event tables are still found after the move.
       const std::string records(i.bytes.begin() + static_cast<std::ptrdiff_t>(array),
                                 i.bytes.begin() + static_cast<std::ptrdiff_t>(array + 80));
       i.PutBytes(i.bytes.size() - 80, records);
       i.Put32(i.at.modules[0].objectInfo + field::kFormControlCount, 3);
       i.Put32(i.at.modules[0].objectInfo + field::kFormControlArray, Addr(i.bytes.size() - 80));
     },
     kForm,
     {"A", "B"},
     {"Name=B", "Type=Label", "OnClickEvent=none", "OnOverEvent=20"}},
    {"control_name_unreadable",
     [](Image& i) { i.Put32(i.at.modules[0].controls[1].record + field::kControlName, 0x100); },
     kForm,
     {"A"},
     kA},
    {"event_table_address_zero",
     [](Image& i) { i.Put32(i.at.modules[0].controls[1].record + field::kControlEventTable, 0); },
     kForm,
     {"A", "B"},
     {"Name=B", "Type=Label"}},
    {"next_descriptor_cut_short",
     [](Image& i) {
       // The list moved to the end of the file, its second descriptor cut short.
       const std::size_t first = i.at.modules[0].descriptor;
       // A descriptor takes 48 bytes. Both are lifted out as one piece, so the list stays
       // contiguous at its new place.
       const std::string desc(i.bytes.begin() + static_cast<std::ptrdiff_t>(first),
                              i.bytes.begin() + static_cast<std::ptrdiff_t>(first + 48));
       // From 95 bytes before the end, the first descriptor takes 48 and leaves 47 for the second,
       // one too few. The form is therefore complete when the walk fails.
       i.PutBytes(i.bytes.size() - 95, desc);
       i.Put32(i.at.treeStruct + field::kTreeModuleList, Addr(i.bytes.size() - 95));
     },
     kForm,
     {"A", "B"},
     {"Name=B", "Type=Label", "OnClickEvent=none", "OnOverEvent=20"}},
};

// GoogleTest finds this function by the argument's type, so it must stay in the namespace of
// FailCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FailCase& c, std::ostream* os) {
  *os << c.name;
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Outcomes, ModuleWalkFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ModuleListTest, CodeModuleWithNegativeObjectInfoFailsBeforeItsNode) {
  Image img = fixture::BuildVbImage(
      Modules({{fixture::kKindClass, "First"}, {fixture::kKindModule, "Bad"}}));
  // Address 0 gives a negative offset. The walk goes to the object info of a code module too, and
  // does so before it adds the node, so Bad does not appear while First stays.
  img.Put32(img.at.modules[1].descriptor + field::kModuleObjectInfo, 0);
  const TraceSink sink = Run(img);
  EXPECT_EQ(sink.log.back(), kInternal);
  EXPECT_THAT(Captions(sink, sink.root()), ElementsAre("First"));
}

TEST_F(ModuleListTest, ListMarkedToTheEndOfTheFileEndsWithAReadFailure) {
  Image img =
      fixture::BuildVbImage(Modules({{fixture::kKindModule, "A"}, {fixture::kKindModule, "B"}}));
  // The list moved to the end of the file: 200 descriptors with the marker,
  // then a partial one.
  const std::size_t a = img.at.modules[0].descriptor;
  // The descriptor is copied out first because inserting a vector's own elements into itself
  // through iterators is not allowed, and growing the vector would invalidate them.
  const std::vector<std::uint8_t> desc(img.bytes.begin() + static_cast<std::ptrdiff_t>(a),
                                       img.bytes.begin() + static_cast<std::ptrdiff_t>(a + 48));
  // The address must be taken before the copies are added: at this moment the size of the file is
  // the offset where the first copy will start.
  img.Put32(img.at.treeStruct + field::kTreeModuleList, Addr(img.bytes.size()));
  for (int i = 0; i < 200; ++i) img.bytes.insert(img.bytes.end(), desc.begin(), desc.end());
  // The 20 bytes are less than one descriptor of 48, so the read of number 201 runs past the end
  // instead of finding a closing descriptor.
  img.PadTo(img.bytes.size() + 20);
  const TraceSink sink = Run(img);
  EXPECT_EQ(sink.log.back(), kInternal);
  EXPECT_EQ(sink.root().children.size(), 200u);
  EXPECT_FALSE(sink.root().expanded);
}

// Modules sharing one control array make the walk's cost the product of two
// linear tables; the node limit bounds it as if memory ran out.
TEST_F(ModuleListTest, NodeLimitEndsTheRunWithWhatWasBuilt) {
  const std::string path = WriteImage(fixture::BuildVbImage(fixture::RealisticProject()));
  // The limit counts the root and is inclusive: 16 nodes fit a limit of 16, while with 15 the run
  // ends when the sixteenth is due. A limit of 1 leaves the root alone.
  const struct {
    std::size_t limit;
    std::size_t built;
    bool complete;
  } cases[] = {{100, 16, true}, {16, 16, true}, {15, 15, false}, {3, 3, false}, {1, 1, false}};
  for (const auto& c : cases) {
    TraceSink sink;
    AnalyzeFile(path, sink, AnalyzeOptions{.maxNodes = c.limit});
    EXPECT_EQ(sink.nodes.size(), c.built) << c.limit;
    EXPECT_EQ(sink.root().expanded, c.complete) << c.limit;
    EXPECT_EQ(sink.log.back() == kInternal, !c.complete) << c.limit;
    // Even the last node before the limit has its property list, so the tree holds no half-made
    // node.
    for (const TraceNode& n : sink.nodes) EXPECT_TRUE(n.hasList) << c.limit;
  }
}

TEST_F(ModuleListTest, HugeControlCountOverASmallArrayEndsAtTheEndOfTheFile) {
  Image img = fixture::BuildVbImage(OneForm({{fixture::kLabel, "L", 0, 0}}));
  // This is the largest positive count. The walk goes on past the one real record, taking the
  // bytes behind it as further records, until a read fails.
  img.Put32(img.at.modules[0].objectInfo + field::kFormControlCount, 0x7FFFFFFF);
  const TraceSink sink = Run(img);
  EXPECT_EQ(sink.log.back(), kInternal);
  const TraceNode& form = sink.child(sink.root(), 0);
  EXPECT_GE(form.children.size(), 1u);
  // A record takes 40 bytes and each node needs one of its own, so the file's size bounds the
  // number of children, whatever count is stored.
  EXPECT_LT(form.children.size(), img.bytes.size() / 40 + 1);
}

}  // namespace
}  // namespace kovrel::test
