// The annotated listing of procedures as text: what kovrel-dump --disasm
// prints and what the window copies, so the two never differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kovrel/Code.h"
#include "kovrel/Program.h"

namespace kovrel::formats {

/// One procedure of a code reading, with the name the listing, the
/// symbols and --disasm know it by.
struct NamedProcedure {
  enum class Place {
    kModule,    // a module of the description holds it
    kGroup,     // one of several adjacent standard modules does
    kUnplaced,  // no module can be said to hold it
  };
  const ProcedureCode* code = nullptr;
  /// "Module.Procedure" ("frmMain.cmdOK_Click"); a procedure without a name
  /// is Module.proc_INDEX, or Module.proc_ADDRESS without an index, and a
  /// discovered one Module.sub_ADDRESS, or sub_ADDRESS outside a module.
  /// ADDRESS is eight uppercase hex digits. Not made unique.
  std::string name;
  /// The part after "Module.": the procedure's own name, or the whole
  /// name where no module holds it.
  std::string shortName;
  Place place = Place::kModule;
  /// The module's name; a group's names joined by ", "; empty when unplaced.
  std::string owner;
};

/// Every procedure of code with its name: the modules' in the
/// description's order, then the groups', then the unplaced ones; each
/// list in its own (address) order. The values point into code.
std::vector<NamedProcedure> NameProcedures(const ProgramDescription& program,
                                           const ProgramCode& code);

/// The procedures what names, of those named: the ones whose name is what
/// (ignoring case, as VB does), else those whose short name is, else, when
/// what is an address (hex digits, 0x before them or not), the first that
/// starts there, else the first whose code holds it. Empty when none.
std::vector<const NamedProcedure*> FindProcedures(const std::vector<NamedProcedure>& named,
                                                  std::string_view what);

/// The line that heads a procedure's listing, ending with '\n':
/// "Procedure frmMain.cmdOK_Click, module frmMain, start 00402C10, end
/// 00402C48", "modules modA, modB" for a group, "no module" when unplaced,
/// then ", discovered" for a procedure no table lists; a procedure with
/// no end (P-code, a walk that could not start) says "no end". Texts are
/// escaped as WriteTerminalSafe does.
void WriteListingHeading(std::ostream& out, const NamedProcedure& procedure);

/// One listing line and its '\n': the address (eight hex digits), the
/// bytes it covers in hex (at most 16), padded to the width of ten, then
/// its text, and "  ; " and its annotation where it has one. A note has no
/// bytes and its text follows "; ". Texts are escaped as
/// WriteTerminalSafe does, so a line is always one line; an annotation in
/// quotes (a literal, whose backslashes are escapes already) keeps its
/// backslashes as they are.
void WriteListingLine(std::ostream& out, const ListingLine& line);

/// The lines [first, first + count) of the listing (as many of them as it
/// has), each as WriteListingLine writes it.
void WriteListingLines(std::ostream& out, const Listing& listing, std::size_t first,
                       std::size_t count);
/// The same lines as one text, as a clipboard takes it.
std::string ListingLinesText(const Listing& listing, std::size_t first, std::size_t count);

/// A procedure's whole listing: its heading, every line, then one
/// "Problem: " line for each of the listing's problems.
void WriteListing(std::ostream& out, const NamedProcedure& procedure, const Listing& listing);

/// The listings of several procedures in order, a blank line between two,
/// as --disasm writes a file's: list gives each one's listing, asked for
/// only as it is written. Stops once out has failed.
void WriteListings(std::ostream& out, const std::vector<const NamedProcedure*>& procedures,
                   const std::function<Listing(const ProcedureCode&)>& list);

}  // namespace kovrel::formats
