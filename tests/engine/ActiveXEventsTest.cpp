// Handlers of controls whose class is not intrinsic: the external component
// table gives each slot above the extender's its DISPID; the extender's and
// the standard events are named from the file alone, the others from a
// type library (the program's own, then the folders'), and procedure names
// follow the event names.
#include <filesystem>
#include <fstream>

#include "ComFixtures.h"
#include "EngineTest.h"
#include "kovrel/Program.h"
#include "kovrel/TypeLibraries.h"

namespace kovrel::test {
namespace {

using fixture::ComponentDesc;
using fixture::ControlDesc;
using fixture::Image;
using fixture::IntrinsicGuid;
using fixture::ProjectDesc;
using fixture::TestGuid;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::uint32_t kBase = fixture::kBase;
constexpr std::int32_t kNoDispid = 0x7FFFFFFF;

// "Event/dispid@slot" for each handler (dispid left out where unknown).
std::vector<std::string> Handlers(const ControlFacts& c) {
  std::vector<std::string> out;
  for (const HandlerFacts& h : c.handlers) {
    std::string line = h.event + (h.named ? "" : "?");
    if (h.dispid) line += "/" + std::to_string(*h.dispid);
    out.push_back(line + "@" + std::to_string(h.slot));
  }
  return out;
}

fixture::TypeLibraryDesc GridLibrary() {
  fixture::TypeLibraryDesc lib;
  lib.name = "GridLib";
  lib.classes = {{"ListGrid",
                  TestGuid(0x10),
                  "__ListGrid",
                  TestGuid(0x20),
                  {{4, "ItemClick"}, {0x60020000, "ColumnClick"}, {1, "BeforeEdit"}}}};
  return lib;
}

// The grid's component: CLSID, ProgID and events IID as the library has
// them, and the DISPIDs of its events in slot order (-600 is Click, 77 no
// event of the library).
ComponentDesc Grid() {
  return {"GRID.OCX",     "GridLib.ListGrid", "ListGrid",
          TestGuid(0x10), TestGuid(0xD0),     TestGuid(0x20),
          TestGuid(0xA0), TestGuid(0xB0),     {4, -600, 0x60020000, 77}};
}

// A user control of the program itself: no file, DISPIDs 1..n.
ComponentDesc OwnButton() {
  return {"",
          "Project1.MyButton",
          "MyButton",
          TestGuid(0x11),
          TestGuid(0x21),
          TestGuid(0x31),
          TestGuid(0x41),
          TestGuid(0x51),
          {1, 2}};
}

struct Runtime {
  const char* name;
  std::uint8_t revision;
  std::size_t extender;
};

class ActiveXEventsTest : public EngineTest, public ::testing::WithParamInterface<Runtime> {
 protected:
  std::size_t Extender() const { return GetParam().extender; }

  // A form with the grid, a control array of it, the own button and a
  // control whose slot count does not fit its class.
  Image Program(bool withCode = false) {
    const std::size_t x = Extender();
    const auto slots = [](std::size_t n) { return static_cast<std::uint32_t>(n << 16); };
    ProjectDesc p;
    p.programFacts = true;
    p.anchor = 0x20;
    p.revision = GetParam().revision;
    p.code = withCode;
    const auto h = [](std::uint32_t off) { return kBase + off; };
    fixture::ModuleDesc form{fixture::kKindForm, "Form1", {}, {}};
    form.controls = {
        {slots(x + 4),
         "lvw",
         h(0x1400),
         0,
         {{x - 1, h(0x1420)},
          {x, h(0x1440)},
          {x + 1, h(0x1460)},
          {x + 2, h(0x1480)},
          {x + 3, h(0x14A0)}},
         TestGuid(0xA0)},
        {slots(x + 4), "lvwMany", 0, 0, {{x, h(0x14C0)}}, TestGuid(0xB0)},
        {slots(x + 2), "btn", 0, 0, {{x, h(0x14E0)}, {x + 1, h(0x1500)}}, TestGuid(0x41)},
        {slots(x + 3), "odd", 0, 0, {{x, h(0x1520)}}, TestGuid(0x51)},
        {0x1F0040, "Form", 0, 0, {{6, h(0x1540)}}, IntrinsicGuid(fixture::kGuidForm)},
    };
    if (withCode) {
      form.procedures = {{std::pair<std::size_t, std::size_t>{0, x}},
                         {std::pair<std::size_t, std::size_t>{0, x + 3}},
                         {std::pair<std::size_t, std::size_t>{4, 6}}};
      form.methodCount = 3;
    }
    p.modules = {form};
    Image image = fixture::BuildVbImage(p);
    fixture::AddComponentTable(image, {Grid(), OwnButton()}, GetParam().revision != 10);
    return image;
  }

