// libFuzzer target: any bytes, as a file, through DescribeProgram. Aborts
// when the description breaks a rule it keeps whatever the file holds:
// - it returns (nothing throws out of it) and leaves no descriptor open;
// - every text in it is valid UTF-8 and every problem is a non-empty line;
// - a file the run rejects while validating gives exactly that reason as
//   its one problem and no facts; a file the run accepts never does;
// - a control has no more handlers than slots, a module no more procedure
//   names than procedures;
// - the item limit's problem, when there, is the last.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "Utf8.h"
#include "kovrel/Engine.h"
#include "kovrel/Program.h"

namespace {

// Small enough that a file sharing one control array among many modules
// stays quick; large enough for everything a seed holds.
constexpr std::size_t kMaxItems = 20000;

void Text(std::string_view text, const char* what) {
  Check(IsValidUtf8(text), what, text);
}

// Keeps only the run's log: whether it passed validation, and its error line.
class LogSink final : public kovrel::ResultSink {
 public:
  bool accepted = false;
  std::string error;

  void LogLine(std::string_view text) override {
    if (text == "This is a true VB executable !") accepted = true;
    if (text.starts_with(kovrel::kErrorPrefix)) error = text.substr(kovrel::kErrorPrefix.size());
  }
  void ClearResults() override {}
  void ClearPropertyView() override {}
  kovrel::ResultNode AddRootNode(std::string_view) override { return kovrel::ResultNode{}; }
  kovrel::ResultNode AddChildNode(kovrel::ResultNode, std::string_view) override {
    return kovrel::ResultNode{};
  }
  void SetNodeImage(kovrel::ResultNode, int) override {}
  void AttachPropertyList(kovrel::ResultNode) override {}
  void AddProperty(kovrel::ResultNode, std::string_view) override {}
  void ExpandNode(kovrel::ResultNode) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = InputAsFile(data, size);

  const int lowest = LowestFreeDescriptor();
  kovrel::ProgramDescription d;
  try {
    d = kovrel::DescribeProgram(path, kovrel::AnalyzeOptions{.maxNodes = kMaxItems});
  } catch (...) {
    Broken("an exception left DescribeProgram");
  }
  Check(LowestFreeDescriptor() == lowest, "descriptor leaked");

  for (const std::string& p : d.problems) {
    Text(p, "problem not UTF-8");
    Check(!p.empty(), "empty problem");
  }
  // Matched whole: other problems name parts after the file's own names,
  // and a module may well be called "more than ".
  static const std::string limitProblem =
      "more than " + std::to_string(kMaxItems) +
      " modules, controls, procedure slots and externals; the rest is left out";
  const auto limit = std::find(d.problems.begin(), d.problems.end(), limitProblem);
  Check(limit == d.problems.end() || limit + 1 == d.problems.end(), "problem after the limit's");

  Text(d.project.name, "project name");
  for (const auto* t : {&d.project.exeName, &d.project.description, &d.project.helpFile})
    if (*t) Text(**t, "project text");
  for (const kovrel::DeclareFacts& decl : d.declares) {
    Text(decl.library, "library");
    Text(decl.function, "function");
  }
  for (const kovrel::ModuleFacts& m : d.modules) {
    Text(m.name, "module name");
    Check(m.procedures.size() <= m.procedureCount, "more names than procedures");
    for (const std::string& p : m.procedures) Text(p, "procedure name");
    for (const kovrel::ControlFacts& c : m.controls) {
      Text(c.name, "control name");
      Text(c.type, "control type");
      Check(c.handlers.size() <= 0xFFFF, "more handlers than a slot count allows");
      for (const kovrel::HandlerFacts& h : c.handlers) Text(h.event, "event name");
    }
  }

  // Validation is the run's own: the same verdict, the same reason.
  LogSink run;
  kovrel::AnalyzeFile(path, run);
  if (run.accepted) {
    for (const std::string& p : d.problems)
      Check(p.starts_with("more than ") || p.find(" at ") != std::string::npos,
            "a problem that is neither a read nor the limit on an accepted file", p);
  } else {
    Check(d.problems.size() == 1 && d.problems[0] == run.error,
          "rejected file without the run's reason", run.error);
    Check(d.modules.empty() && d.declares.empty() && d.runtime == kovrel::Runtime::kUnknown,
          "facts from a rejected file");
  }
  return 0;
}
