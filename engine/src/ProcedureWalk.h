// Walking one native procedure from its start to its end: the paths its
// branches, jump tables, info block and pushed continuations lead to, the
// calls it makes (imports in each of their forms, imports held in a
// register across blocks, Declares through their stubs, other procedures,
// methods of the object's own class), the string literals it references,
// and the code addresses it takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Imports.h"
#include "X86.h"
#include "kovrel/Code.h"

namespace kovrel {

/// The code section as read, and what the walk needs to know of the rest.
struct CodeView {
  const std::uint8_t* bytes = nullptr;
  std::uint32_t first = 0;  // address of bytes[0]
  std::uint32_t end = 0;    // address just past the section's bytes
  /// Literals lie in the code section before this (the first procedure).
  std::uint32_t literalEnd = 0;
  const ImportTable* imports = nullptr;
  /// By import index: the calls that do not return, and the HRESULT check
  /// that names a method's interface.
  std::vector<std::uint8_t> importFlags;
  /// Declare descriptor address -> index among the program's Declares.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> declares;

  static constexpr std::uint8_t kNoReturn = 1;
  static constexpr std::uint8_t kHresultCheck = 2;

  /// The size bytes at address when all lie in the section; nullptr otherwise.
  const std::uint8_t* At(std::uint32_t address, std::size_t size) const {
    if (address < first || address >= end || size > end - address) return nullptr;
    return bytes + (address - first);
  }
  bool Inside(std::uint32_t address) const { return address >= first && address < end; }
  /// The import an `FF 25` thunk at address jumps to; -1 when it is none.
  std::int32_t ThunkImport(std::uint32_t address) const;
  /// The Declare whose 25-byte stub lies at address; none when it is no stub.
  /// A stub whose descriptor is not a Declare of the program gives -1.
  std::optional<std::int32_t> StubDeclare(std::uint32_t address) const;
};

/// String literals by address, each decoded and validated once per file.
class LiteralTable {
 public:
  /// The literal whose text starts at address; -1 when none lies there.
  std::int32_t Find(std::uint32_t address, const CodeView& view);
  const StringFacts& operator[](std::size_t i) const { return texts_[i]; }

  /// The text of the literal form at address if it is one and passes the
  /// checks that keep GUIDs and structures out; none otherwise.
  static std::optional<std::string> Decode(std::uint32_t address, const CodeView& view);

 private:
  std::vector<StringFacts> texts_;
  std::unordered_map<std::uint32_t, std::int32_t> byAddress_;
};

/// What the code of the object a procedure belongs to says about calls on
/// its own class: its default interface and its method link table.
struct OwnClass {
  std::uint32_t iid = 0;   // the interface's address, as the HRESULT check pushes it
  std::uint32_t base = 0;  // vtable offset of the first link-table entry
  std::vector<std::uint32_t> links;
};

enum class SiteKind : std::uint8_t { kImport, kDeclare, kProcedure };

struct CallSite {
  std::uint32_t at = 0;
  SiteKind kind = SiteKind::kImport;
  /// Import index, Declare index or the callee's start.
  std::uint32_t target = 0;
};

struct LiteralRef {
  std::uint32_t at = 0;
  std::uint32_t literal = 0;  // index into the LiteralTable
};

/// A run of data the walk read: a jump table, a byte index table or an info block.
struct DataSpan {
  enum class Kind : std::uint8_t { kJumpTable, kByteTable, kInfoBlock };
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  Kind kind = Kind::kJumpTable;
};

struct WalkedInstruction {
  std::uint32_t address = 0;
  std::uint8_t length = 0;
  x86::Flow flow = x86::Flow::kNext;
  std::uint8_t loadReg = 0xFF;                // mov r32, [import slot]
  std::uint8_t callReg = 0xFF;                // call r32
  std::uint8_t writes = x86::kWritesUnknown;  // the registers it writes, once known
  bool unreached = false;                     // an unreferenced trailing call that belongs to it
  std::int32_t slot = -1;                     // loadReg's import
  std::uint32_t target = 0;                   // of a relative jump, branch or call
  std::int32_t table = -1;                    // a jump table's span
};

class ProcedureWalker {
 public:
  explicit ProcedureWalker(const CodeView& view, LiteralTable& literals)
      : view_(view), literals_(literals) {}

  /// Walks the procedure at start, whose code stays before limit. budget
  /// is the instructions the file may still decode, spent here.
  void Walk(std::uint32_t start, std::uint32_t limit, const OwnClass* own, std::size_t& budget);

  // What the last walk found.
  std::vector<WalkedInstruction> instructions;  // in address order
  std::vector<CallSite> sites;                  // in address order
  std::vector<LiteralRef> strings;              // in address order
  std::vector<DataSpan> spans;                  // in the order found
  std::vector<std::uint32_t> taken;             // code addresses outside it that it holds
  std::vector<std::string> problems;
  std::uint32_t indirect = 0;
  std::optional<std::uint32_t> end;
  bool budgetSpent = false;

