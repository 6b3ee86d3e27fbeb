// The engine's fourth operation: what a compiled program keeps of its
// project file beyond the program description (kovrel/Program.h): the
// project's type, title and startup object, the version resource, the
// application icon, the build-time project path, each object's attributes,
// and what the code shows of the compiler's switches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kovrel/Engine.h"
#include "kovrel/Source.h"

namespace kovrel {

/// The fixed part and the strings of the version resource.
struct VersionFacts {
  /// FileVersion as Major.Minor.0.Revision.
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t revision = 0;
  /// The StringFileInfo values (CompanyName, ProductName, ...) as stored,
  /// UTF-8, each read to its terminator.
  std::vector<std::pair<std::string, std::string>> strings;

  bool operator==(const VersionFacts&) const = default;
};

/// One object of the object table.
struct ObjectAttributes {
  std::string name;
  /// The descriptor's type word (bit 800 exposed, bit 20000 in the global
  /// name space, ...).
  std::uint32_t typeWord = 0;
  /// From the object's COM registration: creatable (2) or not (0); none
  /// where the object is not registered.
  std::optional<std::uint32_t> instancing;

  bool operator==(const ObjectAttributes&) const = default;
};

struct ProjectFileFacts {
  /// "Exe", "OleExe", "OleDll" or "Control"; empty when it cannot be told.
  std::string type;
  std::optional<std::string> title;
  /// "Sub Main", "(None)" or the startup object's name; none when the file
  /// does not tell.
  std::optional<std::string> startup;
  /// The locale the program was built under, whose code page its texts use.
  std::optional<std::uint32_t> lcid;
  std::optional<VersionFacts> version;
  /// ActiveX DLLs and controls: 1 for apartment threading, 0 for a single
  /// thread.
  std::optional<int> threadingModel;
  /// The project file's full path on the build machine, where kept.
  std::optional<std::string> buildPath;
  std::vector<ObjectAttributes> objects;
  /// The first icon group of the resources as an .ico file, and each of
  /// its images as stored; empty where the file has none.
  std::vector<std::uint8_t> icon;
  std::vector<std::vector<std::uint8_t>> iconImages;
  /// Native code: what the code proves the compiler kept (the runtime
  /// helper a check calls imported, the check's own instructions); their
  /// absence proves nothing.
  bool overflowChecksKept = false;
  bool boundsChecksKept = false;
  bool floatingPointChecksKept = false;
  /// One short text for each part that could not be read.
  std::vector<std::string> problems;

  bool operator==(const ProjectFileFacts&) const = default;
};

/// Reads the project facts of the program at source after the run's image
/// checks. Never throws but for memory running out: a file that is not a VB
/// program gives one problem (the reason the run would give).
ProjectFileFacts ReadProjectFacts(const Source& source, const AnalyzeOptions& options = {});

}  // namespace kovrel
