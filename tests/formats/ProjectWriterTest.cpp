// The project written back: the golden .vbp of a program given as plain
// values, each object's file (header, attributes, Declares, procedure
// skeletons), the report; the application icon's form; pictures as files of
// their formats.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "ComFixtures.h"
#include "ImageBuilder.h"
#include "kovrel/formats/ProjectWriter.h"

namespace kovrel::formats {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace l = fixture::layout;

// The braced list makes a string of exactly four characters, so zero bytes are kept. Each cast
// keeps the low byte, lowest first: 0x409 becomes 09 04 00 00.
std::string Le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

// A picture value: u32 n, "lt", u32 image size, the image.
std::string PictureValue(const std::string& image) {
  // The leading count covers what follows it: four tag bytes, four size bytes and the image, hence
  // 8 plus the image size. For the 13 bytes of kGif it is 21, and the whole value is 25 bytes. The
  // explicit length 4 keeps the two zero bytes after "lt", which a plain literal would lose.
  return Le32(static_cast<std::uint32_t>(8 + image.size())) + std::string("lt\0\0", 4) +
         Le32(static_cast<std::uint32_t>(image.size())) + image;
}

// An .ico file of the given images (each entry's first 8 bytes filler).
std::string Ico(const std::vector<std::string>& images) {
  // The six-byte header ends in a 16-bit count, written as one byte and a zero, so this holds for
  // up to 255 images.
  std::string ico = std::string("\0\0\1\0", 4) + static_cast<char>(images.size()) + '\0';
  // Image data starts after the header and one 16-byte entry per image. With two images that is 6
  // + 32 = 38; the second nine-byte image then starts at 47 and the file ends at 56.
  std::size_t at = 6 + 16 * images.size();
  for (const std::string& image : images) {
    ico += std::string(8, '\x20') + Le32(static_cast<std::uint32_t>(image.size())) +
           Le32(static_cast<std::uint32_t>(at));
    at += image.size();
  }
  // The images must follow in the order of their entries, because the offsets above were added up
  // in that order.
  for (const std::string& image : images) ico += image;
  return ico;
}

// Builds the layout's bytes and reads them back through the real decoder, so the tests work on
// what decoding yields and not on a hand-made form. Each call has a budget of its own, so one form
// uses up nothing of another's.
FormLayout Decode(const fixture::FormLayoutDesc& d, const std::string& name) {
  LayoutBudget budget;
  return DecodeFormLayout(fixture::BuildLayout(d).bytes, 0, name, budget);
}

// Its two images must stay byte for byte the same as iconImages in StockSample: that equality is
// what makes frmMain the icon form.
const std::string kAppIcon = Ico({"IMAGE-ONE", "IMAGE-TWO"});
const std::string kGif = "GIF89a-pixels";

struct Sample {
  ProgramDescription program;
  FormsDescription forms;
  ProjectFileFacts facts;
};

// Returns a fresh value each time, so a test may change its copy freely. The three parts are tied
// together by object name: a form, module or class named in the program has to appear under the
// same name in the facts, and a form in the layouts too.
Sample StockSample() {
  Sample s;
  ProgramDescription& p = s.program;
  p.runtime = Runtime::kVb6;
  p.code = CodeKind::kNative;
  p.project.name = "Stock";
  p.project.exeName = "Stock";
  p.project.description = "Stock keeping";
  // The second entry is imported by ordinal and so has no name to declare. The writer has to make
  // one up and put "#12" in the Alias, while GetTickCount needs no Alias.
  p.declares = {{"kernel32", "GetTickCount"}, {"user32.dll", "#12"}};
  ModuleFacts main;
  main.name = "frmMain";
  main.kind = ModuleKind::kForm;
  main.procedures = {"RefreshList"};
  // optSize stands here once, although the layout below holds two of it. The entry named Form
  // stands for the form's own events.
  main.controls = {{"cmdOK", "CommandButton", {{"Click", 0}}},
                   {"optSize", "OptionButton", {{"Click", 0}}},
                   {"lvwItems", "MSComctlLib.ListView", {{"ItemClick", 0}}},
                   {"Form", "Form", {{"Load", 0}, {"QueryUnload", 0}}}};
  // The names tie the code to the events above: cmdOK_Click is the control's name and the event's.
  // The entry without a name gets no skeleton name and is counted in the report. RefreshList
  // belongs to no control and matches the form's procedures list instead.
  main.code = {{"Form_Load", 6, 0x401000, 0x1000, false, std::nullopt},
               {"cmdOK_Click", 7, 0x401040, 0x1040, false, std::nullopt},
               {"optSize_Click", 8, 0x401080, 0x1080, false, std::nullopt},
               {std::nullopt, std::nullopt, 0x4010C0, 0x10C0, false, std::nullopt},
               {"Form_QueryUnload", 9, 0x401100, 0x1100, false, std::nullopt},
               {"lvwItems_ItemClick", 10, 0x401140, 0x1140, false, std::nullopt},
               {"RefreshList", 0, 0x401180, 0x1180, false, std::nullopt}};
  ModuleFacts mod;
  mod.name = "modMain";
  mod.kind = ModuleKind::kModule;
  ModuleFacts cls;
  cls.name = "clsStock";
  cls.kind = ModuleKind::kClass;
  // The same name twice, as property accessors give it, though there is just one code entry for
  // it.
  cls.procedures = {"Count", "Count"};
  cls.code = {{"Count", 0, 0x402000, 0x2000, false, std::nullopt}};
  p.modules = {main, mod, cls};

  fixture::FormLayoutDesc d;
  d.root.name = "frmMain";
  d.root.props = {{0x01, l::Ansi("Stock")}, {0x23, PictureValue(kAppIcon)}};
  // The third value is the index in a control array: optSize with 0 and 1 is an array, and its
  // handler therefore takes an Index. lvwItems carries its class as text because it is an ActiveX
  // control.
  d.controls = {{"cmdOK", 0x04, std::nullopt, {{0x01, l::Ansi("OK")}}},
                {"optSize", 0x06, 0, {{0x01, l::Ansi("Small")}}},
                {"optSize", 0x06, 1, {{0x01, l::Ansi("Large")}}},
                {"imgLogo", 0x18, std::nullopt, {{0x02, PictureValue(kGif)}}},
                {"lvwItems", 0xFF, std::nullopt, {}, {}, "MSComctlLib.ListView"}};
  s.forms.forms = {Decode(d, "frmMain")};

  ProjectFileFacts& f = s.facts;
  f.type = "Exe";
  f.title = "Stock Keeper";
  f.startup = "frmMain";
  f.lcid = 0x409;
  // The literal is split after \x9C because the b and e that follow are hex digits and would be
  // read as part of the escape. Of the three strings, CompanyName alone gets a line in the golden
  // .vbp; the ProductName equal to the title and the empty Comments get none.
  f.version = VersionFacts{1,
                           2,
                           3,
                           {{"CompanyName",
                             "Acme \xC3\x9C"
                             "ber"},  // Ü: one byte in cp1252
                            {"ProductName", "Stock Keeper"},
                            {"Comments", ""}}};
  // The type word and the value beside it decide the class attributes: with 0x118803 and 2,
  // clsStock is written as creatable and exposed.
  f.objects = {{"frmMain", 0x18083, std::nullopt},
               {"modMain", 0x18001, std::nullopt},
               {"clsStock", 0x118803, 2}};
  f.iconImages = {{'I', 'M', 'A', 'G', 'E', '-', 'O', 'N', 'E'},
                  {'I', 'M', 'A', 'G', 'E', '-', 'T', 'W', 'O'}};
  f.buildPath = "C:\\src\\Stock.vbp";
  // The .vbp options have the opposite sense: a check that was kept is written as OverflowCheck=0
  // or FlPointCheck=0. Nothing is set here for the bounds check, so the .vbp has no line for it
  // and the report says so.
  f.overflowChecksKept = true;
  f.floatingPointChecksKept = true;
  return s;
}

// Runs the export and keys the files by name for lookup. The map sorts them, so the writer's own
// order is lost here, and a second file of the same name would not replace the first.
std::map<std::string, std::string> Files(const Sample& s, const std::string& fileName) {
  std::map<std::string, std::string> files;
  for (ExportFile& f : ProjectFiles({s.program, s.forms, s.facts, fileName}))
    files.emplace(f.name, std::move(f.bytes));
  return files;
}

TEST(ProjectWriter, GoldenVbp) {
  const auto files = Files(StockSample(), "Stock.exe");
  ASSERT_TRUE(files.contains("Stock.vbp"));
  // Compares the whole file, so the order of the lines, the CRLF endings and the absence of any
  // further line are checked as well. The company name's two UTF-8 bytes C3 9C must come out as
  // the single byte DC.
  EXPECT_EQ(files.at("Stock.vbp"),
            "Type=Exe\r\n"
            "Reference=*\\G{00020430-0000-0000-C000-000000000046}#2.0#0#"
            "C:\\WINDOWS\\system32\\stdole2.tlb#OLE Automation\r\n"
            "Form=frmMain.frm\r\n"
            "Module=modMain; modMain.bas\r\n"
            "Class=clsStock; clsStock.cls\r\n"
            "IconForm=\"frmMain\"\r\n"
            "Startup=\"frmMain\"\r\n"
            "HelpFile=\"\"\r\n"
            "Title=\"Stock Keeper\"\r\n"
            "ExeName32=\"Stock.exe\"\r\n"
            "Name=\"Stock\"\r\n"
            "Description=\"Stock keeping\"\r\n"
            "MajorVer=1\r\n"
            "MinorVer=2\r\n"
            "RevisionVer=3\r\n"
            "VersionCompanyName=\"Acme \xDC"
            "ber\"\r\n"
            "CompilationType=0\r\n"
            "OverflowCheck=0\r\n"
            "FlPointCheck=0\r\n");
}

TEST(ProjectWriter, EveryObjectsFileWithItsHeaderDeclaresAndSkeletons) {
  const auto files = Files(StockSample(), "Stock.exe");
  std::vector<std::string> names;
  // The map yields names in byte order, where capitals sort before small letters, so Stock.vbp
  // comes first.
  for (const auto& [name, bytes] : files) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("Stock.vbp", "clsStock.cls", "export-report.txt", "frmMain.frm",
                                 "frmMain.frx", "modMain.bas"));
  const std::string& frm = files.at("frmMain.frm");
  // The number after the colon is the picture's offset in the .frx file; the icon is the first one
  // there, so it is 0000.
  EXPECT_THAT(frm, HasSubstr("   Icon            =   \"frmMain.frx\":0000\r\n"));
  EXPECT_THAT(frm,
              HasSubstr("\r\nPrivate Sub Form_Load()\r\n    ' code at 0x00401000\r\nEnd Sub\r\n"));
  EXPECT_THAT(frm, HasSubstr("\r\nPrivate Sub optSize_Click(Index As Integer)\r\n"))
      << "a control array's handler takes its Index";
  EXPECT_THAT(frm, HasSubstr("\r\nPrivate Sub Form_QueryUnload(Cancel As Integer, UnloadMode As "
                             "Integer)\r\n"));
  // The event comes from a control outside VB's own set, so its parameter list cannot be filled in
  // from known events. The skeleton says so instead of showing an empty list as if it were right.
  EXPECT_THAT(frm, HasSubstr("\r\nPrivate Sub lvwItems_ItemClick()\r\n    ' its parameters are "
                             "not known\r\n    ' code at 0x00401140\r\n"));
  EXPECT_THAT(frm, HasSubstr("\r\nPublic Sub RefreshList()\r\n    ' code at 0x00401180\r\n"));
  // The .frx keeps the picture value with its own count in front: the 56-byte icon gives 64,
  // stored as 40 00 00 00.
  EXPECT_EQ(files.at("frmMain.frx").substr(0, 4),
            Le32(static_cast<std::uint32_t>(8 + kAppIcon.size())));

