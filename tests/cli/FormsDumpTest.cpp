// kovrel-dump --forms and --export-forms: the layouts as a text block or the
// "forms" key of the JSON line, and as .frm files; without the options
// nothing changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "CliTestSupport.h"
#include "ImageBuilder.h"
#include "kovrel/Engine.h"
#include "kovrel/cli/DumpCommand.h"
#include "kovrel/formats/CollectingSink.h"
#include "kovrel/formats/DumpOutput.h"
#include "kovrel/formats/FrmWriter.h"

namespace kovrel::cli {
namespace {

// The writers kovrel-dump prints with.
using namespace kovrel::formats;

namespace fs = std::filesystem;
using test::Keys;
using test::ReadAll;
using ordered_json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class FormsDump : public test::FolderSuite<FormsDump> {
 protected:
  static void SetUpTestSuite() {
    folder_ = new test::SuiteFolder("kovrel-forms");
    fixture::BuildVbImage(fixture::FormsProject()).WriteTo(File("Stock.exe"));
    fixture::BuildNonVbPe().WriteTo(File("NotVb.exe"));
  }
  using Result = test::Result;

  static Result Run(const DumpOptions& base, std::vector<std::string> files) {
    DumpOptions options = base;
    for (const std::string& f : files) options.files.push_back(File(f));
    return test::RunOptions(options);
  }

  // Ignores the exit status but demands an empty error stream. A file that is no VB program can
  // therefore go through here too, as long as its problem is reported in the returned output. The
  // check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  static std::string Dump(std::vector<std::string> files, bool json, bool forms,
                          bool deep = false) {
    DumpOptions options;
    options.json = json;
    options.forms = forms;
    options.deep = deep;
    const Result r = Run(options, std::move(files));
    EXPECT_EQ(r.err, "");
    return r.out;
  }
};

// The views point at string literals in the calls below, so the text outlives the parse.
DumpOptions Parse(std::vector<std::string_view> args) {
  return ParseDumpArguments(args);
}

TEST(FormsOptions, ParseAndHelp) {
  EXPECT_FALSE(Parse({"a.exe"}).forms);
  EXPECT_FALSE(Parse({"a.exe"}).exportForms);
  // Options and files may be mixed. "out" is taken as the value of --export-forms and not as a
  // second input file.
  const DumpOptions o = Parse({"--forms", "a.exe", "--export-forms", "out", "--force"});
  EXPECT_EQ(o.action, DumpOptions::Action::kDump);
  EXPECT_TRUE(o.forms);
  EXPECT_EQ(o.exportForms, "out");
  EXPECT_TRUE(o.force);
  const DumpOptions lone = Parse({"--force", "a.exe"});
  EXPECT_EQ(lone.action, DumpOptions::Action::kUsageError) << "--force only with --export-forms";
  // --export-forms ends the line and so has no folder to take. The file named before it must not
  // be used as one.
  EXPECT_EQ(Parse({"a.exe", "--export-forms"}).action, DumpOptions::Action::kUsageError);
  for (const char* option : {"--forms", "--export-forms DIR", "--force"})
    EXPECT_THAT(DumpUsage(), HasSubstr(option));
}

// The output without the option is first proved equal to what AnalyzeFile and WriteText give by
// themselves. Only then does it serve as the baseline that the --forms output has to begin with.
TEST_F(FormsDump, TextBlockFollowsTheUnchangedOutput) {
  const std::string plain = Dump({"Stock.exe"}, false, false);
  CollectingSink sink;
  AnalyzeFile(File("Stock.exe"), sink);
  std::ostringstream run;
  WriteText(run, sink);
  EXPECT_EQ(plain, run.str()) << "without --forms, the run's output and nothing else";

  const std::string forms = Dump({"Stock.exe"}, false, true);
  // An ASSERT, because the next check cuts forms at plain.size(), and substr throws if the text is
  // shorter than that.
  ASSERT_EQ(forms.substr(0, plain.size()), plain);
  // Parents come before the controls they hold, and each line names its parent instead of being
  // indented under it. The timer has a position but no size, and menus have neither. Quotes inside
  // a caption are not doubled here, unlike in a .frm. lblVersion runs into an unknown property,
  // yet the values read before it are printed and the next control, cmdClose, still follows.
  EXPECT_EQ(
      forms.substr(plain.size()),
      "Forms: 2\n"
      "  frmMain (Form) \"Stock \"Keeper\"\", client 6000 x 4200, 17 controls\n"
      "    cmdOK (CommandButton) in frmMain at 4680, 3600, 1215 x 495 \"&OK\"\n"
      "    fraSize (Frame) in frmMain at 120, 120, 2775 x 1935 \"Size\"\n"
      "    optSize(0) (OptionButton) in fraSize at 240, 360, 1215 x 255 \"Small\"\n"
      "    optSize(1) (OptionButton) in fraSize at 240, 720, 1215 x 255 \"Large\"\n"
      "    txtNote (TextBox) in fraSize at 240, 1080, 2295 x 615 \"Fragile\", hidden\n"
      "    picTool (PictureBox) in frmMain at 3000, 120, 2895 x 1935\n"
      "    lblHint (Label) in picTool at 60, 60, 735 x 255 \"Kind:\", disabled\n"
      "    cboKind (ComboBox) in picTool at 60, 360, 1815 x 315\n"
      "    lvwItems (MSComctlLib.ListView) in frmMain at 120, 2160, 5775 x 1335\n"
      "    tmrPoll (Timer) in frmMain at 5400, 120, disabled\n"
      "    lblFar (Label) in frmMain at -67680, 120, 1215 x 255 \"Tab 2\"\n"
      "    mnuFile (Menu) in frmMain \"&File\"\n"
      "    mnuFileOpen (Menu) in mnuFile \"&Open...\"\n"
      "    mnuFileSep (Menu) in mnuFile \"-\"\n"
      "    mnuFileExit (Menu) in mnuFile \"E&xit\"\n"
      "    mnuHelp (Menu) in frmMain \"&Help\"\n"
      "    mnuHelpAbout (Menu) in mnuHelp \"&About\", disabled\n"
      "  frmAbout (Form) \"About\", client 3000 x 1500, 2 controls\n"
      "    lblVersion (Label) in frmAbout at 120, 120, 2000 x 255 \"Version 1.0\"\n"
      "    cmdClose (CommandButton) in frmAbout at 120, 600, 1215 x 495 \"Close\"\n"
      "    Problem: frmAbout.lblVersion: property id 29 of Label at 2A2D is not known; the rest "
      "of the block is left out\n");

  // For a file that is no VB program the block is still written, with a count of 0 and the reason
  // as a problem. Dump also checks that nothing went to the error stream.
  const std::string notVb = Dump({"NotVb.exe"}, false, true);
  EXPECT_THAT(notVb, HasSubstr("Forms: 0\n"
                               "  Problem: This is not a VB executable (pointer #68 byte sign "
                               "error)\n"));
}

TEST_F(FormsDump, JsonFormsKeyAfterTheTreeOrTheProgram) {
  const std::string plain = Dump({"Stock.exe"}, true, false);
  const std::string forms = Dump({"Stock.exe"}, true, true);
  // The record is the same up to the new key; the format version stays last.
  const std::string last = ",\"format\":1}\n";
  ASSERT_EQ(plain.substr(plain.size() - last.size()), last);
  const std::size_t head = plain.size() - last.size();
  EXPECT_EQ(forms.substr(0, head), plain.substr(0, head));
  EXPECT_EQ(forms.substr(forms.size() - last.size()), last);
  EXPECT_EQ(ordered_json::parse(plain).count("forms"), 0u);

  const ordered_json doc = ordered_json::parse(forms);
  EXPECT_EQ(Keys(doc),
            (std::vector<std::string>{"path", "log", "tree", "forms", "formProblems", "format"}));
  EXPECT_EQ(Keys(ordered_json::parse(Dump({"Stock.exe"}, true, true, true))),
            (std::vector<std::string>{"path", "log", "tree", "program", "forms", "formProblems",
                                      "format"}));

  const ordered_json& list = doc["forms"];
  ASSERT_EQ(list.size(), 2u);
  const ordered_json& main = list[0];
  const std::vector<std::string> formKeys = Keys(main);
  EXPECT_EQ(std::vector<std::string>(formKeys.begin(), formKeys.begin() + 7),
            (std::vector<std::string>{"name", "type", "caption", "clientWidth", "clientHeight",
                                      "controls", "problems"}));
  EXPECT_EQ(main["name"], "frmMain");
  EXPECT_EQ(main["type"], "Form");
  EXPECT_EQ(main["caption"], "Stock \"Keeper\"");
  EXPECT_EQ(main["clientWidth"], 6000);
  EXPECT_EQ(main["clientHeight"], 4200);
  EXPECT_EQ(main["font"].dump(),
            R"({"name":"Tahoma","size":8.25,"weight":700,"charset":0,"italic":true,)"
            R"("underline":false,"strikethrough":false})");
  const ordered_json& option = main["controls"][3];
  const std::vector<std::string> controlKeys = Keys(option);
  EXPECT_EQ(std::vector<std::string>(controlKeys.begin(), controlKeys.begin() + 11),
            (std::vector<std::string>{"name", "index", "type", "parent", "left", "top", "width",
                                      "height", "caption", "visible", "enabled"}));
  EXPECT_EQ(option["name"], "optSize");
  EXPECT_EQ(option["index"], 1);
  EXPECT_EQ(option["type"], "OptionButton");
  EXPECT_EQ(option["parent"], "fraSize");
  EXPECT_EQ(option["left"], 240);
  EXPECT_EQ(option["caption"], "Large");
  EXPECT_EQ(option["visible"], true);
  const ordered_json& menu = main["controls"][12];
  EXPECT_EQ(menu["parent"], "mnuFile");
  EXPECT_TRUE(menu["left"].is_null() && menu["width"].is_null()) << "a menu has no size";
  EXPECT_TRUE(main["controls"][0]["index"].is_null());
  EXPECT_EQ(main["controls"][8]["properties"].dump(),
            R"([{"name":"TabIndex","value":5},{"name":"State","value":{"bytes":40}}])")
      << "the other properties: those without a key of their own";
  EXPECT_EQ(main["controls"][7]["properties"].dump(),
            R"([{"name":"Style","value":2},{"name":"List","value":["Bolt","Nut"]}])");
  EXPECT_EQ(main["properties"][0].dump(), R"({"name":"BackColor","value":"&H8000000F&"})");
  EXPECT_EQ(list[1]["controls"][0]["visible"], nullptr) << "not read to its end: not known";
  EXPECT_EQ(list[1]["problems"].size(), 1u);
  EXPECT_EQ(doc["formProblems"].dump(), "[]");

  const ordered_json notVb = ordered_json::parse(Dump({"NotVb.exe"}, true, true));
  EXPECT_EQ(notVb["forms"].dump(), "[]");
  EXPECT_EQ(notVb["formProblems"].dump(),
            R"x(["This is not a VB executable (pointer #68 byte sign error)"])x");
}

// A control's names and numbers go in as one piece when the names are
// short: each name of every length to 40, plain or with a byte to escape,
// and each number of every width and sign, comes back exact.
TEST(FormsJson, ControlNamesAndNumbersComeBackExact) {
  // Gives 581 texts: 41 plain ones of length 0 to 40, and 540 with one letter replaced. A text of
  // length 40, for example, has the six places 0, 7, 14, 21, 28 and 35, each tried with the four
  // specials.
  std::vector<std::string> texts;
  for (std::size_t length = 0; length <= 40; ++length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
    texts.push_back(text);
    // The quote, backslash and tab need a JSON escape. The last special is one character of two
    // UTF-8 bytes, so the text grows by a byte and the longest has 41.
    for (const char* special : {"\"", "\\", "\t", "\xC3\xA9"})
      for (std::size_t at = 0; at < length; at += 7)
        texts.push_back(std::string(text).replace(at, 1, special));
  }
  // The values sit on both sides of each step in the number of digits up to 100000, and at both
  // ends of the 32-bit range. INT32_MIN is the hard one, as its positive counterpart does not fit
  // in 32 bits.
  const std::int32_t numbers[] = {0,    1,    9,      10,      99,        100,      999,
                                  1000, 9999, 10000,  99999,   100000,    1234567,  -1,
                                  -9,   -10,  -99999, -100000, INT32_MAX, INT32_MIN};
  FormsDescription forms;
  FormLayout& form = forms.forms.emplace_back();
  form.name = "f";
  // Each field takes its text or number one place further on than the field before it, so
  // neighbouring fields differ and a swapped pair would show. The modulo wraps the lists: the last
  // control gets texts[0], the empty text, as its type.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    FormControl& c = form.controls.emplace_back();
    c.name = texts[i];
    c.type = texts[(i + 1) % texts.size()];
    c.parent = texts[(i + 2) % texts.size()];
    c.index = numbers[i % std::size(numbers)];
    c.left = numbers[(i + 1) % std::size(numbers)];
    c.top = numbers[(i + 2) % std::size(numbers)];
    c.width = numbers[(i + 3) % std::size(numbers)];
    // Controls 0, 3, 6 and so on have no height, which mixes missing and present values. As 3 and
    // the 20 numbers share no factor, each number still turns up as a height.
    if (i % 3 != 0) c.height = numbers[(i + 4) % std::size(numbers)];
  }
  CollectingSink run;
  std::ostringstream json;
  // The null pointer stands for the program description, so the line carries forms without a
  // "program" key. The sink is left empty because only the forms matter here.
  WriteJsonLine(json, "x.exe", run, nullptr, &forms);
  // Copies the array out, because the parsed document is a temporary that is gone after this
  // statement.
  const ordered_json controls = ordered_json::parse(json.str())["forms"][0]["controls"];
  // Stops on a wrong count, since the loop below indexes both lists with the same i.
  ASSERT_EQ(controls.size(), form.controls.size());
  for (std::size_t i = 0; i < form.controls.size(); ++i) {
    const FormControl& c = form.controls[i];
    SCOPED_TRACE(::testing::PrintToString(c.name));
    EXPECT_EQ(controls[i]["name"], c.name);
    // An empty type is written as null, but an empty name or parent has to come back as an empty
    // string. Control 0 has the empty name, and the last control is the one with the empty type.
    if (c.type.empty()) {
      EXPECT_TRUE(controls[i]["type"].is_null());
    } else {
      EXPECT_EQ(controls[i]["type"], c.type);
    }
    EXPECT_EQ(controls[i]["parent"], c.parent);
    EXPECT_EQ(controls[i]["index"], *c.index);
    EXPECT_EQ(controls[i]["left"], *c.left);
    EXPECT_EQ(controls[i]["top"], *c.top);
    EXPECT_EQ(controls[i]["width"], *c.width);
    if (c.height) {
      EXPECT_EQ(controls[i]["height"], *c.height);
    } else {
      EXPECT_TRUE(controls[i]["height"].is_null());
    }
  }
}

TEST_F(FormsDump, DeepNamesActiveXControlsByProgId) {
  // Runs with --deep but without --forms, so the type has to come from the "program" key alone. If
  // lvwItems is not found, type stays empty and the comparison fails.
  const ordered_json p = ordered_json::parse(Dump({"Stock.exe"}, true, false, true))["program"];
  std::string type;
  for (const auto& c : p["modules"][0]["controls"])
    if (c["name"] == "lvwItems") type = c["type"];
  EXPECT_EQ(type, "MSComctlLib.ListView");
}

// The .frm the IDE would open: every property in its name and unit, sorted
// as it sorts them, nesting by Begin/End, what was not exported named last.
TEST_F(FormsDump, ExportedFormMatchesItsGoldenFile) {
  const fs::path out = folder_->path() / "golden";
  DumpOptions options;
  options.exportForms = out.string();
  const Result r = Run(options, {"Stock.exe"});
  EXPECT_EQ(r.status, kExitCompleted);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, Dump({"Stock.exe"}, false, false)) << "export alone prints the usual output";
  std::string expected =
      "VERSION 5.00\n"
      "Begin VB.Form frmMain \n"
      "   BackColor       =   &H8000000F&\n"
      "   Caption         =   \"Stock \"\"Keeper\"\"\"\n"
      "   ClientHeight    =   4200\n"
      "   ClientLeft      =   60\n"
      "   ClientTop       =   345\n"
      "   ClientWidth     =   6000\n"
      "   BeginProperty Font \n"
      "      Name            =   \"Tahoma\"\n"
      "      Size            =   8.25\n"
      "      Charset         =   0\n"
      "      Weight          =   700\n"
      "      Underline       =   0   'False\n"
      "      Italic          =   -1  'True\n"
      "      Strikethrough   =   0   'False\n"
      "   EndProperty\n"
      "   Icon            =   \"frmMain.frx\":0000\n"
      "   LinkTopic       =   \"Form1\"\n"
      "   MaxButton       =   0   'False\n"
      "   ScaleHeight     =   4200\n"
      "   ScaleWidth      =   6000\n"
      "   Begin VB.CommandButton cmdOK \n"
      "      Caption         =   \"&OK\"\n"
      "      Default         =   -1  'True\n"
      "      Height          =   495\n"
      "      Left            =   4680\n"
      "      TabIndex        =   0\n"
      "      Top             =   3600\n"
      "      Width           =   1215\n"
      "   End\n"
      "   Begin VB.Frame fraSize \n"
      "      Caption         =   \"Size\"\n"
      "      Height          =   1935\n"
      "      Left            =   120\n"
      "      TabIndex        =   1\n"
      "      Top             =   120\n"
      "      Width           =   2775\n"
      "      Begin VB.OptionButton optSize \n"
      "         Caption         =   \"Small\"\n"
      "         Height          =   255\n"
      "         Index           =   0\n"
      "         Left            =   240\n"
      "         TabIndex        =   2\n"
      "         Top             =   360\n"
      "         Value           =   -1  'True\n"
      "         Width           =   1215\n"
      "      End\n"
      "      Begin VB.OptionButton optSize \n"
      "         Caption         =   \"Large\"\n"
      "         Height          =   255\n"
      "         Index           =   1\n"
      "         Left            =   240\n"
      "         TabIndex        =   3\n"
      "         Top             =   720\n"
      "         Width           =   1215\n"
      "      End\n"
      "      Begin VB.TextBox txtNote \n"
      "         Height          =   615\n"
      "         Left            =   240\n"
      "         MultiLine       =   -1  'True\n"
      "         Tag             =   \"note\"\n"
      "         Text            =   \"frmMain.frx\":0044\n"
      "         Top             =   1080\n"
      "         Visible         =   0   'False\n"
      "         Width           =   2295\n"
      "      End\n"
      "   End\n"
      "   Begin VB.PictureBox picTool \n"
      "      AutoRedraw      =   -1  'True\n"
      "      BorderStyle     =   0\n"
      "      Height          =   1935\n"
      "      Left            =   3000\n"
      "      ScaleMode       =   3\n"
      "      Top             =   120\n"
      "      Width           =   2895\n"
      "      Begin VB.Label lblHint \n"
      "         Caption         =   \"Kind:\"\n"
      "         Enabled         =   0   'False\n"
      "         Height          =   255\n"
      "         Left            =   60\n"
      "         Top             =   60\n"
      "         Width           =   735\n"
      "      End\n"
      "      Begin VB.ComboBox cboKind \n"
      "         Height          =   315\n"
      "         Left            =   60\n"
      "         List            =   \"frmMain.frx\":004C\n"
      "         Style           =   2\n"
      "         Top             =   360\n"
      "         Width           =   1815\n"
      "      End\n"
      "   End\n"
      "   Begin MSComctlLib.ListView lvwItems \n"
      "      Height          =   1335\n"
      "      Left            =   120\n"
      "      TabIndex        =   5\n"
      "      Top             =   2160\n"
      "      Width           =   5775\n"
      "   End\n"
      "   Begin VB.Timer tmrPoll \n"
      "      Enabled         =   0   'False\n"
      "      Interval        =   500\n"
      "      Left            =   5400\n"
      "      Top             =   120\n"
      "   End\n"
      "   Begin VB.Label lblFar \n"
      "      Caption         =   \"Tab 2\"\n"
      "      Height          =   255\n"
      "      Left            =   -67680\n"
      "      Top             =   120\n"
      "      Width           =   1215\n"
      "   End\n"
      "   Begin VB.Menu mnuFile \n"
      "      Caption         =   \"&File\"\n"
      "      Begin VB.Menu mnuFileOpen \n"
      "         Caption         =   \"&Open...\"\n"
      "         Shortcut        =   ^O\n"
      "      End\n"
      "      Begin VB.Menu mnuFileSep \n"
      "         Caption         =   \"-\"\n"
      "      End\n"
      "      Begin VB.Menu mnuFileExit \n"
      "         Caption         =   \"E&xit\"\n"
      "      End\n"
      "   End\n"
      "   Begin VB.Menu mnuHelp \n"
      "      Caption         =   \"&Help\"\n"
      "      Begin VB.Menu mnuHelpAbout \n"
      "         Caption         =   \"&About\"\n"
      "         Checked         =   -1  'True\n"
      "         Enabled         =   0   'False\n"
      "      End\n"
      "   End\n"
      "End\n"
      "Attribute VB_Name = \"frmMain\"\n"
      "Attribute VB_GlobalNameSpace = False\n"
      "Attribute VB_Creatable = False\n"
      "Attribute VB_PredeclaredId = True\n"
      "Attribute VB_Exposed = False\n"
      "' kovrel: not exported: lvwItems (Object reference of MSComctlLib.ListView); "
      "lvwItems.State\n";
  // The IDE writes its lines ending CR LF.
  std::string crlf;
  for (const char c : expected) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(ReadAll(out / "frmMain.frm"), crlf);
  // Its .frx: the icon as the layout keeps it, the multi-line box's text
  // behind a one-byte length, the list as kept; in the .frm's order.
  namespace l = fixture::layout;
  EXPECT_EQ(ReadAll(out / "frmMain.frx"),
            l::Picture(64) + "\x07" + "Fragile" + l::List({"Bolt", "Nut"}));
  const std::string about = ReadAll(out / "frmAbout.frm");
  EXPECT_THAT(about, StartsWith("VERSION 5.00\r\nBegin VB.Form frmAbout \r\n"));
  EXPECT_THAT(about, HasSubstr("   Begin VB.Label lblVersion \r\n"
                               "      Caption         =   \"Version 1.0\"\r\n"));
  EXPECT_THAT(about, HasSubstr("\r\n' kovrel: not exported: lblVersion (properties after an "
                               "unknown one)\r\n"));
  EXPECT_FALSE(fs::exists(out / "dsrReport.frm")) << "a designer is no form";
}

TEST_F(FormsDump, ExportNeverReplacesAFileWithoutForce) {
  const fs::path out = folder_->path() / "again";
  fs::create_directories(out);
  // The stream is a temporary that closes at the end of this statement, so "mine" is on disk
  // before the run looks at the folder.
  std::ofstream(out / "frmMain.frm") << "mine";
  DumpOptions options;
  options.exportForms = out.string();
  const Result first = Run(options, {"Stock.exe"});
  // One refused file is enough for the output status, although the run goes on and writes
  // frmAbout.frm.
  EXPECT_EQ(first.status, kExitOutput);
  EXPECT_EQ(first.err,
            "kovrel-dump: " + (out / "frmMain.frm").string() + " exists; --force replaces it\n");
  EXPECT_EQ(ReadAll(out / "frmMain.frm"), "mine");
  EXPECT_TRUE(fs::exists(out / "frmAbout.frm")) << "the other forms are still written";

  // By now both .frm files exist, so this run has to replace frmAbout.frm from the first run as
  // well as the test's own frmMain.frm.
  options.force = true;
  const Result forced = Run(options, {"Stock.exe"});
  EXPECT_EQ(forced.status, kExitCompleted);
  EXPECT_EQ(forced.err, "");
  EXPECT_THAT(ReadAll(out / "frmMain.frm"), StartsWith("VERSION 5.00\r\n"));
}

TEST_F(FormsDump, ExportIntoAFileThatIsNoFolderFails) {
  std::ofstream(File("plain-file")) << "x";
  DumpOptions options;
  options.exportForms = File("plain-file");
  const Result r = Run(options, {"Stock.exe"});
  EXPECT_EQ(r.status, kExitOutput);
  // Only the start of the message is compared; the rest is left open.
  EXPECT_THAT(r.err, StartsWith("kovrel-dump: cannot make folder '"));
}

// Each character that cannot stay becomes one underscore: the two dots and the slash give the
// first three, the space and the colon the others. An empty name falls back to "Form". The
// extension follows the kind, which is a plain form until it is set.
TEST(FrmFileName, UnsafeNamesAreMadeSafe) {
  FormLayout f;
  f.name = "../frm Main:1";
  EXPECT_EQ(FrmFileName(f), "___frm_Main_1.frm");
  f.name = "";
  EXPECT_EQ(FrmFileName(f), "Form.frm");
  f.name = "ucGauge";
  f.kind = FormKind::kUserControl;
  EXPECT_EQ(FrmFileName(f), "ucGauge.ctl");
  f.kind = FormKind::kPropertyPage;
  EXPECT_EQ(FrmFileName(f), "ucGauge.pag");
}

TEST(FrmWriter, TextsGoBackToTheirCodePageAndMultiLineOnesAreLeftOut) {
  FormLayout f;
  f.name = "Form1";
  FormControl c;
  c.name = "lbl";
  c.type = "Label";
  c.parent = "Form1";
  FormProperty caption;
  caption.name = "Caption";
  caption.kind = FormProperty::Kind::kText;
  caption.text = "Caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD";  // é, €, and one no byte stands for
  c.properties.push_back(caption);
  // Copies the whole control, so the two differ only in name and in the text of the caption.
  FormControl multi = c;
  multi.name = "lblLong";
  multi.properties[0].text = "one\r\ntwo";
  f.controls = {c, multi};
  std::ostringstream out;
  WriteFrm(out, f);
  // In Windows-1252 é is the byte E9 and the euro sign 80. The Chinese character has no byte there
  // and becomes a question mark, so the caption is still written.
  EXPECT_THAT(out.str(), HasSubstr("Caption         =   \"Caf\xE9 \x80 ?\"\r\n"));
  // A text with a line break cannot stand in a quoted .frm value. Its property is dropped and
  // named in the closing comment, while the control keeps its now empty block.
  EXPECT_THAT(out.str(), HasSubstr("   Begin VB.Label lblLong \r\n   End\r\n"));
  EXPECT_THAT(out.str(), HasSubstr("' kovrel: not exported: lblLong.Caption\r\n"));
}

TEST(FrmWriter, UserScaleGivesTheScaleSizeAndLineEndsInItsUnits) {
  FormLayout f;
  f.name = "frmAbout";
  f.clientWidth = 5730;
  f.clientHeight = 3555;
  // The last two numbers are the twips in one unit of the form's own scale, across and down.
  // ScaleWidth is thus 5730 / 1.0649041 = 5380.766, and ScaleHeight is 3555 / 1.4488181 =
  // 2453.724.
  f.scale = ScaleFacts{0, 0, 0, 1.0649040937423706, 1.4488180875778198};
  FormControl line;
  line.name = "Line1";
  line.type = "Line";
  line.parent = "frmAbout";
  for (const auto& [name, twips] : {std::pair{"X1", 90}, std::pair{"Y1", 2445}}) {
    FormProperty p;
    p.name = name;
    p.number = twips;
    line.properties.push_back(p);
  }
  // Keeps the same 90 and 2445 twips and changes only the parent, so any difference in the output
  // comes from the scale of the container.
  FormControl pixels = line;
  pixels.name = "Line2";
  pixels.parent = "picPixels";
  FormControl box;
  box.name = "picPixels";
  box.type = "PictureBox";
  box.parent = "frmAbout";
  box.scale = ScaleFacts{3};
  // picPixels stands before the line it holds, as parents do in the fixture's forms.
  f.controls = {line, box, pixels};
  std::ostringstream out;
  WriteFrm(out, f);
  EXPECT_THAT(out.str(), HasSubstr("   ScaleHeight     =   2453.724\r\n"
                                   "   ScaleWidth      =   5380.766\r\n"));
  // X1 is divided by the scale across, 90 / 1.0649041 = 84.51466, and Y1 by the scale down, 2445 /
  // 1.4488181 = 1687.583.
  EXPECT_THAT(out.str(), HasSubstr("      X1              =   84.51466\r\n"
                                   "      Y1              =   1687.583\r\n"));
  EXPECT_THAT(out.str(), HasSubstr("      Begin VB.Line Line2 \r\n      End\r\n"))
      << "pixels depend on the screen";
  EXPECT_THAT(out.str(), HasSubstr("Line2.X1 (in pixels); Line2.Y1 (in pixels)"));
}

TEST(FrmWriter, NumbersAndColorsAsTheIdeWritesThem) {
  EXPECT_EQ(NumberText(8.25), "8.25");
  EXPECT_EQ(NumberText(-67680), "-67680");
  EXPECT_EQ(NumberText(4294967295.0), "4294967295");
  // The float widens to a double slightly above 0.1. The text must not show those extra digits.
  EXPECT_EQ(NumberText(0.1f), "0.1");
  EXPECT_EQ(ColorText(0x8000000F), "&H8000000F&");
  // Colors are padded to eight hex digits, so C0 gets six leading zeros.
  EXPECT_EQ(ColorText(0xC0), "&H000000C0&");
}

// ---- the .frx beside the .frm ----

namespace l = fixture::layout;

// A picture value as the layout and the .frx keep it: u32 n, "lt", u32 image
// size, the image (its format's magic, then filler).
std::string PictureValue(std::string_view magic, std::size_t size = 24) {
  std::string image = std::string(magic) + std::string(size - magic.size(), '\x11');
  return l::Dword(static_cast<std::int32_t>(8 + image.size())) + std::string("lt\0\0", 4) +
         l::Dword(static_cast<std::int32_t>(image.size())) + image;
}

std::string Framed32(std::string_view text) {
  return l::Dword(static_cast<std::int32_t>(text.size())) + std::string(text);
}

struct FrxCase {
  const char* name;
  fixture::FormLayoutDesc layout;
  std::vector<std::string> frmLines;  // each in the .frm, in this order
  std::string frx;
  std::vector<std::string> absent = {};  // in neither the .frm nor its comments
};

std::vector<FrxCase> FrxCases() {
  const std::string noIcon("\x08\0\0\0lt\0\0\0\0\0\0", 12);
  const std::string ico = PictureValue(std::string("\0\0\1\0", 4));
  const std::string cur = PictureValue(std::string("\0\0\2\0", 4));
  const std::string bmp = PictureValue("BM");
  const std::string gif = PictureValue("GIF89a");
  const std::string jpeg = PictureValue("\xFF\xD8\xFF");
  const std::string wmf = PictureValue("\xD7\xCD\xC6\x9A");
  const std::string defaultIcon = l::Dword(-1);
  const std::string longText(300, 'w');
  const std::string caption140(140, 'c');
  const std::string caption132(132, 'u');
  auto form = [&](std::vector<fixture::LayoutBlock> controls, bool iconNone = false) {
    fixture::FormLayoutDesc d;
    d.root.props = {{0x01, l::Ansi("F")}};
    if (!iconNone) d.root.props.push_back({0x23, defaultIcon});
    d.controls = std::move(controls);
    return d;
  };
  fixture::FormLayoutDesc withIcon;
  withIcon.root.props = {{0x21, bmp}, {0x23, ico}, {0x3B, cur}};
  return {
      {"form icon, picture and mouse icon",
       withIcon,
       {"   Icon            =   \"Form1.frx\":0000\r\n",
        "   MouseIcon       =   \"Form1.frx\":0024\r\n",
        "   Picture         =   \"Form1.frx\":0048\r\n"},
       ico + cur + bmp},
      {"icon set to None is the empty picture",
       form({}, true),
       {"   Icon            =   \"Form1.frx\":0000\r\n"},
       noIcon},
      {"default icon gives no line", form({}), {"Begin VB.Form Form1 \r\n"}, "", {"Icon"}},
      {"picture box and image",
       form({{"pic", 0x00, std::nullopt, {{0x03, bmp}, {0x37, cur}}},
             {"img", 0x18, std::nullopt, {{0x02, gif}, {0x0A, l::Bool(true)}}}}),
       {"      MouseIcon       =   \"Form1.frx\":0000\r\n",
        "      Picture         =   \"Form1.frx\":0024\r\n",
        "      Picture         =   \"Form1.frx\":0048\r\n      Stretch         =   -1  'True\r\n"},
       cur + bmp + gif},
      {"graphical button's pictures",
       form({{"cmd", 0x04, std::nullopt, {{0x22, jpeg}, {0x24, wmf}, {0x29, l::Byte(1)}}}}),
       {"      DownPicture     =   \"Form1.frx\":0000\r\n",
        "      Picture         =   \"Form1.frx\":0024\r\n      Style           =   1\r\n"},
       wmf + jpeg},
      {"lists verbatim, an empty one too",
       form({{"lst",
              0x08,
              std::nullopt,
              {{0x14, l::List({"a", "bb"})}, {0x21, l::List({"7", "255"})}}},
             {"cbo", 0x07, std::nullopt, {{0x16, l::List({})}}}}),
       {"      ItemData        =   \"Form1.frx\":0000\r\n",
        "      List            =   \"Form1.frx\":000C\r\n",
        "      List            =   \"Form1.frx\":0017\r\n"},
       l::List({"7", "255"}) + l::List({"a", "bb"}) + l::List({})},
      {"multi-line boxes' texts behind a u8 or FF u16 length",
       form({{"txtA", 0x02, std::nullopt, {{0x0B, l::Ansi("a\r\nb")}, {0x17, l::Bool(true)}}},
             {"txtB", 0x02, std::nullopt, {{0x0B, l::Ansi(longText)}, {0x17, l::Bool(true)}}},
             {"txtC", 0x02, std::nullopt, {{0x0B, l::Ansi("one line")}}}}),
       {"      Text            =   \"Form1.frx\":0000\r\n",
        "      Text            =   \"Form1.frx\":0005\r\n",
        "      Text            =   \"one line\"\r\n"},
       std::string("\x04"
                   "a\r\nb") +
           std::string("\xFF\x2C\x01", 3) + longText},
      {"long and multi-line captions behind a u32 length",
       form({{"lblA", 0x01, std::nullopt, {{0x01, l::Ansi("x\r\ny")}}},
             {"lblB", 0x01, std::nullopt, {{0x01, l::Ansi(caption140)}}},
             {"lblC", 0x01, std::nullopt, {{0x01, l::Ansi(caption132)}}}}),
       {"      Caption         =   $\"Form1.frx\":0000\r\n",
        "      Caption         =   $\"Form1.frx\":0008\r\n",
        "      Caption         =   \"" + caption132 + "\"\r\n",
        "' kovrel: written in the .frm: lblC.Caption (132 characters: whether the IDE keeps it "
        "in the .frx is not known)\r\n"},
       Framed32("x\r\ny") + Framed32(caption140)},
  };
}

TEST(FrxWriter, RecordsInTheFrmsOrderFramedAsTheIdeFramesThem) {
  for (const FrxCase& c : FrxCases()) {
    SCOPED_TRACE(c.name);
    LayoutBudget budget;
    const FormLayout form =
        DecodeFormLayout(fixture::BuildLayout(c.layout).bytes, 0x2000, "Form1", budget);
    ASSERT_TRUE(form.problems.empty()) << form.problems[0];
    std::ostringstream frm;
    std::vector<std::uint8_t> frx;
    WriteFrm(frm, form, "Form1.frx", frx);
    std::size_t at = 0;
    for (const std::string& line : c.frmLines) {
      const std::size_t found = frm.str().find(line, at);
      ASSERT_NE(found, std::string::npos) << line << " after " << at << " in\n" << frm.str();
      at = found + line.size();
    }
    for (const std::string& word : c.absent) EXPECT_THAT(frm.str(), Not(HasSubstr(word)));
    EXPECT_THAT(frm.str(), Not(HasSubstr("not exported")));
    EXPECT_EQ(std::string(frx.begin(), frx.end()), c.frx);
  }
}

// Without a .frx the same values stay out of the .frm, named in its comment.
TEST(FrxWriter, WithoutAFrxValuesAreNamedAsLeftOut) {
  fixture::FormLayoutDesc d;
  d.controls = {{"img", 0x18, std::nullopt, {{0x02, PictureValue("GIF8")}}},
                {"lst", 0x08, std::nullopt, {{0x14, l::List({"a"})}}}};
  LayoutBudget budget;
  const FormLayout form = DecodeFormLayout(fixture::BuildLayout(d).bytes, 0, "Form1", budget);
  std::ostringstream frm;
  WriteFrm(frm, form);
  EXPECT_THAT(frm.str(), HasSubstr("' kovrel: not exported: img.Picture; lst.List\r\n"));
  EXPECT_THAT(frm.str(), Not(HasSubstr(".frx")));
}

TEST_F(FormsDump, UserControlsAndPagesGetTheirOwnFrxNames) {
  EXPECT_EQ(FrxExtension(FormKind::kForm), ".frx");
  EXPECT_EQ(FrxExtension(FormKind::kMdiForm), ".frx");
  EXPECT_EQ(FrxExtension(FormKind::kUserControl), ".ctx");
  EXPECT_EQ(FrxExtension(FormKind::kPropertyPage), ".pgx");
}

// ---- --export-project and --export-pictures ----

std::vector<std::string> FileList(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FormsDump, ExportProjectWritesTheProjectFileEveryObjectAndTheReport) {
  const fs::path out = folder_->path() / "project";
  DumpOptions options;
  options.exportProject = out.string();
  options.exportPictures = (folder_->path() / "pictures").string();
  const Result r = Run(options, {"Stock.exe"});
  EXPECT_EQ(r.status, kExitCompleted) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, StartsWith(Run(DumpOptions{}, {"Stock.exe"}).out))
      << "standard output is the run's as ever";
  EXPECT_THAT(FileList(out), ::testing::ElementsAre(
                                 "Stock.vbp", "dsrReport.dsr", "export-report.txt", "frmAbout.frm",
                                 "frmAbout.frx", "frmMain.frm", "frmMain.frx", "modMain.bas"));
  const std::string vbp = ReadAll(out / "Stock.vbp");
  EXPECT_THAT(vbp, StartsWith("Type=Exe\r\nReference=*\\G{00020430-"));
  EXPECT_THAT(vbp,
              HasSubstr("\r\nForm=frmMain.frm\r\nForm=frmAbout.frm\r\nDesigner=dsrReport.dsr\r\n"
                        "Module=modMain; modMain.bas\r\n"));
  EXPECT_THAT(vbp, HasSubstr("\r\nName=\"Stock\"\r\n"));
  DumpOptions forms;
  forms.exportForms = (folder_->path() / "forms-alone").string();
  ASSERT_EQ(Run(forms, {"Stock.exe"}).status, kExitCompleted);
  EXPECT_EQ(ReadAll(out / "frmMain.frx"), ReadAll(folder_->path() / "forms-alone" / "frmMain.frx"))
      << "the same .frx as --export-forms writes";
  EXPECT_THAT(ReadAll(out / "export-report.txt"), HasSubstr("kovrel export of Stock.exe\n"));
  EXPECT_THAT(FileList(folder_->path() / "pictures"), ::testing::ElementsAre("frmMain.Icon.bin"))
      << "the sample's icon is filler, of no known format";

  const Result again = Run(options, {"Stock.exe"});
  EXPECT_EQ(again.status, kExitOutput);
  EXPECT_THAT(again.err, HasSubstr((out / "Stock.vbp").string() + " exists; --force replaces it"));
  options.force = true;
  EXPECT_EQ(Run(options, {"Stock.exe"}).status, kExitCompleted);
}

TEST_F(FormsDump, ExportProjectOfAFileThatIsNoProgramFails) {
  DumpOptions options;
  options.exportProject = (folder_->path() / "none").string();
  const Result r = Run(options, {"NotVb.exe"});
  EXPECT_EQ(r.status, kExitOutput);
  EXPECT_THAT(r.err, HasSubstr("NotVb.exe: no project to export: "));
  EXPECT_FALSE(fs::exists(folder_->path() / "none" / "Project1.vbp"));
}

}  // namespace
}  // namespace kovrel::cli
