// The kovrel-dump command: argument parsing and the loop over files.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrel::cli {

/// Exit statuses of kovrel-dump.
inline constexpr int kExitCompleted = 0;  // every run completed
inline constexpr int kExitRunError = 1;   // some run ended on an "ERROR: " line
inline constexpr int kExitUsage = 2;      // bad command line
inline constexpr int kExitOutput = 3;     // the output could not be written

struct DumpOptions {
  enum class Action { kDump, kHelp, kVersion, kUsageError };
  Action action = Action::kDump;
  bool json = false;
  bool literal = false;            // the reading rules as first written
  std::vector<std::string> files;  // as given, raw bytes
  std::string error;               // set for kUsageError
};

/// Options may come before, between or after files; "--" ends them, and a
/// lone "-" is a file name. --help and --version win over everything after.
DumpOptions ParseDumpArguments(std::span<const std::string_view> args);

/// The short usage text (ends with '\n').
std::string_view DumpUsage();
/// "kovrel-dump <version>\n".
std::string DumpVersionLine();

/// Analyses each file in order and writes its output to out; a run the
/// engine could not finish (it threw) is reported on err. Returns the exit
/// status for the runs (completed or run error); stops early only when out
/// has failed.
int RunDump(const DumpOptions& options, std::ostream& out, std::ostream& err);

}  // namespace kovrel::cli
