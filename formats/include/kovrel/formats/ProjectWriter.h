// A compiled program written back as a VB6 project: the .vbp, one file per
// object, a skeleton of every procedure the file names, and a report of
// what could not be rebuilt; and its pictures as files of their own.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kovrel/Code.h"
#include "kovrel/Forms.h"
#include "kovrel/Program.h"
#include "kovrel/Project.h"
#include "kovrel/TypeLibraries.h"

namespace kovrel::formats {

/// What the export reads from: the program described with its code
/// located, its forms, its project facts, and the file's own name (whose
/// extension ExeName32 keeps).
struct ProjectSources {
  const ProgramDescription& program;
  const FormsDescription& forms;
  const ProjectFileFacts& facts;
  std::string fileName;
  /// What the code does, when read: each skeleton's body then names what
  /// its procedure calls and the strings it uses.
  const ProgramCode* code = nullptr;
  /// Where the ActiveX controls' libraries are looked up for the .vbp's
  /// Object lines; without them those lines are named in the report.
  const TypeLibraryFolders* typeLibraries = nullptr;
};

/// One file of the export, its name and bytes.
struct ExportFile {
  std::string name;
  std::string bytes;
};

/// The files of the project in the order written: the objects' files, the
/// .vbp, then "export-report.txt" listing every file with what it could not
/// carry, what the binary does not keep and what was not found.
std::vector<ExportFile> ProjectFiles(const ProjectSources& sources);

/// Whether the description holds a project to export: a VB runtime or a
/// module was found.
bool HasProject(const ProgramDescription& program);

/// The name of the .vbp: the project's Name made safe.
std::string ProjectFileName(const ProgramDescription& program);

/// The form whose Icon is the application's icon (its images equal the
/// first icon group's), else the startup form with the default icon, else
/// the first form with it; empty when none.
std::string IconFormOf(const FormsDescription& forms, const ProjectFileFacts& facts,
                       const std::string& startup);

/// The image a picture value holds (after its u32 size, "lt\0\0" and u32
/// image size) and the extension of its format: "ico", "cur", "bmp", "gif",
/// "jpg", "wmf", or "bin" for one not known.
struct PictureImage {
  std::span<const std::uint8_t> bytes;
  std::string_view extension;
};
PictureImage ImageOfPicture(std::span<const std::uint8_t> value);

/// Every picture and icon of the forms as a file of its format
/// ("frmMain.Icon.ico", "frmMain.Image1.Picture.gif", "frmMain.Image1(2).Picture.gif"),
/// and the application icon from the resources as "<Project>.ico".
std::vector<ExportFile> PictureFiles(const FormsDescription& forms, const ProjectFileFacts& facts,
                                     std::string_view projectName);

/// Writes files into dir (made when missing), each replacing an existing
/// file only with force; each file not written is told on err by path.
/// Returns whether all were.
bool WriteExportFiles(const std::vector<ExportFile>& files, const std::string& dir, bool force,
                      std::ostream& err);

}  // namespace kovrel::formats
