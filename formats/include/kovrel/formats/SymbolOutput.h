// kovrel-dump --symbols: the procedures the program description located,
// as a file each common disassembler or debugger loads.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovrel/Code.h"
#include "kovrel/Program.h"

namespace kovrel::formats {

/// One name for a disassembler.
struct Symbol {
  std::string name;  // safe in every format: letters, digits, '_' and '.'
  std::uint32_t address = 0;
  bool function = false;  // native code; a P-code descriptor is a label
  /// A second name for code already named at this address (identical
  /// bodies folded into one): a label or comment, never a function's name.
  bool alias = false;
  /// A string literal (UTF-16LE in the file) rather than code.
  bool literal = false;
};

/// Module.Procedure for every procedure the description located (a
/// procedure without a name is Module.proc_INDEX, or Module.proc_ADDRESS
/// without an index), and SubMain; in address order. Every byte that is not
/// a letter, digit, '_' or '.' becomes '_', and a name met again gets _2,
/// _3, ... so each is unique. Where several procedures share one address,
/// the first keeps it and the others are aliases.
std::vector<Symbol> ProgramSymbols(const ProgramDescription& program);

/// The same with the code reading: every procedure of code as
/// NameProcedures names it (so also the discovered ones, Module.sub_ADDRESS
/// or sub_ADDRESS outside a module; the one at Sub Main's address stays
/// SubMain) and each string literal the code or a
/// P-code pool references, once per address, as a literal named str_ and
/// the first letters and digits of its text (str_ADDRESS when it has none).
std::vector<Symbol> ProgramSymbols(const ProgramDescription& program, const ProgramCode& code);

/// What a symbol file needs besides the symbols.
struct SymbolTarget {
  std::string_view fileName;  // the analysed file's name, as a debugger knows the module
  std::uint32_t imageBase = 0;
};

/// A symbol file format: its name for --symbols, the ending of the file
/// written for NAME (NAME + extension), and its writer.
struct SymbolFormat {
  std::string_view name;
  std::string_view extension;
  void (*write)(std::ostream& out, const std::vector<Symbol>& symbols, const SymbolTarget& target);
};

/// The symbol file of a described program and its code reading in format:
/// ProgramSymbols of both written for the analysed file called fileName.
void WriteProgramSymbols(std::ostream& out, const SymbolFormat& format,
                         const ProgramDescription& program, const ProgramCode& code,
                         std::string_view fileName);

/// ghidra, ida, r2, x64dbg.
std::span<const SymbolFormat> SymbolFormats();
/// The format of that name, or nullptr.
const SymbolFormat* FindSymbolFormat(std::string_view name);

}  // namespace kovrel::formats
