/*
 * Turns the PE section table into spans of file data and answers address lookups from them.
 * Building goes through FromSectionTable, which fills a map only once the whole table has been
 * read; until then the map is the default one with no sections. Lookups by RVA or by stored
 * address meet in SectionIndexOf, and those that must give an offset fall back to a fixed rule
 * when no section matches. Stored-address lookups also refresh a one-section cache that the inline
 * fast path in the header tries first.
 */
#include "AddressMap.h"

#include <cstdint>

#include "ReadingRules.h"

namespace kovrel {
namespace {

// Fields of the PE header's first 120 bytes (signature, COFF header and the
// start of the optional header).
constexpr std::size_t kPeSectionCount = 0x06;         // NumberOfSections
constexpr std::size_t kPeOptionalHeaderSize = 0x14;   // SizeOfOptionalHeader
constexpr std::size_t kPeImageBase = 0x18 + 0x1C;     // OptionalHeader.ImageBase
constexpr std::size_t kPeOptionalHeaderStart = 0x18;  // after signature and COFF header

// Section header, 40 bytes each.
constexpr std::size_t kSectionVirtualAddress = 0x0C;
constexpr std::size_t kSectionRawSize = 0x10;
constexpr std::size_t kSectionRawOffset = 0x14;

constexpr std::size_t kTableSize = AddressMap::kMaxSections * AddressMap::kSectionHeaderSize;

}  // namespace

AddressMap AddressMap::FromSectionTable(InputFile& file, std::int32_t peOffset,
                                        const Record<kPeHeaderSize>& pe) {
  AddressMap map;
  const std::size_t count = U16At<kPeSectionCount>(pe);
  if (count == 0 || count > kMaxSections) return map;

  // Summed in 64 bits, since a large peOffset could push the table's start past what a file offset
  // holds.
  const std::int64_t tableAt = std::int64_t{peOffset} +
                               static_cast<std::int64_t>(kPeOptionalHeaderStart) +
                               U16At<kPeOptionalHeaderSize>(pe);
  if (tableAt > INT32_MAX) return map;
  // The whole table in one read; one cut short is no table at all.
  Record<kTableSize> table;
  try {
    file.Seek(static_cast<std::int32_t>(tableAt));
    file.ReadExact(table.data(), count * kSectionHeaderSize);
  } catch (const ReadFailure&) {
    return map;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* header = table.data() + i * kSectionHeaderSize;
    map.sections_[i] = {U32Le(header + kSectionVirtualAddress), U32Le(header + kSectionRawSize),
                        U32Le(header + kSectionRawOffset)};
  }
  // Set only after the full read, because a nonzero count is what switches usesSections() on.
  map.count_ = count;
  map.imageBase_ = U32At<kPeImageBase>(pe);
  // The first section that holds an address is the one that counts; with
  // no two sections' data overlapping, any section that holds it is that one.
  map.hotAllowed_ = true;
  for (std::size_t i = 0; i < count && map.hotAllowed_; ++i) {
    const SectionSpan& a = map.sections_[i];
    // The end is exclusive, so 0x80000000 is still allowed: the last byte then lies at 0x7FFFFFFF.
    if (std::uint64_t{a.rawOffset} + a.rawSize > std::uint64_t{INT32_MAX} + 1)
      map.hotAllowed_ = false;
    for (std::size_t k = i + 1; k < count && map.hotAllowed_; ++k) {
      const SectionSpan& b = map.sections_[k];
      const std::uint64_t aEnd = std::uint64_t{a.virtualAddress} + a.rawSize;
      const std::uint64_t bEnd = std::uint64_t{b.virtualAddress} + b.rawSize;
      // Half-open ranges: data at 0x1000 and 0x2000, each 0x1000 long, touch but do not overlap.
      // An empty section holds no address, so it cannot conflict.
      if (a.rawSize != 0 && b.rawSize != 0 && a.virtualAddress < bEnd && b.virtualAddress < aEnd)
        map.hotAllowed_ = false;
    }
  }
  return map;
}

std::optional<std::size_t> AddressMap::SectionIndexOf(std::uint32_t rva) const {
  for (std::size_t i = 0; i < count_; ++i) {
    const SectionSpan& s = sections_[i];
    // Subtracting after the lower-bound check cannot wrap, whereas virtualAddress + rawSize could.
    if (rva >= s.virtualAddress && rva - s.virtualAddress < s.rawSize) return i;
  }
  return std::nullopt;
}

std::optional<std::int32_t> AddressMap::MappedOffset(std::uint32_t rva) const {
  const auto index = SectionIndexOf(rva);
  if (!index) return std::nullopt;
  const SectionSpan& s = sections_[*index];
  // With virtualAddress 0x1000 and rawOffset 0x400, rva 0x1234 gives 0x634.
  const std::uint64_t offset = std::uint64_t{rva - s.virtualAddress} + s.rawOffset;
  if (offset > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(offset);
}

std::int32_t AddressMap::OffsetOfRva(std::uint32_t rva) const {
  if (const auto mapped = MappedOffset(rva)) return *mapped;
  // An rva above INT32_MAX comes out negative here.
  return static_cast<std::int32_t>(rva);
}

std::int32_t AddressMap::OffsetOfAddressElsewhere(std::uint32_t address) const {
  const std::uint32_t rva = address - imageBase_;
  if (const auto mapped = MappedOffset(rva)) {
    // MappedOffset has just succeeded, so the index exists.
    if (hotAllowed_) hot_ = sections_[*SectionIndexOf(rva)];
    return *mapped;
  }
  // Qualified because the member of the same name hides the free function.
  return kovrel::OffsetOfAddress(address);
}

std::optional<SectionSpan> AddressMap::SectionOfAddress(std::uint32_t address) const {
  return SectionOfRva(address - imageBase_);
}

std::optional<SectionSpan> AddressMap::SectionOfRva(std::uint32_t rva) const {
  const auto index = SectionIndexOf(rva);
  if (!index) return std::nullopt;
  return sections_[*index];
}

}  // namespace kovrel
