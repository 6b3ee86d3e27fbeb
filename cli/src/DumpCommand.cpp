#include "kovrel/cli/DumpCommand.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "kovrel/Code.h"
#include "kovrel/Engine.h"
#include "kovrel/Forms.h"
#include "kovrel/Program.h"
#include "kovrel/Project.h"
#include "kovrel/Text.h"
#include "kovrel/TypeLibraries.h"
#include "kovrel/formats/CollectingSink.h"
#include "kovrel/formats/DumpOutput.h"
#include "kovrel/formats/FrmWriter.h"
#include "kovrel/formats/ListingOutput.h"
#include "kovrel/formats/ProjectWriter.h"
#include "kovrel/formats/SymbolOutput.h"

namespace kovrel::cli {

using formats::AddressText;
using formats::CollectingSink;
using formats::ExportForms;
using formats::FindProcedures;
using formats::FindSymbolFormat;
using formats::FormsReader;
using formats::HasProject;
using formats::NamedProcedure;
using formats::NameProcedures;
using formats::PictureFiles;
using formats::ProgramProblems;
using formats::ProgramReader;
using formats::ProjectFiles;
using formats::SymbolFormat;
using formats::TerminalSafe;
using formats::WriteExportFiles;
using formats::WriteFormsText;
using formats::WriteJsonLine;
using formats::WriteJsonRecord;
using formats::WriteListings;
using formats::WriteProgramSymbols;
using formats::WriteProgramText;
using formats::WriteText;

namespace {

constexpr std::string_view kDescription =
    "Analyses each Visual Basic 5/6 executable and prints the log and the result tree.";

// Plain text, not derived from the kExit constants that RunDump returns, so the two have to be
// changed together.
constexpr std::string_view kFooter =
    "Exit status: 0 all runs completed, 1 some run ended on an error line,\n"
    "2 bad command line or unreadable file list, 3 output could not be written.";

// The option table. Each option is one line here, and --help is written
// from it, so a new option is one more line.
void AddOptions(CLI::App& app, DumpOptions& o) {
  CLI::Option* json = app.add_flag("--json", o.json, "one JSON object per file (JSON Lines)");
  app.add_flag("--no-unpack", o.noUnpack,
               "read a UPX-packed file as it is rather than unpacked in memory");
  app.add_flag("--literal", o.literal,
               "the first reading rules, for comparison: addresses minus 0x400000\n"
               "without the section table, the VB6 runtime header only, and both\n"
               "handler slots as read even where the control has none");
  CLI::Option* deep = app.add_flag("--deep", o.deep,
                                   "also describe the program: P-code or native, Sub Main,\n"
                                   "Declares, procedures, event handlers by name and where\n"
                                   "each procedure's code lies");
  CLI::Option* forms =
      app.add_flag("--forms", o.forms,
                   "also read every form's layout: its controls and menus with type,\n"
                   "parent, position, size, caption and the other properties");
  CLI::Option* code =
      app.add_flag("--code", o.code,
                   "also read what the code does: each procedure's end, the imports,\n"
                   "Declares and procedures it calls, its string literals, its callers\n"
                   "and what it touches; the procedures no table lists; each P-code\n"
                   "module's constant pool (implies --deep)");
  // A flag, so that "--disasm FILE" takes FILE as a file: a procedure is
  // given only as --disasm=PROCEDURE.
  CLI::Option* disasm =
      app.add_flag("--disasm{*}", o.disasm,
                   "instead, list the code of every procedure of one file, or of one:\n"
                   "--disasm=frmMain.cmdOK_Click, =cmdOK_Click or =00402C10")
          ->type_name("[=PROCEDURE]")
          ->excludes(json, deep, forms, code);
  app.add_option("--export-forms", o.exportForms,
                 "also write each form as DIR/<name>.frm in the VB6 form syntax")
      ->type_name("DIR")
      ->excludes(disasm);
  app.add_option("--export-project", o.exportProject,
                 "also write the project back into DIR: <Project>.vbp, every form,\n"
                 "module, class and control with its .frx, the Declares, a\n"
                 "skeleton of each procedure, and export-report.txt")
      ->type_name("DIR")
      ->excludes(disasm);
  app.add_option("--export-pictures", o.exportPictures,
                 "also write every picture and icon of the forms, and the\n"
                 "program's own icon, into DIR as files of their formats")
      ->type_name("DIR")
      ->excludes(disasm);
  // Checked after the parse: it needs any one of the exports.
  app.add_flag("--force", o.force, "let the exports replace existing files");
  CLI::Option* symbols =
      app.add_option("--symbols", o.symbols,
                     "instead, write the procedures' names and addresses for a\n"
                     "disassembler: ghidra, ida, r2 or x64dbg")
          ->type_name("FORMAT")
          ->check([](const std::string& name) {
            return FindSymbolFormat(name) != nullptr
                       ? std::string()
                       : "no symbol format '" + name + "': ghidra, ida, r2 or x64dbg";
          })
          ->excludes(json, deep, forms, code, disasm);
  app.add_option("--output-dir", o.outputDir,
                 "write each file's symbols to DIR/NAME.ghidra.txt, .idc, .r2\n"
                 "or .dd32 (NAME: the file's name) rather than standard output")
      ->type_name("DIR")
      ->needs(symbols);
  CLI::Option* filesFrom =
      app.add_option("--files-from", o.filesFrom,
                     "also analyse the paths in LIST, one per line (- = standard input)")
          ->type_name("LIST");
  app.add_flag("-0,--null", o.nulSeparated, "the --files-from list is NUL-separated")
      ->needs(filesFrom);
  app.add_option("--stdin-name", o.stdinName,
                 "what the file read from standard input (FILE -) is called\n"
                 "in the output; - unless given")
      ->type_name("NAME");
  app.add_option("--typelibs", o.typeLibraries,
                 "also name ActiveX controls' events from the type libraries of the\n"
                 ".ocx, .dll, .tlb and .olb files in DIR (repeatable; also\n"
                 "KOVREL_TYPELIBS, a ':'-separated list)")
      ->check([](const std::string& folder) {
        std::error_code ec;
        return std::filesystem::is_directory(folder, ec) ? std::string()
                                                         : "no folder '" + folder + "'";
      })
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("DIR");
  app.add_option("FILE", o.files, "a file to analyse")->type_name("");
}

// --export-project and --export-pictures for one file: false, told on err,
// when a file was not written or the file holds no project.
bool ExportProject(const DumpOptions& o, const Source& source, const std::string& path,
                   const AnalyzeOptions& analyze, std::ostream& err) {
  const ProgramDescription program =
      DescribeProgram(source, analyze, o.exportProject ? CodeReading::kLocate : CodeReading::kSkip);
  if (!HasProject(program)) {
    err << "kovrel-dump: " << TerminalSafe(path) << ": no project to export"
        << (program.problems.empty() ? std::string() : ": " + TerminalSafe(program.problems[0]))
        << '\n';
    return false;
  }
  const FormsDescription forms = ReadForms(source, analyze);
  const ProjectFileFacts facts = ReadProjectFacts(source, analyze);
  bool ok = true;
  if (o.exportProject) {
    const ProgramCode code = ReadCode(source, analyze, program);
    if (!WriteExportFiles(ProjectFiles({program, forms, facts, FileNamePart(path), &code,
                                        analyze.typeLibraries.get()}),
                          *o.exportProject, o.force, err))
      ok = false;
  }
  if (o.exportPictures && !WriteExportFiles(PictureFiles(forms, facts, program.project.name),
                                            *o.exportPictures, o.force, err))
    ok = false;
  return ok;
}

// The usage lines first, then what the tool does, one line per option and
// the exit statuses; the positional FILE is in the usage lines only.
class UsageFormatter final : public CLI::Formatter {
 public:
  UsageFormatter() { column_width(22); }

  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    return make_usage(app, name) + make_description(app) + make_groups(app, mode) + '\n' +
           make_footer(app);
  }
  std::string make_usage(const CLI::App*, std::string) const override {
    return "usage: kovrel-dump [OPTION]... [--] FILE...\n"
           "       kovrel-dump [OPTION]... --files-from LIST [--] [FILE]...\n"
           "       kovrel-dump [OPTION]... -   (one file read from standard input)\n";
  }
  // A flag's value when it is given bare ({*}) is no part of its name here.
  std::string make_option_name(const CLI::Option* opt, bool positional) const override {
    std::string name = CLI::Formatter::make_option_name(opt, positional);
    if (const std::size_t brace = name.find('{'); brace != std::string::npos)
      name.erase(brace, name.find('}', brace) + 1 - brace);
    return name;
  }
  std::string make_option_opts(const CLI::Option* opt) const override {
    const std::string type = opt->get_type_name();
    // An optional value follows the option's name at once: --disasm[=PROCEDURE].
    if (type.empty() || type.front() == '[') return type;
    return " " + type;
  }
};

// The app holds references into options, so options must stay in place for as long as the app is
// used.
std::unique_ptr<CLI::App> MakeApp(DumpOptions& options) {
  auto app = std::make_unique<CLI::App>(std::string(kDescription), "kovrel-dump");
  app->formatter(std::make_shared<UsageFormatter>());
  app->set_help_flag("-h,--help", "show this text");
  app->set_version_flag("--version", DumpVersionLine(), "show the version");
  app->footer(std::string(kFooter));
  // An unknown option is reported by name below rather than as a list.
  app->allow_extras();
  AddOptions(*app, options);
  return app;
}

}  // namespace