  // The Declares belong to the whole program and land in its standard module. The module has no
  // code of its own in the sample, so nothing follows them.
  EXPECT_EQ(files.at("modMain.bas"),
            "Attribute VB_Name = \"modMain\"\r\n"
            "' kovrel: the Declares of the whole program. The file does not record which module "
            "declared them, their parameters or what they return, nor the VB name of one with an "
            "Alias.\r\n"
            "Public Declare Function GetTickCount Lib \"kernel32\" ()\r\n"
            "Public Declare Function Declare1 Lib \"user32.dll\" Alias \"#12\" ()\r\n");

  const std::string& cls = files.at("clsStock.cls");
  EXPECT_THAT(cls, testing::StartsWith("VERSION 1.0 CLASS\r\nBEGIN\r\n  MultiUse = -1  'True\r\n"));
  EXPECT_THAT(cls, HasSubstr("END\r\nAttribute VB_Name = \"clsStock\"\r\n"
                             "Attribute VB_GlobalNameSpace = False\r\n"
                             "Attribute VB_Creatable = True\r\n"
                             "Attribute VB_PredeclaredId = False\r\n"
                             "Attribute VB_Exposed = True\r\n"));
  // The first and the last match being at the same place means there is no second skeleton.
  EXPECT_EQ(cls.find("Public Sub Count()"), cls.rfind("Public Sub Count()"))
      << "a Property Get and Let share one name: one skeleton";
}

