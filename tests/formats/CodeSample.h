// A program description and its code reading built by hand, with a
// procedure in every place one can be and each kind of fact, for the
// writers' tests.
#pragma once

#include <optional>
#include <string>

#include "kovrel/Code.h"
#include "kovrel/Program.h"

namespace kovrel::formats::test {

inline ProcedureCode CodeAt(std::uint32_t address, std::optional<std::string> name = {},
                            bool discovered = false) {
  ProcedureCode c;
  c.procedure.address = address;
  c.procedure.offset = static_cast<std::int32_t>(address - 0x00400000);
  c.procedure.name = std::move(name);
  c.discovered = discovered;
  c.end = address + 0x30;
  return c;
}

struct CodeSample {
  ProgramDescription program;
  ProgramCode code;

  CodeSample() {
    program.runtime = Runtime::kVb6;
    program.code = CodeKind::kNative;
    program.project.name = "Clicker";
    program.declares = {{"user32", "mouse_event"}};
    program.problems = {"frmMain.cmdGo event table cannot be read at 1C40"};
    for (const char* name : {"frmMain", "modA", "modB", "clsPool"})
      program.modules.emplace_back().name = name;
    program.modules[0].kind = ModuleKind::kForm;
    program.modules[1].kind = program.modules[2].kind = ModuleKind::kModule;

    ProcedureCode click = CodeAt(0x00402C10, "cmdGo_Click");
    click.procedure.index = 2;
    click.calls = {
        {CallKind::kImport, "MSVBVM60.DLL", "rtcShell", 0, {}, {0x00402C1A, 0x00402C30}},
        {CallKind::kDeclare, "user32", "mouse_event", 0, {}, {0x00402C24}},
        {CallKind::kProcedure, {}, {}, 0x00402D00, {}, {0x00402C3A}},
        {CallKind::kProcedure, {}, {}, 0x00402C60, "Helper", {0x00402C3F}},
    };
    click.indirectCalls = 3;
    click.strings = {{"notepad.exe", 0x00401044}, {"tab\there \"q\"", 0x00401064}};
    click.touches = {"processes", "windows and input"};
    ProcedureCode helper = CodeAt(0x00402C60, "Helper");
    helper.callers = {0x00402C10};
    helper.problems = {"frmMain.Helper runs off its section at 00403000"};
    ProcedureCode found = CodeAt(0x00402CA0, {}, true);
    found.end.reset();
    code.modules.resize(4);
    code.modules[0].code = {click, helper, found};
    ProcedureCode main = CodeAt(0x00402D00, "Main", true);
    main.callers = {0x00402C10, 0x00402E00};
    code.modules[1].code = {main};

    ProcedureCode pcode = CodeAt(0x11002040, "Describe");
    pcode.procedure.pcode = true;
    pcode.procedure.pcodeSize = 12;
    pcode.end.reset();
    code.modules[3].code = {pcode};
    PoolFacts pool;
    pool.entries = 5;
    pool.strings = {{"Hello", 0x11001010}};
    pool.declares = {{"user32", "mouse_event"}};
    pool.imports = {{CallKind::kImport, "MSVBVM60.DLL", "rtcMsgBox", 0, {}, {}}};
    code.modules[3].pool = pool;

    ProcedureCode grouped = CodeAt(0x00402E00, {}, true);
    grouped.calls = {{CallKind::kProcedure, {}, {}, 0x00402D00, "Main", {0x00402E08}}};
    code.groups.push_back({{1, 2}, {grouped}});
    code.unplaced = {CodeAt(0x00403000, {}, true)};
    code.touches = {"processes", "windows and input"};
    code.problems = {"more than 262144 procedures; the rest are left out"};
  }
};

}  // namespace kovrel::formats::test