DumpOptions ParseDumpArguments(std::span<const std::string_view> args) {
  DumpOptions options;
  const std::unique_ptr<CLI::App> app = MakeApp(options);
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    options.action = DumpOptions::Action::kHelp;
    return options;
  } catch (const CLI::CallForVersion&) {
    options.action = DumpOptions::Action::kVersion;
    return options;
  } catch (const CLI::ParseError& e) {
    options.action = DumpOptions::Action::kUsageError;
    options.error = TerminalSafe(e.what());
    return options;
  }
  // What CLI11 leaves over is the unknown options and the "--" it consumed.
  std::vector<std::string> unknown = app->remaining();
  std::erase(unknown, "--");
  const bool severalFiles = options.files.size() > 1 || options.filesFrom;
  if (!unknown.empty()) {
    options.action = DumpOptions::Action::kUsageError;
    options.error = "unknown option '" + TerminalSafe(unknown.front()) + "'";
  } else if (options.files.empty() && !options.filesFrom) {
    options.action = DumpOptions::Action::kUsageError;
    options.error = "no file given";
  } else if (std::ranges::count(options.files, kStandardInputName) > 1 ||
             (options.filesFrom == kStandardInputName &&
              std::ranges::count(options.files, kStandardInputName) > 0)) {
    options.action = DumpOptions::Action::kUsageError;
    options.error = "standard input can be read only once: as one file (-) or as the file list";
  } else if (options.force && !options.exportForms && !options.exportProject &&
             !options.exportPictures) {
    options.action = DumpOptions::Action::kUsageError;
    options.error = "--force requires --export-forms, --export-project or --export-pictures";
  } else if (options.symbols && !options.outputDir && severalFiles) {
    options.action = DumpOptions::Action::kUsageError;
    options.error =
        "--symbols writes one file's symbols to standard output; give --output-dir DIR "
        "for several files";
  } else if (options.disasm && severalFiles) {
    options.action = DumpOptions::Action::kUsageError;
    options.error = "--disasm lists the code of one file; give one file";
  }
  // The flag's own value when none is given: every procedure.
  if (options.disasm == "*") options.disasm->clear();
  if (options.code) options.deep = true;
  return options;
}

