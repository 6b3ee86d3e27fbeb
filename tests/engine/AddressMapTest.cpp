// The address map on its own: whatever order addresses are asked in, each
// maps through the first section whose file data holds it, or by the fixed
// base when none does or the offset would not be a file offset.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "AddressMap.h"
#include "EngineTest.h"
#include "InputFile.h"
#include "ReadingRules.h"

namespace kovrel::test {
namespace {

constexpr std::uint32_t kImageBase = 0x10000000;
// The PE header at offset 0, with an optional header of 96 bytes: the table
// follows the 120 bytes the map is given.
constexpr std::size_t kOptionalHeaderSize = 96;
constexpr std::size_t kTableAt = 0x18 + kOptionalHeaderSize;

struct Layout {
  const char* name;
  std::vector<SectionSpan> sections;
};

void PrintTo(const Layout& l, std::ostream* os) {
  *os << l.name;
}

// What the map must say: the first section that holds the address.
std::int32_t Expected(const std::vector<SectionSpan>& sections, std::uint32_t address) {
  const std::uint32_t rva = address - kImageBase;
  for (const SectionSpan& s : sections) {
    if (rva >= s.virtualAddress && rva - s.virtualAddress < s.rawSize) {
      const std::uint64_t offset = std::uint64_t{rva - s.virtualAddress} + s.rawOffset;
      if (offset > INT32_MAX) break;
      return static_cast<std::int32_t>(offset);
    }
  }
  return OffsetOfAddress(address);
}

class AddressMapTest : public EngineTest, public ::testing::WithParamInterface<Layout> {
 protected:
  AddressMap Load(const std::vector<SectionSpan>& sections) {
    std::vector<std::uint8_t> bytes(kTableAt + sections.size() * AddressMap::kSectionHeaderSize);
    const auto put16 = [&](std::size_t at, std::uint16_t v) {
      bytes[at] = static_cast<std::uint8_t>(v);
      bytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    const auto put32 = [&](std::size_t at, std::uint32_t v) {
      for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put32(0, 0x00004550);  // "PE\0\0"
    put16(0x06, static_cast<std::uint16_t>(sections.size()));
    put16(0x14, kOptionalHeaderSize);
    put32(0x18 + 0x1C, kImageBase);
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const std::size_t at = kTableAt + i * AddressMap::kSectionHeaderSize;
      put32(at + 0x0C, sections[i].virtualAddress);
      put32(at + 0x10, sections[i].rawSize);
      put32(at + 0x14, sections[i].rawOffset);
    }
    InputFile file(WriteFile(bytes));
    Record<kPeHeaderSize> pe;
    file.ReadExact(pe.data(), pe.size());
    return AddressMap::FromSectionTable(file, 0, pe);
  }
};

TEST_P(AddressMapTest, EveryAddressMapsThroughTheFirstSectionThatHoldsIt) {
  const std::vector<SectionSpan>& sections = GetParam().sections;
  const AddressMap map = Load(sections);
  // Each section's first, last and middle addresses and those just outside
  // it, asked in turn so that each lookup follows one in another section.
  std::vector<std::uint32_t> addresses = {0, kImageBase - 1, kImageBase, 0xFFFFFFFF};
  for (const SectionSpan& s : sections) {
    const std::uint32_t first = kImageBase + s.virtualAddress;
    for (const std::uint32_t a :
         {first - 1, first, first + s.rawSize / 2, first + s.rawSize - 1, first + s.rawSize})
      addresses.push_back(a);
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      for (const std::uint32_t a : {addresses[i], addresses[addresses.size() - 1 - i]}) {
        SCOPED_TRACE(Hex(a));
        EXPECT_EQ(map.OffsetOfAddress(a), Expected(sections, a));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, AddressMapTest,
    ::testing::Values(
        Layout{"one", {{0x1000, 0x5000, 0x400}}},
        Layout{"three_apart",
               {{0x1000, 0x2000, 0x400}, {0x4000, 0x800, 0x2400}, {0x8000, 0x100, 0x2C00}}},
        // The second claims addresses the first holds, and more: the first wins.
        Layout{"overlapping", {{0x2000, 0x1000, 0x400}, {0x1000, 0x4000, 0x9000}}},
        Layout{"overlapping_later_first", {{0x1000, 0x4000, 0x9000}, {0x2000, 0x1000, 0x400}}},
        Layout{"empty_section_between",
               {{0x1000, 0x1000, 0x400}, {0x1800, 0, 0x800}, {0x3000, 0x1000, 0x1400}}},
        // Its offsets pass 0x7FFFFFFF partway: those addresses use the fixed base.
        Layout{"offsets_past_int32", {{0x1000, 0x1000, 0x400}, {0x4000, 0x2000, 0x7FFFF000}}},
        Layout{"none_at_all", {}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kovrel::test
