// Form layouts written back as the VB6 IDE's own form files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kovrel/Forms.h"

namespace kovrel::formats {

/// A number as the IDE writes it: whole numbers without a fraction, others
/// with up to seven significant digits ("8.25").
std::string NumberText(double value);
/// Whether NumberText writes the value as a whole number.
bool IsWholeNumber(double value);

/// A color as the IDE writes it: "&H8000000F&", eight hex digits.
std::string ColorText(double value);

/// The form in the VB6 form-file syntax: "VERSION 5.00", nested Begin/End
/// blocks with the properties in the IDE's names and units, sorted as the
/// IDE sorts them, texts in the ANSI code page with '"' doubled, then the
/// Attribute lines. What the layout keeps but the file cannot carry without
/// its .frx (pictures, lists, ActiveX state) or what was not decoded is left
/// out and named in one comment line after the Attribute lines.
void WriteFrm(std::ostream& out, const FormLayout& form);

/// WriteFrm with the form's .frx: each picture, list and text the IDE keeps
/// there is appended to frx as its record (pictures and lists as the layout
/// keeps them, texts framed as the IDE frames them, an empty picture for an
/// Icon set to None), in the order the .frm names them, each line naming it
/// as "frxName":OFFSET. Returns what neither file carries, as the comment
/// line names it.
std::vector<std::string> WriteFrm(std::ostream& out, const FormLayout& form,
                                  std::string_view frxName, std::vector<std::uint8_t>& frx);

/// ".frx"; ".ctx" for a user control, ".pgx" for a property page.
std::string_view FrxExtension(FormKind kind);

/// A text the engine decoded from the build's ANSI code page (as
/// Windows-1252) as those bytes again; a character no byte stands for
/// becomes '?'.
std::string AnsiBytes(std::string_view text);

/// A name as a file name's stem: every character that is not a letter,
/// digit or '_' replaced by '_', fallback when empty, and '_' added to a
/// name Windows keeps for a device (CON, PRN, AUX, NUL, COM1..LPT9).
std::string SafeFileStem(std::string_view name, std::string_view fallback);

/// stem + ext, or where taken holds that stem_2 + ext, stem_3 + ext and so
/// on: the first name taken does not hold, which is then added to it.
std::string UniqueFileName(std::set<std::string>& taken, const std::string& stem,
                           std::string_view ext);

/// The file name a form is written to: its name with every character that
/// is not a letter, digit or '_' replaced by '_' (an empty name becomes
/// "Form"), then ".frm" (".ctl" for a user control, ".pag" for a property page).
std::string FrmFileName(const FormLayout& form);

/// What an export wrote: each file, with what it could not carry.
struct ExportReport {
  struct File {
    std::string name;
    std::vector<std::string> leftOut;
  };
  std::vector<File> files;
};

/// Makes dir where it is missing; false, told on err, when it cannot.
bool MakeExportFolder(const std::string& dir, std::ostream& err);

/// Writes bytes as path, replacing a file only with force; false, told on
/// err by path, when it does not.
bool WriteNewFile(const std::filesystem::path& path, std::string_view bytes, bool force,
                  std::ostream& err);

/// Writes every form of forms into dir (made when missing) as FrmFileName
/// gives, with its .frx (.ctx, .pgx) beside it where it keeps values only
/// that file can carry. An existing file is replaced only with force; each
/// file that cannot be written is told on err by path. Returns whether all
/// were; report, when given, gets each file written.
bool ExportForms(const FormsDescription& forms, const std::string& dir, bool force,
                 std::ostream& err, ExportReport* report = nullptr);

}  // namespace kovrel::formats