TEST(ProjectWriter, ReportListsWhatEachFileCouldNotCarry) {
  // The text is copied out, as the map it comes from is gone at the end of this statement.
  const std::string report = Files(StockSample(), "Stock.exe").at("export-report.txt");
  // Six files are written, but the report does not count itself. Its lines end in a bare LF,
  // unlike those of the project files.
  EXPECT_THAT(report, HasSubstr("kovrel export of Stock.exe\nProject Stock (Exe), 5 files"));
  EXPECT_THAT(report, HasSubstr("Built from C:\\src\\Stock.vbp\n"));
  EXPECT_THAT(report, HasSubstr("      not written: the Object line of MSComctlLib.ListView (its "
                                "library's GUID and version are not in the file; --typelibs "
                                "names folders to look in)\n"));
  EXPECT_THAT(report, HasSubstr("      not written: BoundsCheck (no sign of the check"));
  EXPECT_THAT(report, HasSubstr("  frmMain.frm\n      not written: lvwItems (Object reference of "
                                "MSComctlLib.ListView)\n"));
  // This is the code entry at 0x4010C0, the one without a name.
  EXPECT_THAT(report, HasSubstr("1 procedure whose name the file does not keep"));
  EXPECT_THAT(report, HasSubstr("whether an exposed class is MultiUse or SingleUse"));
}

