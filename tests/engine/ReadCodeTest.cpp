// What the code does: each native procedure walked to its end, its calls
// resolved in every form, its literals, its callers and what it touches;
// the procedures no table lists found and placed; P-code pools; the
// listing; and what a broken file gives instead.
#include <algorithm>
#include <optional>

#include "CodeTables.h"
#include "EngineTest.h"
#include "ProcedureWalk.h"
#include "kovrel/Code.h"

namespace kovrel::test {
namespace {

using fixture::Image;
using fixture::ProjectDesc;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace code = fixture::code;

// "kind library!function xN" or "procedure NAME xN" per call, in order.
std::vector<std::string> CallLines(const ProcedureCode& c) {
  std::vector<std::string> out;
  for (const CallFacts& call : c.calls) {
    std::string line(CallKindName(call.kind));
    // A procedure without a name is shown by its address, in the same sub_ form that the tests
    // build for their expectations.
    if (call.kind == CallKind::kProcedure)
      line += " " + call.name.value_or("sub_" + CodeAddressText(call.address));
    else
      line += " " + call.library + "!" + call.function;
    // One entry stands for one callee and holds every site that calls it, so the number is the
    // count of sites.
    out.push_back(line + " x" + std::to_string(call.at.size()));
  }
  return out;
}

// Drops the addresses, for tests in which only the texts and their order matter.
std::vector<std::string> Texts(const std::vector<StringFacts>& strings) {
  std::vector<std::string> out;
  for (const StringFacts& s : strings) out.push_back(s.text);
  return out;
}

// Read writes the image to disk, describes it and reads its code. It keeps the path and the
// description because the listing needs both again, while Body and LabelAt turn the fixture's file
// offsets into the addresses that the results use.
class ReadCodeTest : public EngineTest {
 protected:
  ProgramCode Read(const Image& image, const AnalyzeOptions& options = {}) {
    path_ = WriteImage(image);
    // The description must come first, since ReadCode starts from the procedures it located. Both
    // calls get the same path and options.
    description_ = DescribeProgram(path_, options, CodeReading::kLocate);
    return ReadCode(path_, options, description_);
  }
  // Module and index are positions in the project description, not in the results. A pair the
  // fixture did not build makes at() throw, which fails the test at once.
  std::uint32_t Body(const Image& img, std::size_t module, std::size_t index) const {
    return img.AddressOf(img.at.bodies.at({module, index}));
  }
  std::uint32_t LabelAt(const Image& img, std::size_t module, std::size_t index,
                        const std::string& label) const {
    return img.AddressOf(img.at.labels.at({module, index}).at(label));
  }
  // Looks through the modules, then the groups, then the unplaced procedures, so a test can find a
  // procedure without assuming where it was placed. The pointer leads into the given ProgramCode
  // and is valid only while that lives unchanged; an unknown address gives nullptr.
  static const ProcedureCode* At(const ProgramCode& c, std::uint32_t address) {
    const auto find = [&](const std::vector<ProcedureCode>& list) -> const ProcedureCode* {
      for (const ProcedureCode& p : list)
        if (p.procedure.address == address) return &p;
      return nullptr;
    };
    for (const ModuleCode& m : c.modules)
      if (const auto* p = find(m.code)) return p;
    for (const ModuleGroupCode& g : c.groups)
      if (const auto* p = find(g.code)) return p;
    return find(c.unplaced);
  }

