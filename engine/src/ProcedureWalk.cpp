#include "ProcedureWalk.h"

#include <algorithm>
#include <cstring>

#include "ReadingRules.h"
#include "kovrel/Text.h"

namespace kovrel {
namespace {

using x86::Flow;

// The Declare stub, 25 bytes: mov eax, [cache]; or eax, eax; je +2;
// jmp eax; push descriptor; mov eax, DllFunctionCall thunk; call eax; jmp eax.
constexpr std::size_t kStubSize = 25;
constexpr std::size_t kStubDescriptor = 12;

// Most entries of one jump table, bytes of one byte index table and
// dwords of one info block a walk reads.
constexpr std::uint32_t kMaxTableEntries = 4096;
constexpr std::uint32_t kMaxInfoDwords = 256;
// An info block's handler table lies within this much after it.
constexpr std::uint32_t kInfoBlockReach = 0x400;
// Literals longer than this are taken for something else.
constexpr std::uint32_t kMaxLiteralBytes = 1u << 20;

constexpr std::uint8_t kCallClobbers = x86::kEax | x86::kEcx | x86::kEdx;

// The 12 bytes that end a GUID of VB's intrinsic controls and of a class
// module's record: pointers to them may follow a dword that reads as a length.
constexpr std::uint8_t kControlGuidTail[] = {0x99, 0x66, 0xCF, 0x11, 0xB7, 0x0C,
                                             0x00, 0xAA, 0x00, 0x60, 0xD3, 0x93};
constexpr std::uint8_t kClassGuidTail[] = {0xA0, 0xFA, 0x68, 0x10, 0xA7, 0x38,
                                           0x08, 0x00, 0x2B, 0x33, 0x71, 0xB5};

bool IsPush(const std::uint8_t* p) {
  return (p[0] >= 0x50 && p[0] <= 0x57) || p[0] == 0x68 || p[0] == 0x6A ||
         (p[0] == 0xFF && (p[1] & 0x38) == 0x30);
}

}  // namespace

std::string CodeAddressText(std::uint32_t address) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(8, '0');
  for (int i = 7; i >= 0; --i) {
    text[static_cast<std::size_t>(i)] = kDigits[address & 0xF];
    address >>= 4;
  }
  return text;
}

std::int32_t CodeView::ThunkImport(std::uint32_t address) const {
  const std::uint8_t* p = At(address, 6);
  if (p == nullptr || p[0] != 0xFF || p[1] != 0x25 || imports == nullptr) return -1;
  return imports->IndexAt(U32Le(p + 2));
}

std::optional<std::int32_t> CodeView::StubDeclare(std::uint32_t address) const {
  const std::uint8_t* p = At(address, kStubSize);
  if (p == nullptr) return std::nullopt;
  static constexpr std::uint8_t kAt5[] = {0x0B, 0xC0, 0x74, 0x02, 0xFF, 0xE0, 0x68};
  if (p[0] != 0xA1 || std::memcmp(p + 5, kAt5, sizeof kAt5) != 0 || p[16] != 0xB8 ||
      p[21] != 0xFF || p[22] != 0xD0 || p[23] != 0xFF || p[24] != 0xE0)
    return std::nullopt;
  const std::uint32_t descriptor = U32Le(p + kStubDescriptor);
  const auto it = std::lower_bound(declares.begin(), declares.end(),
                                   std::pair<std::uint32_t, std::uint32_t>{descriptor, 0});
  if (it == declares.end() || it->first != descriptor) return -1;
  return static_cast<std::int32_t>(it->second);
}

std::optional<std::string> LiteralTable::Decode(std::uint32_t address, const CodeView& view) {
  if (address % 4 != 0 || address < view.first + 4 || address >= view.literalEnd)
    return std::nullopt;
  const std::uint8_t* head = view.At(address - 4, 4);
  if (head == nullptr) return std::nullopt;
  const std::uint32_t n = U32Le(head);
  if (n % 2 != 0 || n > kMaxLiteralBytes || std::uint64_t{address} + n + 2 > view.literalEnd)
    return std::nullopt;
  const std::uint8_t* p = view.At(address, n + 2);
  if (p == nullptr || p[n] != 0 || p[n + 1] != 0) return std::nullopt;
  if (n == 16 && (std::memcmp(p + 4, kControlGuidTail, 12) == 0 ||
                  std::memcmp(p + 4, kClassGuidTail, 12) == 0))
    return std::nullopt;
  bool allNul = true, anyNul = false;
  for (std::uint32_t i = 0; i < n; i += 2) {
    const std::uint16_t c = U16Le(p + i);
    if (c == 0) {
      anyNul = true;
      continue;
    }
    allNul = false;
    if ((c < 0x20 && !(c >= 8 && c <= 13) && c != 0x1B) || (c >= 0xE000 && c <= 0xF8FF) ||
        c >= 0xFFF0)
      return std::nullopt;
  }
  if (anyNul && !allNul) return std::nullopt;
  return Utf16Text(p, n / 2);
}