 private:
  void Path(std::uint32_t address, std::size_t& budget);
  void Immediate(std::uint32_t value, std::uint32_t at, bool push);
  void InfoBlock(const std::uint8_t* p, std::uint32_t at);
  void JumpTable(std::uint32_t table, std::size_t instruction);
  void ByteTable(std::uint32_t table);
  std::optional<std::uint32_t> OwnMethod() const;
  void OwnCall();
  void Dataflow();
  bool InProcedure(std::uint32_t a) const { return a >= start_ && a < limit_; }
  /// What the walk made of the byte at a (never before the start): 0
  /// unseen, 1 an instruction's start, 2 inside one, 3 table data.
  std::uint8_t& Mark(std::uint32_t a) {
    const std::uint32_t page = (a >> kPageBits) - firstPage_;
    if (page != lastPage_ || lastMarks_ == nullptr) {
      lastMarks_ = MarksOf(page);
      lastPage_ = page;
    }
    return lastMarks_[a & (kPageSize - 1)];
  }
  std::uint8_t* MarksOf(std::uint32_t page);
  void SortInstructions();
  void Problem(std::string text);

  const CodeView& view_;
  LiteralTable& literals_;
  x86::Decoder decoder_;
  const OwnClass* own_ = nullptr;
  std::uint32_t start_ = 0;
  std::uint32_t limit_ = 0;
  // The marks, a page for each 512 bytes the walk touches: a walk costs what
  // it reads, not the distance to its limit, which may be the whole section.
  static constexpr std::uint32_t kPageBits = 9;
  static constexpr std::uint32_t kPageSize = 1u << kPageBits;
  std::vector<std::unique_ptr<std::uint8_t[]>> pages_;
  std::size_t pagesUsed_ = 0;
  // By page from the start's (a walk reads nothing before its start): the
  // marks of those touched, null for the rest; a slot is found by its index,
  // not by hashing.
  std::vector<std::uint8_t*> slots_;
  std::vector<std::uint32_t> slotsUsed_;
  std::uint32_t firstPage_ = 0;
  std::uint32_t lastPage_ = 0;
  std::uint8_t* lastMarks_ = nullptr;
  std::vector<std::uint32_t> pending_;
  // Where each path's instructions begin in instructions: each path runs
  // forward, so they come sorted in runs.
  std::vector<std::uint32_t> runs_;
  struct Run {
    std::uint32_t address, begin, end;
  };
  std::vector<Run> runOrder_;
  std::vector<WalkedInstruction> sorted_;
  bool callReg_ = false;  // whether a walked instruction calls through a register
  // Where the path being walked begins in instructions, and its last call
  // through memory, for the own-class check.
  std::size_t pathBegin_ = 0;
  std::optional<std::uint32_t> lastMethodCall_;
  // HRESULT checks through a register that would name an own method:
  // the check's call, the method call and the procedure.
  struct OwnCheck {
    std::uint32_t check, method, target;
  };
  std::vector<OwnCheck> ownChecks_;
  // The dataflow's blocks (runs of instructions only the first of which
  // anything but the one before leads to), what follows each, and their
  // states at entry: whether reached and what each register holds. Kept
  // per block with a mask of the registers known, not eight words per
  // instruction: a third less of the dataflow's work on real programs.
  struct Block {
    std::uint32_t begin = 0, end = 0;        // instructions [begin, end)
    std::int32_t next = -1;                  // the block it falls through to
    std::uint32_t firstEdge = 0, edges = 0;  // its jumps' blocks, in edges_
    bool callReg = false;                    // whether it calls through a register
  };
  // What each register holds: the registers in known hold an import's
  // index + 1 in held, the rest nothing known.
  struct Holding {
    std::uint32_t held[8];
    std::uint8_t known = 0;
  };
  std::vector<Block> blocks_;
  std::vector<std::int32_t> blockOf_;  // by instruction: its block if it starts one, else -1
  std::vector<std::pair<std::uint32_t, std::uint32_t>> jumps_;  // instruction and target
  std::vector<std::uint32_t> edges_;
  std::vector<std::uint8_t> reached_;
  std::vector<Holding> state_;
  std::vector<std::uint8_t> queued_;
  std::vector<std::uint32_t> work_;
  // Inline: the dataflow calls it for each instruction, and the call cost 3 %
  // of a real program's whole run.
  inline void Transfer(WalkedInstruction& w, Holding& state);
};

/// "XXXXXXXX": an address as the code reading writes it.
std::string CodeAddressText(std::uint32_t address);

}  // namespace kovrel