std::string DumpUsage() {
  // Only gives the options something to bind to; nothing is parsed into it.
  DumpOptions unused;
  return MakeApp(unused)->help();
}

std::string DumpVersionLine() {
  return "kovrel-dump " KOVREL_VERSION "\n";
}

namespace {

// The paths to analyse: the command line's, then the list's, one at a time.
class PathSource {
 public:
  PathSource(const DumpOptions& options, std::istream* list)
      : files_(options.files), list_(list), separator_(options.nulSeparated ? '\0' : '\n') {}

  // False when every path has been given (or the list stopped reading).
  // standardInput is set for the command line's "-"; a list's "-" is a path.
  bool Next(std::string& path, bool& standardInput) {
    standardInput = false;
    if (next_ < files_.size()) {
      path = files_[next_++];
      standardInput = path == kStandardInputName;
      return true;
    }
    // An empty entry (a blank line, a trailing separator) names no file.
    while (list_ != nullptr && std::getline(*list_, path, separator_)) {
      if (!path.empty()) return true;
    }
    return false;
  }

  // Reaching the end of the list sets eof and fail but not bad, so only a real read error counts.
  bool ListFailed() const { return list_ != nullptr && list_->bad(); }

 private:
  // References the caller's options, which must outlive this object.
  const std::vector<std::string>& files_;
  std::size_t next_ = 0;
  std::istream* list_;
  char separator_;
};

// The problems of a code reading, each a line on err naming the file.
void TellProblems(std::string_view path, const ProgramDescription& program, const ProgramCode& code,
                  std::ostream& err) {
  for (const std::string& problem : ProgramProblems(program, code))
    err << "kovrel-dump: " << TerminalSafe(path) << ": " << TerminalSafe(problem) << '\n';
}

// Writes the symbols of one file: to out, or with --output-dir to a file
// of its own beside the others. False when that file cannot be written.
bool WriteSymbols(const DumpOptions& options, const AnalyzeOptions& analyze, const Source& source,
                  const std::vector<std::string>& inputs, std::ostream& out, std::ostream& err) {
  namespace fs = std::filesystem;
  const std::string path(source.name());
  const ProgramDescription program = DescribeProgram(source, analyze, CodeReading::kLocate);
  const SymbolFormat& format = *FindSymbolFormat(*options.symbols);
  const std::string fileName = fs::path(path).filename().string();
  const ProgramCode code = ReadCode(source, analyze, program);
  TellProblems(path, program, code, err);
  if (!options.outputDir) {
    WriteProgramSymbols(out, format, program, code, fileName);
    return true;
  }
  std::error_code ec;
  fs::create_directories(*options.outputDir, ec);
  const fs::path file = fs::path(*options.outputDir) / (fileName + std::string(format.extension));
  for (const std::string& input : inputs) {
    if (fs::equivalent(file, input, ec)) {
      err << "kovrel-dump: " << TerminalSafe(file.string())
          << " is one of the files analysed; it is not replaced\n";
      return false;
    }
  }
  errno = 0;
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  if (stream) WriteProgramSymbols(stream, format, program, code, fileName);
  stream.close();
  if (!stream) {
    err << "kovrel-dump: cannot write " << TerminalSafe(file.string()) << ": "
        << std::strerror(errno != 0 ? errno : EIO) << '\n';
    return false;
  }
  return true;
}

// Writes the listing of one file's procedures, or of the one asked for.
// Returns kExitUsage when no procedure, or more than one, is called so.
int WriteDisassembly(const DumpOptions& options, const Source& source, std::ostream& out,
                     std::ostream& err) {
  const std::string path(source.name());
  const AnalyzeOptions analyze{.literal = options.literal};
  const ProgramDescription program = DescribeProgram(source, analyze, CodeReading::kLocate);
  const ProgramCode code = ReadCode(source, analyze, program);
  TellProblems(path, program, code, err);
  const std::vector<NamedProcedure> named = NameProcedures(program, code);
  std::vector<const NamedProcedure*> listed;
  if (options.disasm->empty()) {
    for (const NamedProcedure& p : named) listed.push_back(&p);
  } else {
    listed = FindProcedures(named, *options.disasm);
    // A Property Get, Let and Set share one name: all of them are asked for.
    const bool oneName = std::ranges::all_of(
        listed, [&](const NamedProcedure* p) { return p->name == listed.front()->name; });
    if (listed.empty() || !oneName) {
      err << "kovrel-dump: " << TerminalSafe(path) << ": ";
      if (listed.empty()) {
        err << "no procedure '" << TerminalSafe(*options.disasm)
            << "' (a name as Module.Procedure or Procedure, or an address in its code)\n";
      } else {
        err << "'" << TerminalSafe(*options.disasm) << "' names " << listed.size()
            << " procedures:";
        for (std::size_t i = 0; i < listed.size(); ++i) {
          err << (i == 0 ? " " : ", ") << TerminalSafe(listed[i]->name) << " at "
              << AddressText(listed[i]->code->procedure.address);
        }
        err << "; give Module.Procedure or an address\n";
      }
      return kExitUsage;
    }
  }
  CodeLister lister(source, analyze, program, code);
  WriteListings(out, listed, [&lister](const ProcedureCode& c) { return lister.List(c); });
  return kExitCompleted;
}

// Reads all of in, up to limit bytes; false when it holds more or fails.
bool ReadWhole(std::istream& in, std::size_t limit, std::vector<std::uint8_t>& bytes,
               std::ostream& err) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  while (in) {
    const std::size_t have = bytes.size();
    // One byte beyond the limit tells a stream of exactly limit bytes from a longer one.
    const std::size_t want = std::min(kPiece, limit + 1 - have);
    bytes.resize(have + want);
    in.read(reinterpret_cast<char*>(bytes.data() + have), static_cast<std::streamsize>(want));
    bytes.resize(have + static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > limit) {
      err << "kovrel-dump: standard input holds more than " << limit
          << " bytes, the most read as one file; give the file by its path\n";
      return false;
    }
  }
  if (in.bad()) {
    err << "kovrel-dump: cannot read standard input\n";
    return false;
  }
  return true;
}

}  // namespace