std::int32_t LiteralTable::Find(std::uint32_t address, const CodeView& view) {
  const auto [it, added] = byAddress_.try_emplace(address, -1);
  if (!added) return it->second;
  if (auto text = Decode(address, view)) {
    it->second = static_cast<std::int32_t>(texts_.size());
    texts_.push_back({std::move(*text), address});
  }
  return it->second;
}

std::uint8_t* ProcedureWalker::MarksOf(std::uint32_t page) {
  if (page >= slots_.size()) slots_.resize(std::size_t{page} + 1, nullptr);
  std::uint8_t*& slot = slots_[page];
  if (slot == nullptr) {
    if (pagesUsed_ == pages_.size())
      pages_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kPageSize));
    slot = pages_[pagesUsed_++].get();
    std::fill_n(slot, kPageSize, std::uint8_t{0});
    slotsUsed_.push_back(page);
  }
  return slot;
}

// The paths' runs, put in address order by their first addresses when
// they do not interleave (a path stops at any byte walked before, so only
// overlapping instructions make them): a move of each, not a sort of all.
void ProcedureWalker::SortInstructions() {
  if (runs_.size() <= 1) return;
  runOrder_.clear();
  for (std::size_t k = 0; k < runs_.size(); ++k) {
    const std::uint32_t begin = runs_[k];
    const std::uint32_t stop =
        k + 1 < runs_.size() ? runs_[k + 1] : static_cast<std::uint32_t>(instructions.size());
    runOrder_.push_back({instructions[begin].address, begin, stop});
  }
  std::sort(runOrder_.begin(), runOrder_.end(),
            [](const Run& a, const Run& b) { return a.address < b.address; });
  for (std::size_t k = 1; k < runOrder_.size(); ++k)
    if (instructions[runOrder_[k - 1].end - 1].address > runOrder_[k].address) {
      std::sort(instructions.begin(), instructions.end(),
                [](const WalkedInstruction& a, const WalkedInstruction& b) {
                  return a.address < b.address;
                });
      return;
    }
  sorted_.clear();
  for (const Run& r : runOrder_)
    sorted_.insert(sorted_.end(), instructions.begin() + r.begin, instructions.begin() + r.end);
  instructions.swap(sorted_);
}

void ProcedureWalker::Problem(std::string text) {
  if (std::find(problems.begin(), problems.end(), text) == problems.end())
    problems.push_back(std::move(text));
}