  ProgramDescription Describe(const Image& image, std::shared_ptr<TypeLibraryFolders> folders,
                              CodeReading code = CodeReading::kSkip) {
    return DescribeProgram(WriteImage(image), AnalyzeOptions{.typeLibraries = folders}, code);
  }

  std::shared_ptr<TypeLibraryFolders> GridFolder() {
    const std::filesystem::path folder = dir_ / "libs";
    std::filesystem::create_directories(folder);
    const auto bytes = fixture::BuildTypeLibraryPe(fixture::BuildTypeLibrary(GridLibrary()).bytes);
    std::ofstream(folder / "grid.ocx", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    // A library of other classes beside it names nothing here.
    fixture::TypeLibraryDesc other = GridLibrary();
    other.name = "Other";
    other.classes[0].clsid = TestGuid(0x60);
    other.classes[0].eventsIid = TestGuid(0x61);
    other.classes[0].events = {{4, "Wrong"}};
    const auto otherBytes = fixture::BuildTypeLibrary(other).bytes;
    std::ofstream(folder / "aaa.tlb", std::ios::binary)
        .write(reinterpret_cast<const char*>(otherBytes.data()),
               static_cast<long>(otherBytes.size()));
    return std::make_shared<TypeLibraryFolders>(std::vector<std::string>{folder.string()});
  }

  std::string Slot(std::size_t k) const { return std::to_string(Extender() + k); }

  // The expected lines, with the grid's own events named or not.
  std::vector<std::vector<std::string>> Expected(bool libraryFound) {
    const std::string last = Extender() == 9 ? "Validate" : "DragOver";
    const std::string itemClick = libraryFound ? "ItemClick" : "Event " + Slot(0) + "?";
    const std::string columnClick = libraryFound ? "ColumnClick" : "Event " + Slot(2) + "?";
    return {
        {"GotFocus@0", last + "@" + std::to_string(Extender() - 1), itemClick + "/4@" + Slot(0),
         "Click/-600@" + Slot(1), columnClick + "/1610743808@" + Slot(2),
         "Event " + Slot(3) + "?/77@" + Slot(3)},
        {itemClick + "/4@" + Slot(0)},
        {"Event " + Slot(0) + "?/1@" + Slot(0), "Event " + Slot(1) + "?/2@" + Slot(1)},
        {"Event " + Slot(0) + "?@" + Slot(0)},
        {"Load@6"},
    };
  }

  std::vector<std::vector<std::string>> Lines(const ProgramDescription& d) {
    std::vector<std::vector<std::string>> out;
    for (const ControlFacts& c : d.modules.at(0).controls) out.push_back(Handlers(c));
    return out;
  }
};

TEST_P(ActiveXEventsTest, FromTheFileAloneExtenderAndStandardEvents) {
  const ProgramDescription d = Describe(Program(), nullptr);
  EXPECT_EQ(Lines(d), Expected(false));
  const auto& controls = d.modules.at(0).controls;
  EXPECT_EQ(controls[0].ocx, "GRID.OCX");
  EXPECT_EQ(controls[1].ocx, "GRID.OCX") << "a control array's GUID is the entry's second";
  EXPECT_EQ(controls[2].ocx, "") << "a user control of the program itself";
  EXPECT_EQ(controls[4].ocx, std::nullopt);
  // With no layout to name them, by the entry's ProgID.
  EXPECT_EQ(controls[0].type, "GridLib.ListGrid");
  EXPECT_EQ(controls[2].type, "Project1.MyButton");
  ASSERT_EQ(d.problems.size(), 1u);
  EXPECT_THAT(d.problems[0], HasSubstr("Form1.odd: " + std::to_string(Extender() + 3) +
                                       " event slots for the 2 events of its class"));
}

TEST_P(ActiveXEventsTest, TheFoldersLibraryNamesTheRest) {
  const auto folders = GridFolder();
  const ProgramDescription d = Describe(Program(), folders);
  EXPECT_EQ(Lines(d), Expected(true));
  EXPECT_TRUE(folders->Read());
  EXPECT_EQ(folders->LibraryCount(), 2u);
}

TEST_P(ActiveXEventsTest, TheProgramsOwnLibraryComesFirst) {
  Image image = Program();
  fixture::AddTypeLibraryResource(image, fixture::BuildTypeLibrary(GridLibrary()).bytes);
  // A folder whose library would name the grid's events otherwise.
  fixture::TypeLibraryDesc wrong = GridLibrary();
  wrong.classes[0].events = {{4, "Wrong"}, {0x60020000, "Wrong"}};
  const std::filesystem::path folder = dir_ / "wrong";
  std::filesystem::create_directories(folder);
  const auto bytes = fixture::BuildTypeLibrary(wrong).bytes;
  std::ofstream(folder / "grid.tlb", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
  const ProgramDescription d = Describe(
      image, std::make_shared<TypeLibraryFolders>(std::vector<std::string>{folder.string()}));
  EXPECT_EQ(Lines(d), Expected(true));
}

TEST_P(ActiveXEventsTest, AnSltgLibraryOfTheProgramIsRefusedWithAProblem) {
  Image image = Program();
  std::vector<std::uint8_t> sltg = fixture::BuildTypeLibrary(GridLibrary()).bytes;
  std::copy_n("SLTG", 4, sltg.begin());
  fixture::AddTypeLibraryResource(image, sltg);
  const ProgramDescription d = Describe(image, nullptr);
  EXPECT_EQ(Lines(d), Expected(false));
  EXPECT_THAT(d.problems,
              ::testing::Contains(::testing::AllOf(HasSubstr("TYPELIB resource at "),
                                                   HasSubstr(": SLTG type library: not read"))));
}

TEST_P(ActiveXEventsTest, ClassesFoundByProgIdOrEventsInterface) {
  for (const bool byProgId : {true, false}) {
    fixture::TypeLibraryDesc rebuilt = GridLibrary();
    rebuilt.classes[0].clsid = TestGuid(0x77);  // a new build's CLSID
    if (!byProgId) rebuilt.name = "Renamed";    // and its ProgID too
    Image image = Program();
    fixture::AddTypeLibraryResource(image, fixture::BuildTypeLibrary(rebuilt).bytes);
    EXPECT_EQ(Lines(Describe(image, nullptr)), Expected(true)) << byProgId;
  }
}

TEST_P(ActiveXEventsTest, FoldersAreNotReadWithoutAnEventToName) {
  const auto folders = GridFolder();
  ProjectDesc p;
  p.programFacts = true;
  p.anchor = 0x20;
  p.revision = GetParam().revision;
  // Only extender and standard events: nothing to look up.
  p.modules = {{fixture::kKindForm,
                "Form1",
                {{static_cast<std::uint32_t>((Extender() + 4) << 16),
                  "lvw",
                  kBase + 0x1400,
                  0,
                  {{Extender() + 1, kBase + 0x1420}},
                  TestGuid(0xA0)}},
                {}}};
  Image image = fixture::BuildVbImage(p);
  fixture::AddComponentTable(image, {Grid()}, GetParam().revision != 10);
  const ProgramDescription d = Describe(image, folders);
  EXPECT_THAT(Handlers(d.modules.at(0).controls.at(0)),
              ElementsAre("GotFocus@0", "Click/-600@" + Slot(1)));
  EXPECT_FALSE(folders->Read());
}

TEST_P(ActiveXEventsTest, ProcedureNamesFollowTheEvents) {
  const ProgramDescription d = Describe(Program(true), GridFolder(), CodeReading::kLocate);
  std::vector<std::string> names;
  for (const ProcedureFacts& code : d.modules.at(0).code) names.push_back(code.name.value_or("-"));
  // The procedures first, then the code of handlers none names; an event
  // no library names gives its procedure no name.
  const std::string last = Extender() == 9 ? "lvw_Validate" : "lvw_DragOver";
  EXPECT_THAT(names,
              ElementsAre("lvw_ItemClick", "-", "Form_Load", "lvw_GotFocus", last, "lvw_Click",
                          "lvw_ColumnClick", "lvwMany_ItemClick", "-", "-", "-"));
}

// A user control of the program itself keeps the names of its declared
// events in the string pool, after its last member name and before its
// public bytes, pointed at by nothing: they name its DISPIDs 1..n when
// exactly n are found there.
TEST_P(ActiveXEventsTest, OwnUserControlsEventsFromTheStringPool) {
  struct Case {
    const char* name;
    std::uint16_t declared;
    bool decoyPointedAt;  // a text of the pool something points at
    std::vector<std::string> handlers;
  };
  const std::string s0 = Slot(0), s1 = Slot(1);
  for (const Case& c : {
           Case{"names found", 2, true, {"Pressed/1@" + s0, "Hover/2@" + s1}},
           Case{"the pointed-at text is no event",
                3,
                true,
                {"Event " + s0 + "?/1@" + s0, "Event " + s1 + "?/2@" + s1}},
           Case{"three found for three", 3, false, {"Pressed/1@" + s0, "Hover/2@" + s1}},
           Case{"three found for two",
                2,
                false,
                {"Event " + s0 + "?/1@" + s0, "Event " + s1 + "?/2@" + s1}},
       }) {
    SCOPED_TRACE(c.name);
    ProjectDesc p;
    p.programFacts = true;
    p.anchor = 0x20;
    p.revision = GetParam().revision;
    const auto slots = static_cast<std::uint32_t>((Extender() + 2) << 16);
    fixture::ModuleDesc form{fixture::kKindForm, "Form1", {}, {}};
    form.controls = {{slots,
                      "btn",
                      0,
                      0,
                      {{Extender(), kBase + 0x1400}, {Extender() + 1, kBase + 0x1420}},
                      TestGuid(0x41)}};
    fixture::ModuleDesc own{fixture::kKindUserControl, "MyButton", {}, {}};
    own.methodCount = 1;
    own.methodNames = {"Caption"};
    p.modules = {form, own};
    Image image = fixture::BuildVbImage(p);
    fixture::AddComponentTable(image, {OwnButton()}, GetParam().revision != 10);
    // The pool: the member name, the event names, a text something points
    // at, then the public bytes, a pointer and the private object.
    std::vector<std::uint8_t> pool(0x60, 0);
    const auto put = [&](std::size_t at, std::string_view text) {
      std::copy(text.begin(), text.end(), pool.begin() + static_cast<long>(at));
    };
    put(0, "Caption");
    put(8, "Pressed");
    put(16, "Hover");
    put(24, "Decoy");
    pool[44 + 0x12] = static_cast<std::uint8_t>(c.declared);
    const std::size_t at = fixture::AppendToSection(image, pool);
    const auto& m = image.at.modules[1];
    image.Put32(m.methodNames, image.AddressOf(at));
    image.Put32(m.descriptor + 0x08, image.AddressOf(at + 32));
    image.Put32(m.objectInfo + 0x0C, image.AddressOf(at + 44));
    if (c.decoyPointedAt) image.Put32(at + 40, image.AddressOf(at + 24));
    const ProgramDescription d = Describe(image, nullptr);
    EXPECT_EQ(Handlers(d.modules.at(0).controls.at(0)), c.handlers);
  }
}

INSTANTIATE_TEST_SUITE_P(Runtimes, ActiveXEventsTest,
                         ::testing::Values(Runtime{"Vb6", 10, 9}, Runtime{"Vb5", 5, 8}),
                         [](const auto& runtime) { return std::string(runtime.param.name); });

TEST(ComponentTableTest, EntriesBeyondTheSectionOrOfBadSizeEndTheTable) {
  // Read through the description: the table's problems are its problems.
  struct Case {
    const char* name;
    std::function<void(Image&, std::size_t table)> spoil;
    const char* problem;
    const char* slot0;  // the handler at slot 0: GotFocus where the entry was read
  };
  for (const Case& c : {
           Case{"size too small", [](Image&i, std::size_t t) { i.Put32(t, 0x20); },
                "external component 0 has a size of 32 bytes", "Event 0"},
           Case{"size past the section", [](Image&i, std::size_t t) { i.Put32(t, 0x8000); },
                "external component 0 has a size", "Event 0"},
           Case{"count past the section",
                [](Image&i, std::size_t) { i.Put16(i.at.mainStruct + 0x46, 400); },
                "external component 2 lies beyond its section", "GotFocus"},
           Case{"table outside the sections",
                [](Image&i, std::size_t) { i.Put32(i.at.mainStruct + 0x50, 0x7F000000); },
                "external component table lies outside the sections", "Event 0"},
           // The event count is the entry's last field: read within it.
           Case{"smallest entry", [](Image&i, std::size_t t) { i.Put32(t, 0xC8); },
                "external component 0: its 4 DISPIDs lie outside the entry", "GotFocus"},
           Case{"DISPIDs outside the entry",
                [](Image&i, std::size_t t) { i.Put32(t + 0x14, 0xFFF0); },
                "external component 0: its 4 DISPIDs lie outside the entry", "GotFocus"},
       }) {
    SCOPED_TRACE(c.name);
    ProjectDesc p;
    p.programFacts = true;
    p.anchor = 0x20;
    p.modules = {{fixture::kKindForm,
                  "Form1",
                  {{13 << 16, "lvw", kBase + 0x1400, 0, {}, TestGuid(0xA0)}},
                  {}}};
    Image image = fixture::BuildVbImage(p);
    const std::size_t table = fixture::AddComponentTable(image, {Grid(), OwnButton()});
    c.spoil(image, table);
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("kovrel-components-" + std::to_string(::getpid()));
    image.WriteTo(path.string());
    const ProgramDescription d = DescribeProgram(path.string());
    std::filesystem::remove(path);
    ASSERT_FALSE(d.problems.empty());
    EXPECT_THAT(d.problems[0], HasSubstr(c.problem));
    ASSERT_EQ(d.modules.size(), 1u) << "the rest is still read";
    EXPECT_EQ(d.modules[0].controls.at(0).handlers.at(0).event, c.slot0)
        << "with no entry, no extender either";
  }
}

}  // namespace
}  // namespace kovrel::test
