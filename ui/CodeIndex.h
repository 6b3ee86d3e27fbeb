// What the window shows of a program's code, indexed once after it is read:
// every procedure by its start, with the name the window gives it, every
// string literal and every imported or declared function with the
// procedures that use them.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "kovrel/Code.h"
#include "kovrel/Program.h"
#include "kovrel/formats/ListingOutput.h"

namespace kovrel::ui {

/// UTF-8 text as a QString.
QString FromUtf8(std::string_view utf8);
/// A string literal as one line: in double quotes, with \\, \", \n, \r, \t
/// and \xNN for other control characters.
QString EscapedText(std::string_view utf8);
/// Text of more than most characters, cut in the middle: its start, "…",
/// its end.
QString CutInMiddle(const QString& text, qsizetype most = 60);
/// The name of what a call goes to: "user32!mouse_event" for a Declare,
/// "MSVBVM60!rtcShell" for an import (the DLL without ".dll"); a procedure's
/// own name where the file gives one, else sub_ and its address.
QString CallTargetName(const CallFacts& call);
/// Eight hexadecimal digits.
QString AddressText(std::uint32_t address);

class CodeIndex {
 public:
  struct Procedure {
    const ProcedureCode* code = nullptr;
    /// Its names as the listing text gives them.
    formats::NamedProcedure named;
    QString name;              // within its module: cmdOK_Click, proc_3, sub_00401200
    QString title;             // with its module: frmMain.cmdOK_Click
    std::int32_t module = -1;  // the description's module holding it, or -1
  };
  /// A procedure using a literal or calling a function, and how many times.
  struct Use {
    std::int32_t procedure = 0;
    std::uint32_t count = 0;
  };
  struct Literal {
    const StringFacts* facts = nullptr;    // its first reference
    std::vector<std::uint32_t> addresses;  // each copy of the text, in the order met
    std::vector<Use> users;
  };
  struct Import {
    QString name;                      // as CallTargetName gives it
    const CallFacts* facts = nullptr;  // its first call
    std::vector<Use> callers;
  };

  /// program is the description code was read from; code is kept.
  CodeIndex(const ProgramDescription& program, std::shared_ptr<const ProgramCode> code);

  const ProgramCode& Code() const { return *code_; }
  /// Modules' procedures in the description's order, then those of groups
  /// of modules, then those no module holds.
  const std::vector<Procedure>& Procedures() const { return procedures_; }
  /// The procedure that starts at address, or -1.
  std::int32_t At(std::uint32_t address) const;
  /// Every literal once by its text, in the order procedures first use them.
  const std::vector<Literal>& Strings() const { return strings_; }
  /// Every imported or declared function once, in the order first called.
  const std::vector<Import>& Imports() const { return imports_; }
  /// The constant pool of the module holding a P-code procedure; null for
  /// native code.
  const PoolFacts* PoolOf(std::int32_t procedure) const;
  /// The name a call target goes by here: a procedure of this program by
  /// its own name.
  QString CallName(const CallFacts& call) const;

 private:
  std::shared_ptr<const ProgramCode> code_;
  std::vector<Procedure> procedures_;
  std::vector<std::pair<std::uint32_t, std::int32_t>> byAddress_;  // sorted
  std::vector<Literal> strings_;
  std::vector<Import> imports_;
};

/// The name a located procedure goes by where nothing else names it: its
/// own name, else proc_ and its index, else proc_ and its address.
QString ProcedureName(const ProcedureFacts& procedure);

}  // namespace kovrel::ui