void ProcedureWalker::Walk(std::uint32_t start, std::uint32_t limit, const OwnClass* own,
                           std::size_t& budget) {
  instructions.clear();
  sites.clear();
  strings.clear();
  spans.clear();
  taken.clear();
  problems.clear();
  indirect = 0;
  end.reset();
  budgetSpent = false;
  ownChecks_.clear();
  own_ = own;
  if (!view_.Inside(start)) {
    Problem("starts outside the code section at " + CodeAddressText(start));
    return;
  }
  start_ = start;
  limit_ = std::min(std::max(limit, start + 1), view_.end);
  for (const std::uint32_t page : slotsUsed_) slots_[page] = nullptr;
  slotsUsed_.clear();
  pagesUsed_ = 0;
  lastMarks_ = nullptr;
  firstPage_ = start_ >> kPageBits;
  runs_.clear();
  callReg_ = false;
  pending_.assign(1, start);
  while (!pending_.empty()) {
    const std::uint32_t at = pending_.back();
    pending_.pop_back();
    const auto before = static_cast<std::uint32_t>(instructions.size());
    Path(at, budget);
    if (instructions.size() > before) runs_.push_back(before);
  }
  if (instructions.empty()) return;
  // Each run's last instruction ends it, so the farthest end is among theirs.
  std::uint32_t last = 0;
  for (std::size_t k = 0; k < runs_.size(); ++k) {
    const WalkedInstruction& i =
        instructions[k + 1 < runs_.size() ? runs_[k + 1] - 1 : instructions.size() - 1];
    last = std::max(last, i.address + i.length);
  }
  SortInstructions();
  for (const DataSpan& s : spans)
    if (s.kind != DataSpan::Kind::kInfoBlock && InProcedure(s.address))
      last = std::max(last, s.address + s.size);
  // A check for overflow that nothing jumps to, right behind, belongs to it.
  if (const std::uint8_t* p = view_.At(last, 6);
      p != nullptr && last + 6 <= limit_ && p[0] == 0xFF && p[1] == 0x15 && Mark(last) == 0) {
    const std::int32_t import = view_.imports ? view_.imports->IndexAt(U32Le(p + 2)) : -1;
    if (import >= 0 &&
        (view_.importFlags[static_cast<std::size_t>(import)] & CodeView::kNoReturn)) {
      WalkedInstruction& i = instructions.emplace_back();
      i.address = last;
      i.length = 6;
      i.flow = Flow::kCallIndirect;
      i.unreached = true;
      last += 6;
    }
  }
  end = last;
  if (callReg_) Dataflow();
  std::sort(sites.begin(), sites.end(),
            [](const CallSite& a, const CallSite& b) { return a.at < b.at; });
  std::sort(strings.begin(), strings.end(),
            [](const LiteralRef& a, const LiteralRef& b) { return a.at < b.at; });
}

