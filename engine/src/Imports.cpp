#include "Imports.h"

#include <algorithm>

#include "CodeTables.h"
#include "ReadingRules.h"
#include "Stages.h"

namespace kovrel {
namespace {

// From the PE signature: the optional header's data directory count and
// the import directory's entry (RVA, size).
constexpr std::size_t kPeHeadSize = 0x88;
constexpr std::size_t kPeDirectoryCount = 0x18 + 0x5C;
constexpr std::size_t kPeImportDirectory = 0x18 + 0x68;

// Import descriptor, 20 bytes; a zeroed one ends the directory.
constexpr std::size_t kDescriptorSize = 20;
constexpr std::size_t kDescriptorNames = 0x00;  // lookup table (may be 0)
constexpr std::size_t kDescriptorDll = 0x0C;
constexpr std::size_t kDescriptorSlots = 0x10;  // the slots themselves
constexpr std::uint32_t kByOrdinal = 0x80000000;

}  // namespace

void ImportTable::Read(InputFile& file, const AddressMap& map, std::int32_t peOffset,
                       std::vector<std::string>& problems) {
  slots_.clear();
  functions_.clear();
  Record<kPeHeadSize> pe{};
  try {
    pe = RecordRead<kPeHeadSize>(file, peOffset);
  } catch (const ReadFailure&) {
    problems.push_back("import directory cannot be read at " + OffsetText(peOffset));
    return;
  }
  if (U32At<kPeDirectoryCount>(pe) < 2) return;
  const std::uint32_t directory = U32At<kPeImportDirectory>(pe);
  if (directory == 0) return;
  const std::uint32_t base = map.imageBase();
  std::string name;
  for (std::size_t d = 0;; ++d) {
    const std::uint32_t at = directory + static_cast<std::uint32_t>(d * kDescriptorSize);
    if (d == kMaxLibraries) {
      problems.push_back("import directory at " + OffsetText(map.OffsetOfRva(directory)) +
                         " lists more than " + std::to_string(kMaxLibraries) +
                         " DLLs; the rest are left out");
      break;
    }
    Record<kDescriptorSize> entry{};
    try {
      entry = RecordRead<kDescriptorSize>(file, map.OffsetOfRva(at));
    } catch (const ReadFailure&) {
      problems.push_back("import directory cannot be read at " + OffsetText(map.OffsetOfRva(at)));
      break;
    }
    if (std::all_of(entry.begin(), entry.end(), [](std::uint8_t b) { return b == 0; })) break;
    const std::uint32_t slots = U32At<kDescriptorSlots>(entry);
    const std::uint32_t names =
        U32At<kDescriptorNames>(entry) != 0 ? U32At<kDescriptorNames>(entry) : slots;
    std::string library;
    try {
      library = ReadNameBlock(file, map.OffsetOfRva(U32At<kDescriptorDll>(entry)));
    } catch (const ReadFailure&) {
      problems.push_back("import DLL name cannot be read at " +
                         OffsetText(map.OffsetOfRva(U32At<kDescriptorDll>(entry))));
      continue;
    }
    for (std::uint32_t i = 0;; ++i) {
      if (slots_.size() == kMaxSlots) {
        problems.push_back("imports hold more than " + std::to_string(kMaxSlots) +
                           " slots; the rest are left out at " +
                           OffsetText(map.OffsetOfRva(slots + 4 * i)));
        goto done;
      }
      std::uint32_t value = 0;
      try {
        const auto word = RecordRead<4>(file, map.OffsetOfRva(names + 4 * i));
        value = U32Le(word.data());
      } catch (const ReadFailure&) {
        problems.push_back(library + " import names cannot be read at " +
                           OffsetText(map.OffsetOfRva(names + 4 * i)));
        break;
      }
      if (value == 0) break;
      ImportedFunction f;
      f.library = library;
      if (value & kByOrdinal) {
        const std::uint32_t ordinal = value & 0xFFFF;
        const std::string_view known = RuntimeExportName(library, ordinal);
        f.function = known.empty() ? "ordinal " + std::to_string(ordinal) : std::string(known);
      } else {
        try {
          // A hint, then the name.
          ReadNameBlock(file, Advance(map.OffsetOfRva(value), 2), name);
        } catch (const ReadFailure&) {
          problems.push_back(library + " import name cannot be read at " +
                             OffsetText(map.OffsetOfRva(value)));
          continue;
        }
        f.function = name;
      }
      slots_.emplace_back(base + slots + 4 * i, static_cast<std::uint32_t>(functions_.size()));
      functions_.push_back(std::move(f));
    }
  }
done:
  std::sort(slots_.begin(), slots_.end());
}

std::int32_t ImportTable::IndexAt(std::uint32_t slot) const {
  const auto it = std::lower_bound(slots_.begin(), slots_.end(),
                                   std::pair<std::uint32_t, std::uint32_t>{slot, 0});
  if (it == slots_.end() || it->first != slot) return -1;
  return static_cast<std::int32_t>(it->second);
}

}  // namespace kovrel
