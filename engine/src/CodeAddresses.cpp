#include "CodeAddresses.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <span>

#include "ObjectRecords.h"
#include "Stages.h"

namespace kovrel {
namespace {

// Native event thunk, 13 bytes: sub dword [esp+4], imm32; jmp rel32. Its
// jmp is the procedure's entry in the link table.
constexpr std::size_t kThunkSize = 13;
constexpr std::size_t kThunkJump = 8;
constexpr std::uint8_t kThunkHead[] = {0x81, 0x6C, 0x24, 0x04};
constexpr std::uint8_t kJmp = 0xE9;
constexpr std::size_t kJmpSize = 5;

// Link-table entries that are no procedure: the Get/Let of a public
// variable (add dword [esp+4], imm32; mov ecx, imm32; jmp ecx) and those
// of an object variable (pop eax; add dword [esp], imm32; push ...).
constexpr std::uint8_t kVariableAccessor[] = {0x81, 0x44, 0x24, 0x04};
constexpr std::uint8_t kObjectAccessor[] = {0x58, 0x81, 0x04, 0x24};
// jmp dword [import]: a slot the runtime handles itself.
constexpr std::uint8_t kImportJump[] = {0xFF, 0x25};

// P-code stub, 20 bytes: mov eax, imm32; cmp ax, 0C033h; mov edx, desc32;
// push engine; ret. Link entries point into it at the 33 C0, which is an
// xor eax, eax of its own from there.
constexpr std::size_t kStubSize = 20;
constexpr std::size_t kStubEntry = 7;
constexpr std::size_t kStubTailSize = kStubSize - kStubEntry;
constexpr std::size_t kStubTailDescriptor = 3;

// P-code procedure descriptor: its object information, and the size of the
// P-code just before it.
constexpr std::size_t kDescriptorSize = 0x0C;
constexpr std::size_t kDescriptorObject = 0x00;
constexpr std::size_t kDescriptorCodeSize = 0x08;

// Each window holds this much code past the address first asked for.
constexpr std::size_t kWindowSize = 4 * 1024;

bool Matches(const std::uint8_t* bytes, std::span<const std::uint8_t> pattern) {
  return std::memcmp(bytes, pattern.data(), pattern.size()) == 0;
}

bool IsStubTail(const std::uint8_t* p) {
  return p[0] == 0x33 && p[1] == 0xC0 && p[2] == 0xBA && p[7] == 0x68 && p[12] == 0xC3;
}

bool IsStub(const std::uint8_t* p) {
  return p[0] == 0xB8 && p[5] == 0x66 && p[6] == 0x3D && IsStubTail(p + kStubEntry);
}

// Sorts items that mostly come as one or two ascending runs (what one path
// found, then another): two runs are merged in one pass, anything else is
// sorted.
template <typename T, typename Less>
void SortRuns(std::vector<T>& items, Less less) {
  const auto second = std::is_sorted_until(items.begin(), items.end(), less);
  if (second == items.end()) return;
  if (std::is_sorted(second, items.end(), less)) {
    std::inplace_merge(items.begin(), second, items.end(), less);
  } else {
    std::sort(items.begin(), items.end(), less);
  }
}

}  // namespace

CodeAddresses::CodeAddresses(InputFile& file, const AddressMap& map, CodeKind code,
                             std::function<void()> take)
    : file_(file), map_(map), code_(code), take_(std::move(take)) {}

bool CodeAddresses::InOneSection(std::uint32_t address, std::uint64_t size) const {
  if (!map_.usesSections()) return map_.OffsetOfAddress(address) >= 0;
  const auto section = map_.SectionOfAddress(address);
  if (!section) return false;
  const std::uint64_t into = address - map_.imageBase() - section->virtualAddress;
  return into + size <= section->rawSize;
}

bool CodeAddresses::SameSection(std::uint32_t a, std::uint32_t b) const {
  if (!map_.usesSections()) return map_.OffsetOfAddress(b) >= 0;
  if (last_ != nullptr && last_->sectionEnd != 0 && a >= last_->sectionFirst &&
      a < last_->sectionEnd)
    return b >= last_->sectionFirst && b < last_->sectionEnd;
  const auto from = map_.SectionOfAddress(a);
  const auto to = map_.SectionOfAddress(b);
  return from && to && from->virtualAddress == to->virtualAddress;
}

const std::uint8_t* CodeAddresses::Bytes(std::uint32_t address, std::size_t size) {
  // A window lies in one section's data, so what lies in it does too. Most
  // bytes asked for lie in the window the last ones did.
  if (Window* w = last_;
      w != nullptr && address >= w->address &&
      std::uint64_t{address} + size <= std::uint64_t{w->address} + w->bytes.size()) {
    w->lastUse = ++uses_;
    return w->bytes.data() + (address - w->address);
  }
  for (Window& w : windows_) {
    if (w.lastUse != 0 && address >= w.address &&
        std::uint64_t{address} + size <= std::uint64_t{w.address} + w.bytes.size()) {
      w.lastUse = ++uses_;
      last_ = &w;
      return w.bytes.data() + (address - w.address);
    }
  }
  if (!InOneSection(address, size)) return nullptr;
  const std::int32_t offset = map_.OffsetOfAddress(address);
  if (offset < 0) return nullptr;

  // Read on to the end of the section's data, a window at most, into the
  // window used longest ago.
  std::size_t want = kWindowSize;
  const auto section = map_.SectionOfAddress(address);
  if (section)
    want = std::min<std::size_t>(
        want, section->rawSize - (address - map_.imageBase() - section->virtualAddress));
  want = std::min<std::size_t>(std::max(want, size), std::size_t{INT32_MAX} - std::size_t(offset));
  Window& w =
      *std::min_element(windows_.begin(), windows_.end(),
                        [](const Window& a, const Window& b) { return a.lastUse < b.lastUse; });
  w.lastUse = 0;
  if (last_ == &w) last_ = nullptr;  // until it holds what it is read for
  for (const std::size_t n : {want, size}) {
    if (n < size) return nullptr;
    w.bytes.resize(n);
    try {
      file_.Seek(offset);
      file_.ReadExact(w.bytes.data(), n);
      w.lastUse = ++uses_;
      w.address = address;
      w.sectionFirst = section ? std::uint64_t{map_.imageBase()} + section->virtualAddress : 0;
      w.sectionEnd = section ? w.sectionFirst + section->rawSize : 0;
      last_ = &w;
      return w.bytes.data();
    } catch (const ReadFailure&) {
      // A file cut short within the section: the exact read may still fit.
    }
    if (n == size) break;
  }
  return nullptr;
}

// One object's procedures, keyed by what identifies each: a native
// procedure by its link-table entry (its thunk's jmp), since folded
// procedures share their code; a P-code procedure by its descriptor. What
// each path finds is noted as it comes and merged by key at the end.
class CodeAddresses::Reader {
 public:
  Reader(CodeAddresses& c, const ObjectCode& object, std::vector<std::string>& problems)
      : c_(c), object_(object), problems_(problems), native_(c.code_ == CodeKind::kNative) {}