void ProcedureWalker::Path(std::uint32_t at, std::size_t& budget) {
  pathBegin_ = instructions.size();
  lastMethodCall_.reset();
  for (;;) {
    if (!InProcedure(at)) {
      if (at >= view_.end)
        Problem("runs off the code section at " + CodeAddressText(at));
      else
        Problem("runs into the next procedure at " + CodeAddressText(at));
      return;
    }
    std::uint8_t* const marks = &Mark(at);  // stays put while the path goes on
    if (*marks != 0) return;
    if (budget == 0) {
      budgetSpent = true;
      Problem("the instruction limit ends its walk at " + CodeAddressText(at));
      return;
    }
    const std::uint8_t* p = view_.bytes + (at - view_.first);
    const std::size_t avail = view_.end - at;
    x86::Instruction insn;
    if (!decoder_.Decode(p, avail, at, insn)) {
      // An instruction the section's end cuts short runs off it.
      if (avail < 15)
        Problem("runs off the code section at " + CodeAddressText(view_.end));
      else
        Problem("undecodable bytes at " + CodeAddressText(at));
      return;
    }
    // Its fields in locals: the marks' stores below could change insn, as
    // far as the compiler knows, and would have them read again.
    const std::uint32_t length = insn.length;
    const std::uint32_t next = at + length;
    if (next > limit_) {
      Problem("runs into the next procedure at " + CodeAddressText(limit_));
      return;
    }
    --budget;
    marks[0] = 1;
    if ((at & (kPageSize - 1)) + length <= kPageSize) {
      // On one page, which holds most: its marks found once, not per byte.
      for (std::uint32_t k = 1; k < length; ++k)
        if (marks[k] == 0) marks[k] = 2;
    } else {
      for (std::uint32_t k = 1; k < length; ++k) {
        std::uint8_t& m = Mark(at + k);
        if (m == 0) m = 2;
      }
    }
    WalkedInstruction& w = instructions.emplace_back(WalkedInstruction{
        .address = at,
        .length = static_cast<std::uint8_t>(length),
        .flow = insn.flow,
        .writes = insn.writes,
        .target = insn.target,
    });

    switch (insn.flow) {
      case Flow::kReturn:
      case Flow::kStop: return;
      case Flow::kJump:
        if (InProcedure(insn.target)) {
          pending_.push_back(insn.target);
        } else if (const std::int32_t import = view_.ThunkImport(insn.target); import >= 0) {
          sites.push_back({at, SiteKind::kImport, static_cast<std::uint32_t>(import)});
        } else {
          Problem("jumps out of the procedure to " + CodeAddressText(insn.target) + " at " +
                  CodeAddressText(at));
        }
        return;
      case Flow::kBranch:
        if (InProcedure(insn.target))
          pending_.push_back(insn.target);
        else
          Problem("branches out of the procedure to " + CodeAddressText(insn.target) + " at " +
                  CodeAddressText(at));
        break;
      case Flow::kCall: {
        const std::uint32_t t = insn.target;
        if (const std::int32_t import = view_.ThunkImport(t); import >= 0) {
          sites.push_back({at, SiteKind::kImport, static_cast<std::uint32_t>(import)});
          const std::uint8_t flags = view_.importFlags[static_cast<std::size_t>(import)];
          if (flags & CodeView::kNoReturn) return;
          if (flags & CodeView::kHresultCheck) OwnCall();
          break;
        }
        if (const auto declare = view_.StubDeclare(t)) {
          if (*declare >= 0)
            sites.push_back({at, SiteKind::kDeclare, static_cast<std::uint32_t>(*declare)});
          else
            ++indirect;
          break;
        }
        if (view_.Inside(t))
          sites.push_back({at, SiteKind::kProcedure, t});
        else
          ++indirect;
        break;
      }
      case Flow::kCallIndirect: {
        if (p[0] == 0xFF && p[1] == 0x15 && insn.length == 6) {
          const std::int32_t import = view_.imports ? view_.imports->IndexAt(U32Le(p + 2)) : -1;
          if (import >= 0) {
            sites.push_back({at, SiteKind::kImport, static_cast<std::uint32_t>(import)});
            const std::uint8_t flags = view_.importFlags[static_cast<std::size_t>(import)];
            if (flags & CodeView::kNoReturn) return;
            if (flags & CodeView::kHresultCheck) OwnCall();
            break;
          }
          ++indirect;
          break;
        }
        if (p[0] == 0xFF && (p[1] & 0xF8) == 0xD0) {
          w.callReg = static_cast<std::uint8_t>(p[1] & 7);  // resolved by the dataflow
          callReg_ = true;
          // Should the dataflow find the HRESULT check here, the method
          // call before it is the object's own.
          if (const auto target = OwnMethod()) {
            ownChecks_.push_back({at, *lastMethodCall_, *target});
            lastMethodCall_.reset();
          }
          break;
        }
        ++indirect;
        lastMethodCall_ = at;
        break;
      }
      case Flow::kJumpIndirect:
        if (p[0] == 0xFF && p[1] == 0x24 && (p[2] & 0xC7) == 0x85 && insn.length == 7) {
          JumpTable(U32Le(p + 3), instructions.size() - 1);
        } else if (p[0] == 0xFF && p[1] == 0x25 && insn.length == 6) {
          const std::int32_t import = view_.imports ? view_.imports->IndexAt(U32Le(p + 2)) : -1;
          if (import >= 0)
            sites.push_back({at, SiteKind::kImport, static_cast<std::uint32_t>(import)});
        }
        return;
      case Flow::kNext:
        switch (p[0]) {
          case 0x68:
            if (insn.length == 5) Immediate(U32Le(p + 1), at, true);
            break;
          case 0xA1:
            if (insn.length == 5 && view_.imports) {
              w.slot = view_.imports->IndexAt(U32Le(p + 1));
              if (w.slot >= 0) w.loadReg = 0;
            }
            break;
          case 0x8B:
            if (insn.length == 6 && (p[1] & 0xC7) == 0x05 && view_.imports) {
              w.slot = view_.imports->IndexAt(U32Le(p + 2));
              if (w.slot >= 0) w.loadReg = static_cast<std::uint8_t>(p[1] >> 3 & 7);
            }
            break;
          case 0xC7:
            if (p[1] == 0x45 && insn.length == 7) {
              InfoBlock(p, at);
            } else if (p[1] == 0x85 && insn.length == 10) {
              Immediate(U32Le(p + 6), at, false);
            }
            break;
          case 0x8A:
            if (insn.length == 6 && (p[1] & 0xC0) == 0x80 && (p[1] & 7) != 4)
              ByteTable(U32Le(p + 2));
            break;
          case 0x0F:
            if (p[1] == 0xB6 && insn.length == 7 && (p[2] & 0xC0) == 0x80 && (p[2] & 7) != 4)
              ByteTable(U32Le(p + 3));
            break;
          default:
            if (p[0] >= 0xB8 && p[0] <= 0xBF && insn.length == 5)
              Immediate(U32Le(p + 1), at, false);
            break;
        }
        break;
    }
    at = next;
  }
}

