// Form layouts written back as the VB6 IDE's own form files.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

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

/// The file name a form is written to: its name with every character that
/// is not a letter, digit or '_' replaced by '_' (an empty name becomes
/// "Form"), then ".frm" (".ctl" for a user control, ".pag" for a property page).
std::string FrmFileName(const FormLayout& form);

/// Writes every form of forms into dir (made when missing) as FrmFileName
/// gives. An existing file is replaced only with force; each form that
/// cannot be written is told on err by path. Returns whether all were.
bool ExportForms(const FormsDescription& forms, const std::string& dir, bool force,
                 std::ostream& err);

}  // namespace kovrel::formats
