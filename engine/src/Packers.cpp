#include "Packers.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace kovrel {
namespace {

constexpr std::size_t kPeSectionCount = 0x06;
constexpr std::size_t kPeOptionalHeaderSize = 0x14;
constexpr std::size_t kSectionName = 8;  // bytes, NUL-padded
constexpr std::size_t kEntryBytes = 16;

struct Packer {
  std::string_view name;
  /// Names of sections it writes (any one matches).
  std::array<std::string_view, 3> sections;
  /// Its entry code's first bytes as hex pairs, "??" for any byte; empty
  /// when its entry code varies.
  std::string_view entry;
};

// Only what each packer is known to write unchanged across its versions.
constexpr Packer kPackers[] = {
    {"UPX", {"UPX0", "UPX1", "UPX2"}, "60 BE ?? ?? ?? ?? 8D BE"},
    {"ASPack", {".aspack", ".adata"}, "60 E8 03 00 00 00 E9 EB"},
    {"PECompact", {"PEC2", "PEC2TO", "pec1"}, "B8 ?? ?? ?? ?? 50 64 FF 35 00 00 00 00"},
    {"MPRESS", {".MPRESS1", ".MPRESS2"}, "60 E8 00 00 00 00 58 05"},
    {"Petite", {".petite"}, "B8 ?? ?? ?? ?? 66 9C 60 50"},
    {"NsPack", {".nsp0", ".nsp1", ".nsp2"}, ""},
    {"MEW", {"MEW"}, ""},
    {"Themida", {".themida", "Themida"}, ""},
    {"VMProtect", {".vmp0", ".vmp1", ".vmp2"}, ""},
    {"Enigma Protector", {".enigma1", ".enigma2"}, ""},
    {"kkrunchy", {"kkrunchy"}, ""},
};

int HexDigit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

bool EntryMatches(std::string_view pattern, const std::uint8_t* code) {
  if (pattern.empty()) return false;
  for (std::size_t i = 0, at = 0; at + 1 < pattern.size(); ++i, at += 3) {
    if (i >= kEntryBytes) return false;
    if (pattern[at] == '?') continue;
    if (code[i] != HexDigit(pattern[at]) * 16 + HexDigit(pattern[at + 1])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> SeemsPackedWith(InputFile& file, std::int32_t peOffset,
                                                const Record<kPeHeaderSize>& pe,
                                                std::int32_t entryOffset) {
  std::vector<std::string> names;
  std::array<std::uint8_t, kEntryBytes> entry{};
  bool haveEntry = false;
  try {
    const std::size_t count =
        std::min<std::size_t>(U16At<kPeSectionCount>(pe), AddressMap::kMaxSections);
    const std::int64_t tableAt = std::int64_t{peOffset} + 0x18 + U16At<kPeOptionalHeaderSize>(pe);
    if (tableAt <= INT32_MAX) {
      std::vector<std::uint8_t> table(count * AddressMap::kSectionHeaderSize);
      file.Seek(static_cast<std::int32_t>(tableAt));
      file.ReadExact(table.data(), table.size());
      for (std::size_t i = 0; i < count; ++i) {
        const auto* name =
            reinterpret_cast<const char*>(table.data() + i * AddressMap::kSectionHeaderSize);
        names.emplace_back(name, strnlen(name, kSectionName));
      }
    }
  } catch (const ReadFailure&) {
  }
  try {
    file.Seek(entryOffset);
    file.ReadExact(entry.data(), entry.size());
    haveEntry = true;
  } catch (const ReadFailure&) {
  }
  for (const Packer& packer : kPackers) {
    for (const std::string& name : names)
      for (const std::string_view section : packer.sections)
        if (!section.empty() && name == section) return packer.name;
    if (haveEntry && EntryMatches(packer.entry, entry.data())) return packer.name;
  }
  return std::nullopt;
}

std::string PackerLine(std::string_view packer) {
  return "This file seems packed with " + std::string(packer) + ": read as it is, not unpacked.";
}

}  // namespace kovrel