// Without a standard module the Declares get one of their own, named
// apart from every object; P-code, a VB5 class and Sub Main.
TEST(ProjectWriter, DeclaresModuleOfTheirOwnAndOtherProjects) {
  Sample s = StockSample();
  // Takes out modMain, the sample's one standard module, so the Declares have no place to go.
  s.program.modules.erase(s.program.modules.begin() + 1);
  ModuleFacts clash;
  // A class, not a module, holds the name the writer would choose: a clash with any kind of object
  // must move it on to modDeclares2.
  clash.name = "modDeclares";
  clash.kind = ModuleKind::kClass;
  s.program.modules.push_back(clash);
  s.program.code = CodeKind::kPCode;
  s.program.runtime = Runtime::kVb5;
  // The extension keeps the spelling of the given file name while the stem comes from the project,
  // which makes Stock.EXE out of stock.EXE.
  const auto files = Files(s, "stock.EXE");
  ASSERT_TRUE(files.contains("modDeclares2.bas"));
  EXPECT_THAT(files.at("modDeclares2.bas"), HasSubstr("Public Declare Function GetTickCount"));
  const std::string& vbp = files.at("Stock.vbp");
  EXPECT_THAT(vbp, HasSubstr("Module=modDeclares2; modDeclares2.bas\r\n"));
  EXPECT_THAT(vbp, HasSubstr("ExeName32=\"Stock.EXE\"\r\n"));
  EXPECT_THAT(vbp, HasSubstr("CompilationType=-1\r\n"));
  // The facts still say that both checks were kept, so it is the kind of code that holds the line
  // back.
  EXPECT_THAT(vbp, Not(HasSubstr("OverflowCheck"))) << "P-code proves nothing of the checks";
  EXPECT_EQ(files.at("clsStock.cls").find("Persistable"), std::string::npos)
      << "VB5 writes no Persistable";

  Sample m = StockSample();
  // modMain lists no procedures, so the skeleton of Main comes from this address alone.
  m.program.subMainAddress = 0x403000;
  m.facts.startup = "Sub Main";
  EXPECT_THAT(Files(m, "Stock.exe").at("modMain.bas"),
              HasSubstr("\r\nPublic Sub Main()\r\n    ' code at 0x00403000\r\n"));
}