  void Run(std::vector<ProcedureFacts>& out, std::vector<ProcedureFacts>& spare) {
    Handlers();
    if (object_.info) {
      if (native_ || !MethodTable(*object_.info)) LinkTable(*object_.info);
    }
    Finish(out, spare);
  }

 private:
  std::string Off(std::uint32_t address) const {
    return OffsetText(c_.map_.OffsetOfAddress(address));
  }

  void Problem(std::string text) { problems_.push_back(std::move(text)); }

  const ControlFacts* ControlOf(const HandlerSlot& h) const {
    return object_.controls != nullptr && h.control < object_.controls->size()
               ? &(*object_.controls)[h.control]
               : nullptr;
  }

  std::string HandlerLabel(const HandlerSlot& h) const {
    const ControlFacts* control = ControlOf(h);
    std::string label = object_.what + ".";
    if (control != nullptr) {
      label += control->name;
      if (h.handler < control->handlers.size()) label += " " + control->handlers[h.handler].event;
    }
    return label + " handler at " + Off(h.address);
  }

  std::size_t Add(std::uint32_t key, std::uint32_t address, bool pcode) {
    Found& f = found_.emplace_back();
    f.key = key;
    f.order = static_cast<std::uint32_t>(found_.size());
    f.address = address;
    f.pcode = pcode;
    return found_.size() - 1;
  }

