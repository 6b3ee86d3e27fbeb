/*
 * Gives each procedure of a program a printable name, finds procedures by name or address, and
 * prints their instructions as text. NameProcedures builds the list the rest works on.
 * FindProcedures returns pointers into that list, and each entry points in turn to its
 * ProcedureCode, so the list and the ProgramCode must both outlive the results and stay unmoved.
 * WriteListings then fetches and prints one listing at a time through WriteListing, which puts out
 * the heading, the lines and the problems.
 */
#include "kovrel/formats/ListingOutput.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <sstream>

#include "kovrel/formats/DumpOutput.h"

namespace kovrel::formats {
namespace {

// The bytes column holds this many bytes before the text; an instruction
// with more pushes its text along.
constexpr std::size_t kBytesShown = 10;

// The name a procedure has within its module (or alone, outside any).
std::string OwnName(const ProcedureCode& c) {
  // The order of the tests decides: a kept name wins, then discovery, then the index. A discovered
  // procedure that also has an index still becomes sub_ and its address.
  const ProcedureFacts& p = c.procedure;
  if (p.name) return *p.name;
  if (c.discovered) return "sub_" + AddressText(p.address);
  if (p.index) return "proc_" + std::to_string(*p.index);
  return "proc_" + AddressText(p.address);
}

NamedProcedure Named(const ProcedureCode& c, NamedProcedure::Place place, std::string owner,
                     bool qualified) {
  NamedProcedure n;
  n.code = &c;
  n.shortName = OwnName(c);
  // The owner is still read here, so it is moved into the entry afterwards. Owner Main and short
  // name Load give Main.Load.
  n.name = qualified ? owner + "." + n.shortName : n.shortName;
  n.place = place;
  n.owner = std::move(owner);
  return n;
}

}  // namespace

std::vector<NamedProcedure> NameProcedures(const ProgramDescription& program,
                                           const ProgramCode& code) {
  std::vector<NamedProcedure> out;
  std::size_t count = code.unplaced.size();
  for (const ModuleCode& m : code.modules) count += m.code.size();
  for (const ModuleGroupCode& g : code.groups) count += g.code.size();
  out.reserve(count);  // a large project's are not copied by doubling
  const auto moduleName = [&](std::size_t i) {
    // An index past the described modules gives an empty name instead of reading out of range, so
    // the two module lists may differ in length.
    return i < program.modules.size() ? program.modules[i].name : std::string();
  };
  for (std::size_t i = 0; i < code.modules.size(); ++i) {
    for (const ProcedureCode& c : code.modules[i].code)
      out.push_back(Named(c, NamedProcedure::Place::kModule, moduleName(i), true));
  }
  for (const ModuleGroupCode& g : code.groups) {
    std::string owner;
    // Modules A and C give the owner "A, C". It names no single module, so the group's procedures
    // are not qualified with it.
    for (const std::size_t m : g.modules) owner += (owner.empty() ? "" : ", ") + moduleName(m);
    for (const ProcedureCode& c : g.code)
      out.push_back(Named(c, NamedProcedure::Place::kGroup, owner, false));
  }
  for (const ProcedureCode& c : code.unplaced)
    out.push_back(Named(c, NamedProcedure::Place::kUnplaced, {}, false));
  return out;
}

namespace {

// Folds ASCII letters alone, whatever the locale; bytes from 0x80 up must match exactly.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// An address as hex digits, with 0x before them or not.
std::optional<std::uint32_t> AddressOf(std::string_view text) {
  // from_chars takes no 0x itself. A bare 0x is left whole, stops at the x and is refused below.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // The whole text must be used up: 401000h stops at the h and is refused, as is a value over 32
  // bits, which from_chars reports as out of range.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
  return value;
}

}  // namespace

std::vector<const NamedProcedure*> FindProcedures(const std::vector<NamedProcedure>& named,
                                                  std::string_view what) {
  std::vector<const NamedProcedure*> found;
  // Full names are tried over the whole list before short ones, and the first kind that matches
  // returns all its matches. A short name shared by two modules gives both; the qualified name
  // narrows it down.
  for (const auto name : {&NamedProcedure::name, &NamedProcedure::shortName}) {
    for (const NamedProcedure& p : named) {
      if (SameIgnoringCase(p.*name, what)) found.push_back(&p);
    }
    if (!found.empty()) return found;
  }
  // Names win over addresses: Add is read as 0xADD only when no procedure is called that.
  const std::optional<std::uint32_t> address = AddressOf(what);
  if (!address) return found;
  for (const NamedProcedure& p : named) {
    if (p.code->procedure.address == *address) return {&p};
  }
  // A second pass, so that a procedure starting at the address beats one whose range merely covers
  // it. The end is exclusive, and a procedure without an end matches at its start alone.
  for (const NamedProcedure& p : named) {
    const ProcedureCode& c = *p.code;
    if (c.end && *address > c.procedure.address && *address < *c.end) return {&p};
  }
  return found;
}

void WriteListingHeading(std::ostream& out, const NamedProcedure& procedure) {
  out << "Procedure ";
  WriteTerminalSafe(out, procedure.name);
  switch (procedure.place) {
    case NamedProcedure::Place::kModule: out << ", module "; break;
    case NamedProcedure::Place::kGroup: out << ", modules "; break;
    case NamedProcedure::Place::kUnplaced: out << ", no module"; break;
  }
  WriteTerminalSafe(out, procedure.owner);
  const ProcedureCode& c = *procedure.code;
  out << ", start " << AddressText(c.procedure.address);
  if (c.end) {
    out << ", end " << AddressText(*c.end);
  } else {
    out << ", no end";
  }
  if (c.procedure.pcode) out << ", P-code";
  if (c.discovered) out << ", discovered";
  out.put('\n');
}

namespace {

// Whether a text goes out as it is: printable ASCII only, and no backslash
// where one is to be escaped. Zydis's instructions always do.
bool PlainAscii(std::string_view text, bool escapeBackslash) {
  return std::ranges::all_of(
      text, [&](char c) { return c >= 0x20 && c < 0x7F && (c != '\\' || !escapeBackslash); });
}

}  // namespace

void WriteListingLine(std::ostream& out, const ListingLine& line) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // The line is put together and written at once: a listing is millions
  // of them.
  std::array<char, 256> buffer;
  const std::string address = AddressText(line.address);
  char* to = std::copy(address.begin(), address.end(), buffer.data());
  *to++ = ' ';
  *to++ = ' ';
  // The cap of 16 bounds the prefix: with an eight-digit address it is 10 + 47 + 1 = 58
  // characters, well inside the buffer.
  const std::size_t shown =
      line.kind == ListingLine::Kind::kNote ? 0 : std::min<std::size_t>(line.length, 16);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) *to++ = ' ';
    *to++ = kDigits[line.bytes[i] >> 4];
    *to++ = kDigits[line.bytes[i] & 0xF];
  }
  // The text starts at column 40: 10 for the address and its blanks, 3 for each of ten bytes.
  // Eleven bytes end at 42, past the column, and get a single blank.
  const std::size_t width = 10 + 3 * kBytesShown;
  const auto used = static_cast<std::size_t>(to - buffer.data());
  to = std::fill_n(to, used < width ? width - used : 1, ' ');
  if (line.kind == ListingLine::Kind::kNote) {
    *to++ = ';';
    *to++ = ' ';
  }
  // A literal comes quoted, its backslashes escaped already.
  const bool escapeAnnotation = line.annotation.empty() || line.annotation.front() != '"';
  const std::size_t room = static_cast<std::size_t>(buffer.data() + buffer.size() - to);
  // The 5 covers the four characters before an annotation and the line end. A line that is too
  // long or not plain takes the slower way below, which must keep the same layout.
  if (line.text.size() + line.annotation.size() + 5 <= room && PlainAscii(line.text, true) &&
      PlainAscii(line.annotation, escapeAnnotation)) {
    to = std::copy(line.text.begin(), line.text.end(), to);
    if (!line.annotation.empty()) {
      to = std::copy_n("  ; ", 4, to);
      to = std::copy(line.annotation.begin(), line.annotation.end(), to);
    }
    *to++ = '\n';
    out.write(buffer.data(), to - buffer.data());
    return;
  }
  out.write(buffer.data(), to - buffer.data());
  WriteTerminalSafe(out, line.text);
  if (!line.annotation.empty()) {
    out << "  ; ";
    WriteTerminalSafe(out, line.annotation, escapeAnnotation);
  }
  out.put('\n');
}