// With the code read, each skeleton names what its procedure calls and the
// strings it uses, in the build's code page, one line each.
TEST(ProjectWriter, SkeletonsSayWhatTheCodeDoes) {
  const Sample s = StockSample();
  ProgramCode code;
  ProcedureCode load;
  // The address links this reading to Form_Load's entry in the sample; names play no part on this
  // side.
  load.procedure.address = 0x401000;
  CallFacts import;
  import.library = "MSVBVM60.DLL";
  import.function = "rtcMsgBox";
  CallFacts declare;
  declare.kind = CallKind::kDeclare;
  declare.library = "kernel32";
  declare.function = "GetTickCount";
  CallFacts named;
  named.kind = CallKind::kProcedure;
  named.address = 0x401180;
  named.name = "frmMain.RefreshList";
  // The target is the nameless procedure of the sample, so the skeleton can show nothing but its
  // address.
  CallFacts unnamed;
  unnamed.kind = CallKind::kProcedure;
  unnamed.address = 0x4010C0;
  load.calls = {import, declare, named, unnamed};
  load.indirectCalls = 2;
  // CR and LF each become a space, hence two spaces between the words, which keeps the text inside
  // its one comment line. The é has a cp1252 byte, E9; the Chinese character has none and becomes
  // a question mark.
  load.strings = {{"two\r\nlines", 0x405000}, {"caf\xC3\xA9 \xE4\xB8\xAD", 0x405010}};
  code.modules.resize(1);
  code.modules[0].code = {load};
  const auto files = ProjectFiles({s.program, s.forms, s.facts, "Stock.exe", &code});
  // The form is the first file the writer returns, so the list is used directly here and not the
  // sorted map.
  const std::string& frm = files[0].bytes;
  EXPECT_THAT(frm, HasSubstr("Private Sub Form_Load()\r\n"
                             "    ' code at 0x00401000\r\n"
                             "    ' calls MSVBVM60.DLL!rtcMsgBox\r\n"
                             "    ' calls GetTickCount (Declare, kernel32)\r\n"
                             "    ' calls frmMain.RefreshList\r\n"
                             "    ' calls the procedure at 0x004010C0\r\n"
                             "    ' and makes 2 calls the code does not name\r\n"
                             "    ' uses \"two  lines\"\r\n"
                             "    ' uses \"caf\xE9 ?\"\r\n"
                             "End Sub\r\n"));
  EXPECT_THAT(frm, HasSubstr("Private Sub cmdOK_Click()\r\n    ' code at 0x00401040\r\nEnd Sub"))
      << "a procedure the reading has nothing of keeps its address alone";
}

