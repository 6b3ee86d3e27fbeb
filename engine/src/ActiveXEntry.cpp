#include "ActiveXEntry.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

namespace kovrel {
namespace {

// The entry: 5A 68 a32 68 b32 52 E9 (then the jump's rel32, not read).
constexpr std::size_t kEntryA = 2;
constexpr std::size_t kEntryB = 7;

// PE header fields beyond the AddressMap's: the optional header's kind and
// its count of data directories, then the export directory's entry, which
// lies just past the 120 bytes validation reads.
constexpr std::size_t kPeOptionalHeaderSize = 0x14;
constexpr std::size_t kPeOptionalMagic = 0x18;
constexpr std::size_t kPeDirectoryCount = 0x74;  // NumberOfRvaAndSizes
constexpr std::size_t kPeExportEntry = 0x78;     // data directory 0: RVA, size
constexpr std::uint16_t kPe32Magic = 0x10B;
// The optional header must reach past the export directory's entry.
constexpr std::uint16_t kMinOptionalHeaderSize = 104;

// Export directory, 40 bytes.
constexpr std::size_t kExportDirectorySize = 40;
constexpr std::size_t kExportFunctionCount = 0x14;
constexpr std::size_t kExportNameCount = 0x18;
constexpr std::size_t kExportFunctions = 0x1C;
constexpr std::size_t kExportNames = 0x20;
constexpr std::size_t kExportOrdinals = 0x24;
// VB writes exactly four names; a longer table is looked at no further
// than this, so a hostile count costs nothing.
constexpr std::uint32_t kMaxExportNames = 16;
constexpr std::string_view kFactoryName{"DllGetClassObject\0", 18};

// The class-factory stub: 58 68 h32 68 a32 68 b32 50 E9 (then rel32).
constexpr std::size_t kStubSize = 18;
constexpr std::size_t kStubHeader = 2;
constexpr std::size_t kStubA = 7;
constexpr std::size_t kStubB = 12;

// The section search reads this much at a time.
constexpr std::size_t kSearchChunk = 64 * 1024;

struct EntryOperands {
  std::uint32_t a;
  std::uint32_t b;
};

std::optional<EntryOperands> ReadEntry(InputFile& file, std::int32_t at) {
  const auto entry = RecordRead<kDllEntrySize>(file, at);
  if (entry[0] != 0x5A || entry[1] != 0x68 || entry[6] != 0x68 || entry[11] != 0x52 ||
      entry[12] != 0xE9)
    return std::nullopt;
  return EntryOperands{U32At<kEntryA>(entry), U32At<kEntryB>(entry)};
}

// The stub's bytes from its pop to its jump, with the entry's two operands.
bool IsFactoryStub(const std::uint8_t* s, const EntryOperands& entry) {
  return s[0] == 0x58 && s[1] == 0x68 && s[6] == 0x68 && s[11] == 0x68 && s[16] == 0x50 &&
         s[17] == 0xE9 && U32Le(s + kStubA) == entry.a && U32Le(s + kStubB) == entry.b;
}

template <std::size_t Size>
Record<Size> ReadRva(InputFile& file, const AddressMap& map, std::uint32_t rva) {
  const auto at = map.FileOffsetOfRva(rva);
  if (!at) throw ReadFailure{};
  return RecordRead<Size>(file, *at);
}

// Through the export directory: the name DllGetClassObject, its function,
// and the stub there. Any step that fails throws ReadFailure.
std::optional<std::uint32_t> ThroughExports(InputFile& file, const AddressMap& map,
                                            std::int32_t peOffset, const Record<kPeHeaderSize>& pe,
                                            const EntryOperands& entry) {
  if (U16At<kPeOptionalMagic>(pe) != kPe32Magic ||
      U16At<kPeOptionalHeaderSize>(pe) < kMinOptionalHeaderSize || U32At<kPeDirectoryCount>(pe) < 1)
    return std::nullopt;
  const auto exportEntry = RecordRead<8>(file, Advance(peOffset, kPeExportEntry));
  const auto directory = ReadRva<kExportDirectorySize>(file, map, U32At<0>(exportEntry));

  const std::uint32_t names = std::min(U32At<kExportNameCount>(directory), kMaxExportNames);
  std::array<std::uint8_t, 4 * kMaxExportNames> nameTable{};
  const auto tableAt = map.FileOffsetOfRva(U32At<kExportNames>(directory));
  if (!tableAt) return std::nullopt;
  file.Seek(*tableAt);
  file.ReadExact(nameTable.data(), 4 * std::size_t{names});
  for (std::uint32_t i = 0; i < names; ++i) {
    const auto name = ReadRva<kFactoryName.size()>(file, map, U32Le(nameTable.data() + 4 * i));
    if (std::memcmp(name.data(), kFactoryName.data(), kFactoryName.size()) != 0) continue;

    const auto ordinal = ReadRva<2>(file, map, U32At<kExportOrdinals>(directory) + 2 * i);
    const std::uint16_t index = U16At<0>(ordinal);
    if (index >= U32At<kExportFunctionCount>(directory)) return std::nullopt;
    const auto function = ReadRva<4>(file, map, U32At<kExportFunctions>(directory) + 4u * index);
    const auto stub = ReadRva<kStubSize>(file, map, U32At<0>(function));
    if (!IsFactoryStub(stub.data(), entry)) return std::nullopt;
    return U32At<kStubHeader>(stub);
  }
  return std::nullopt;
}

// Reads up to size bytes at offset; where the file ends sooner, as many as
// it holds (found by halving, so a short tail costs a few reads).
std::size_t ReadAvailable(InputFile& file, std::int32_t offset, std::uint8_t* buffer,
                          std::size_t size) {
  std::size_t have = 0;
  std::size_t step = size;
  while (step > 0) {
    try {
      file.Seek(Advance(offset, static_cast<std::uint32_t>(have)));
      file.ReadExact(buffer + have, step);
      have += step;
      if (have == size) break;
    } catch (const ReadFailure&) {
    }
    step = std::min(step / 2, size - have);
  }
  return have;
}

// The stub's bytes anywhere in the file data of the entry's section: every
// stub but DllCanUnloadNow's carries the same header address.
std::optional<std::uint32_t> ThroughSearch(InputFile& file, const AddressMap& map,
                                           std::uint32_t entryRva, const EntryOperands& entry) {
  const auto section = map.SectionOfRva(entryRva);
  if (!section || section->rawOffset > INT32_MAX) return std::nullopt;
  const std::uint64_t end =
      std::min<std::uint64_t>(std::uint64_t{section->rawOffset} + section->rawSize, INT32_MAX);
  std::vector<std::uint8_t> chunk(kSearchChunk);
  for (std::uint64_t at = section->rawOffset; at + kStubSize <= end;
       at += kSearchChunk - (kStubSize - 1)) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kSearchChunk, end - at));
    const std::size_t have = ReadAvailable(file, static_cast<std::int32_t>(at), chunk.data(), want);
    for (std::size_t p = 0; p + kStubSize <= have; ++p)
      if (IsFactoryStub(chunk.data() + p, entry)) return U32Le(chunk.data() + p + kStubHeader);
    if (have < want) break;  // the file ends inside the section
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> FindActiveXHeader(InputFile& file, const AddressMap& map,
                                               std::int32_t peOffset,
                                               const Record<kPeHeaderSize>& pe,
                                               std::uint32_t entryRva) {
  if (!map.usesSections()) return std::nullopt;
  std::optional<EntryOperands> entry;
  try {
    const auto at = map.FileOffsetOfRva(entryRva);
    if (!at) return std::nullopt;
    entry = ReadEntry(file, *at);
  } catch (const ReadFailure&) {
    return std::nullopt;
  }
  if (!entry) return std::nullopt;
  try {
    if (const auto header = ThroughExports(file, map, peOffset, pe, *entry)) return header;
  } catch (const ReadFailure&) {
    // A directory the file does not hold: the search below still may.
  }
  return ThroughSearch(file, map, entryRva, *entry);
}

}  // namespace kovrel