void WriteListingLines(std::ostream& out, const Listing& listing, std::size_t first,
                       std::size_t count) {
  const std::size_t size = listing.lines.size();
  // Clamping in two steps avoids adding first and count, which could overflow. With 10 lines,
  // first 8 and count 5 give 8 to 10; a first past the end gives nothing.
  const std::size_t begin = std::min(first, size);
  const std::size_t end = begin + std::min(count, size - begin);
  for (std::size_t i = begin; i < end; ++i) WriteListingLine(out, listing.lines[i]);
}

std::string ListingLinesText(const Listing& listing, std::size_t first, std::size_t count) {
  std::ostringstream out;
  WriteListingLines(out, listing, first, count);
  // str() on an rvalue hands over the stream's buffer instead of copying it.
  return std::move(out).str();
}

void WriteListing(std::ostream& out, const NamedProcedure& procedure, const Listing& listing) {
  WriteListingHeading(out, procedure);
  WriteListingLines(out, listing, 0, listing.lines.size());
  for (const std::string& problem : listing.problems) {
    out << "Problem: ";
    WriteTerminalSafe(out, problem);
    out.put('\n');
  }
}

void WriteListings(std::ostream& out, const std::vector<const NamedProcedure*>& procedures,
                   const std::function<Listing(const ProcedureCode&)>& list) {
  // Each listing is made just before it is printed and dropped after, so one is held at a time. A
  // failed stream ends the loop before the next is made.
  for (std::size_t i = 0; i < procedures.size() && out; ++i) {
    if (i > 0) out.put('\n');
    WriteListing(out, *procedures[i], list(*procedures[i]->code));
  }
}

}  // namespace kovrel::formats
