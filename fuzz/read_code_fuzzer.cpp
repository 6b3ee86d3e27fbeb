// libFuzzer target: any bytes, as a file, through DescribeProgram with the
// code located and then ReadCode, and a listing of the first procedures.
// Aborts when the code reading breaks a rule it keeps whatever the file
// holds:
// - it returns (nothing throws out of it) and leaves no descriptor open;
// - every problem is non-empty UTF-8, every text UTF-8;
// - one entry per module of the description; groups name two or more
//   standard modules, ascending;
// - each native procedure's end lies after its start; each call has its
//   sites, ascending; callers ascend; touches come from the table, once each;
// - at most the limits' procedures and instructions;
// - a listing's rows are in address order between its first and last notes.
#include <algorithm>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "Utf8.h"
#include "kovrel/Code.h"
#include "kovrel/Engine.h"
#include "kovrel/Program.h"

namespace {

constexpr std::size_t kMaxItems = 20000;
constexpr std::size_t kListed = 4;

void CheckProcedure(const kovrel::ProcedureCode& p, std::size_t& instructions) {
  instructions += p.instructions;
  if (p.end) Check(*p.end > p.procedure.address, "an end not after the start");
  if (p.procedure.pcode) Check(!p.end && p.instructions == 0, "P-code decoded");
  for (const kovrel::CallFacts& c : p.calls) {
    Check(!c.at.empty(), "a call without a site");
    Check(std::is_sorted(c.at.begin(), c.at.end()), "call sites out of order");
    Check(IsValidUtf8(c.library) && IsValidUtf8(c.function), "call name not UTF-8", c.function);
    if (c.kind == kovrel::CallKind::kProcedure)
      Check(c.library.empty() && c.function.empty(), "a procedure with a function name");
  }
  for (const kovrel::StringFacts& s : p.strings) Check(IsValidUtf8(s.text), "a literal", s.text);
  Check(std::is_sorted(p.callers.begin(), p.callers.end()), "callers out of order");
  for (const std::string& t : p.touches)
    Check(std::count(p.touches.begin(), p.touches.end(), t) == 1, "a category twice", t);
  for (const std::string& problem : p.problems)
    Check(!problem.empty() && IsValidUtf8(problem), "procedure problem", problem);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = InputAsFile(data, size);
  const kovrel::AnalyzeOptions options{.maxNodes = kMaxItems};
  const int lowest = LowestFreeDescriptor();
  const kovrel::ProgramDescription d =
      kovrel::DescribeProgram(path, options, kovrel::CodeReading::kLocate);
  kovrel::ProgramCode c;
  try {
    c = kovrel::ReadCode(path, options, d);
  } catch (...) {
    Broken("an exception left ReadCode");
  }
  Check(LowestFreeDescriptor() == lowest, "descriptor leaked");
  for (const std::string& p : c.problems)
    Check(!p.empty() && IsValidUtf8(p), "problem empty or not UTF-8", p);
  if (d.code != kovrel::CodeKind::kUnknown || !c.modules.empty())
    Check(c.modules.size() == d.modules.size(), "not one entry per module");

  std::size_t procedures = 0, instructions = 0;
  std::vector<const kovrel::ProcedureCode*> all;
  for (const kovrel::ModuleCode& m : c.modules)
    for (const kovrel::ProcedureCode& p : m.code) all.push_back(&p);
  for (const kovrel::ModuleGroupCode& g : c.groups) {
    Check(g.modules.size() >= 2, "a group of one module");
    Check(std::is_sorted(g.modules.begin(), g.modules.end()), "group modules out of order");
    for (const std::size_t m : g.modules)
      Check(m < d.modules.size() && d.modules[m].kind == kovrel::ModuleKind::kModule,
            "a group holds no standard module");
    for (const kovrel::ProcedureCode& p : g.code) all.push_back(&p);
  }
  for (const kovrel::ProcedureCode& p : c.unplaced) all.push_back(&p);
  for (const kovrel::ProcedureCode* p : all) {
    CheckProcedure(*p, instructions);
    ++procedures;
  }
  // Folded procedures share a walk; each module lists its own copy.
  std::size_t described = 0;
  for (const kovrel::ModuleFacts& m : d.modules) described += m.code.size();
  Check(procedures <= kovrel::kMaxCodeProcedures + described, "procedure limit");
  // An unreached overflow check after the end counts besides the limit.
  Check(instructions <= kovrel::kMaxCodeInstructions + procedures, "instruction limit");

  try {
    kovrel::CodeLister lister(path, options, d, c);
    for (std::size_t i = 0; i < std::min(all.size(), kListed); ++i) {
      const kovrel::Listing l = lister.List(*all[i]);
      Check(!l.lines.empty() && l.lines.front().kind == kovrel::ListingLine::Kind::kNote,
            "a listing without its head");
      std::uint32_t last = 0;
      for (std::size_t k = 1; k < l.lines.size(); ++k) {
        const kovrel::ListingLine& line = l.lines[k];
        Check(IsValidUtf8(line.text) && IsValidUtf8(line.annotation), "listing text", line.text);
        if (line.kind == kovrel::ListingLine::Kind::kNote) continue;
        Check(line.address >= last, "listing rows out of order");
        Check(line.length <= line.bytes.size(), "a row longer than its bytes");
        last = line.address;
      }
    }
  } catch (...) {
    Broken("an exception left the listing");
  }
  return 0;
}