// With type-library folders, each ActiveX control's library gets its Object
// line after the Reference line, once, and the report no longer names it.
TEST(ProjectWriter, ObjectLinesFromTheTypeLibraries) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's folder.
  const fs::path folder =
      fs::temp_directory_path() / ("kovrel-objects-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  fixture::TypeLibraryDesc desc;
  desc.name = "MSComctlLib";
  desc.classes = {{"ListView",
                   fixture::TestGuid(0x11),
                   "ListViewEvents",
                   fixture::TestGuid(0x12),
                   {{-600, "Click"}}}};
  desc.libraryGuid = fixture::TestGuid(0x13);
  desc.major = 2;
  // The version in an Object line is hexadecimal: 0x10 is expected as 2.10, not 2.16.
  desc.minor = 0x10;
  fixture::WriteFile((folder / "MSCOMCTL.OCX").string(),
                     fixture::BuildTypeLibraryPe(fixture::BuildTypeLibrary(desc).bytes));
  const TypeLibraryFolders folders({folder.string()});
  const auto library = folders.LibraryOfClass("MSComctlLib.ListView");
  // The expected GUID text below is taken from this result, so the test cannot go on without it.
  ASSERT_TRUE(library);

  const Sample s = StockSample();
  std::map<std::string, std::string> files;
  for (ExportFile& f : ProjectFiles({s.program, s.forms, s.facts, "Stock.exe", nullptr, &folders}))
    files.emplace(f.name, std::move(f.bytes));
  // One string spans three lines of the .vbp, which pins the Object line between the Reference
  // line and the first form.
  EXPECT_THAT(files.at("Stock.vbp"), HasSubstr("OLE Automation\r\nObject=" + library->guid +
                                               "#2.10#0; MSCOMCTL.OCX\r\n"
                                               "Form=frmMain.frm\r\n"));
  EXPECT_THAT(files.at("export-report.txt"), Not(HasSubstr("Object line")));

  // This folder is never created. Having folders that name no library must read differently in the
  // report from having been given none, where it points to --typelibs.
  const TypeLibraryFolders empty({(folder / "none").string()});
  // Needed because emplace keeps an existing entry: without it the checks below would look at the
  // files of the first export.
  files.clear();
  for (ExportFile& f : ProjectFiles({s.program, s.forms, s.facts, "Stock.exe", nullptr, &empty}))
    files.emplace(f.name, std::move(f.bytes));
  EXPECT_THAT(files.at("Stock.vbp"), Not(HasSubstr("Object=")));
  EXPECT_THAT(files.at("export-report.txt"),
              HasSubstr("the Object line of MSComctlLib.ListView (its library's GUID and version "
                        "are not in the file; no type library of the folders names it)"));
  fs::remove_all(folder);
}

// A user control's file: the control's layout, then its attributes as a
// class's, from its type word and registration.
TEST(ProjectWriter, UserControlsGetTheirAttributes) {
  Sample s = StockSample();
  ModuleFacts gauge;
  gauge.name = "ucGauge";
  gauge.kind = ModuleKind::kUserControl;
  s.program.modules.push_back(gauge);
  // The same value 2 as clsStock has, which again goes with VB_Creatable and VB_Exposed being True
  // in the .ctl file.
  s.facts.objects.push_back({"ucGauge", 0x1DA803, 2});
  fixture::FormLayoutDesc d;
  d.root = {"ucGauge", 0x28, std::nullopt, {{0x35, l::Client(0, 0, 2400, 1200)}}};
  // The root is a user control here and not a form, and the layout has to say so for the file to
  // begin with VB.UserControl.
  d.rootClass = 0x33AD5012;
  s.forms.forms.push_back(Decode(d, "ucGauge"));
  const auto files = Files(s, "Stock.exe");
  ASSERT_TRUE(files.contains("ucGauge.ctl"));
  const std::string& ctl = files.at("ucGauge.ctl");
  EXPECT_THAT(ctl, testing::StartsWith("VERSION 5.00\r\nBegin VB.UserControl ucGauge \r\n"));
  EXPECT_THAT(ctl, HasSubstr("End\r\nAttribute VB_Name = \"ucGauge\"\r\n"
                             "Attribute VB_GlobalNameSpace = False\r\n"
                             "Attribute VB_Creatable = True\r\n"
                             "Attribute VB_PredeclaredId = False\r\n"
                             "Attribute VB_Exposed = True\r\n"));
  EXPECT_THAT(files.at("Stock.vbp"), HasSubstr("\r\nUserControl=ucGauge.ctl\r\n"));
}

TEST(ProjectWriter, UnsafeObjectNamesStayInsideTheFolder) {
  Sample s = StockSample();
  // Each dot and slash becomes an underscore: "../../" gives six, and the slash before CON one
  // more. CON is then just part of a longer name and needs nothing further.
  s.program.modules[1].name = "../../etc/CON";
  // Windows reserves NUL as a device name even with an extension, so NUL.cls could not be an
  // ordinary file there; the name gets an underscore.
  s.program.modules[2].name = "NUL";
  // Goes through the returned list rather than the map, so that two files of one name would both
  // be looked at.
  for (const ExportFile& f : ProjectFiles({s.program, s.forms, s.facts, "Stock.exe"})) {
    EXPECT_EQ(f.name.find('/'), std::string::npos) << f.name;
    EXPECT_NE(f.name, "NUL.cls");
  }
  const auto files = Files(s, "Stock.exe");
  EXPECT_TRUE(files.contains("______etc_CON.bas"));
  EXPECT_TRUE(files.contains("NUL_.cls"));
}

