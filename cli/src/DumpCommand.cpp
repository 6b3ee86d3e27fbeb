#include "kovrel/cli/DumpCommand.h"

#include <exception>

#include "kovrel/Engine.h"
#include "kovrel/cli/CollectingSink.h"
#include "kovrel/cli/DumpOutput.h"

namespace kovrel::cli {

DumpOptions ParseDumpArguments(std::span<const std::string_view> args) {
  DumpOptions options;
  bool optionsEnded = false;
  for (const std::string_view arg : args) {
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      options.files.emplace_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--literal") {
      options.literal = true;
    } else if (arg == "--help" || arg == "-h") {
      options.action = DumpOptions::Action::kHelp;
      return options;
    } else if (arg == "--version") {
      options.action = DumpOptions::Action::kVersion;
      return options;
    } else {
      options.action = DumpOptions::Action::kUsageError;
      options.error = "unknown option '" + TerminalSafe(arg) + "'";
      return options;
    }
  }
  if (options.files.empty()) {
    options.action = DumpOptions::Action::kUsageError;
    options.error = "no file given";
  }
  return options;
}

std::string_view DumpUsage() {
  return "usage: kovrel-dump [--json] [--literal] [--] FILE...\n"
         "Analyses each Visual Basic 5/6 executable and prints the log and the result tree.\n"
         "  --json     one JSON object per file (JSON Lines)\n"
         "  --literal  the first reading rules, for comparison: addresses minus 0x400000\n"
         "             without the section table, the VB6 runtime header only, and both\n"
         "             handler slots as read even where the control has none\n"
         "  --help     show this text\n"
         "  --version  show the version\n"
         "Exit status: 0 all runs completed, 1 some run ended on an error line,\n"
         "2 bad command line, 3 output could not be written.\n";
}

std::string DumpVersionLine() {
  return "kovrel-dump " KOVREL_VERSION "\n";
}

int RunDump(const DumpOptions& options, std::ostream& out, std::ostream& err) {
  int status = kExitCompleted;
  CollectingSink sink;
  bool first = true;
  for (const std::string& path : options.files) {
    try {
      AnalyzeFile(path, sink, AnalyzeOptions{.literal = options.literal});
    } catch (const std::exception& e) {
      // Only the sink throws out of a run (out of memory); what it recorded
      // is still printed.
      err << "kovrel-dump: " << TerminalSafe(path) << ": " << e.what() << '\n';
      status = kExitRunError;
    }
    if (sink.HasErrorLine()) status = kExitRunError;
    if (options.json) {
      WriteJsonLine(out, path, sink);
    } else {
      if (!first) out.put('\n');
      WriteText(out, sink);
    }
    first = false;
    if (!out) break;
  }
  return status;
}

}  // namespace kovrel::cli
