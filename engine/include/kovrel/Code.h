// The engine's code reading: what each native procedure does (what it
// calls, which string literals it uses, who calls it, what it touches), the
// procedures no table lists, each P-code module's constant pool, and the
// annotated listing of a procedure. Read only when asked for, after the
// program's description, from the same file by the same reading rules.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovrel/Engine.h"
#include "kovrel/Program.h"

namespace kovrel {

/// Most procedures one file's code reading walks, described and discovered
/// together (as many as the Program view reads items); the rest are left
/// out with a problem.
inline constexpr std::size_t kMaxCodeProcedures = std::size_t{1} << 18;
/// Most instructions one file's code reading decodes in all; a walk that
/// would go beyond ends there with a problem.
inline constexpr std::size_t kMaxCodeInstructions = std::size_t{1} << 23;

enum class CallKind {
  kImport,     // a function of an imported DLL, the runtime's included
  kDeclare,    // a Windows API the program declares, through its stub
  kProcedure,  // another procedure of the program
};

/// "import", "declare", "procedure".
std::string_view CallKindName(CallKind kind);

/// One target a procedure calls, with every place it calls it from.
struct CallFacts {
  CallKind kind = CallKind::kImport;
  /// Import: the DLL as the import directory names it ("MSVBVM60.DLL").
  /// Declare: its Lib text as written ("user32"). Procedure: empty.
  std::string library;
  /// Import: the function's name; a runtime ordinal named from the runtime's
  /// export table, else "ordinal N". Declare: its entry point (the Alias,
  /// else the declared name; "#N" for one declared by ordinal). Procedure:
  /// empty.
  std::string function;
  /// Procedure: the callee's start (virtual address) and its name where
  /// the file gives one.
  std::uint32_t address = 0;
  std::optional<std::string> name;
  /// Virtual addresses of the call instructions, ascending.
  std::vector<std::uint32_t> at;

  bool operator==(const CallFacts&) const = default;
};

/// A string literal some code references.
struct StringFacts {
  std::string text;           // decoded from UTF-16LE to UTF-8
  std::uint32_t address = 0;  // virtual address of the text (its first UTF-16 unit)

  bool operator==(const StringFacts&) const = default;
};

/// One procedure's code and what it does.
struct ProcedureCode {
  /// Where it lies, its name and index: as the description located it, or
  /// as discovered (then named only where the file names it, as Sub Main).
  ProcedureFacts procedure;
  /// Found by the code reading, not listed by any table.
  bool discovered = false;
  /// Native: the virtual address just past its last instruction or table.
  /// None for P-code, which is not decoded, and for a walk that could not start.
  std::optional<std::uint32_t> end;
  /// Instructions decoded on its paths.
  std::uint32_t instructions = 0;
  /// Each target once, in the order of its first call site.
  std::vector<CallFacts> calls;
  /// Calls whose target the code does not say (through a register or a
  /// table the reading cannot follow): counted, not guessed.
  std::uint32_t indirectCalls = 0;
  /// Each literal once, in the order of its first reference.
  std::vector<StringFacts> strings;
  /// Starts of the procedures that call it, ascending.
  std::vector<std::uint32_t> callers;
  /// The categories of what it calls ("files", "registry", "processes" …),
  /// each once, in the order of the categories' table.
  std::vector<std::string> touches;
  /// What ended its walk early or could not be read, one text each.
  std::vector<std::string> problems;

  bool operator==(const ProcedureCode&) const = default;
};

/// What a P-code module's constant pool references. The pool is the
/// module's, not a procedure's: which procedure uses an entry is not known.
struct PoolFacts {
  std::vector<StringFacts> strings;
  std::vector<DeclareFacts> declares;
  /// Imports the pool holds thunks of: kind kImport, no call sites.
  std::vector<CallFacts> imports;
  /// Entries the pool holds, by the count the module stores.
  std::uint32_t entries = 0;

  bool operator==(const PoolFacts&) const = default;
};

/// The code of one module of the description.
struct ModuleCode {
  /// Its procedures in address order: those the description located (in
  /// its order) and those the reading discovered and could place here.
  std::vector<ProcedureCode> code;
  /// A P-code module's constant pool; none for native code.
  std::optional<PoolFacts> pool;

  bool operator==(const ModuleCode&) const = default;
};

/// Discovered procedures that lie where any of several adjacent standard
/// modules could hold them: which one does is not known.
struct ModuleGroupCode {
  /// Indexes into the description's modules, ascending.
  std::vector<std::size_t> modules;
  std::vector<ProcedureCode> code;

  bool operator==(const ModuleGroupCode&) const = default;
};

struct ProgramCode {
  /// One per module of the description, in its order.
  std::vector<ModuleCode> modules;
  std::vector<ModuleGroupCode> groups;
  /// Discovered procedures no module can be said to hold.
  std::vector<ProcedureCode> unplaced;
  /// The categories the whole program touches, in the table's order.
  std::vector<std::string> touches;
  /// Problems of the reading as a whole (limits reached, a section that
  /// cannot be read); each procedure keeps its own.
  std::vector<std::string> problems;

  bool operator==(const ProgramCode&) const = default;
};

/// Reads what the code of the described program does. description must be
/// the whole value DescribeProgram(path, options, CodeReading::kLocate) gave
/// for the same file. Never throws: a file that cannot be read gives a
/// problem and what was read before it.
ProgramCode ReadCode(std::string_view path, const AnalyzeOptions& options,
                     const ProgramDescription& description);
/// The same of a path or of bytes in memory.
ProgramCode ReadCode(const Source& source, const AnalyzeOptions& options,
                     const ProgramDescription& description);

/// One row of a procedure's listing.
struct ListingLine {
  enum class Kind {
    kInstruction,  // a decoded instruction
    kData,         // a jump table, byte index table or info block dword
    kNote,         // a line of text of the listing's own (start, end, a problem)
  };
  Kind kind = Kind::kInstruction;
  std::uint32_t address = 0;
  /// The bytes it covers (at most 15 are shown for an instruction).
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t length = 0;
  /// Intel syntax, as Zydis formats it; a data row's value; a note's text.
  std::string text;
  /// The name or text behind a call, jump or literal operand; empty when none.
  std::string annotation;
  /// The start of the procedure a call or jump goes to, where it is one.
  std::optional<std::uint32_t> target;

  bool operator==(const ListingLine&) const = default;
};

struct Listing {
  std::vector<ListingLine> lines;  // in address order, notes where they belong
  std::vector<std::string> problems;
};

/// Lists procedures of one file: opened once, each listing decoded on
/// demand. Not for use from two threads at once.
class CodeLister {
 public:
  /// The file as ReadCode read it; description and code must outlive this.
  /// A file that cannot be opened gives listings that say so.
  CodeLister(std::string_view path, const AnalyzeOptions& options,
             const ProgramDescription& description, const ProgramCode& code);
  /// The same of a path or of bytes in memory, which must outlive this too.
  CodeLister(const Source& source, const AnalyzeOptions& options,
             const ProgramDescription& description, const ProgramCode& code);
  ~CodeLister();
  CodeLister(const CodeLister&) = delete;
  CodeLister& operator=(const CodeLister&) = delete;

  /// The annotated listing of one procedure of code (native: its
  /// instructions and tables from start to end; P-code: its range and a
  /// note that P-code is not decoded).
  Listing List(const ProcedureCode& procedure);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovrel
