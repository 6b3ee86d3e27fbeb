// ReadCode: what the native code of a described program does, and the
// procedures no table lists; CodeLister: one procedure's annotated listing.
#include <algorithm>
#include <bitset>
#include <deque>
#include <map>
#include <set>
#include <span>
#include <unordered_map>

#include "CodeFile.h"
#include "CodeTables.h"
#include "InputFile.h"
#include "OpenSource.h"
#include "ProcedureWalk.h"
#include "ValidationSink.h"
#include "X86.h"
#include "kovrel/Code.h"

namespace kovrel {
namespace {

// The full SEH frame VB's compiler opens a procedure with: push ebp; mov
// ebp, esp; sub esp, x; push handler; mov eax, fs:[0]; push eax; mov
// fs:[0], esp.
bool IsSehFrame(const CodeView& view, std::uint32_t at) {
  const std::uint8_t* p = view.At(at, 22);
  if (p == nullptr) return false;
  static constexpr std::uint8_t kHead[] = {0x55, 0x8B, 0xEC, 0x83, 0xEC};
  static constexpr std::uint8_t kTail[] = {0x64, 0xA1, 0x00, 0x00, 0x00, 0x00, 0x50,
                                           0x64, 0x89, 0x25, 0x00, 0x00, 0x00, 0x00};
  return std::equal(std::begin(kHead), std::end(kHead), p) && p[6] == 0x68 &&
         std::equal(std::begin(kTail), std::end(kTail), p + 11);
}

bool StartsFrame(const CodeView& view, std::uint32_t at) {
  const std::uint8_t* p = view.At(at, 3);
  return p != nullptr && p[0] == 0x55 && p[1] == 0x8B && p[2] == 0xEC;
}

// Code that is no procedure of its own: an import or event thunk, a
// link-table jump, a Declare or P-code stub.
bool IsThunk(const CodeView& view, std::uint32_t at) {
  const std::uint8_t* p = view.At(at, 2);
  if (p == nullptr) return true;
  if ((p[0] == 0xFF && p[1] == 0x25) || p[0] == 0xE9) return true;
  if (const std::uint8_t* q = view.At(at, 4); q && q[0] == 0x81 && (q[1] == 0x6C || q[1] == 0x44))
    return true;
  if (view.StubDeclare(at)) return true;
  // P-code stubs (mov eax, imm; cmp ax, ...; and VB5's mov edx, desc; mov
  // ecx, engine; jmp ecx) and an object variable's accessors (pop eax; add
  // [esp], imm).
  if (const std::uint8_t* q = view.At(at, 7); q && q[0] == 0xB8 && q[5] == 0x66 && q[6] == 0x3D)
    return true;
  if (const std::uint8_t* q = view.At(at, 12);
      q && q[0] == 0xBA && q[5] == 0xB9 && q[10] == 0xFF && q[11] == 0xE1)
    return true;
  const std::uint8_t* q = view.At(at, 4);
  return q && q[0] == 0x58 && q[1] == 0x81 && q[2] == 0x04 && q[3] == 0x24;
}

bool IsPadding(const CodeView& view, std::uint32_t at, std::uint32_t& size) {
  const std::uint8_t* p = view.At(at, 1);
  if (p == nullptr) return false;
  if (p[0] == 0x90 || p[0] == 0xCC) {
    size = 1;
    return true;
  }
  if (p[0] == 0x8B && view.At(at, 2) && p[1] == 0xFF) {
    size = 2;
    return true;
  }
  return false;
}

/// One walked procedure, as kept between the walk and the facts. Its call
/// sites, literal references and problems lie in the reader's arrays of all
/// walks' (one allocation for them all, not three per procedure; and a
/// large program's walks take two thirds of the room they took with a
/// list of problems each).
struct Walked {
  std::uint32_t start = 0;
  std::optional<std::uint32_t> end;
  std::uint32_t instructions = 0;
  std::uint32_t firstSite = 0, sites = 0;  // at most one of each per instruction decoded
  std::uint32_t firstString = 0, strings = 0;
  std::uint32_t firstProblem = 0, problems = 0;
  std::uint32_t indirect = 0;
  bool discovered = false;
};

/// Procedure starts: the tables' (and Sub Main), known at once and kept
/// sorted, and those found since.
class StartSet {
 public:
  void Fixed(std::vector<std::uint32_t> starts) {
    // The tables list them in address order as a rule: a look, not a sort.
    if (!std::is_sorted(starts.begin(), starts.end())) std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    fixed_ = std::move(starts);
  }
  const std::vector<std::uint32_t>& fixed() const { return fixed_; }
  bool Contains(std::uint32_t a) const {
    return std::binary_search(fixed_.begin(), fixed_.end(), a) || added_.count(a) != 0;
  }
  void Insert(std::uint32_t a) {
    if (!Contains(a)) added_.insert(a);
  }
  /// The first start after a, if any.
  std::optional<std::uint32_t> Next(std::uint32_t a) const {
    return After(a, std::upper_bound(fixed_.begin(), fixed_.end(), a));
  }
  /// The first start after fixed()[i]: the next of fixed() found by its index.
  std::optional<std::uint32_t> NextOfFixed(std::size_t i) const {
    return After(fixed_[i], fixed_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  }
  /// The same of addresses asked for in ascending order as a rule: hint,
  /// the first of fixed() after the last asked, moves on rather than halving.
  std::optional<std::uint32_t> Next(std::uint32_t a,
                                    std::vector<std::uint32_t>::const_iterator& hint) const {
    const auto bounds = [&](std::vector<std::uint32_t>::const_iterator h) {
      return (h == fixed_.begin() || *(h - 1) <= a) && (h == fixed_.end() || *h > a);
    };
    if (!bounds(hint)) {
      if (hint != fixed_.end() && bounds(hint + 1))
        ++hint;
      else
        hint = std::upper_bound(fixed_.begin(), fixed_.end(), a);
    }
    return After(a, hint);
  }

 private:
  // The first start after a, given the first of fixed() after it.
  std::optional<std::uint32_t> After(std::uint32_t a,
                                     std::vector<std::uint32_t>::const_iterator fixedNext) const {
    std::optional<std::uint32_t> next;
    if (fixedNext != fixed_.end()) next = *fixedNext;
    if (const auto it = added_.upper_bound(a); it != added_.end() && (!next || *it < *next))
      next = *it;
    return next;
  }

  std::vector<std::uint32_t> fixed_;
  std::set<std::uint32_t> added_;
};

class Reader {
 public:
  Reader(const AnalyzeOptions& options, const ProgramDescription& d, ProgramCode& out)
      : options_(options), d_(d), out_(out) {}

  void Run(InputFile& file) {
    file_.Load(file, options_, d_, out_.problems);
    out_.modules.resize(d_.modules.size());
    if (d_.code == CodeKind::kPCode) {
      PCode();
      return;
    }
    if (d_.code != CodeKind::kNative || file_.code.empty()) {
      for (std::size_t m = 0; m < d_.modules.size(); ++m)
        for (const ProcedureFacts& p : d_.modules[m].code)
          out_.modules[m].code.emplace_back().procedure = p;
      return;
    }
    Walk();
    // The facts need none of the code's bytes: let go first, their room
    // takes the procedures' facts where the heap holds it (a large run's
    // 12 MB of them then fault nothing in).
    file_.ReleaseBytes();
    Facts();
  }

 private:
  const CodeView& view() const { return file_.view; }

  void PCode() {
    CodeView pool = file_.view;
    pool.literalEnd = pool.end;  // the pools' literals lie anywhere in the section
    for (std::size_t m = 0; m < d_.modules.size(); ++m) {
      ModuleCode& code = out_.modules[m];
      for (const ProcedureFacts& p : d_.modules[m].code) code.code.emplace_back().procedure = p;
      if (m >= file_.objects.size() || !file_.objects[m].hasPool) continue;
      const ModuleObject& object = file_.objects[m];
      PoolFacts& facts = code.pool.emplace();
      facts.entries = object.poolCount;
      for (const std::uint32_t v : object.pool) {
        if (const auto text = LiteralTable::Decode(v, pool)) {
          facts.strings.push_back({*text, v});
        } else if (const auto declare = pool.StubDeclare(v); declare && *declare >= 0) {
          const DeclareFacts& f = file_.declares[static_cast<std::size_t>(*declare)];
          if (std::find(facts.declares.begin(), facts.declares.end(), f) == facts.declares.end())
            facts.declares.push_back(f);
        } else if (const std::int32_t import = pool.ThunkImport(v); import >= 0) {
          const ImportedFunction& f = file_.imports.functions()[static_cast<std::size_t>(import)];
          const bool seen =
              std::any_of(facts.imports.begin(), facts.imports.end(), [&](const CallFacts& c) {
                return c.library == f.library && c.function == f.function;
              });
          if (!seen) {
            CallFacts& call = facts.imports.emplace_back();
            call.library = f.library;
            call.function = f.function;
          }
        }
      }
    }
  }

  // The next start after a, or the section's end.
  std::uint32_t LimitOf(std::uint32_t a) const { return starts_.Next(a).value_or(view().end); }

  // The walked procedure whose code holds a, other than at its start.
  bool InsideWalked(std::uint32_t a) const {
    const auto inside = [a](const auto& begin, const auto& end) {
      auto it = std::upper_bound(begin, end, a,
                                 [](std::uint32_t v, const auto& e) { return v < e.first; });
      if (it == begin) return false;
      --it;
      return a > it->first && a < it->second;
    };
    return inside(tableExtents_.begin(), tableExtents_.end()) ||
           inside(foundExtents_.begin(), foundExtents_.end());
  }

  // Walks the procedure at start, whose code stays before limit and which
  // module (if any) lists in its table.
  bool WalkOne(std::uint32_t start, std::uint32_t limit, std::optional<std::size_t> module) {
    const bool discovered = !module;
    if (walked_.size() >= kMaxCodeProcedures) {
      if (!limitReported_)
        out_.problems.push_back("more than " + std::to_string(kMaxCodeProcedures) +
                                " procedures; the rest are left out, from " +
                                CodeAddressText(start));
      limitReported_ = true;
      return false;
    }
    const OwnClass* own = nullptr;
    if (module && *module < file_.objects.size()) {
      const ModuleObject& o = file_.objects[*module];
      if (o.own.iid != 0) own = &o.own;
    }
    walker_.Walk(start, limit, own, budget_);
    if (walker_.budgetSpent && !budgetReported_) {
      out_.problems.push_back("more than " + std::to_string(kMaxCodeInstructions) +
                              " instructions; walks end early from " + CodeAddressText(start));
      budgetReported_ = true;
    }
    Walked& w = walked_.emplace_back();
    w.start = start;
    w.end = walker_.end;
    w.instructions = static_cast<std::uint32_t>(walker_.instructions.size());
    w.firstSite = static_cast<std::uint32_t>(sites_.size());
    w.sites = static_cast<std::uint32_t>(walker_.sites.size());
    sites_.insert(sites_.end(), walker_.sites.begin(), walker_.sites.end());
    w.firstString = static_cast<std::uint32_t>(strings_.size());
    w.strings = static_cast<std::uint32_t>(walker_.strings.size());
    strings_.insert(strings_.end(), walker_.strings.begin(), walker_.strings.end());
    w.indirect = walker_.indirect;
    w.firstProblem = static_cast<std::uint32_t>(problems_.size());
    w.problems = static_cast<std::uint32_t>(walker_.problems.size());
    problems_.insert(problems_.end(), walker_.problems.begin(), walker_.problems.end());
    w.discovered = discovered;
    if (w.end) {
      // The tables' procedures are walked in address order, the rest as found.
      if (!discovered && (tableExtents_.empty() || tableExtents_.back().first < start))
        tableExtents_.emplace_back(start, *w.end);
      else
        foundExtents_.emplace(start, *w.end);
    }
    for (const CallSite& s : walker_.sites)
      if (s.kind == SiteKind::kProcedure) queue_.push_back(s.target);
    // Only a frame's start can be one (most held are thunks): kept, and
    // sorted later, only those.
    for (const std::uint32_t t : walker_.taken)
      if (StartsFrame(view(), t)) taken_.push_back(t);
    return true;
  }

  void Walk() {
    for (std::size_t m = 0; m < d_.modules.size(); ++m)
      for (const ProcedureFacts& p : d_.modules[m].code)
        if (!p.pcode) tableRuns_.emplace_back(p.address, static_cast<std::uint32_t>(m));
    // The first module that lists a start owns it.
    const auto byStart = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::is_sorted(tableRuns_.begin(), tableRuns_.end(), byStart))
      std::stable_sort(tableRuns_.begin(), tableRuns_.end(), byStart);
    tableRuns_.erase(std::unique(tableRuns_.begin(), tableRuns_.end(),
                                 [](const auto& a, const auto& b) { return a.first == b.first; }),
                     tableRuns_.end());
    std::vector<std::uint32_t> fixed;
    fixed.reserve(tableRuns_.size() + 1);
    for (const auto& [address, module] : tableRuns_) fixed.push_back(address);
    if (d_.subMainAddress && view().Inside(*d_.subMainAddress)) fixed.push_back(*d_.subMainAddress);
    starts_.Fixed(std::move(fixed));
    // The table procedures and Sub Main in address order, as tableRuns_
    // lists the former: each one's module and limit found by its place.
    const std::vector<std::uint32_t>& starts = starts_.fixed();
    auto run = tableRuns_.begin();
    for (std::size_t i = 0; i < starts.size(); ++i) {
      while (run != tableRuns_.end() && run->first < starts[i]) ++run;
      std::optional<std::size_t> module;
      if (run != tableRuns_.end() && run->first == starts[i]) module = run->second;
      if (!WalkOne(starts[i], starts_.NextOfFixed(i).value_or(view().end), module)) return;
    }
    // Discovery, until nothing new is found.
    for (bool found = true; found;) {
      found = false;
      while (!queue_.empty()) {
        const std::uint32_t t = queue_.back();
        queue_.pop_back();
        if (starts_.Contains(t) || !view().Inside(t) || IsThunk(view(), t) || InsideWalked(t))
          continue;
        starts_.Insert(t);
        if (!WalkOne(t, LimitOf(t), std::nullopt)) return;  // no table lists what no start is
        found = true;
      }
      std::vector<std::uint32_t> taken;
      taken.swap(taken_);
      std::sort(taken.begin(), taken.end());
      taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
      for (const std::uint32_t t : taken)
        if (!starts_.Contains(t) && !InsideWalked(t)) queue_.push_back(t);
      if (!queue_.empty()) {
        found = true;
        continue;
      }
      GapScan();
      if (!queue_.empty()) found = true;
    }
  }

  // Code between two procedures that none covers: a full SEH frame, or
  // frame-less code at a 16-aligned address after padding whose walk is clean.
  void GapScan() {
    // The first time every gap; then those after the procedures walked
    // since, which are the rest of the gaps they were found in.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> extents;
    if (scannedWalks_ == 0) {
      const std::vector<std::pair<std::uint32_t, std::uint32_t>> found(foundExtents_.begin(),
                                                                       foundExtents_.end());
      std::merge(tableExtents_.begin(), tableExtents_.end(), found.begin(), found.end(),
                 std::back_inserter(extents));
    } else {
      for (std::size_t i = scannedWalks_; i < walked_.size(); ++i)
        if (walked_[i].end) extents.emplace_back(walked_[i].start, *walked_[i].end);
    }
    scannedWalks_ = walked_.size();
    auto hint = starts_.fixed().begin();
    for (const auto& [start, from] : extents) {
      const auto next = starts_.Next(start, hint);
      if (!next || from >= *next) continue;
      const std::uint32_t to = *next;
      std::uint32_t p = from;
      bool padded = false;
      while (p < to) {
        std::uint32_t size = 0;
        while (p < to && IsPadding(view(), p, size)) {
          p += size;
          padded = true;
        }
        if (p >= to) break;
        if (IsSehFrame(view(), p)) {
          queue_.push_back(p);
          break;
        }
        if (padded && p % 16 == 0 && !IsThunk(view(), p) && Clean(p, to)) {
          queue_.push_back(p);
          break;
        }
        padded = false;
        const std::uint32_t aligned = (p | 15) + 1;
        if (aligned <= p) break;
        p = aligned;
        if (p < to && view().At(p - 1, 1) && IsPadding(view(), p - 1, size)) padded = true;
      }
    }
  }

  // Whether a walk from at ends cleanly before limit, followed by padding
  // or more code.
  bool Clean(std::uint32_t at, std::uint32_t limit) {
    scratch_.Walk(at, limit, nullptr, budget_);
    if (!scratch_.problems.empty() || scratch_.instructions.empty() || !scratch_.end) return false;
    std::uint32_t size = 0;
    return *scratch_.end == limit || IsPadding(view(), *scratch_.end, size) ||
           starts_.Contains(*scratch_.end);
  }

  // The modules a discovered procedure can belong to: the standard modules
  // between the objects whose table procedures lie before and after it.
  std::vector<std::size_t> Candidates(std::uint32_t a) const {
    std::optional<std::size_t> before, after;
    const auto it = std::lower_bound(tableRuns_.begin(), tableRuns_.end(),
                                     std::pair<std::uint32_t, std::uint32_t>{a, 0});
    if (it != tableRuns_.end()) after = it->second;
    if (it != tableRuns_.begin()) before = std::prev(it)->second;
    const std::size_t low = before ? *before + 1 : 0;
    const std::size_t high = after ? *after : d_.modules.size();
    std::vector<std::size_t> out;
    for (std::size_t m = low; m < high && m < d_.modules.size(); ++m)
      if (d_.modules[m].kind == ModuleKind::kModule) out.push_back(m);
    return out;
  }

  std::optional<std::string> NameAt(std::uint32_t address) const {
    const auto it =
        std::lower_bound(names_.begin(), names_.end(),
                         std::pair<std::uint32_t, const std::string*>{address, nullptr});
    if (it != names_.end() && it->first == address) return *it->second;
    return std::nullopt;
  }

  std::span<const CallSite> SitesOf(const Walked& w) const {
    return std::span(sites_).subspan(w.firstSite, w.sites);
  }

  // Fills c, new in the list it belongs to: made in place, not moved there.
  void FactsOf(ProcedureCode& c, const ProcedureFacts& facts, const Walked& w) {
    c.procedure = facts;
    c.discovered = w.discovered;
    c.end = w.end;
    c.instructions = w.instructions;
    c.indirectCalls = w.indirect;
    const auto problems = problems_.begin() + w.firstProblem;
    c.problems.assign(problems, problems + w.problems);
    std::unordered_map<std::uint64_t, std::size_t>& callIndex = callIndex_;
    callIndex.clear();
    std::bitset<64> touched;
    // Each import's and Declare's category looked up once, not at each
    // procedure that calls it.
    const auto touch = [&](std::vector<std::int8_t>& categories, std::size_t index,
                           std::string_view function) {
      if (categories.size() <= index) categories.resize(index + 1, kTouchUnknown);
      std::int8_t& category = categories[index];
      if (category == kTouchUnknown) {
        const auto found = TouchCategoryOf(function);
        category = found && *found < 64 ? static_cast<std::int8_t>(*found) : kTouchNone;
      }
      if (category >= 0) touched.set(static_cast<std::size_t>(category));
    };
    // Each site's call, numbered in the order of their first sites, and how
    // many sites each has: the calls and their sites then take their room
    // once rather than growing into it.
    siteCalls_.clear();
    callSites_.clear();
    for (const CallSite& s : SitesOf(w)) {
      const std::uint64_t key = std::uint64_t{static_cast<std::uint8_t>(s.kind)} << 32 | s.target;
      const auto [it, added] = callIndex.try_emplace(key, callSites_.size());
      if (added) callSites_.push_back(0);
      ++callSites_[it->second];
      siteCalls_.push_back(static_cast<std::uint32_t>(it->second));
    }
    c.calls.reserve(callSites_.size());
    const std::span<const CallSite> sites = SitesOf(w);
    for (std::size_t k = 0; k < sites.size(); ++k) {
      const CallSite& s = sites[k];
      const std::uint32_t index = siteCalls_[k];
      if (index == c.calls.size()) {
        CallFacts& call = c.calls.emplace_back();
        call.at.reserve(callSites_[index]);
        switch (s.kind) {
          case SiteKind::kImport: {
            const ImportedFunction& f = file_.imports.functions()[s.target];
            call.kind = CallKind::kImport;
            call.library = f.library;
            call.function = f.function;
            touch(importTouches_, s.target, f.function);
            break;
          }
          case SiteKind::kDeclare: {
            const DeclareFacts& f = file_.declares[s.target];
            call.kind = CallKind::kDeclare;
            call.library = f.library;
            call.function = f.function;
            touch(declareTouches_, s.target, f.function);
            break;
          }
          case SiteKind::kProcedure:
            call.kind = CallKind::kProcedure;
            call.address = s.target;
            call.name = NameAt(s.target);
            break;
        }
      }
      std::vector<std::uint32_t>& at = c.calls[index].at;
      if (at.empty() || at.back() != s.at) at.push_back(s.at);
    }
    std::vector<std::uint32_t> seen;
    for (const LiteralRef& r : std::span(strings_).subspan(w.firstString, w.strings)) {
      if (std::find(seen.begin(), seen.end(), r.literal) != seen.end()) continue;
      seen.push_back(r.literal);
      c.strings.push_back(literals_[r.literal]);
    }
    const auto [from, to] = std::equal_range(
        callers_.begin(), callers_.end(), std::pair<std::uint32_t, std::uint32_t>{w.start, 0},
        [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto it = from; it != to; ++it) c.callers.push_back(it->second);
    if (touched.any()) {  // most touch nothing: 64 looks saved for each
      const auto categories = TouchCategories();
      for (std::size_t i = 0; i < categories.size() && i < 64; ++i)
        if (touched[i]) {
          c.touches.emplace_back(categories[i]);
          programTouches_.set(i);
        }
    }
  }

  void Facts() {
    // Names by start: the first a module gives, else Sub Main's.
    static const std::string kMain = "Main";
    for (const ModuleFacts& m : d_.modules)
      for (const ProcedureFacts& p : m.code)
        if (p.name) names_.emplace_back(p.address, &*p.name);
    if (d_.subMainAddress) names_.emplace_back(*d_.subMainAddress, &kMain);
    const auto byStart = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::is_sorted(names_.begin(), names_.end(), byStart))
      std::stable_sort(names_.begin(), names_.end(), byStart);
    names_.erase(std::unique(names_.begin(), names_.end(),
                             [](const auto& a, const auto& b) { return a.first == b.first; }),
                 names_.end());
    for (const Walked& w : walked_)
      for (const CallSite& s : SitesOf(w))
        if (s.kind == SiteKind::kProcedure) callers_.emplace_back(s.target, w.start);
    std::sort(callers_.begin(), callers_.end());
    callers_.erase(std::unique(callers_.begin(), callers_.end()), callers_.end());
    // The starts the tables and the header give were walked first, in
    // address order: found among those starts, not through the deque.
    const std::vector<std::uint32_t>& fixed = starts_.fixed();
    const auto fixedWalks = static_cast<std::ptrdiff_t>(std::min(walked_.size(), fixed.size()));
    const auto walks = fixed.begin() + fixedWalks;
    auto hint = fixed.begin();  // a module lists its procedures in address order as a rule
    for (std::size_t m = 0; m < d_.modules.size(); ++m) {
      out_.modules[m].code.reserve(d_.modules[m].code.size());
      for (const ProcedureFacts& p : d_.modules[m].code) {
        const auto it = hint != walks && *hint == p.address
                            ? hint
                            : std::lower_bound(fixed.begin(), walks, p.address);
        if (it != walks) hint = it + 1;
        if (p.pcode || it == walks || *it != p.address) continue;
        FactsOf(out_.modules[m].code.emplace_back(), p,
                walked_[static_cast<std::size_t>(it - fixed.begin())]);
      }
    }
    std::map<std::vector<std::size_t>, std::size_t> groups;
    std::vector<std::size_t> gained;  // modules that got discovered procedures
    for (const Walked& w : walked_) {
      if (!w.discovered) continue;
      ProcedureFacts facts;
      facts.address = w.start;
      facts.offset = file_.map.OffsetOfAddress(w.start);
      facts.name = NameAt(w.start);
      const std::vector<std::size_t> candidates = Candidates(w.start);
      std::vector<ProcedureCode>* list = &out_.unplaced;
      if (candidates.size() == 1) {
        list = &out_.modules[candidates[0]].code;
        gained.push_back(candidates[0]);
      } else if (!candidates.empty()) {
        const auto [it, added] = groups.try_emplace(candidates, out_.groups.size());
        if (added) out_.groups.push_back({candidates, {}});
        list = &out_.groups[it->second].code;
      }
      FactsOf(list->emplace_back(), facts, w);
    }
    const auto byAddress = [](const ProcedureCode& a, const ProcedureCode& b) {
      return a.procedure.address < b.procedure.address;
    };
    std::sort(gained.begin(), gained.end());
    gained.erase(std::unique(gained.begin(), gained.end()), gained.end());
    for (const std::size_t m : gained)
      std::stable_sort(out_.modules[m].code.begin(), out_.modules[m].code.end(), byAddress);
    for (ModuleGroupCode& g : out_.groups)
      std::stable_sort(g.code.begin(), g.code.end(), byAddress);
    std::stable_sort(out_.unplaced.begin(), out_.unplaced.end(), byAddress);
    const auto categories = TouchCategories();
    for (std::size_t i = 0; i < categories.size() && i < 64; ++i)
      if (programTouches_[i]) out_.touches.emplace_back(categories[i]);
  }

  const AnalyzeOptions& options_;
  const ProgramDescription& d_;
  ProgramCode& out_;
  CodeFile file_;
  LiteralTable literals_;
  ProcedureWalker walker_{file_.view, literals_};
  ProcedureWalker scratch_{file_.view, literals_};
  std::size_t budget_ = kMaxCodeInstructions;
  bool limitReported_ = false;
  bool budgetReported_ = false;
  StartSet starts_;
  // Start and end of each walked procedure: the tables' in address order,
  // the rest by start.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tableExtents_;
  std::map<std::uint32_t, std::uint32_t> foundExtents_;
  std::size_t scannedWalks_ = 0;  // the walks whose gaps GapScan has seen
  // A deque: walks are added one by one, and a vector's doubling would copy
  // them and touch twice their room.
  std::deque<Walked> walked_;
  std::vector<CallSite> sites_;        // of every walk, in walk order
  std::vector<LiteralRef> strings_;    // of every walk, in walk order
  std::vector<std::string> problems_;  // of every walk, in walk order
  std::vector<std::uint32_t> queue_;
  std::vector<std::uint32_t> taken_;
  // Each table procedure's start and the first module that lists it, by start.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tableRuns_;
  std::vector<std::pair<std::uint32_t, const std::string*>> names_;  // by start
  std::vector<std::pair<std::uint32_t, std::uint32_t>> callers_;     // callee and caller, sorted
  std::bitset<64> programTouches_;
  // FactsOf's index of the calls by kind and target, kept for its buckets,
  // each site's call and each call's count of sites.
  std::unordered_map<std::uint64_t, std::size_t> callIndex_;
  std::vector<std::uint32_t> siteCalls_, callSites_;
  // The touch category of each import and Declare, by index, once looked up.
  static constexpr std::int8_t kTouchUnknown = -2, kTouchNone = -1;
  std::vector<std::int8_t> importTouches_, declareTouches_;
};

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string_view CallKindName(CallKind kind) {
  switch (kind) {
    case CallKind::kImport: return "import";
    case CallKind::kDeclare: return "declare";
    case CallKind::kProcedure: return "procedure";
  }
  return {};
}

ProgramCode ReadCode(std::string_view path, const AnalyzeOptions& options,
                     const ProgramDescription& description) {
  return ReadCode(Source::Path(path), options, description);
}

ProgramCode ReadCode(const Source& source, const AnalyzeOptions& options,
                     const ProgramDescription& description) {
  ProgramCode code;
  try {
    OpenedSource file(source, 2 * InputFile::kBlockSize);
    if (file.Unpack(options))
      Reader(options, description, code).Run(file.file());
    else
      AddProblem(code, file.refusal());
    file.Close();
  } catch (const OpenFailure&) {
    AddProblem(code, kOpenFailureLine.substr(kErrorPrefix.size()));
  } catch (...) {
    AddProblem(code, kReadFailureLine.substr(kErrorPrefix.size()));
  }
  return code;
}

class CodeLister::Impl {
 public:
  Impl(const Source& source, const AnalyzeOptions& options, const ProgramDescription& d,
       const ProgramCode& code)
      : d_(d) {
    try {
      file_.emplace(source, 2 * InputFile::kBlockSize);
      if (file_->Unpack(options))
        code_.Load(file_->file(), options, d, problems_);
      else
        problems_.push_back(file_->refusal());
      file_->Close();
    } catch (const OpenFailure&) {
      problems_.push_back(std::string(kOpenFailureLine.substr(kErrorPrefix.size())));
    } catch (...) {
      problems_.push_back(std::string(kReadFailureLine.substr(kErrorPrefix.size())));
    }
    // Every procedure's start, name, module and owning object, in one sorted
    // array: a listing of all of a large project's procedures looks up
    // hundreds of thousands of addresses, and maps of copied names would
    // hold and touch megabytes.
    constexpr std::uint32_t kNone = 0xFFFFFFFF;
    const auto add = [&](const ProcedureCode& p, std::uint32_t module, std::uint32_t owner) {
      const std::string* name = p.procedure.name ? &*p.procedure.name : nullptr;
      known_.push_back({p.procedure.address, name, module, owner});
    };
    for (std::size_t m = 0; m < code.modules.size(); ++m) {
      const auto module = static_cast<std::uint32_t>(moduleNames_.size());
      moduleNames_.push_back(m < d.modules.size() ? d.modules[m].name : std::string());
      const bool owns = m < code_.objects.size() && code_.objects[m].own.iid != 0;
      for (const ProcedureCode& p : code.modules[m].code)
        add(p, module, owns ? static_cast<std::uint32_t>(m) : kNone);
    }
    for (const ModuleGroupCode& g : code.groups) {
      std::string& module = moduleNames_.emplace_back();
      for (const std::size_t m : g.modules) {
        if (!module.empty()) module += " | ";
        if (m < d.modules.size()) module += d.modules[m].name;
      }
      const auto index = static_cast<std::uint32_t>(moduleNames_.size() - 1);
      for (const ProcedureCode& p : g.code) add(p, index, kNone);
    }
    const auto none = static_cast<std::uint32_t>(moduleNames_.size());
    moduleNames_.emplace_back();
    for (const ProcedureCode& p : code.unplaced) add(p, none, kNone);
    // The first name, module and owner given for a start hold.
    std::stable_sort(known_.begin(), known_.end(),
                     [](const Known& x, const Known& y) { return x.address < y.address; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < known_.size(); ++i) {
      if (kept > 0 && known_[kept - 1].address == known_[i].address) {
        Known& first = known_[kept - 1];
        if (first.name == nullptr) first.name = known_[i].name;
        if (first.owner == kNone) first.owner = known_[i].owner;
      } else {
        known_[kept++] = known_[i];
      }
    }
    known_.resize(kept);
  }

  Listing List(const ProcedureCode& procedure) {
    Listing out;
    const ProcedureFacts& p = procedure.procedure;
    const auto note = [&](std::uint32_t at, std::string text) {
      ListingLine& line = out.lines.emplace_back();
      line.kind = ListingLine::Kind::kNote;
      line.address = at;
      line.text = std::move(text);
    };
    std::string head = p.name ? *p.name : "sub_" + CodeAddressText(p.address);
    const Known* self = Find(p.address);
    if (self != nullptr && !moduleNames_[self->module].empty())
      head += " (" + moduleNames_[self->module] + ")";
    head += " start " + CodeAddressText(p.address);
    if (procedure.end) head += " end " + CodeAddressText(*procedure.end);
    note(p.address, head);
    if (!problems_.empty() || code_.code.empty()) {
      out.problems = problems_;
      if (out.problems.empty()) out.problems.push_back("the code section cannot be read");
      for (const std::string& problem : out.problems) note(p.address, problem);
      return out;
    }
    if (p.pcode) {
      const std::uint32_t size = p.pcodeSize.value_or(0);
      note(p.address - size, "P-code of " + std::to_string(size) + " bytes from " +
                                 CodeAddressText(p.address - size) + "; P-code is not decoded");
      return out;
    }
    const OwnClass* own = nullptr;
    if (self != nullptr && self->owner < code_.objects.size())
      own = &code_.objects[self->owner].own;
    const auto next =
        std::upper_bound(known_.begin(), known_.end(), p.address,
                         [](std::uint32_t a, const Known& k) { return a < k.address; });
    std::uint32_t limit = next == known_.end() ? code_.view.end : next->address;
    if (procedure.end) limit = std::max(limit, *procedure.end);
    std::size_t budget = kMaxCodeInstructions;
    walker_.Walk(p.address, limit, own, budget);

    std::unordered_map<std::uint32_t, std::pair<std::string, std::optional<std::uint32_t>>> notes;
    for (const CallSite& s : walker_.sites) {
      auto& [text, target] = notes[s.at];
      switch (s.kind) {
        case SiteKind::kImport: {
          const ImportedFunction& f = code_.imports.functions()[s.target];
          text = f.library + "!" + f.function;
          break;
        }
        case SiteKind::kDeclare: {
          const DeclareFacts& f = code_.declares[s.target];
          text = f.library + "!" + f.function;
          break;
        }
        case SiteKind::kProcedure:
          text = NameOf(s.target);
          target = s.target;
          break;
      }
    }
    for (const LiteralRef& r : walker_.strings)
      notes[r.at].first = Quoted(literals_[r.literal].text);

    // Instructions and data rows, merged in address order after the head.
    std::vector<ListingLine>& rows = out.lines;
    std::size_t dataRows = 0;
    for (const DataSpan& s : walker_.spans) dataRows += s.size / 4 + 1;
    rows.reserve(rows.size() + walker_.instructions.size() + dataRows + 2 +
                 walker_.problems.size());
    std::string text;
    for (const WalkedInstruction& w : walker_.instructions) {
      ListingLine& line = rows.emplace_back();
      line.kind = ListingLine::Kind::kInstruction;
      line.address = w.address;
      line.length = w.length;
      const std::uint8_t* b = code_.view.bytes + (w.address - code_.view.first);
      std::copy(b, b + std::min<std::size_t>(w.length, 15), line.bytes.begin());
      if (decoder_.Format(b, code_.view.end - w.address, w.address, text)) line.text = text;
      if (const auto it = notes.find(w.address); it != notes.end()) {
        line.annotation = it->second.first;
        line.target = it->second.second;
      } else if ((w.flow == x86::Flow::kJump || w.flow == x86::Flow::kBranch) && Find(w.target)) {
        line.annotation = NameOf(w.target);
        line.target = w.target;
      } else if (const auto value = Immediate(b, w.length)) {
        // An address taken: a procedure's (AddressOf), an import's thunk
        // (the SEH frame's handler), the info block.
        if (Find(*value)) {
          line.annotation = NameOf(*value);
          line.target = *value;
        } else if (const std::int32_t import = code_.view.ThunkImport(*value); import >= 0) {
          const ImportedFunction& f = code_.imports.functions()[static_cast<std::size_t>(import)];
          line.annotation = f.library + "!" + f.function;
        } else if (std::any_of(walker_.spans.begin(), walker_.spans.end(), [&](const DataSpan& d) {
                     return d.kind == DataSpan::Kind::kInfoBlock && d.address == *value;
                   })) {
          line.annotation = "info block";
        }
      }
    }
    for (const DataSpan& s : walker_.spans) {
      const std::uint32_t step = s.kind == DataSpan::Kind::kByteTable ? 16 : 4;
      for (std::uint32_t k = 0; k < s.size; k += step) {
        const std::uint32_t n = std::min(step, s.size - k);
        const std::uint8_t* b = code_.view.At(s.address + k, n);
        if (b == nullptr) break;
        ListingLine& line = rows.emplace_back();
        line.kind = ListingLine::Kind::kData;
        line.address = s.address + k;
        line.length = static_cast<std::uint8_t>(n);
        std::copy(b, b + n, line.bytes.begin());
        if (s.kind == DataSpan::Kind::kByteTable) {
          line.text = "db ";
          for (std::uint32_t i = 0; i < n; ++i) {
            static constexpr char kDigits[] = "0123456789ABCDEF";
            if (i) line.text += ", ";
            line.text += kDigits[b[i] >> 4];
            line.text += kDigits[b[i] & 15];
            line.text += 'h';
          }
        } else {
          const std::uint32_t v = U32Le(b);
          line.text = "dd " + CodeAddressText(v) + "h";
          if (s.kind == DataSpan::Kind::kInfoBlock && k == 0) line.annotation = "info block";
          if (Find(v)) {
            line.annotation = NameOf(v);
            line.target = v;
          }
        }
      }
    }
    std::stable_sort(rows.begin() + 1, rows.end(), [](const ListingLine& a, const ListingLine& b) {
      return a.address < b.address;
    });
    out.problems = walker_.problems;
    for (const std::string& problem : walker_.problems)
      note(walker_.end.value_or(p.address), problem);
    if (walker_.end) note(*walker_.end, "end of " + head.substr(0, head.find(" start ")));
    return out;
  }

 private:
  // The 32-bit immediate of push imm32, mov r32, imm32 and mov [ebp-x], imm32.
  static std::optional<std::uint32_t> Immediate(const std::uint8_t* b, std::uint8_t length) {
    if ((b[0] == 0x68 || (b[0] >= 0xB8 && b[0] <= 0xBF)) && length == 5) return U32Le(b + 1);
    if (b[0] == 0xC7 && b[1] == 0x45 && length == 7) return U32Le(b + 3);
    if (b[0] == 0xC7 && b[1] == 0x85 && length == 10) return U32Le(b + 6);
    return std::nullopt;
  }

  std::string NameOf(std::uint32_t address) const {
    if (const Known* k = Find(address); k != nullptr && k->name != nullptr) return *k->name;
    return "sub_" + CodeAddressText(address);
  }

  const ProgramDescription& d_;
  std::optional<OpenedSource> file_;
  CodeFile code_;
  std::vector<std::string> problems_;
  LiteralTable literals_;
  ProcedureWalker walker_{code_.view, literals_};
  x86::Decoder decoder_;
  struct Known {
    std::uint32_t address = 0;
    const std::string* name = nullptr;  // in the code read
    std::uint32_t module = 0;           // index into moduleNames_
    std::uint32_t owner = 0;            // the module whose calls on itself are named, or none
  };
  const Known* Find(std::uint32_t address) const {
    const auto it = std::lower_bound(known_.begin(), known_.end(), address,
                                     [](const Known& k, std::uint32_t a) { return k.address < a; });
    return it != known_.end() && it->address == address ? &*it : nullptr;
  }
  std::vector<Known> known_;              // by start
  std::vector<std::string> moduleNames_;  // each module's, each group's, then none
};

CodeLister::CodeLister(std::string_view path, const AnalyzeOptions& options,
                       const ProgramDescription& description, const ProgramCode& code)
    : CodeLister(Source::Path(path), options, description, code) {}

CodeLister::CodeLister(const Source& source, const AnalyzeOptions& options,
                       const ProgramDescription& description, const ProgramCode& code)
    : impl_(std::make_unique<Impl>(source, options, description, code)) {}

CodeLister::~CodeLister() = default;

Listing CodeLister::List(const ProcedureCode& procedure) {
  return impl_->List(procedure);
}

}  // namespace kovrel