int RunDump(const DumpOptions& options, std::ostream& out, std::ostream& err,
            std::istream& standardInput) {
  // A "-" file is read whole first: a pipe cannot be read again for each
  // of the outputs asked for.
  std::vector<std::uint8_t> standardInputBytes;
  if (std::ranges::count(options.files, kStandardInputName) > 0 &&
      !ReadWhole(standardInput, options.stdinLimit, standardInputBytes, err))
    return kExitUsage;
  const std::string standardInputName(options.stdinName.value_or(std::string(kStandardInputName)));

  std::ifstream listFile;
  std::istream* list = nullptr;
  if (options.filesFrom) {
    const std::string& name = *options.filesFrom;
    if (name == "-") {
      list = &standardInput;
    } else {
      std::error_code ec;
      errno = 0;
      if (std::filesystem::is_directory(name, ec)) {
        errno = EISDIR;
      } else {
        listFile.open(name, std::ios::binary);
      }
      if (!listFile.is_open()) {
        err << "kovrel-dump: cannot read file list '" << TerminalSafe(name)
            << "': " << std::strerror(errno != 0 ? errno : EIO) << '\n';
        return kExitUsage;
      }
      list = &listFile;
    }
  }

  AnalyzeOptions analyze{.literal = options.literal, .unpack = !options.noUnpack};
  // The folders' libraries are read once for all files, when the first
  // program with an ActiveX control needs them.
  if (!options.typeLibraries.empty())
    analyze.typeLibraries = std::make_shared<const TypeLibraryFolders>(options.typeLibraries);
  int status = kExitCompleted;
  bool exportFailed = false;
  CollectingSink sink;
  bool first = true;
  PathSource paths(options, list);
  // Every file analysed so far and every one the command line names: a
  // symbol file never replaces one of them.
  std::vector<std::string> inputs = options.files;
  std::erase(inputs, kStandardInputName);
  bool fromStandardInput = false;
  for (std::string path; paths.Next(path, fromStandardInput);) {
    const Source source = fromStandardInput ? Source::Bytes(standardInputBytes, standardInputName)
                                            : Source::Path(path);
    if (fromStandardInput) path = standardInputName;
    if (options.symbols && !fromStandardInput) inputs.push_back(path);
    try {
      AnalyzeFile(source, sink, analyze);
    } catch (const std::exception& e) {
      // Only the sink throws out of a run (out of memory); what it recorded
      // is still printed.
      err << "kovrel-dump: " << TerminalSafe(path) << ": " << e.what() << '\n';
      status = kExitRunError;
    }
    if (sink.HasErrorLine()) status = kExitRunError;
    if ((options.exportProject || options.exportPictures) &&
        !ExportProject(options, source, path, analyze, err))
      exportFailed = true;
    if (options.disasm) {
      const int listed = WriteDisassembly(options, source, out, err);
      if (listed != kExitCompleted) return listed;
      continue;
    }
    if (options.symbols) {
      if (!WriteSymbols(options, analyze, source, inputs, out, err)) exportFailed = true;
      if (options.exportForms &&
          !ExportForms(ReadForms(source, analyze), *options.exportForms, options.force, err))
        exportFailed = true;
      if (!out) break;
      continue;
    }
    if (options.json && !options.exportForms) {
      WriteJsonRecord(out, path, sink, source, analyze,
                      {.deep = options.deep, .forms = options.forms, .code = options.code});
      first = false;
      if (!out) break;
      continue;
    }
    // The code is read against the whole description, so it comes first;
    // without it the program is written as it is read, one module at a time.
    std::optional<ProgramDescription> program;
    std::optional<ProgramCode> code;
    if (options.code) {
      program = DescribeProgram(source, analyze, CodeReading::kLocate);
      code = ReadCode(source, analyze, *program);
    }
    const ProgramReader readProgram = [&](const ModuleReader& each) {
      return DescribeProgram(source, analyze, CodeReading::kLocate, each);
    };
    std::optional<FormsDescription> forms;
    if (options.forms || options.exportForms) forms = ReadForms(source, analyze);
    const FormsDescription* shownForms = options.forms ? &*forms : nullptr;
    if (options.json) {
      if (code) {
        WriteJsonLine(out, path, sink, *program, *code, shownForms);
      } else if (options.deep) {
        WriteJsonLine(out, path, sink, readProgram, shownForms);
      } else {
        WriteJsonLine(out, path, sink, nullptr, shownForms);
      }
    } else {
      if (!first) out.put('\n');
      WriteText(out, sink);
      if (code) {
        WriteProgramText(out, *program, *code);
      } else if (options.deep) {
        WriteProgramText(out, readProgram);
      }
      if (shownForms) WriteFormsText(out, *shownForms);
    }
    if (options.exportForms && !ExportForms(*forms, *options.exportForms, options.force, err))
      exportFailed = true;
    first = false;
    if (!out) break;
  }
  if (out && paths.ListFailed()) {
    err << "kovrel-dump: reading the file list failed\n";
    return kExitUsage;
  }
  return exportFailed ? kExitOutput : status;
}

int RunDump(const DumpOptions& options, std::ostream& out, std::ostream& err) {
  return RunDump(options, out, err, std::cin);
}

}  // namespace kovrel::cli
