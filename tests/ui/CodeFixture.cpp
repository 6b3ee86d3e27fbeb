#include "CodeFixture.h"

#include <chrono>
#include <thread>

namespace kovrel::uitest {
namespace {

ProcedureCode Procedure(std::optional<std::string> name, std::uint32_t address,
                        std::uint32_t instructions) {
  ProcedureCode p;
  p.procedure.name = std::move(name);
  p.procedure.address = address;
  p.procedure.offset = static_cast<std::int32_t>(address - 0x400000);
  p.end = address + instructions * 4;
  p.instructions = instructions;
  return p;
}

CallFacts Api(CallKind kind, std::string library, std::string function,
              std::vector<std::uint32_t> at) {
  CallFacts call;
  call.kind = kind;
  call.library = std::move(library);
  call.function = std::move(function);
  call.at = std::move(at);
  return call;
}

CallFacts ToProcedure(std::uint32_t address, std::vector<std::uint32_t> at) {
  CallFacts call;
  call.kind = CallKind::kProcedure;
  call.address = address;
  call.at = std::move(at);
  return call;
}

ModuleFacts Module(std::string name, ModuleKind kind) {
  ModuleFacts m;
  m.name = std::move(name);
  m.kind = kind;
  return m;
}

}  // namespace

HandBuiltProgram HandBuilt() {
  HandBuiltProgram built;
  ProgramDescription& program = built.program;
  program.project.name = "Clicker";
  program.runtime = Runtime::kVb6;
  program.code = CodeKind::kNative;
  program.modules = {Module("frmMain", ModuleKind::kForm), Module("modMain", ModuleKind::kModule),
                     Module("modA", ModuleKind::kModule), Module("modB", ModuleKind::kModule),
                     Module("clsPcode", ModuleKind::kClass)};
  ModuleFacts& form = program.modules[0];
  form.controls = {{"cmdOK", "CommandButton", {{"Click", 0x1C00}}}};
  auto ok = Procedure("cmdOK_Click", 0x401000, 40);
  auto helper = Procedure("Helper", 0x401100, 12);
  auto longOne = Procedure("Long", 0x410000, 100'000);
  form.code = {ok.procedure, helper.procedure, longOne.procedure};
  form.procedures = {"cmdOK_Click", "Helper", "Long"};
  auto pcode = Procedure("Run", 0x402000, 0);
  pcode.procedure.pcode = true;
  pcode.procedure.pcodeSize = 0x30;
  pcode.end.reset();
  program.modules[4].code = {pcode.procedure};

  auto code = std::make_shared<ProgramCode>();
  code->modules.resize(program.modules.size());
  ok.calls = {Api(CallKind::kDeclare, "user32", "mouse_event", {0x401010, 0x401020}),
              Api(CallKind::kImport, "MSVBVM60.DLL", "rtcShell", {0x401030}),
              ToProcedure(0x401100, {0x401040})};
  ok.strings = {{"notepad.exe", 0x403000}, {kLongText, 0x403100}};
  ok.touches = {"processes"};
  helper.strings = {{"notepad.exe", 0x403000}};
  helper.callers = {0x401000};
  code->modules[0].code = {ok, helper, longOne};
  auto found = Procedure(std::nullopt, 0x401200, 8);
  found.discovered = true;
  code->modules[1].code = {found};
  auto grouped = Procedure(std::nullopt, 0x401300, 8);
  grouped.discovered = true;
  code->groups = {{{2, 3}, {grouped}}};
  auto loose = Procedure(std::nullopt, 0x401400, 8);
  loose.discovered = true;
  loose.calls = {ToProcedure(0x401400, {0x401404})};
  loose.callers = {0x401400};
  code->unplaced = {loose};
  PoolFacts pool;
  pool.entries = 3;
  pool.strings = {{"Hello", 0x404000}};
  pool.declares = {{"kernel32", "Sleep"}};
  CallFacts rtc = Api(CallKind::kImport, "MSVBVM60.DLL", "rtcMsgBox", {});
  rtc.address = 0x405000;
  pool.imports = {rtc};
  code->modules[4] = {{pcode}, pool};

  built.code = code;
  built.index = std::make_shared<ui::CodeIndex>(program, code);
  return built;
}

ListingLine Instruction(std::uint32_t address, std::vector<std::uint8_t> bytes, std::string text,
                        std::string annotation, std::optional<std::uint32_t> target) {
  ListingLine line;
  line.address = address;
  for (std::size_t k = 0; k < bytes.size() && k < line.bytes.size(); ++k) line.bytes[k] = bytes[k];
  line.length = static_cast<std::uint8_t>(bytes.size());
  line.text = std::move(text);
  line.annotation = std::move(annotation);
  line.target = target;
  return line;
}

ListingLine Note(std::uint32_t address, std::string text) {
  ListingLine line;
  line.kind = ListingLine::Kind::kNote;
  line.address = address;
  line.text = std::move(text);
  return line;
}

Listing MadeListings::List(const ProcedureCode& procedure) {
  while (hold_ != nullptr && hold_->load())
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto it = listings_.find(procedure.procedure.address);
  if (it != listings_.end()) return it->second;
  return {{Note(procedure.procedure.address, "no listing made")}, {}};
}

std::map<std::uint32_t, Listing> HandBuiltListings() {
  std::map<std::uint32_t, Listing> made;
  made[0x401000] = {{
                        Note(0x401000, "start of cmdOK_Click"),
                        Instruction(0x401000, {0x55}, "push ebp"),
                        Instruction(0x401001, {0x8B, 0xEC}, "mov ebp, esp"),
                        Instruction(0x401010, {0xFF, 0x15, 0x00, 0x50, 0x40, 0x00},
                                    "call [0x00405000]", "user32!mouse_event"),
                        Instruction(0x401020, {0xFF, 0x15, 0x00, 0x50, 0x40, 0x00},
                                    "call [0x00405000]", "user32!mouse_event"),
                        Instruction(0x401028, {0x68, 0x00, 0x30, 0x40, 0x00}, "push 0x00403000",
                                    "\"notepad.exe\""),
                        Instruction(0x401030, {0xFF, 0x15, 0x04, 0x50, 0x40, 0x00},
                                    "call [0x00405004]", "MSVBVM60!rtcShell"),
                        Instruction(0x401040, {0xE8, 0xBB, 0x00, 0x00, 0x00}, "call 0x00401100",
                                    "Helper", 0x401100),
                        Instruction(0x401045, {0xC3}, "ret"),
                        Note(0x401046, "end of cmdOK_Click"),
                    },
                    {}};
  made[0x401100] = {{
                        Note(0x401100, "start of Helper"),
                        Instruction(0x401100, {0x68, 0x00, 0x30, 0x40, 0x00}, "push 0x00403000",
                                    "\"notepad.exe\""),
                        Instruction(0x401105, {0xC3}, "ret"),
                        Note(0x401106, "end of Helper"),
                    },
                    {}};
  made[0x401400] = {{
                        Instruction(0x401400, {0x90}, "nop"),
                        Instruction(0x401404, {0xE8, 0xF7, 0xFF, 0xFF, 0xFF}, "call 0x00401400",
                                    "proc_00401400", 0x401400),
                    },
                    {}};
  made[0x402000] = {{
                        Note(0x401FD0, "P-code from 00401FD0 to 00402000, descriptor at 00402000"),
                        Note(0x402000, "P-code is not decoded"),
                    },
                    {}};
  return made;
}

Listing LongListing(std::uint32_t address, std::size_t count, std::uint32_t target) {
  Listing listing;
  listing.lines.reserve(count + 2);
  listing.lines.push_back(Note(address, "start of a long procedure"));
  for (std::size_t k = 0; k < count; ++k) {
    const auto at = address + static_cast<std::uint32_t>(k * 2);
    if (k % 1000 == 999)
      listing.lines.push_back(Instruction(at, {0xE8, 0, 0, 0, 0}, "call target", "Helper", target));
    else
      listing.lines.push_back(Instruction(at, {0x33, 0xC0}, "xor eax, eax"));
  }
  listing.lines.push_back(
      Note(address + static_cast<std::uint32_t>(count * 2), "end of a long procedure"));
  return listing;
}

}  // namespace kovrel::uitest
