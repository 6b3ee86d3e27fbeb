// libFuzzer target: any bytes, as a file, through DescribeProgram with the
// code located. Aborts when the code reading breaks a rule it keeps
// whatever the file holds:
// - it returns (nothing throws out of it) and leaves no descriptor open;
// - every problem is a non-empty UTF-8 line naming where ("at"), and the
//   item limit's problem, when there, is the last;
// - only forms, classes and their kind have code; each module's code is in
//   address order, every address in the file (offset not negative), every
//   name UTF-8, every index below the module's method count, a P-code size
//   only on P-code;
// - locating the code changes nothing else the description says, unless
//   the item limit cut it short.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "Utf8.h"
#include "kovrel/Engine.h"
#include "kovrel/Program.h"

namespace {

constexpr std::size_t kMaxItems = 20000;

bool SameFacts(const kovrel::ProgramDescription& a, const kovrel::ProgramDescription& b) {
  if (a.modules.size() != b.modules.size() || a.declares.size() != b.declares.size() ||
      a.code != b.code || a.subMainAddress != b.subMainAddress)
    return false;
  for (std::size_t i = 0; i < a.modules.size(); ++i) {
    const kovrel::ModuleFacts& x = a.modules[i];
    const kovrel::ModuleFacts& y = b.modules[i];
    if (x.name != y.name || x.kind != y.kind || x.procedures != y.procedures ||
        x.controls.size() != y.controls.size())
      return false;
    for (std::size_t c = 0; c < x.controls.size(); ++c)
      if (x.controls[c].handlers.size() != y.controls[c].handlers.size()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = InputAsFile(data, size);
  const kovrel::AnalyzeOptions options{.maxNodes = kMaxItems};

  const int lowest = LowestFreeDescriptor();
  kovrel::ProgramDescription d;
  try {
    d = kovrel::DescribeProgram(path, options, kovrel::CodeReading::kLocate);
  } catch (...) {
    Broken("an exception left DescribeProgram");
  }
  Check(LowestFreeDescriptor() == lowest, "descriptor leaked");

  static const std::string limitProblem =
      "more than " + std::to_string(kMaxItems) +
      " modules, controls, procedure slots and externals; the rest is left out";
  const auto limit = std::find(d.problems.begin(), d.problems.end(), limitProblem);
  Check(limit == d.problems.end() || limit + 1 == d.problems.end(), "problem after the limit's");
  for (const std::string& p : d.problems) {
    Check(!p.empty() && IsValidUtf8(p), "problem empty or not UTF-8", p);
    Check(p == limitProblem || p.find(" at ") != std::string::npos || d.modules.empty(),
          "a problem that names no place", p);
  }

  for (const kovrel::ModuleFacts& m : d.modules) {
    if (m.kind == kovrel::ModuleKind::kModule) Check(m.code.empty(), "a standard module's code");
    for (std::size_t i = 0; i < m.code.size(); ++i) {
      const kovrel::ProcedureFacts& c = m.code[i];
      Check(c.offset >= 0, "an address outside the file");
      Check(i == 0 || m.code[i - 1].address <= c.address, "code out of address order");
      if (c.name) Check(!c.name->empty() && IsValidUtf8(*c.name), "procedure name", *c.name);
      if (c.index) Check(*c.index < m.procedureCount, "an index beyond the method count");
      Check(c.pcode || !c.pcodeSize, "a P-code size on native code");
      Check(c.pcode == (d.code == kovrel::CodeKind::kPCode), "code of the other kind");
    }
  }

  if (limit == d.problems.end()) {
    const kovrel::ProgramDescription plain = kovrel::DescribeProgram(path, options);
    Check(SameFacts(plain, d), "locating the code changed the other facts");
  }
  return 0;
}