TEST(IconForm, ImagesEqualTheApplicationsElseTheDefaultIcon) {
  const Sample s = StockSample();
  EXPECT_EQ(IconFormOf(s.forms, s.facts, "frmMain"), "frmMain");
  fixture::FormLayoutDesc plain;
  plain.root.name = "frmPlain";
  fixture::FormLayoutDesc withDefault;
  withDefault.root.name = "frmDefault";
  // An icon value of -1 counts as the default icon, while frmPlain, which has no such property,
  // counts as having none. None of these forms carries images, so the comparison with the
  // application's icon cannot decide.
  withDefault.root.props = {{0x23, l::Dword(-1)}};
  FormsDescription forms;
  forms.forms = {Decode(plain, "frmPlain"), Decode(withDefault, "frmDefault")};
  forms.forms.push_back(Decode(withDefault, "frmStart"));
  // frmStart is last in the list and still wins over frmDefault, which has the same icon, because
  // it is the startup form.
  EXPECT_EQ(IconFormOf(forms, s.facts, "frmStart"), "frmStart") << "the startup form first";
  EXPECT_EQ(IconFormOf(forms, s.facts, "Sub Main"), "frmDefault")
      << "else the first with the default icon; an icon set to None is none";
  // Leaves frmPlain alone in the list, so no form qualifies and the answer is the empty string.
  forms.forms.erase(forms.forms.begin() + 1, forms.forms.end());
  EXPECT_EQ(IconFormOf(forms, s.facts, "Sub Main"), "");
}

TEST(Pictures, EachPictureAsAFileOfItsFormat) {
  struct Case {
    std::string image;
    std::string_view extension;
  };
  // The format is told from the first bytes. An icon and a cursor differ in the third byte alone,
  // 1 or 2, and need an explicit length because of their zeros. "PNG?" matches no signature and
  // falls back to bin.
  const std::vector<Case> cases = {{std::string("\0\0\1\0x", 5), "ico"},
                                   {std::string("\0\0\2\0x", 5), "cur"},
                                   {"BMxx", "bmp"},
                                   {"GIF87a", "gif"},
                                   {"\xFF\xD8\xFF\xE0", "jpg"},
                                   {"\xD7\xCD\xC6\x9A", "wmf"},
                                   {"PNG?", "bin"}};
  for (const Case& c : cases) {
    // Held in a variable because the span below only points into it, and the picture's bytes are
    // compared after the call.
    const std::string value = PictureValue(c.image);
    const PictureImage image = ImageOfPicture(
        std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
    EXPECT_EQ(image.extension, c.extension) << c.image;
    EXPECT_EQ(std::string(image.bytes.begin(), image.bytes.end()), c.image);
  }
  EXPECT_EQ(ImageOfPicture({}).extension, "bin");

  Sample s = StockSample();
  // These three bytes are no valid icon, yet they come out unchanged in Stock.ico: the
  // application's icon is passed on as given.
  s.facts.icon = {'I', 'C', 'O'};
  std::map<std::string, std::string> files;
  for (ExportFile& f : PictureFiles(s.forms, s.facts, "Stock")) files.emplace(f.name, f.bytes);
  // The application's icon, the form's icon and the logo. The form's own picture has no control
  // part in its name, while the logo's names form, control and property. The count comes first
  // because looking up a missing name with [] would add an entry.
  EXPECT_EQ(files.size(), 3u);
  EXPECT_EQ(files["Stock.ico"], "ICO");
  EXPECT_EQ(files["frmMain.Icon.ico"], kAppIcon);
  EXPECT_EQ(files["frmMain.imgLogo.Picture.gif"], kGif);
}

}  // namespace
}  // namespace kovrel::formats