  // Where a jmp rel32 at address lands, if that is in the jmp's own section.
  std::optional<std::uint32_t> JumpTarget(std::uint32_t address, const std::uint8_t* jmp) const {
    const std::uint32_t target = address + static_cast<std::uint32_t>(kJmpSize) + U32Le(jmp + 1);
    if (!c_.SameSection(address, target)) return std::nullopt;
    return target;
  }

  // The P-code procedure of the descriptor at desc when the descriptor
  // names this object. foreign says what led there, for the problem when it
  // does not; without it (a method table's stale slot) that is no problem.
  std::optional<std::size_t> PCodeProcedure(std::uint32_t desc,
                                            const std::function<std::string()>& foreign) {
    const std::uint8_t* d = c_.Bytes(desc, kDescriptorSize);
    if (d == nullptr || U32Le(d + kDescriptorObject) != object_.objectInfo) {
      if (foreign)
        Problem(foreign() + " leads to a P-code descriptor at " + Off(desc) + " that is not " +
                object_.what + "'s");
      return std::nullopt;
    }
    const std::uint16_t size = U16Le(d + kDescriptorCodeSize);
    const std::size_t f = Add(desc, desc, true);
    if (size <= desc && c_.InOneSection(desc - size, size)) {
      found_[f].pcodeSize = size;
    } else {
      found_[f].sizeOutside = true;
      found_[f].sizeRead = size;
    }
    return f;
  }

  void Handlers() {
    c_.handlerEntries_.clear();
    for (const HandlerSlot& h : object_.handlers) {
      c_.take_();
      // A thunk or stub, or a jump into the runtime, which is shorter.
      const std::uint8_t* p = c_.Bytes(h.address, native_ ? kThunkSize : kStubSize);
      if (const std::uint8_t* head = p != nullptr ? p : c_.Bytes(h.address, sizeof kImportJump);
          head != nullptr && Matches(head, kImportJump))
        continue;
      std::optional<std::size_t> found;
      if (native_) {
        if (p == nullptr || !Matches(p, kThunkHead) || p[kThunkJump] != kJmp) {
          Problem(HandlerLabel(h) + " is no procedure thunk");
          continue;
        }
        const std::uint32_t entry = h.address + kThunkJump;
        const auto start = JumpTarget(entry, p + kThunkJump);
        if (!start) {
          Problem(HandlerLabel(h) + " jumps out of its section");
          continue;
        }
        found = Add(entry, *start, false);
        c_.handlerEntries_.emplace_back(entry, *found);
      } else {
        if (p == nullptr || !IsStub(p)) {
          Problem(HandlerLabel(h) + " is no P-code stub");
          continue;
        }
        found = PCodeProcedure(U32Le(p + kStubEntry + kStubTailDescriptor),
                               [&] { return HandlerLabel(h); });
        if (!found) continue;
        c_.handlerEntries_.emplace_back(h.address + kStubEntry, *found);
      }
      if (h.named) found_[*found].handler = &h;
    }
  }

  // P-code built by VB6: slot i of the method table holds method i's
  // descriptor; a Declare's slot holds 0 or leftover bytes. False when the
  // table's address is none (VB5 keeps something else there).
  bool MethodTable(const Record<kObjectInfoWithLinksSize>& info) {
    const std::uint32_t table = U32At<kObjectMethodTable>(info);
    const std::uint32_t count = object_.methodCount;
    if (count == 0 || !c_.InOneSection(table, std::uint64_t{4} * count)) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
      c_.take_();
      const std::uint8_t* slot = c_.Bytes(table + 4 * i, 4);
      if (slot == nullptr) {
        Problem(object_.what + " P-code method table cannot be read at " + Off(table + 4 * i));
        return true;
      }
      const std::uint32_t desc = U32Le(slot);
      if (desc == 0) continue;
      if (const auto f = PCodeProcedure(desc, nullptr)) found_[*f].index = i;
    }
    return true;
  }

