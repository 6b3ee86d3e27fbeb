// Where in the file an address of the image lies. Built once per run from
// the PE section table; every stage asks it, none subtracts a base itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "InputFile.h"
#include "ReadingRules.h"

namespace kovrel {

/// The PE signature, the COFF header and the first 96 bytes of the optional
/// header: what validation reads of the PE header, and all the map needs.
inline constexpr std::size_t kPeHeaderSize = 120;

/// One section's file data as the table describes it.
struct SectionSpan {
  std::uint32_t virtualAddress = 0;
  std::uint32_t rawSize = 0;
  std::uint32_t rawOffset = 0;
};

class AddressMap {
 public:
  /// Windows loads at most this many sections; a larger count is not a table
  /// we can trust.
  static constexpr std::size_t kMaxSections = 96;
  static constexpr std::size_t kSectionHeaderSize = 40;

  /// The rule that ignores the sections: address - 0x400000, and the entry
  /// point taken as a file offset as it stands.
  AddressMap() = default;

  /// The section table of the PE header at peOffset, whose first 120 bytes
  /// are pe. A table that is empty, too long or cut short leaves the
  /// fixed-base rule in force; reading it never ends the run.
  static AddressMap FromSectionTable(InputFile& file, std::int32_t peOffset,
                                     const Record<kPeHeaderSize>& pe);

  /// File offset of a relative virtual address (the entry point as stored).
  std::int32_t OffsetOfRva(std::uint32_t rva) const;
  /// File offset of a stored (absolute) address.
  std::int32_t OffsetOfAddress(std::uint32_t address) const {
    // Lookups come in long runs within one section: that one is tried first.
    const std::uint32_t into = address - imageBase_ - hot_.virtualAddress;
    if (into < hot_.rawSize) return static_cast<std::int32_t>(hot_.rawOffset + into);
    return OffsetOfAddressElsewhere(address);
  }

  /// The section whose file data holds the stored address, if any.
  std::optional<SectionSpan> SectionOfAddress(std::uint32_t address) const;
  /// The section whose file data holds the relative address, if any.
  std::optional<SectionSpan> SectionOfRva(std::uint32_t rva) const;
  /// File offset of a relative address that some section's file data holds;
  /// nothing for any other, where OffsetOfRva would fall back.
  std::optional<std::int32_t> FileOffsetOfRva(std::uint32_t rva) const { return MappedOffset(rva); }

  bool usesSections() const { return count_ != 0; }
  std::uint32_t imageBase() const { return imageBase_; }

 private:
  std::optional<std::int32_t> MappedOffset(std::uint32_t rva) const;
  std::optional<std::size_t> SectionIndexOf(std::uint32_t rva) const;
  std::int32_t OffsetOfAddressElsewhere(std::uint32_t address) const;

  std::array<SectionSpan, kMaxSections> sections_{};
  std::size_t count_ = 0;
  std::uint32_t imageBase_ = 0x400000;
  // The section the last lookup outside it found, when the table lets a
  // lookup trust it: no other section's data holds any of its addresses,
  // and each of its offsets is a file offset. Empty (size 0) otherwise.
  mutable SectionSpan hot_{};
  bool hotAllowed_ = false;
};

}  // namespace kovrel
