// The kovrel-dump command: argument parsing and the loop over files.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrel::cli {

/// Exit statuses of kovrel-dump.
inline constexpr int kExitCompleted = 0;  // every run completed
inline constexpr int kExitRunError = 1;   // some run ended on an "ERROR: " line
inline constexpr int kExitUsage = 2;      // bad command line, or the file list cannot be read
inline constexpr int kExitOutput = 3;     // the output could not be written

/// Most bytes kovrel-dump reads from standard input as one file.
inline constexpr std::size_t kMaxStandardInput = std::size_t{1} << 30;

/// The file name that stands for standard input on the command line.
inline constexpr std::string_view kStandardInputName = "-";

struct DumpOptions {
  enum class Action { kDump, kHelp, kVersion, kUsageError };
  Action action = Action::kDump;
  bool json = false;
  bool literal = false;                       // the reading rules as first written
  bool noUnpack = false;                      // a UPX-packed file read as it is
  bool deep = false;                          // the program's description after each run
  bool forms = false;                         // every form's layout after each run
  bool code = false;                          // --code: what the code does (implies deep)
  std::optional<std::string> disasm;          // --disasm: the listing only; empty = all
  std::optional<std::string> exportForms;     // --export-forms: write each form as DIR/<name>.frm
  std::optional<std::string> exportProject;   // --export-project: the whole project into DIR
  std::optional<std::string> exportPictures;  // --export-pictures: every picture as a file in DIR
  bool force = false;                         // --force: those files may replace existing ones
  std::optional<std::string> symbols;         // --symbols FORMAT: only the symbols, in that format
  std::optional<std::string> outputDir;       // --output-dir: a symbol file per input there
  std::vector<std::string> files;             // as given, raw bytes
  std::optional<std::string> filesFrom;       // --files-from: a list of paths, "-" = standard input
  bool nulSeparated = false;                  // -0: that list is NUL-separated, not one per line
  std::optional<std::string> stdinName;  // --stdin-name: what a "-" file is called in the output
  std::size_t stdinLimit = kMaxStandardInput;  // most bytes a "-" file may have
  std::vector<std::string> typeLibraries;      // --typelibs: folders of type libraries
  std::string error;                           // set for kUsageError
};

/// Options may come before, between or after files; "--" ends them. A lone
/// "-" among the files (before or after "--") is standard input, read whole
/// as one file; "./-" names a file called "-". --help and --version win over
/// everything else.
DumpOptions ParseDumpArguments(std::span<const std::string_view> args);

/// The usage text --help prints, generated from the option table (ends with '\n').
std::string DumpUsage();
/// "kovrel-dump <version>\n".
std::string DumpVersionLine();

/// Analyses each file in order, the command line's first and then those of
/// the --files-from list (read as the runs go, so output streams), and
/// writes its output to out; a run the engine could not finish (it threw)
/// is reported on err. A list of "-" is read from standardInput, and so is
/// a "-" file, whole, before any run. Returns the exit status for the runs
/// (completed or run error), or kExitUsage when the list cannot be opened or
/// standard input cannot be read or holds more than stdinLimit bytes
/// (nothing is analysed then) or the list stops reading; stops early only
/// then or when out has failed.
int RunDump(const DumpOptions& options, std::ostream& out, std::ostream& err,
            std::istream& standardInput);
/// As above, with the process's standard input.
int RunDump(const DumpOptions& options, std::ostream& out, std::ostream& err);

}  // namespace kovrel::cli