  // Every procedure of an object with optional information has an entry,
  // in an order of their own; the entries' own addresses follow the source.
  void LinkTable(const Record<kObjectInfoWithLinksSize>& info) {
    const std::uint16_t count = U16At<kObjectLinkCount>(info);
    if (count == 0) return;
    const std::uint32_t table = U32At<kObjectLinkTable>(info);
    if (!c_.InOneSection(table, std::uint64_t{4} * count)) {
      Problem(object_.what + " method link table of " + std::to_string(count) + " entries at " +
              Off(table) + " leaves its section");
      return;
    }
    // A link entry is most often a handler's, whose procedure is known.
    auto& known = c_.handlerEntries_;
    if (!std::is_sorted(known.begin(), known.end())) std::sort(known.begin(), known.end());
    std::vector<std::uint32_t>& entries = c_.entries_;
    entries.resize(count);
    if (const std::uint8_t* all = c_.Bytes(table, std::size_t{4} * count)) {
      for (std::uint32_t i = 0; i < count; ++i) entries[i] = U32Le(all + 4 * i);
    } else {
      // Cut short in the file: entry by entry, to tell where.
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* slot = c_.Bytes(table + 4 * i, 4);
        if (slot == nullptr) {
          Problem(object_.what + " method link table cannot be read at " + Off(table + 4 * i));
          return;
        }
        entries[i] = U32Le(slot);
      }
    }