void ProcedureWalker::Immediate(std::uint32_t value, std::uint32_t at, bool push) {
  // push L; jmp ...: the code goes on at L, which opens no frame of its own.
  if (InProcedure(value) && value != start_) {
    const std::uint8_t* p = view_.At(value, 3);
    if (p == nullptr || p[0] != 0x55 || p[1] != 0x8B || p[2] != 0xEC) {
      if (push) pending_.push_back(value);
      return;
    }
  }
  if (value < view_.literalEnd) {
    const std::int32_t literal = literals_.Find(value, view_);
    if (literal >= 0) {
      strings.push_back({at, static_cast<std::uint32_t>(literal)});
      return;
    }
  }
  if (view_.Inside(value)) taken.push_back(value);
}

// mov dword [ebp-x], b: the prologue's info block when the u16 at b+2 is
// x. Its dwords from b+4 hold the procedure's code addresses the runtime
// goes to (exit, cleanup, error handler, resume points) among small
// values and addresses of its own handler table.
void ProcedureWalker::InfoBlock(const std::uint8_t* p, std::uint32_t at) {
  const std::uint32_t b = U32Le(p + 3);
  const std::uint8_t* head = view_.At(b, 4);
  if (head == nullptr || U16Le(head + 2) != 0x100u - p[2]) {
    Immediate(b, at, false);
    return;
  }
  std::uint32_t k = 0;
  for (; k < kMaxInfoDwords; ++k) {
    const std::uint8_t* d = view_.At(b + 4 + 4 * k, 4);
    if (d == nullptr) break;
    const std::uint32_t v = U32Le(d);
    if (v == 0 || v < 0x10000) continue;
    if (InProcedure(v)) {
      pending_.push_back(v);
      continue;
    }
    if (v >= b && v - b < kInfoBlockReach) continue;
    break;
  }
  spans.push_back({b, 4 + 4 * k, DataSpan::Kind::kInfoBlock});
}

void ProcedureWalker::JumpTable(std::uint32_t table, std::size_t instruction) {
  std::uint32_t k = 0;
  for (; k < kMaxTableEntries; ++k) {
    const std::uint32_t at = table + 4 * k;
    const std::uint8_t* d = view_.At(at, 4);
    if (d == nullptr) break;
    if (InProcedure(at) && (at + 4 > limit_ || Mark(at) == 1)) break;
    const std::uint32_t v = U32Le(d);
    if (!InProcedure(v)) break;
    pending_.push_back(v);
  }
  if (k == 0) return;
  if (InProcedure(table))
    for (std::uint32_t i = 0; i < 4 * k; ++i) Mark(table + i) = 3;
  instructions[instruction].table = static_cast<std::int32_t>(spans.size());
  spans.push_back({table, 4 * k, DataSpan::Kind::kJumpTable});
}

void ProcedureWalker::ByteTable(std::uint32_t table) {
  if (!InProcedure(table)) return;
  std::uint32_t k = 0;
  while (k < kMaxTableEntries && InProcedure(table + k) && Mark(table + k) == 0 &&
         view_.bytes[table + k - view_.first] < 0x40)
    ++k;
  if (k == 0) return;
  for (std::uint32_t i = 0; i < k; ++i) Mark(table + i) = 3;
  spans.push_back({table, k, DataSpan::Kind::kByteTable});
}

