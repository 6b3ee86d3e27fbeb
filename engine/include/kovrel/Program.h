// The engine's second operation: what an analyst asks of a VB program first
// (P-code or native, where it starts, its Declares, the procedures of each
// module, the event handlers of each control), as a plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovrel/Engine.h"

namespace kovrel {

enum class Runtime { kUnknown, kVb5, kVb6 };
enum class CodeKind { kUnknown, kNative, kPCode };
enum class ModuleKind {
  kModule,
  kForm,
  kMdiForm,
  kClass,
  kUserControl,
  kPropertyPage,
  kUserDocument,
  kDesigner,
};

/// "VB5", "VB6"; empty when unknown.
std::string_view RuntimeName(Runtime runtime);
/// "native", "p-code"; empty when unknown.
std::string_view CodeKindName(CodeKind code);
/// "module", "form", "MDI form", "class", "user control", "property page",
/// "user document", "designer".
std::string_view ModuleKindName(ModuleKind kind);

struct HandlerFacts {
  std::string event;    // the event's name, or "Event N" for a slot we cannot name
  std::int32_t offset;  // file offset of the handler
  std::uint32_t slot = 0;
  /// Whether event is the event's real name.
  bool named = true;
  /// An ActiveX control's or own user control's event: its DISPID in the
  /// class's events interface, where the program tells it.
  std::optional<std::int32_t> dispid = std::nullopt;

  bool operator==(const HandlerFacts&) const = default;
};

/// How a handler is shown: its event, "Event 9 (DISPID 4)" for an unnamed
/// one whose DISPID is known.
std::string HandlerLabel(const HandlerFacts& handler);

struct ControlFacts {
  std::string name;
  /// The class its GUID names ("CommandButton", "Form", "Class"), the GUID in
  /// registry form for one we do not know, empty when it could not be read.
  std::string type;
  /// One per event slot that holds a handler, in slot order.
  std::vector<HandlerFacts> handlers;
  /// An ActiveX control's or own user control's: the OCX file its class
  /// comes from, empty for a class of the program itself.
  std::optional<std::string> ocx = std::nullopt;

  bool operator==(const ControlFacts&) const = default;
};

/// Where one procedure's code lies.
struct ProcedureFacts {
  /// "Control_Event" for an event handler whose event is known, else the
  /// name the file keeps for it; none when neither.
  std::optional<std::string> name;
  /// Its place among the module's methods, Declares first, where the file tells it.
  std::optional<std::uint32_t> index;
  /// Virtual address: the first instruction of native code, or the P-code
  /// procedure's descriptor.
  std::uint32_t address = 0;
  std::int32_t offset = 0;  // the address's file offset
  bool pcode = false;
  /// Bytes of P-code, which lie just before the descriptor.
  std::optional<std::uint32_t> pcodeSize;

  bool operator==(const ProcedureFacts&) const = default;
};

struct ModuleFacts {
  std::string name;
  ModuleKind kind = ModuleKind::kClass;
  /// Declares and procedures together, as the module counts them.
  std::uint32_t procedureCount = 0;
  /// The names the file keeps, in procedure order (a Property Get and Let
  /// share one name and appear twice); a standard module keeps none.
  std::vector<std::string> procedures;
  /// Forms, user controls and classes only; the object's own record included.
  std::vector<ControlFacts> controls;
  /// Forms, classes, user controls, property pages and designers: each
  /// procedure whose code the file locates, in address order (procedures
  /// folded onto one body share its address). Filled only when asked for.
  std::vector<ProcedureFacts> code;

  bool operator==(const ModuleFacts&) const = default;
};

struct DeclareFacts {
  std::string library;
  std::string function;  // the entry point: its Alias, else the declared name

  bool operator==(const DeclareFacts&) const = default;
};

struct ProjectFacts {
  std::string name;
  std::optional<std::string> exeName;
  std::optional<std::string> description;
  std::optional<std::string> helpFile;

  bool operator==(const ProjectFacts&) const = default;
};

struct ProgramDescription {
  Runtime runtime = Runtime::kUnknown;
  CodeKind code = CodeKind::kUnknown;
  /// File offset of Sub Main; none when a form starts the program.
  std::optional<std::int32_t> subMain;
  /// Sub Main's address as the header stores it.
  std::optional<std::uint32_t> subMainAddress;
  /// The image base addresses are read against.
  std::uint32_t imageBase = FixedImageBase;
  ProjectFacts project;
  std::vector<DeclareFacts> declares;
  std::vector<ModuleFacts> modules;
  /// One short text for each structure that could not be read; what it
  /// would have given is left empty.
  std::vector<std::string> problems;

  bool operator==(const ProgramDescription&) const = default;
};

/// Reads the program at path with the run's reading rules and address map,
/// after the same image checks. Never throws: a file that is not a VB program gives one
/// problem (the reason the run would give) and nothing else.
ProgramDescription DescribeProgram(std::string_view path);

/// DescribeProgram with a run's options: literal reads addresses with the
/// fixed base as such a run does; maxNodes bounds the modules, controls,
/// procedure slots and external table entries read in all, the rest being
/// left out with a problem.
ProgramDescription DescribeProgram(std::string_view path, const AnalyzeOptions& options);

/// Whether DescribeProgram also finds where each procedure's code lies.
enum class CodeReading { kSkip, kLocate };

/// DescribeProgram with a run's options that, with kLocate, also fills each
/// module's code: native procedures behind event thunks and the method link
/// table, P-code descriptors behind stubs and the method table. A thunk,
/// stub or table that does not match what VB writes is left out with a
/// problem; table entries count against maxNodes.
ProgramDescription DescribeProgram(std::string_view path, const AnalyzeOptions& options,
                                   CodeReading code);

/// Takes one module as it is read, with the description read so far: all but
/// the modules and the problems is complete by the first module.
using ModuleReader = std::function<void(const ProgramDescription& head, ModuleFacts& module)>;

/// DescribeProgram handing each module to each as soon as it is read, in the
/// same order, and keeping none: the value returned holds all the rest.
/// The module handed over is one value used again for the next, so each
/// moves out what it keeps; memory then follows the largest module, not the
/// file. A module the item limit cuts short is handed over with what it has.
ProgramDescription DescribeProgram(std::string_view path, const AnalyzeOptions& options,
                                   CodeReading code, const ModuleReader& each);

/// The same two of a path or of bytes in memory.
ProgramDescription DescribeProgram(const Source& source, const AnalyzeOptions& options,
                                   CodeReading code);
ProgramDescription DescribeProgram(const Source& source, const AnalyzeOptions& options,
                                   CodeReading code, const ModuleReader& each);

}  // namespace kovrel
