// The two output formats of kovrel-dump, written from a recorded run.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "kovrel/Code.h"
#include "kovrel/Forms.h"
#include "kovrel/Program.h"
#include "kovrel/formats/CollectingSink.h"

namespace kovrel::formats {

/// Writes text so that a terminal shows it and does not act on it: C0
/// controls, DEL, the C1 controls U+0080..U+009F and every byte that is not
/// part of valid UTF-8 become \xNN (lowercase hex, one per byte); a backslash
/// becomes \\ so the escaping stays unambiguous. Everything else is copied.
void WriteTerminalSafe(std::ostream& out, std::string_view text);
std::string TerminalSafe(std::string_view text);
/// The same, a backslash copied as it is unless escapeBackslash: for a text
/// whose backslashes are escapes of its own (a literal as the listing
/// quotes it).
void WriteTerminalSafe(std::ostream& out, std::string_view text, bool escapeBackslash);

/// Eight uppercase hex digits, as a disassembler shows a virtual address.
std::string AddressText(std::uint32_t address);

/// The text format: the log lines, then one line per node, indented two
/// spaces per level ("caption  [icon N]", or "[no icon]" when none was set),
/// each node's Key=Value lines beneath it, indented four spaces further than
/// the node. Every line ends with '\n'.
void WriteText(std::ostream& out, const CollectingSink& run);

/// The shape of a JSON Lines record, its last key "format". Raised when a
/// key is removed or renamed, a value changes its type or meaning or keys
/// change their order; a key added leaves it as it is.
inline constexpr int kJsonFormat = 1;

/// One JSON Lines record, ending with '\n':
/// {"path":...,"log":[...],"tree":[NODE],"format":1}, NODE being
/// {"caption":...,"image":N,"expanded":B,"properties":[...],"children":[NODE...]}.
/// Written node by node rather than as one document. Invalid UTF-8 (only
/// possible in the path and the file name of the first log line) becomes
/// U+FFFD, so the line is always valid UTF-8. A file the run read unpacked
/// has a "packed" key between "path" and "log": {"packer":"UPX","version",
/// "method","filter","packedSize","unpackedSize"} (the version null when
/// the packer left none, the filter's id as a number, the sizes those of
/// the compressed data and of what they decompress to); other files have
/// none. With a program description, a
/// "program" key follows "tree":
/// {"runtime","code","subMain","project":{"name","exeName","description",
/// "helpFile"},"declares":[{"library","function"}],"modules":[{"name","kind",
/// "procedureCount","procedures":[...],"controls":[{"name","type",
/// "handlers":[{"event","offset"}]}]}],"problems":[...]}; offsets are HexText,
/// and what is unknown or absent is null.
/// With form layouts, a "forms" key follows ("tree", or "program" when there
/// is one): [{"name","type","caption","clientWidth","clientHeight",
/// "controls":[{"name","index","type","parent","left","top","width","height",
/// "caption","visible","enabled","font","properties"}],"problems",
/// "clientLeft","clientTop","mdiChild","font","properties"}], then
/// "formProblems": what kept forms from being read at all. "properties" holds
/// those no key of their own gives (not Left, Caption, ClientWidth...), each
/// {"name","value"}: a number, true/false, a text, a color as the IDE writes
/// it ("&H8000000F&"), a list of texts, or {"bytes":N} for what is not
/// decoded (pictures, an ActiveX control's state).
void WriteJsonLine(std::ostream& out, std::string_view path, const CollectingSink& run,
                   const ProgramDescription* program = nullptr,
                   const FormsDescription* forms = nullptr);

/// Reads a file's forms, handing each to the function it is given as it is
/// read (ReadForms with a per-form function); returns the problems.
using FormsReader = std::function<FormsDescription(const std::function<void(FormLayout&)>& each)>;

/// The same record, with its forms written as read calls them in: the line
/// is the same as with the whole description, but memory follows the
/// largest form rather than the file.
void WriteJsonLine(std::ostream& out, std::string_view path, const CollectingSink& run,
                   const ProgramDescription* program, const FormsReader& readForms);

/// Reads a file's program description, handing each module to the function
/// it is given as it is read (DescribeProgram with a ModuleReader); returns
/// the rest.
using ProgramReader = std::function<ProgramDescription(const ModuleReader& each)>;

/// The same record, with the program's modules written as readProgram hands
/// them over: the line is the same as with the whole description, but
/// memory follows the largest module rather than the file.
void WriteJsonLine(std::ostream& out, std::string_view path, const CollectingSink& run,
                   const ProgramReader& readProgram, const FormsDescription* forms);
void WriteJsonLine(std::ostream& out, std::string_view path, const CollectingSink& run,
                   const ProgramReader& readProgram, const FormsReader& readForms);

/// What a file's JSON Lines record holds besides the run itself.
struct JsonRecordOptions {
  bool deep = false;   // the program's description ("program")
  bool forms = false;  // the form layouts ("forms", "formProblems")
  bool code = false;   // what the code does: "program" with each module's "code" (deep or not)
};

/// The record kovrel-dump --json writes for one file: the run recorded in
/// run, then what was asked of source, each read as it is written. With the
/// code, run's results are cleared (ClearResults; its log stays) once they
/// are written and before the code is read, so that the code reading can
/// use their memory.
void WriteJsonRecord(std::ostream& out, std::string_view path, CollectingSink& run,
                     const Source& source, const AnalyzeOptions& options,
                     const JsonRecordOptions& record);

/// The record of a code reading (kovrel-dump --code): the "program" key of
/// the whole description with each module's "code" as code gives it, every
/// entry the description's keys then "discovered", "end" (eight hex digits,
/// null with no end), "calls" ([{"kind":"import"|"declare","library",
/// "function","at"} or {"kind":"procedure","address","name","at"}], "at"
/// the call sites), "indirectCalls", "strings" ([{"text","address"}]),
/// "callers", "touches" and "problems"; after "code", "pool": a P-code
/// module's {"entries","strings","declares":[{"library","function"}],
/// "imports":[{"library","function"}]}, null for native code. After
/// "modules": "moduleGroups" ([{"kind":"module group","modules":[names],
/// "code":[...]}]), "unplaced" (code entries), "touches"; the reading's
/// problems follow the description's in "problems" (ProgramProblems). Addresses are eight
/// hex digits. code must be ReadCode's value for program.
void WriteJsonLine(std::ostream& out, std::string_view path, const CollectingSink& run,
                   const ProgramDescription& program, const ProgramCode& code,
                   const FormsDescription* forms);

/// The description's problems, then those of the code reading that are not
/// among them (a file that is no program says so to both).
std::vector<std::string> ProgramProblems(const ProgramDescription& program,
                                         const ProgramCode& code);

/// The program description as a text block: "Program", then indented
/// "Key: value" lines, each module with its controls and their handlers
/// beneath it, problems last. Texts are escaped as WriteTerminalSafe does.
void WriteProgramText(std::ostream& out, const ProgramDescription& program);
/// The same block with the code reading: each Code line gains ", discovered"
/// and its end (", end 00402C48", or ", no end" for native code that has
/// none), and beneath it a line for each call target ("Calls import
/// MSVBVM60.DLL!rtcMsgBox at 00402C1A, 00402C30", "Calls declare
/// user32!mouse_event at ...", "Calls procedure 00402E00 (Name) at ..."),
/// "Indirect calls: N", each literal ("String 00401044 \"Hello\""),
/// "Called by ...", "Touches: ..." and its problems; a P-code module's
/// "Pool: N entries" with its literals, Declares and imports. After the
/// modules: each "Module group A, B" and the "No module" procedures with
/// their code, and "Touches: ..." for the program.
void WriteProgramText(std::ostream& out, const ProgramDescription& program,
                      const ProgramCode& code);
/// The same block, each module written as readProgram hands it over.
void WriteProgramText(std::ostream& out, const ProgramReader& readProgram);

/// The form layouts as a text block: "Forms", then each form with its
/// controls beneath it (type, parent, geometry, caption, what is not visible
/// or not enabled), problems last. Texts are escaped as WriteTerminalSafe does.
void WriteFormsText(std::ostream& out, const FormsDescription& forms);

}  // namespace kovrel::formats