  std::string path_;
  // Replaced by each Read, so it describes only the image read last.
  ProgramDescription description_;
};

// Body end: the address past its last piece, or its "end" label.
std::uint32_t EndOf(const Image& img, const ProjectDesc& p, std::size_t m, std::size_t k) {
  // The label wins over the sum of the pieces, because a body may carry bytes behind its last
  // instruction that are not part of the walk.
  if (const auto labels = img.at.labels.find({m, k}); labels != img.at.labels.end())
    if (const auto it = labels->second.find("end"); it != labels->second.end())
      return img.AddressOf(it->second);
  std::size_t size = 0;
  for (const fixture::CodePiece& piece : p.modules[m].procedures[k].body)
    size += piece.bytes.size();
  return img.AddressOf(img.at.bodies.at({m, k}) + size);
}

TEST_F(ReadCodeTest, EachProcedureCallsWhatItsBodyCalls) {
  const ProjectDesc p = fixture::NativeCodeProject();
  const Image img = fixture::BuildVbImage(p);
  const ProgramCode c = Read(img);
  EXPECT_THAT(c.problems, IsEmpty());
  // These two have no name in the file, so the expected lines must be built from the addresses the
  // fixture gave them.
  const std::string called = "sub_" + CodeAddressText(Body(img, 1, 1));
  const std::string grouped = "sub_" + CodeAddressText(Body(img, 3, 0));
  // Calls that cannot be resolved appear only in the indirect count, so the list and the count
  // together account for a body's calls.
  struct Case {
    std::size_t module, index;
    std::vector<std::string> calls;
    std::uint32_t indirect;
  };
  const Case cases[] = {
      // By ordinal and by name through [slot]; esi's slot used on both
      // paths of a branch; a Declare's stub; a module procedure; the
      // form's own method behind its HRESULT check; the handler the info
      // block names. Another object's method stays a counted indirect call.
      {0,
       0,
       {"import MSVBVM60.DLL!rtcMsgBox x1", "import MSVBVM60.DLL!__vbaFreeStr x2",
        "declare user32!mouse_event x1", "procedure " + called + " x1", "procedure Total x1",
        "import MSVBVM60.DLL!__vbaHresultCheckObj x1", "import MSVBVM60.DLL!__vbaOnError x1"},
       1},
      // Through a jump table and its byte index table; a Declare by ordinal.
      {0, 1, {"import MSVBVM60.DLL!rtcShell x1", "declare kernel32!#23 x1"}, 0},
      // push L; jmp: the code at L is walked; nothing after the overflow call.
      {0,
       2,
       {"import MSVBVM60.DLL!__vbaStrCopy x1", "import MSVBVM60.DLL!__vbaErrorOverflow x1"},
       0},
      // call rel32 to the import's FF 25 thunk.
      {1, 0, {"import MSVBVM60.DLL!__vbaChkstk x1"}, 0},
      {1, 1, {"import MSVBVM60.DLL!rtcMsgBox x1"}, 0},
      {1, 2, {"import MSVBVM60.DLL!rtcKillFiles x1"}, 0},
      {1, 3, {"import ADVAPI32.DLL!RegOpenKeyExA x1"}, 0},
      {2, 0, {"procedure " + grouped + " x1"}, 0},
      {3, 0, {}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(p.modules[k.module].name + " procedure " + std::to_string(k.index));
    const ProcedureCode* proc = At(c, Body(img, k.module, k.index));
    ASSERT_NE(proc, nullptr);
    EXPECT_EQ(CallLines(*proc), k.calls);
    EXPECT_EQ(proc->indirectCalls, k.indirect);
    // The end shows that the walk reached the last instruction and did not run on into what lies
    // behind it.
    EXPECT_EQ(proc->end, EndOf(img, p, k.module, k.index));
    EXPECT_THAT(proc->problems, IsEmpty());
  }
  const ProcedureCode* load = At(c, Body(img, 0, 0));
  ASSERT_NE(load, nullptr);
  // The third entry of the form's first procedure is the Declare. Its site must be the address of
  // the call instruction itself, not that of the stub it leads to.
  EXPECT_THAT(load->calls[2].at, ElementsAre(LabelAt(img, 0, 0, "declare")));
}

TEST_F(ReadCodeTest, LiteralsAreTheTextsReferencedAndNoGuidOrStructure) {
  const ProjectDesc p = fixture::NativeCodeProject();
  const Image img = fixture::BuildVbImage(p);
  const ProgramCode c = Read(img);
  // The address is expected along with the text, so a right text found at a wrong place also
  // fails.
  const auto literal = [&](const std::string& text) {
    return StringFacts{text, img.AddressOf(img.at.literals.at(text))};
  };
  struct Case {
    std::size_t module, index;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {0, 0, {"Hello"}},
      // mov ecx, imm; mov [ebp-x], imm; push imm; a GUID and a text with a
      // control character in literal form are left out.
      {0,
       1,
       {"C:\\temp\\log.txt",
        "\xC3\x9C"
        "ber \xE2\x9C\x93",
        "zero"}},
      {1, 1, {"from a module"}},
      {3, 0, {"group"}},
      {1, 0, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(p.modules[k.module].name + " procedure " + std::to_string(k.index));
    const ProcedureCode* proc = At(c, Body(img, k.module, k.index));
    ASSERT_NE(proc, nullptr);
    std::vector<StringFacts> expected;
    for (const std::string& t : k.texts) expected.push_back(literal(t));
    // The whole lists are compared, in order, so a GUID or a structure wrongly taken for a text
    // fails the case as surely as a missing literal.
    EXPECT_EQ(proc->strings, expected);
  }
}

TEST_F(ReadCodeTest, UnlistedProceduresAreFoundAndPlacedNoFurtherThanTheLayoutSays) {
  const Image img = fixture::BuildVbImage(fixture::NativeCodeProject());
  const ProgramCode c = Read(img);
  ASSERT_EQ(c.modules.size(), 5u);
  // Sub Main (named), one reached only by a call, one only by its taken
  // address, one only between procedures: all in the one module that lies
  // between the form and the class.
  std::vector<std::string> module;
  // One line carries the address, the name or a dash, and whether the procedure was discovered, so
  // a single comparison checks all three and the order.
  for (const ProcedureCode& p : c.modules[1].code)
    module.push_back(CodeAddressText(p.procedure.address) + " " + p.procedure.name.value_or("-") +
                     (p.discovered ? " discovered" : ""));
  const auto line = [&](std::size_t k, const std::string& name) {
    return CodeAddressText(Body(img, 1, k)) + " " + name + " discovered";
  };
  // Only the first has a name, since the file names Sub Main but no other procedure of a module.
  // The order is by address.
  EXPECT_THAT(module, ElementsAre(line(0, "Main"), line(1, "-"), line(2, "-"), line(3, "-")));
  // After the last object, two adjacent modules could hold it: a group.
  ASSERT_EQ(c.groups.size(), 1u);
  // The group names its candidate modules by index. The procedure is listed once in the group, and
  // module 3, where the fixture really put it, must stay empty because the layout cannot prove it.
  EXPECT_THAT(c.groups[0].modules, ElementsAre(3u, 4u));
  ASSERT_EQ(c.groups[0].code.size(), 1u);
  EXPECT_EQ(c.groups[0].code[0].procedure.address, Body(img, 3, 0));
  EXPECT_THAT(c.modules[3].code, IsEmpty());
  EXPECT_THAT(c.unplaced, IsEmpty());
  // The table procedures are not discovered.
  for (const ProcedureCode& p : c.modules[0].code) EXPECT_FALSE(p.discovered);
}

TEST_F(ReadCodeTest, CallersAndTouchesFollowTheCalls) {
  const Image img = fixture::BuildVbImage(fixture::NativeCodeProject());
  const ProgramCode c = Read(img);
  const ProcedureCode* called = At(c, Body(img, 1, 1));
  const ProcedureCode* total = At(c, Body(img, 0, 2));
  const ProcedureCode* grouped = At(c, Body(img, 3, 0));
  // The pointers are checked before they are followed, so a procedure that was not found fails the
  // test and does not crash it.
  ASSERT_TRUE(called && total && grouped);
  // Callers are the starts of the calling procedures, not the addresses of the call sites.
  EXPECT_THAT(called->callers, ElementsAre(Body(img, 0, 0)));
  EXPECT_THAT(total->callers, ElementsAre(Body(img, 0, 0)));
  EXPECT_THAT(grouped->callers, ElementsAre(Body(img, 2, 0)));
  // Nothing in the program calls this procedure directly, so it has no callers.
  EXPECT_THAT(At(c, Body(img, 0, 0))->callers, IsEmpty());
  struct Case {
    std::size_t module, index;
    std::vector<std::string> touches;
  };
  const Case cases[] = {
      {0, 0, {"windows and input", "runtime errors"}},
      {0, 1, {"processes"}},
      {1, 2, {"files"}},
      {1, 3, {"registry"}},
      {0, 2, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.module) + "." + std::to_string(k.index));
    EXPECT_EQ(At(c, Body(img, k.module, k.index))->touches, k.touches);
  }
  // The program's list is the union of its procedures' lists, each category once. Its order is
  // fixed and not that of discovery: the form's first procedure touches windows, yet files come
  // first.
  EXPECT_THAT(c.touches,
              ElementsAre("files", "registry", "processes", "windows and input", "runtime errors"));
}

// A call through the object's vtable whose HRESULT check names the
// object's own interface: the procedure of the link-table entry it names.
TEST_F(ReadCodeTest, OwnClassCallsAreNamedThroughTheLinkTable) {
  const std::string check = "MSVBVM60.DLL!__vbaHresultCheckObj";
  constexpr int kEdi = 7;
  // A named call must appear as a procedure call, an unnamed one must stay in the indirect count;
  // each case expects exactly one of the two.
  struct Case {
    const char* what;
    std::size_t module;  // 0 the form, 2 the class
    std::vector<fixture::CodePiece> middle;
    bool named;
  };
  // The last three cases each break one condition. 0x6F8 + 4 * 40 = 0x798 lies past the last
  // entry, 0x6FA falls between two 4-byte slots, and a nop in place of the check leaves nothing to
  // name the interface.
  const Case cases[] = {
      {"a form, the check through [slot]",
       0,
       {code::Label("method"), code::CallOwnMethod(0x6F8), code::CallImport(check)},
       true},
      {"a form, the check through a register",
       0,
       {code::LoadImport(kEdi, check), code::Label("method"), code::CallOwnMethod(0x6F8),
        code::CallRegister(kEdi)},
       true},
      {"a class, d pushed as a byte",
       2,
       {code::Label("method"), code::CallOwnMethodShort(0x1C), code::CallImport(check)},
       true},
      {"an offset beyond the link table",
       0,
       {code::CallOwnMethod(0x6F8 + 4 * 40), code::CallImport(check)},
       false},
      {"an offset between entries",
       0,
       {code::CallOwnMethod(0x6FA), code::CallImport(check)},
       false},
      {"no check after it", 0, {code::CallOwnMethod(0x6F8), code::Raw("\x90")}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ProjectDesc p = fixture::NativeCodeProject();
    fixture::ModuleDesc& m = p.modules[k.module];
    // The sample class has no method to call, so it gets one, and its method count is raised to
    // match. The form already has Total.
    if (k.module == 2) {
      // A public method for the class's first link-table entry.
      fixture::ProcedureDesc method{std::nullopt, true};
      method.body = {code::Prologue(), code::Epilogue()};
      m.procedures.push_back(method);
      m.methodCount = 2;
    }
    // The body is replaced whole, so the only indirect call left in it is the one under test.
    auto& body = m.procedures[0].body;
    body = {code::Prologue(), code::Raw("\x8B\x4D\x08")};  // mov ecx, [ebp+8]
    body.insert(body.end(), k.middle.begin(), k.middle.end());
    body.push_back(code::Epilogue());
    const Image img = fixture::BuildVbImage(p);
    const ProgramCode c = Read(img);
    const ProcedureCode* proc = At(c, Body(img, k.module, 0));
    ASSERT_NE(proc, nullptr);
    // For the form this is Total, its third procedure; for the class it is the method added above,
    // which follows the class's first procedure.
    const std::uint32_t callee = k.module == 0 ? Body(img, 0, 2) : Body(img, 2, 1);
    const auto own = std::find_if(proc->calls.begin(), proc->calls.end(), [&](const CallFacts& f) {
      return f.kind == CallKind::kProcedure && f.address == callee;
    });
    EXPECT_EQ(own != proc->calls.end(), k.named);
    // The count drops to zero once the call is named, so a call is never reported in both ways.
    EXPECT_EQ(proc->indirectCalls, k.named ? 0u : 1u);
    if (own != proc->calls.end()) {
      // The site is the vtable call, which the check follows.
      EXPECT_THAT(own->at, ElementsAre(LabelAt(img, k.module, 0, "method")));
      // Naming the callee must also make this procedure its caller, as a direct call would.
      EXPECT_THAT(At(c, callee)->callers, ElementsAre(Body(img, k.module, 0)));
    }
  }
}

// One procedure's body between a prologue and an epilogue, in a form of
// its own; what the register-held import resolves to.
TEST_F(ReadCodeTest, RegisterHeldImportsFollowTheDataflow) {
  using code::Branch;
  using code::CallImport;
  using code::CallRegister;
  using code::Label;
  using code::LoadImport;
  using code::Raw;
  // Two imports are enough: one whose calls are counted, and another to overwrite the register
  // with or to call in between.
  const std::string free = "MSVBVM60.DLL!__vbaFreeStr";
  const std::string copy = "MSVBVM60.DLL!__vbaStrCopy";
  // These are the x86 register numbers. By the calling convention a call may change eax but must
  // keep ebx, esi and edi, which the cases around a call depend on.
  constexpr int kEax = 0, kEbx = 3, kEsi = 6, kEdi = 7;
  struct Case {
    const char* what;
    std::vector<fixture::CodePiece> middle;
    std::uint32_t resolved;  // calls of __vbaFreeStr found
    std::uint32_t indirect;
  };
  // The raw bytes are 33 F6 for xor esi, esi, B3 01 for mov bl, 1 and 85 C0 for test eax, eax;
  // Branch(4) is je and Branch(5) is jne. Where paths meet, the register counts as known only if
  // each brings the same import. In the last loop case the call looks resolved on the first pass,
  // and the branch back then brings another import, so it must end up unresolved.
  const Case cases[] = {
      {"loaded, called", {LoadImport(kEsi, free), CallRegister(kEsi)}, 1, 0},
      {"mov eax, [slot] (A1)", {LoadImport(kEax, free), CallRegister(kEax)}, 1, 0},
      {"overwritten", {LoadImport(kEsi, free), Raw("\x33\xF6"), CallRegister(kEsi)}, 0, 1},
      {"a byte of it written", {LoadImport(kEbx, free), Raw("\xB3\x01"), CallRegister(kEbx)}, 0, 1},
      {"kept across a call",
       {LoadImport(kEdi, free), CallImport(copy), CallRegister(kEdi), CallRegister(kEdi)},
       2,
       0},
      {"eax clobbered by a call",
       {LoadImport(kEax, free), CallImport(copy), CallRegister(kEax)},
       0,
       1},
      {"paths that agree",
       {LoadImport(kEsi, free), Raw("\x85\xC0"), Branch(4, "j"), Raw("\x90"), Label("j"),
        CallRegister(kEsi)},
       1,
       0},
      {"paths that differ",
       {LoadImport(kEsi, free), Raw("\x85\xC0"), Branch(4, "j"), LoadImport(kEsi, copy), Label("j"),
        CallRegister(kEsi)},
       0,
       1},
      {"a loop back to the load keeps it",
       {Label("top"), LoadImport(kEsi, free), CallRegister(kEsi), Raw("\x85\xC0"),
        Branch(5, "top")},
       1,
       0},
      {"a branch back past the load brings another",
       {LoadImport(kEsi, free), Label("j"), CallRegister(kEsi), LoadImport(kEsi, copy),
        Raw("\x85\xC0"), Branch(5, "j")},
       0,
       1},
      {"never loaded", {CallRegister(kEsi)}, 0, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ProjectDesc p = fixture::NativeCodeProject();
    // Total is used because other procedures call it, so it is reached whatever its body holds.
    auto& body = p.modules[0].procedures[2].body;
    body = {code::Prologue()};
    body.insert(body.end(), k.middle.begin(), k.middle.end());
    body.push_back(CallImport(copy));  // the import named whatever the case
    body.push_back(code::Epilogue());
    const Image img = fixture::BuildVbImage(p);
    const ProgramCode c = Read(img);
    const ProcedureCode* proc = At(c, Body(img, 0, 2));
    ASSERT_NE(proc, nullptr);
    // Stays zero when the list has no entry for the function, which is what the unresolved cases
    // expect.
    std::uint32_t frees = 0;
    for (const CallFacts& call : proc->calls)
      if (call.function == "__vbaFreeStr") frees = static_cast<std::uint32_t>(call.at.size());
    EXPECT_EQ(frees, k.resolved);
    // Checked along with the count above, so a call that is not resolved must still be reported
    // and cannot simply vanish.
    EXPECT_EQ(proc->indirectCalls, k.indirect);
  }
}

TEST_F(ReadCodeTest, BrokenCodeEndsItsWalkWithAProblem) {
  const ProjectDesc p = fixture::NativeCodeProject();
  // The image is built once and each case patches its own copy. Offsets and expected addresses
  // come from this unpatched one, which stays valid because the patches never move anything.
  const Image base = fixture::BuildVbImage(p);
  // Patches go 25 bytes into this body, so the walk has already read real instructions before it
  // meets the damage.
  const std::size_t click = base.at.bodies.at({0, 1});
  const std::size_t last = base.at.bodies.at({3, 0});
  struct Case {
    const char* what;
    std::function<void(Image&)> change;
    std::size_t module, index;
    std::string problem;
  };
  // FF FF is no valid x86 instruction. E9 is a near jump whose distance of 0x10000000 leads far
  // outside the section.
  const Case cases[] = {
      {"undecodable bytes",
       [&](Image& i) { i.PutBytes(click + 25, std::string_view("\xFF\xFF", 2)); }, 0, 1,
       "undecodable bytes at " + CodeAddressText(base.AddressOf(click + 25))},
      {"a jump out of the procedure",
       [&](Image& i) { i.Put8(click + 25, 0xE9).Put32(click + 26, 0x10000000); }, 0, 1,
       "jumps out of the procedure to "},
      {"code running on into the next procedure",
       [&](Image& i) {
         // Its returns and its overflow call become nops up to the next body.
         const std::size_t end = i.at.labels.at({0, 2}).at("end");
         // Any byte with the value of a ret opcode is overwritten, wherever it stands, so that no
         // return can end the walk early.
         for (std::size_t k = base.at.bodies.at({0, 2}); k < end; ++k)
           if (i.bytes[k] == 0xC3 || i.bytes[k] == 0xC2) i.Put8(k, 0x90);
         // The filler between this body and the next must become nops too, or the walk would stop
         // there before reaching the next procedure.
         for (std::size_t k = end; k < base.at.bodies.at({1, 0}); ++k) i.Put8(k, 0x90);
         // The overflow call does not return and would end the walk by itself, so everything from
         // its label on is cleared as well.
         for (std::size_t k = i.at.labels.at({0, 2}).at("overflow"); k < end; ++k) i.Put8(k, 0x90);
       },
       0, 2,
       "runs into the next procedure at " +
           CodeAddressText(base.AddressOf(base.at.bodies.at({1, 0})))},
      {"code running off the code section",
       [&](Image& i) {
         // The section ends inside the last body, before its return.
         const auto size = static_cast<std::uint32_t>(last + 12 - 0x1000);
         // The section starts at file offset 0x1000, so this raw size makes it end 12 bytes into
         // the body. The bytes are still in the file but no longer in the section.
         i.Put32(i.at.sectionTable + fixture::field::kSectionRawSize, size);
       },
       3, 0, "runs off the code section at " + CodeAddressText(base.AddressOf(last + 12))},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Image img = base;
    k.change(img);
    const ProgramCode c = Read(img);
    const ProcedureCode* proc = At(c, Body(base, k.module, k.index));
    ASSERT_NE(proc, nullptr);
    // Only the first problem is compared below, so the list must not be empty when it is indexed.
    ASSERT_FALSE(proc->problems.empty());
    EXPECT_THAT(proc->problems[0], HasSubstr(k.problem));
    // Even a walk cut short gives an end, so the procedure still has an extent.
    EXPECT_TRUE(proc->end.has_value());
  }
}

TEST_F(ReadCodeTest, ABrokenImportDirectoryLeavesItsCallsUnnamed) {
  const Image base = fixture::BuildVbImage(fixture::NativeCodeProject());
  struct Case {
    const char* what;
    std::size_t offset;
    std::string problem;
  };
  // The first offset is the import entry of the data directories, 0x78 + 8 past the PE header. The
  // second is the name field of the first import descriptor.
  const Case cases[] = {
      {"the directory out of the file", base.at.peHeader + 0x80,
       "import directory cannot be read at"},
      {"a DLL name out of the file", base.at.importDirectory + 0x0C,
       "import DLL name cannot be read at"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Image img = base;
    // The value is far beyond the image, so the read fails whatever the image's size.
    img.Put32(k.offset, 0x7FFFFFF0);
    const ProgramCode c = Read(img);
    ASSERT_EQ(c.problems.size(), 1u);
    EXPECT_THAT(c.problems[0], HasSubstr(k.problem));
    // Its calls through [slot] are counted, not named; the Declare still is.
    const ProcedureCode* load = At(c, Body(img, 0, 0));
    ASSERT_NE(load, nullptr);
    EXPECT_THAT(CallLines(*load), Contains("declare user32!mouse_event x1"));
    // The intact file gives this procedure a single indirect call, so four or more shows that
    // calls through import slots were added to the count and not dropped.
    EXPECT_GE(load->indirectCalls, 4u);
  }
}

// Walks hand-made bytes with no file behind them. The same walker is used three times, which also
// shows that a walk starts afresh and keeps nothing of the one before.
TEST(ProcedureWalkTest, TheInstructionBudgetEndsAWalk) {
  // Nops of one byte with a ret at offset 40: the walk reads offsets 0 to 40, which is 41
  // instructions, and ends at 41 though the section goes on to 64.
  std::vector<std::uint8_t> bytes(64, 0x90);
  bytes[40] = 0xC3;
  CodeView view;
  view.bytes = bytes.data();
  view.first = 0x401000;
  view.end = view.first + 64;
  // With the end of the literal area at its start the area is empty, so no operand can be taken
  // for a text.
  view.literalEnd = view.first;
  LiteralTable literals;
  ProcedureWalker walker(view, literals);
  // Walk lowers this through the reference: 100 less 41 instructions leaves 59. Several walks can
  // therefore share one limit.
  std::size_t budget = 100;
  walker.Walk(view.first, view.end, nullptr, budget);
  EXPECT_EQ(walker.instructions.size(), 41u);
  EXPECT_EQ(walker.end, view.first + 41);
  EXPECT_THAT(walker.problems, IsEmpty());
  EXPECT_EQ(budget, 59u);
  // Three instructions use up the budget, and the problem names offset 3, the first address left
  // unread.
  budget = 3;
  walker.Walk(view.first, view.end, nullptr, budget);
  EXPECT_EQ(walker.instructions.size(), 3u);
  EXPECT_TRUE(walker.budgetSpent);
  EXPECT_THAT(walker.problems, ElementsAre("the instruction limit ends its walk at " +
                                           CodeAddressText(view.first + 3)));
  // A start outside the section is no walk at all.
  budget = 100;
  // The start equals the section's end, which is already outside because the end is exclusive. The
  // instructions of the earlier walk must be gone and no end may be set.
  walker.Walk(view.end, view.end + 16, nullptr, budget);
  EXPECT_TRUE(walker.instructions.empty());
  EXPECT_FALSE(walker.end);
  EXPECT_THAT(walker.problems, ElementsAre(HasSubstr("starts outside the code section at")));
}

// Paths walked after the ones behind them, one across a boundary of the
// walk's marks, one sharing bytes with another: the instructions come in
// address order whatever order their paths were walked in.
TEST(ProcedureWalkTest, PathsWalkedInAnyOrderGiveTheInstructionsInAddressOrder) {
  // Offsets are relative to the start of the section. The end expected is that of the highest
  // instruction, not of the one walked last.
  struct Case {
    const char* what;
    std::vector<std::pair<std::ptrdiff_t, std::string>> code;  // offset, bytes
    std::vector<std::uint32_t> starts;                         // offsets, in address order
    std::uint32_t end;
  };
  // In the first case the jump at 0 goes to 5 + 0x3E3 = 1000 and the one there back to 1005 - 497
  // = 508, where a 5-byte mov covers 508 to 512 and so crosses 512. In the second the mov at 7
  // holds C3 as its first operand byte, and the jump at 2 lands on that byte at 8 as a ret, so 7
  // and 8 are both instruction starts.
  const Case cases[] = {
      {"forward, back, across 512 bytes",
       {{0, std::string("\xE9\xE3\x03\x00\x00", 5)},         // jmp 3E8h
        {1000, std::string("\xE9\x0F\xFE\xFF\xFF", 5)},      // jmp 1FCh
        {508, std::string("\xB8\x01\x02\x03\x04\xC3", 6)}},  // mov eax, imm; ret
       {0, 508, 513, 1000},
       1005},
      {"a path that runs over the start of one walked before",
       {{0, std::string("\x74\x05\xEB\x04", 4)},           // je 7; jmp 8
        {7, std::string("\xB8\xC3\x90\x90\x90\xC3", 6)}},  // mov eax, imm (a ret at 8); ret
       {0, 2, 7, 8, 12},
       13},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The filler is int3, so a walk that strays from the given paths adds instructions and fails
    // the comparison.
    std::vector<std::uint8_t> bytes(1024, 0xCC);
    for (const auto& [at, b] : k.code) std::copy(b.begin(), b.end(), bytes.begin() + at);
    CodeView view;
    view.bytes = bytes.data();
    view.first = 0x401000;
    view.end = view.first + static_cast<std::uint32_t>(bytes.size());
    view.literalEnd = view.first;
    LiteralTable literals;
    ProcedureWalker walker(view, literals);
    std::size_t budget = 100;
    walker.Walk(view.first, view.end, nullptr, budget);
    std::vector<std::uint32_t> starts;
    for (const WalkedInstruction& w : walker.instructions) starts.push_back(w.address - view.first);
    EXPECT_THAT(starts, ElementsAreArray(k.starts));
    EXPECT_EQ(walker.end, view.first + k.end);
    EXPECT_THAT(walker.problems, IsEmpty());
  }
}

// Each procedure of a chain found by the call of the one before, so each is
// walked while nothing after it is known: its limit is the far end of a
// large section, and its walk must cost what it reads, not that distance.
TEST_F(ReadCodeTest, AChainOfCallsToTheEndOfALargeSectionIsWalkedAsFound) {
  constexpr std::size_t kChain = 2000;
  // At 2000 procedures, a cost of the whole 16 MiB for each would come to about 31 GiB. Nothing
  // here measures time; such a cost would show as a test that hardly ends.
  constexpr std::size_t kSection = std::size_t{16} << 20;
  ProjectDesc p = fixture::NativeCodeProject();
  auto& chain = p.modules[1].procedures;
  chain.resize(2);  // Sub Main, then the chain from the procedure it calls
  // Sub Main is the one way into the chain: it calls procedure 1, which calls 2, and so on to
  // 1999.
  chain[0].body = {code::Prologue(), code::CallProcedure(1, 1), code::Epilogue()};
  for (std::size_t k = 1; k < kChain; ++k) {
    fixture::ProcedureDesc next;
    next.body = {code::Prologue(), code::CallProcedure(1, k + 1), code::Epilogue()};
    // The last one must call nothing, since the procedure k + 1 would name does not exist.
    if (k + 1 == kChain) next.body = {code::Prologue(), code::Epilogue()};
    // The sample's second procedure is replaced in place and the rest are added after it, so the
    // index in the chain stays the index that CallProcedure uses.
    if (k < chain.size())
      chain[k] = next;
    else
      chain.push_back(next);
  }
  p.modules[1].methodCount = static_cast<std::uint32_t>(kChain);
  Image img = fixture::BuildVbImage(p);
  // The file is grown before the header is changed, so that the section's bytes really exist. The
  // filler is int3, not code that runs on.
  img.PadTo(kSection + 0x1000, 0xCC);
  img.Put32(img.at.sectionTable + fixture::field::kSectionRawSize, kSection);
  img.Put32(img.at.sectionTable + fixture::field::kSectionVirtualSize, kSection);
  const ProgramCode c = Read(img);
  EXPECT_THAT(c.problems, IsEmpty());
  std::size_t found = 0;
  for (const ProcedureCode& proc : c.modules[1].code) {
    found += proc.discovered;
    EXPECT_THAT(proc.problems, IsEmpty());
  }
  // All 2000 count as discovered, Sub Main included, because no table of the module lists them.
  EXPECT_EQ(found, kChain);
}

TEST_F(ReadCodeTest, AFileThatCannotBeReadGivesOneProblem) {
  // An empty description is enough here: the file cannot be opened, so there is nothing for it to
  // match.
  const ProgramDescription none;
  EXPECT_THAT(ReadCode((dir_ / "missing.exe").string(), {}, none).problems,
              ElementsAre("Cannot open file."));
  const std::string notVb = WriteImage(fixture::BuildNonVbPe(), "notvb.exe");
  // The description of such a file is handed on as it is; the two steps together must still report
  // one problem, not one each.
  const ProgramCode c = ReadCode(notVb, {}, DescribeProgram(notVb));
  ASSERT_EQ(c.problems.size(), 1u);
  EXPECT_THAT(c.problems[0], HasSubstr("not a VB executable"));
  // A program the code reading has no code for: its procedures as located.
  const ProgramCode ledger = Read(fixture::BuildVbImage(fixture::CodeProject()));
  EXPECT_THAT(ledger.problems, IsEmpty());
  ASSERT_EQ(ledger.modules.size(), 3u);
  // Compared with the description that Read has just stored: a procedure whose code cannot be read
  // must not drop out of the list.
  EXPECT_EQ(ledger.modules[0].code.size(), description_.modules[0].code.size());
}

TEST_F(ReadCodeTest, PCodeModulesGiveTheirPools) {
  const Image img = fixture::BuildVbImage(fixture::PCodePoolProject());
  const ProgramCode c = Read(img);
  EXPECT_THAT(c.problems, IsEmpty());
  ASSERT_EQ(c.modules.size(), 3u);
  ASSERT_TRUE(c.modules[0].pool);
  const PoolFacts& pool = *c.modules[0].pool;
  // The four entries are the two strings, the one Declare and the one import checked below, so
  // nothing in the pool is left unaccounted for.
  EXPECT_EQ(pool.entries, 4u);
  EXPECT_THAT(Texts(pool.strings), ElementsAre("Saved", ""));
  EXPECT_THAT(pool.declares, ElementsAre(DeclareFacts{"kernel32", "Beep"}));
  ASSERT_EQ(pool.imports.size(), 1u);
  EXPECT_EQ(pool.imports[0].function, "rtcMsgBox");
  ASSERT_TRUE(c.modules[1].pool);
  EXPECT_THAT(Texts(c.modules[1].pool->strings), ElementsAre("Amount"));
  // P-code is not decoded: each procedure as located, with no end.
  ASSERT_FALSE(c.modules[0].code.empty());
  for (const ProcedureCode& p : c.modules[0].code) {
    // The flag tells a reader of the result why there is no end: the body is known by its place
    // only.
    EXPECT_TRUE(p.procedure.pcode);
    EXPECT_FALSE(p.end);
  }
}

TEST_F(ReadCodeTest, TheListingAnnotatesCallsLiteralsAndTables) {
  const Image img = fixture::BuildVbImage(fixture::NativeCodeProject());
  const ProgramCode c = Read(img);
  // The lister works from the path and description kept by Read together with its result, so Read
  // has to run first and all three must belong to the same image.
  CodeLister lister(path_, {}, description_, c);
  const ProcedureCode* click = At(c, Body(img, 0, 1));
  ASSERT_NE(click, nullptr);
  const Listing l = lister.List(*click);
  EXPECT_THAT(l.problems, IsEmpty());
  std::vector<std::string> annotated, data;
  // Data lines are gathered apart from annotated ones, so the tables can be compared exactly while
  // the annotations are only searched for.
  for (const ListingLine& line : l.lines) {
    if (line.kind == ListingLine::Kind::kData) data.push_back(line.text);
    if (!line.annotation.empty()) annotated.push_back(line.text + " ; " + line.annotation);
  }
  // The annotation shows the literal escaped: each backslash of the path is doubled and the text
  // is in quotes.
  EXPECT_THAT(annotated, Contains(HasSubstr("; \"C:\\\\temp\\\\log.txt\"")));
  EXPECT_THAT(annotated, Contains(HasSubstr("; MSVBVM60.DLL!rtcShell")));
  EXPECT_THAT(annotated, Contains(HasSubstr("; kernel32!#23")));
  // Addresses taken: the SEH frame's handler, through its import thunk.
  EXPECT_THAT(annotated, Contains(HasSubstr("; MSVBVM60.DLL!__vbaExceptHandler")));
  // The jump table is shown as one dd per target and the byte index table as a single db. Its 0,
  // 1, 1 sends the first value to case0 and the other two to case1.
  EXPECT_THAT(data, ElementsAre("dd " + CodeAddressText(LabelAt(img, 0, 1, "case0")) + "h",
                                "dd " + CodeAddressText(LabelAt(img, 0, 1, "case1")) + "h",
                                "db 00h, 01h, 01h"));
  // The lines at the front, at the back and at index 1 are used below, so at least two must exist.
  ASSERT_GE(l.lines.size(), 2u);
  EXPECT_EQ(l.lines.front().kind, ListingLine::Kind::kNote);
  EXPECT_THAT(l.lines.front().text, HasSubstr("cmdGo_Click (frmMain) start "));
  EXPECT_EQ(l.lines.back().text, "end of cmdGo_Click (frmMain)");
  EXPECT_EQ(l.lines.back().address, *click->end);
  // Instructions in address order, Intel syntax.
  EXPECT_EQ(l.lines[1].text, "push ebp");
  // The first and last lines are notes and are left out of the comparison. The strict less-than
  // still allows several lines at one address.
  EXPECT_TRUE(std::is_sorted(
      l.lines.begin() + 1, l.lines.end() - 1,
      [](const ListingLine& a, const ListingLine& b) { return a.address < b.address; }));
  // A call to a procedure names it and gives its start.
  const Listing load = lister.List(*At(c, Body(img, 0, 0)));
  const auto total =
      std::find_if(load.lines.begin(), load.lines.end(),
                   [](const ListingLine& line) { return line.annotation == "Total"; });
  ASSERT_NE(total, load.lines.end());
  // The annotation is for the reader; the target is the address by which the line leads to the
  // procedure.
  EXPECT_EQ(total->target, Body(img, 0, 2));
  EXPECT_THAT(load.lines, Contains(::testing::Field(&ListingLine::annotation, "info block")));
  // AddressOf: Sub Main pushes a procedure's address.
  const Listing main = lister.List(*At(c, Body(img, 1, 0)));
  // Both the target and the push are asked for, so a call to the same procedure would not satisfy
  // the search.
  const auto taken =
      std::find_if(main.lines.begin(), main.lines.end(), [&](const ListingLine& line) {
        return line.target == Body(img, 1, 2) && line.text.starts_with("push ");
      });
  ASSERT_NE(taken, main.lines.end());
  EXPECT_EQ(taken->annotation, "sub_" + CodeAddressText(Body(img, 1, 2)));
}

TEST(LiteralDecodeTest, OnlyTextsInTheLiteralFormPass) {
  struct Case {
    const char* what;
    std::string bytes;  // from the length on; the text starts at +4
    std::optional<std::string> text;
    std::uint32_t shift = 0;  // the reference points this far past the text
  };
  // Builds a well-formed literal: the length in bytes as four bytes, the UTF-16 text, and a
  // two-byte terminator. The text "ab" becomes 04 00 00 00, 61 00 62 00, 00 00. Its callers pass
  // explicit sizes because the texts hold zero bytes.
  const auto form = [](std::string units) {
    const auto n = static_cast<std::uint32_t>(units.size());
    std::string out = {static_cast<char>(n), static_cast<char>(n >> 8), 0, 0};
    return out + units + std::string(2, '\0');
  };
  // With the four bytes put before it this makes 16 bytes in perfect literal form, so only a check
  // for GUIDs can turn it down.
  const std::string guidTail("\x99\x66\xCF\x11\xB7\x0C\x00\xAA\x00\x60\xD3\x93", 12);
  const Case cases[] = {
      {"a text", form(std::string("a\0b\0", 4)), "ab"},
      {"empty", form(""), ""},
      {"tab and ESC", form(std::string("\t\0\x1B\0", 4)), "\t\x1B"},
      {"all NUL", form(std::string(4, '\0')), std::string(2, '\0')},
      {"a NUL inside", form(std::string("a\0\0\0b\0", 6)), std::nullopt},
      {"a control character", form(std::string("\x01\0", 2)), std::nullopt},
      {"private use", form(std::string("\x00\xE0", 2)), std::nullopt},
      {"a specials character", form(std::string("\xF0\xFF", 2)), std::nullopt},
      {"a control's GUID", form(std::string("\x12\x34\x56\x78", 4) + guidTail), std::nullopt},
      {"an odd length", std::string("\x03\0\0\0a\0b\0\0\0", 10), std::nullopt},
      {"no terminator", std::string("\x02\0\0\0a\0b\0", 8), std::nullopt},
      {"not 4-aligned", form(std::string("a\0", 2)), std::nullopt, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The filler on both sides is not zero, so the case without a terminator does not get one by
    // accident from what follows.
    std::vector<std::uint8_t> bytes(16, 0x90);
    bytes.insert(bytes.end(), k.bytes.begin(), k.bytes.end());
    bytes.resize(bytes.size() + 16, 0x90);
    CodeView view;
    view.bytes = bytes.data();
    view.first = 0x401000;
    view.end = view.first + static_cast<std::uint32_t>(bytes.size());
    view.literalEnd = view.end;
    // The length starts after 16 filler bytes and the text 4 bytes later, at 20, which is a
    // multiple of 4. The shift of 2 in the last case breaks that alignment.
    EXPECT_EQ(LiteralTable::Decode(view.first + 20 + k.shift, view), k.text);
  }
  // Past the literal area nothing is a literal.
  std::vector<std::uint8_t> bytes(4, 0);
  const std::string one = form(std::string("a\0", 2));
  bytes.insert(bytes.end(), one.begin(), one.end());
  CodeView view;
  view.bytes = bytes.data();
  view.first = 0x401000;
  view.end = view.first + static_cast<std::uint32_t>(bytes.size());
  // The text starts at offset 8, after 4 zero bytes and the 4-byte length. An area that ends right
  // there excludes it, so the limit is exclusive; moving the limit on makes the same bytes a
  // literal.
  view.literalEnd = view.first + 8;
  EXPECT_EQ(LiteralTable::Decode(view.first + 8, view), std::nullopt);
  view.literalEnd = view.end;
  EXPECT_EQ(LiteralTable::Decode(view.first + 8, view), "a");
}

TEST(CodeTablesTest, RuntimeOrdinalsAndTouchesAreLookedUp) {
  EXPECT_EQ(RuntimeExportName("MSVBVM60.DLL", 595), "rtcMsgBox");
  EXPECT_EQ(RuntimeExportName("msvbvm60.dll", 644), "VarPtr");
  EXPECT_EQ(RuntimeExportName("MSVBVM50.DLL", 595), "rtcMsgBox");
  // An ordinal the runtime does not have, or a DLL that is not the runtime, gives an empty name
  // and no error.
  EXPECT_EQ(RuntimeExportName("MSVBVM60.DLL", 99), "");
  EXPECT_EQ(RuntimeExportName("USER32.DLL", 595), "");
  const auto categories = TouchCategories();
  // The lookup gives an index into the category list, or nothing; the dash stands for a function
  // that belongs to no category.
  const auto category = [&](std::string_view f) -> std::string {
    const auto i = TouchCategoryOf(f);
    return i ? std::string(categories[*i]) : "-";
  };
  struct Case {
    std::string_view function, category;
  };
  // Names match whatever their case and with or without the A or W at the end, so RegOpenKeyExA
  // and regopenkeyex agree. The lone "A" guards the stripping of that suffix: nothing is left of
  // it, and it must match no category.
  const Case cases[] = {{"RegOpenKeyExA", "registry"},
                        {"regopenkeyex", "registry"},
                        {"CreateFileW", "files"},
                        {"rtcShell", "processes"},
                        {"mouse_event", "windows and input"},
                        {"socket", "network"},
                        {"VirtualAllocEx", "memory"},
                        {"rtcMsgBoxA", "windows and input"},
                        {"__vbaFreeStr", "-"},
                        {"A", "-"},
                        {"", "-"}};
  for (const Case& k : cases) EXPECT_EQ(category(k.function), k.category) << k.function;
}

}  // namespace
}  // namespace kovrel::test