    auto& procedures = c_.procedures_;  // entry, what it found
    procedures.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
      c_.take_();
      const std::uint32_t e = entries[i];
      if (e == 0) continue;
      if (const auto it = std::lower_bound(known.begin(), known.end(),
                                           std::pair<std::uint32_t, std::size_t>{e, 0});
          it != known.end() && it->first == e) {
        procedures.emplace_back(e, it->second);
        continue;
      }
      const auto label = [&] {
        return object_.what + " method link entry " + std::to_string(i) + " at " + Off(e);
      };
      const std::uint8_t* p = c_.Bytes(e, kJmpSize);
      if (p != nullptr && (Matches(p, kVariableAccessor) || Matches(p, kObjectAccessor))) continue;
      if (native_) {
        if (p == nullptr || p[0] != kJmp) {
          Problem(label() + " is no procedure thunk");
          continue;
        }
        const auto start = JumpTarget(e, p);
        if (!start) {
          Problem(label() + " jumps out of its section");
          continue;
        }
        procedures.emplace_back(e, Add(e, *start, false));
      } else {
        const std::uint8_t* q = c_.Bytes(e, kStubTailSize);
        if (q == nullptr || !IsStubTail(q)) {
          Problem(label() + " is no P-code stub");
          continue;
        }
        if (const auto f = PCodeProcedure(U32Le(q + kStubTailDescriptor), label))
          procedures.emplace_back(e, *f);
      }
    }

    // The table lists the public procedures first, then the others.
    SortRuns(procedures, std::less<>());
    // The same entry twice is one procedure.
    procedures.erase(std::unique(procedures.begin(), procedures.end(),
                                 [](const auto& a, const auto& b) { return a.first == b.first; }),
                     procedures.end());
    const auto n = static_cast<std::uint32_t>(procedures.size());
    // Native code counts its Declares; VB5's P-code does not say, and they
    // are the methods without an entry.
    const std::uint32_t declares = native_ ? U16At<kObjectDeclareCount>(info)
                                           : object_.methodCount - std::min(n, object_.methodCount);
    if (std::uint64_t{declares} + n != object_.methodCount) {
      Problem(object_.what + " method link table at " + Off(table) + " holds " + std::to_string(n) +
              " procedures besides " + std::to_string(declares) + " Declares, not " +
              std::to_string(object_.methodCount) + " methods: their indices are left out");
      return;
    }
    for (std::uint32_t rank = 0; rank < n; ++rank)
      found_[procedures[rank].second].index = declares + rank;
  }

  // One procedure per key: its handler's name, else the file's, the first
  // index and size any path found.
  void Finish(std::vector<ProcedureFacts>& out, std::vector<ProcedureFacts>& spare) {
    const auto byKey = [](const Found& a, const Found& b) {
      return a.key != b.key ? a.key < b.key : a.order < b.order;
    };
    // The handlers' paths, then the link table's.
    SortRuns(found_, byKey);
    // The spare procedures are made new in place, their names keeping their room.
    out.swap(spare);
    std::size_t used = 0;
    for (std::size_t i = 0; i < found_.size();) {
      Found& first = found_[i];
      const HandlerSlot* handler = first.handler;
      bool sizeOutside = first.sizeOutside;
      std::uint16_t sizeRead = first.sizeRead;
      std::size_t j = i + 1;
      for (; j < found_.size() && found_[j].key == first.key; ++j) {
        const Found& more = found_[j];
        if (handler == nullptr) handler = more.handler;
        if (!first.index) first.index = more.index;
        if (!first.pcodeSize) first.pcodeSize = more.pcodeSize;
        if (more.sizeOutside) sizeRead = more.sizeRead;
        sizeOutside = sizeOutside || more.sizeOutside;
      }
      if (sizeOutside && !first.pcodeSize) {
        Problem(object_.what + " P-code descriptor at " + Off(first.key) + " counts " +
                std::to_string(sizeRead) + " bytes of P-code outside its section");
      }
      ProcedureFacts& facts = used < out.size() ? out[used] : out.emplace_back();
      ++used;
      facts.address = first.address;
      facts.offset = c_.map_.OffsetOfAddress(first.address);
      facts.pcode = first.pcode;
      facts.index = first.index;
      facts.pcodeSize.reset();
      if (first.pcodeSize) facts.pcodeSize = *first.pcodeSize;
      const ControlFacts* control = handler != nullptr ? ControlOf(*handler) : nullptr;
      if (control != nullptr && handler->handler < control->handlers.size()) {
        const std::string& event = control->handlers[handler->handler].event;
        std::string& name = facts.name ? *facts.name : facts.name.emplace();
        name.assign(control->name).append(1, '_').append(event);
      } else if (const auto it = NameOf(facts.index); it != object_.names.end()) {
        std::string& name = facts.name ? *facts.name : facts.name.emplace();
        name.assign(it->second);
      } else {
        facts.name.reset();
      }
      i = j;
    }
    out.resize(used);
    const auto inMemory = [](const ProcedureFacts& a, const ProcedureFacts& b) {
      if (a.address != b.address) return a.address < b.address;
      if (a.index.has_value() != b.index.has_value()) return a.index.has_value();
      if (a.index != b.index) return a.index < b.index;
      return a.name < b.name;
    };
    if (!std::is_sorted(out.begin(), out.end(), inMemory))
      std::sort(out.begin(), out.end(), inMemory);
  }

  // The name the file keeps for the method at index, if any. Slots ascend,
  // so it is found by halving.
  std::vector<std::pair<std::uint32_t, std::string>>::const_iterator NameOf(
      std::optional<std::uint32_t> index) const {
    const auto& names = object_.names;
    if (!index) return names.end();
    const auto it = std::lower_bound(names.begin(), names.end(), *index,
                                     [](const std::pair<std::uint32_t, std::string>& n,
                                        std::uint32_t v) { return n.first < v; });
    return it != names.end() && it->first == *index ? it : names.end();
  }

  CodeAddresses& c_;
  const ObjectCode& object_;
  std::vector<std::string>& problems_;
  bool native_;
  std::vector<Found>& found_ = c_.found_;
};

void CodeAddresses::Locate(const ObjectCode& object, std::vector<std::string>& problems,
                           std::vector<ProcedureFacts>& out, std::vector<ProcedureFacts>& spare) {
  out.clear();
  if (code_ == CodeKind::kUnknown) return;
  found_.clear();
  Reader(*this, object, problems).Run(out, spare);
}

}  // namespace kovrel