// push d; push iid; push object; push eax; call __vbaHresultCheckObj after
// a call through memory: when iid is the object's own interface, d is the
// method's vtable offset and names its link-table entry. The start of the
// procedure it names; none where the pattern does not hold.
std::optional<std::uint32_t> ProcedureWalker::OwnMethod() const {
  if (own_ == nullptr || own_->iid == 0 || instructions.size() - pathBegin_ < 5 || !lastMethodCall_)
    return std::nullopt;
  const auto back = [&](std::size_t n) {  // n instructions before the call
    return view_.bytes + (instructions[instructions.size() - 1 - n].address - view_.first);
  };
  const std::uint8_t* pushD = back(4);
  if (!IsPush(back(1)) || !IsPush(back(2)) || back(3)[0] != 0x68 ||
      (pushD[0] != 0x68 && pushD[0] != 0x6A))
    return std::nullopt;
  const std::uint32_t iid = U32Le(back(3) + 1);
  const std::uint32_t d = pushD[0] == 0x68
                              ? U32Le(pushD + 1)
                              : static_cast<std::uint32_t>(static_cast<std::int8_t>(pushD[1]));
  if (iid != own_->iid || d < own_->base || (d - own_->base) % 4 != 0) return std::nullopt;
  const std::uint32_t index = (d - own_->base) / 4;
  if (index >= own_->links.size()) return std::nullopt;
  const std::uint32_t entry = own_->links[index];
  const std::uint8_t* e = view_.At(entry, 5);
  if (e == nullptr || e[0] != 0xE9) return std::nullopt;
  const std::uint32_t target = entry + 5 + U32Le(e + 1);
  if (!view_.Inside(target)) return std::nullopt;
  return target;
}

void ProcedureWalker::OwnCall() {
  if (const auto target = OwnMethod()) {
    sites.push_back({*lastMethodCall_, SiteKind::kProcedure, *target});
    --indirect;
    lastMethodCall_.reset();
  }
}

