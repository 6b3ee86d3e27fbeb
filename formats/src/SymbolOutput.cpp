#include "kovrel/formats/SymbolOutput.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "kovrel/formats/DumpOutput.h"
#include "kovrel/formats/ListingOutput.h"

namespace kovrel::formats {
namespace {

bool SafeByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

std::string Safe(std::string_view name) {
  std::string out(name.empty() ? std::string_view("_") : name);
  for (char& c : out)
    if (!SafeByte(c)) c = '_';
  return out;
}

// Ghidra's ImportSymbolsScript.py: "name address f|l" per line.
void WriteGhidra(std::ostream& out, const std::vector<Symbol>& symbols, const SymbolTarget&) {
  for (const Symbol& s : symbols)
    out << s.name << " 0x" << AddressText(s.address) << (s.function && !s.alias ? " f\n" : " l\n");
}

// An IDC script for File > Script file: functions and UTF-16 literals (to
// their terminating NUL) first made, then named.
void WriteIda(std::ostream& out, const std::vector<Symbol>& symbols, const SymbolTarget&) {
  out << "#include <idc.idc>\n\nstatic main()\n{\n";
  for (const Symbol& s : symbols) {
    const std::string at = "0x" + AddressText(s.address);
    if (s.alias) {
      // An address has one name; the folded procedure's goes into a comment.
      out << "  set_cmt(" << at << ", \"also " << s.name << "\", 1);\n";
      continue;
    }
    if (s.function) out << "  add_func(" << at << ");\n";
    if (s.literal) out << "  create_strlit(" << at << ", 0, STRTYPE_C_16);\n";
    out << "  set_name(" << at << ", \"" << s.name << "\", SN_NOWARN|SN_NOCHECK);\n";
  }
  out << "}\n";
}

// radare2 / rizin commands, for ". file.r2" or "r2 -i file.r2".
void WriteR2(std::ostream& out, const std::vector<Symbol>& symbols, const SymbolTarget&) {
  out << "fs kovrel\n";
  for (const Symbol& s : symbols) {
    const std::string at = "0x" + AddressText(s.address);
    out << "f " << s.name << " @ " << at << '\n';
    if (s.function && !s.alias) out << "af @ " << at << "\nafn " << s.name << " @ " << at << '\n';
  }
}

// An x64dbg database: labels at addresses relative to the module's base.
void WriteX64dbg(std::ostream& out, const std::vector<Symbol>& symbols, const SymbolTarget& t) {
  const std::string module = nlohmann::json(std::string(t.fileName))
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // One label an address: a folded procedure's name goes into a comment.
  const auto list = [&](std::string_view key, bool aliases, std::string_view prefix) {
    out << '"' << key << "\":[";
    bool first = true;
    for (const Symbol& s : symbols) {
      if (s.alias != aliases) continue;
      std::array<char, 12> rva{};
      std::snprintf(rva.data(), rva.size(), "%X", s.address - t.imageBase);
      out << (first ? "\n" : ",\n") << "{\"module\":" << module << ",\"address\":\"0x" << rva.data()
          << "\",\"manual\":true,\"text\":\"" << prefix << s.name << "\"}";
      first = false;
    }
    out << "\n]";
  };
  out << '{';
  list("labels", false, "");
  out << ',';
  list("comments", true, "also ");
  out << "}\n";
}

constexpr SymbolFormat kFormats[] = {
    {"ghidra", ".ghidra.txt", WriteGhidra},
    {"ida", ".idc", WriteIda},
    {"r2", ".r2", WriteR2},
    {"x64dbg", ".dd32", WriteX64dbg},
};

}  // namespace

namespace {

// In address order, aliases marked and every name unique.
std::vector<Symbol> Finished(std::vector<Symbol> out) {
  std::stable_sort(out.begin(), out.end(),
                   [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
  std::unordered_set<std::string> taken;
  for (std::size_t i = 1; i < out.size(); ++i) out[i].alias = out[i].address == out[i - 1].address;
  for (Symbol& s : out) {
    std::string unique = s.name;
    for (int n = 2; taken.contains(unique); ++n) unique = s.name + "_" + std::to_string(n);
    s.name = std::move(unique);
    taken.insert(s.name);
  }
  return out;
}

void AddSubMain(std::vector<Symbol>& out, const ProgramDescription& program) {
  if (program.subMainAddress)
    out.push_back({"SubMain", *program.subMainAddress, program.code == CodeKind::kNative});
}

// A literal's label: str_ and up to this many letters, digits and
// underscores of its text, each other run of bytes one underscore.
constexpr std::size_t kLiteralNameLetters = 24;

std::string LiteralName(const StringFacts& s) {
  std::string name = "str_";
  bool letters = false;
  for (const char c : s.text) {
    if (name.size() >= 4 + kLiteralNameLetters) break;
    const bool safe = SafeByte(c) && c != '.';
    if (safe) {
      name += c;
      letters = letters || c != '_';
    } else if (name.back() != '_') {
      name += '_';
    }
  }
  while (name.size() > 4 && name.back() == '_') name.pop_back();
  return letters ? name : "str_" + AddressText(s.address);
}

}  // namespace

std::vector<Symbol> ProgramSymbols(const ProgramDescription& program) {
  std::vector<Symbol> out;
  AddSubMain(out, program);
  for (const ModuleFacts& m : program.modules) {
    for (const ProcedureFacts& c : m.code) {
      std::string name = m.name + ".";
      if (c.name) {
        name += *c.name;
      } else if (c.index) {
        name += "proc_" + std::to_string(*c.index);
      } else {
        name += "proc_" + AddressText(c.address);
      }
      out.push_back({Safe(name), c.address, !c.pcode});
    }
  }
  return Finished(std::move(out));
}

std::vector<Symbol> ProgramSymbols(const ProgramDescription& program, const ProgramCode& code) {
  std::vector<Symbol> out;
  AddSubMain(out, program);
  std::unordered_set<std::uint32_t> literals;
  const auto addLiterals = [&](const std::vector<StringFacts>& strings) {
    for (const StringFacts& s : strings) {
      if (literals.insert(s.address).second)
        out.push_back({.name = LiteralName(s), .address = s.address, .literal = true});
    }
  };
  for (const NamedProcedure& p : NameProcedures(program, code)) {
    // SubMain names it already.
    if (p.code->procedure.address != program.subMainAddress)
      out.push_back({Safe(p.name), p.code->procedure.address, !p.code->procedure.pcode});
    addLiterals(p.code->strings);
  }
  for (const ModuleCode& m : code.modules) {
    if (m.pool) addLiterals(m.pool->strings);
  }
  return Finished(std::move(out));
}

std::span<const SymbolFormat> SymbolFormats() {
  return kFormats;
}

const SymbolFormat* FindSymbolFormat(std::string_view name) {
  for (const SymbolFormat& f : kFormats)
    if (f.name == name) return &f;
  return nullptr;
}

void WriteProgramSymbols(std::ostream& out, const SymbolFormat& format,
                         const ProgramDescription& program, const ProgramCode& code,
                         std::string_view fileName) {
  format.write(out, ProgramSymbols(program, code), SymbolTarget{fileName, program.imageBase});
}

}  // namespace kovrel::formats