// Which import each call through a register calls: a register keeps the
// slot loaded into it while nothing writes it; a call clobbers eax, ecx
// and edx; where paths join only what all reached ones agree on is kept,
// and code not reached yet stays unknown.
void ProcedureWalker::Dataflow() {
  const std::size_t n = instructions.size();
  const auto indexOf = [&](std::uint32_t address) -> std::int32_t {
    const auto it =
        std::lower_bound(instructions.begin(), instructions.end(), address,
                         [](const WalkedInstruction& i, std::uint32_t a) { return i.address < a; });
    if (it == instructions.end() || it->address != address || it->unreached) return -1;
    return static_cast<std::int32_t>(it - instructions.begin());
  };
  // Where blocks start: the first instruction, each target, each
  // instruction after a jump, a branch, a table or a break in the code.
  blockOf_.assign(n, -1);
  jumps_.clear();
  blockOf_[0] = 0;
  const auto jumpTo = [&](std::size_t from, std::uint32_t address) {
    if (const std::int32_t to = indexOf(address); to >= 0) {
      jumps_.emplace_back(static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to));
      blockOf_[static_cast<std::size_t>(to)] = 0;
    }
  };
  const auto jumpsOf = [&](std::size_t i) {
    const WalkedInstruction& w = instructions[i];
    if ((w.flow == Flow::kJump || w.flow == Flow::kBranch) && InProcedure(w.target)) {
      jumpTo(i, w.target);
    } else if (w.table >= 0) {
      const DataSpan& t = spans[static_cast<std::size_t>(w.table)];
      for (std::uint32_t k = 0; k + 4 <= t.size; k += 4)
        jumpTo(i, U32Le(view_.bytes + (t.address + k - view_.first)));
    }
  };
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const WalkedInstruction& w = instructions[i];
    const WalkedInstruction& after = instructions[i + 1];
    // The most go on to the next in the same block: that looked at first.
    if ((w.flow == Flow::kNext || w.flow == Flow::kCall || w.flow == Flow::kCallIndirect) &&
        after.address == w.address + w.length && !after.unreached)
      continue;
    jumpsOf(i);
    blockOf_[i + 1] = 0;
  }
  jumpsOf(n - 1);
  const std::int32_t first = indexOf(start_);
  if (first >= 0) blockOf_[static_cast<std::size_t>(first)] = 0;
  blocks_.clear();
  for (std::size_t i = 0; i < n; ++i) {
    if (blockOf_[i] == 0) {
      if (!blocks_.empty()) blocks_.back().end = static_cast<std::uint32_t>(i);
      blockOf_[i] = static_cast<std::int32_t>(blocks_.size());
      blocks_.emplace_back().begin = static_cast<std::uint32_t>(i);
    }
    if (instructions[i].callReg != 0xFF) blocks_.back().callReg = true;
  }
  blocks_.back().end = static_cast<std::uint32_t>(n);
  // What follows each block: the next one where its last instruction
  // falls through, and its jumps' targets.
  edges_.clear();
  std::size_t j = 0;
  for (Block& b : blocks_) {
    const std::uint32_t last = b.end - 1;
    const WalkedInstruction& w = instructions[last];
    const bool call = w.flow == Flow::kCall || w.flow == Flow::kCallIndirect;
    if ((w.flow == Flow::kNext || w.flow == Flow::kBranch || call) && b.end < n &&
        instructions[b.end].address == w.address + w.length && !instructions[b.end].unreached)
      b.next = blockOf_[b.end];
    b.firstEdge = static_cast<std::uint32_t>(edges_.size());
    for (; j < jumps_.size() && jumps_[j].first == last; ++j)
      edges_.push_back(static_cast<std::uint32_t>(blockOf_[jumps_[j].second]));
    b.edges = static_cast<std::uint32_t>(edges_.size()) - b.firstEdge;
  }

  // Only what changed is looked at again. Each register of each block
  // goes from unknown to a slot to nothing at most once, so this ends.
  const std::size_t blocks = blocks_.size();
  reached_.assign(blocks, 0);
  state_.resize(blocks);  // read only once reached, and filled then
  queued_.assign(blocks, 0);
  work_.clear();
  const auto flowInto = [&](std::int32_t to, const Holding& out) {
    if (to < 0) return;
    const auto t = static_cast<std::size_t>(to);
    Holding& in = state_[t];
    bool changed = false;
    if (!reached_[t]) {
      reached_[t] = 1;
      in = out;
      changed = true;
    } else {
      for (int r = 0; r < 8; ++r)
        if ((in.known >> r & 1) && (!(out.known >> r & 1) || in.held[r] != out.held[r])) {
          in.known = static_cast<std::uint8_t>(in.known & ~(1 << r));
          changed = true;
        }
    }
    if (changed && !queued_[t]) {
      queued_[t] = 1;
      work_.push_back(static_cast<std::uint32_t>(t));
    }
  };
  if (first >= 0) {
    const auto b = static_cast<std::size_t>(blockOf_[static_cast<std::size_t>(first)]);
    reached_[b] = 1;
    state_[b].known = 0;
    queued_[b] = 1;
    work_.push_back(static_cast<std::uint32_t>(b));
  }
  Holding out;
  while (!work_.empty()) {
    const std::size_t b = work_.back();
    work_.pop_back();
    queued_[b] = 0;
    const Block& block = blocks_[b];
    out = state_[b];
    for (std::uint32_t i = block.begin; i < block.end; ++i) Transfer(instructions[i], out);
    flowInto(block.next, out);
    for (std::uint32_t k = 0; k < block.edges; ++k)
      flowInto(static_cast<std::int32_t>(edges_[block.firstEdge + k]), out);
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    const Block& block = blocks_[b];
    if (!block.callReg) continue;
    if (reached_[b]) out = state_[b];
    for (std::uint32_t i = block.begin; i < block.end; ++i) {
      WalkedInstruction& w = instructions[i];
      if (w.callReg != 0xFF && !w.unreached) {
        const std::uint32_t held =
            reached_[b] && (out.known >> w.callReg & 1) ? out.held[w.callReg] : 0;
        if (held == 0) {
          ++indirect;
        } else {
          sites.push_back({w.address, SiteKind::kImport, held - 1});
          if (view_.importFlags[held - 1] & CodeView::kHresultCheck)
            for (const OwnCheck& c : ownChecks_)
              if (c.check == w.address) {
                sites.push_back({c.method, SiteKind::kProcedure, c.target});
                --indirect;
              }
        }
      }
      if (reached_[b]) Transfer(w, out);
    }
  }
}

// What an instruction leaves in the registers: a load of an import's slot,
// a call's clobbers, whatever else it writes.
void ProcedureWalker::Transfer(WalkedInstruction& w, Holding& state) {
  if (w.loadReg != 0xFF) {
    state.held[w.loadReg] = static_cast<std::uint32_t>(w.slot) + 1;
    state.known = static_cast<std::uint8_t>(state.known | 1 << w.loadReg);
  } else if (w.flow == Flow::kCall || w.flow == Flow::kCallIndirect) {
    state.known &= static_cast<std::uint8_t>(~kCallClobbers);
  } else if (state.known != 0) {
    if (w.writes == x86::kWritesUnknown)
      w.writes = decoder_.Writes(view_.bytes + (w.address - view_.first), view_.end - w.address);
    state.known &= static_cast<std::uint8_t>(~w.writes);
  }
}

}  // namespace kovrel
