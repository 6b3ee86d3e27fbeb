/*
 * Walks the external component table entry by entry and turns each into a ComponentClass. An entry
 * begins with its own size, so it is read in two steps, size then whole entry, and that size also
 * leads to the next one. Once an entry is in the buffer, its fixed fields, its texts and its
 * DISPID array are taken from memory, without further file reads. A bad size or failed read ends
 * the walk, because the next entry can no longer be found; entries gathered before it are still
 * returned.
 */
#include "ComponentTable.h"

#include <algorithm>
#include <cstring>

#include "ReadingRules.h"
#include "Stages.h"

namespace kovrel {
namespace {

// Entry fields; "texts" are offsets from the entry's start, 0 for none.
constexpr std::size_t kEntrySize = 0x00;
constexpr std::size_t kEntryDispids = 0x14;
constexpr std::size_t kEntryOcx = 0x28;
constexpr std::size_t kEntryProgId = 0x2C;
constexpr std::size_t kEntryClsid = 0x38;
constexpr std::size_t kEntryInterfaceA = 0x48;
constexpr std::size_t kEntryInterfaceB = 0x58;
constexpr std::size_t kEntrySingle = 0x98;
constexpr std::size_t kEntryArray = 0xA8;
constexpr std::size_t kEntryEventCountVb5 = 0xC4;
constexpr std::size_t kEntryEventCountVb6 = 0xC6;
constexpr std::size_t kEntryMinimum = 0xC8;
constexpr std::uint32_t kEntryMaximum = 0x10000;  // far above any entry seen

// Copies the bytes as stored, the order ControlClassOf and GuidText expect. The caller must ensure
// that 16 bytes follow at; the minimum entry size does so here.
Guid GuidIn(const std::vector<std::uint8_t>& entry, std::size_t at) {
  Guid g;
  std::memcpy(g.data(), entry.data() + at, g.size());
  return g;
}

// The zero-terminated text at an offset inside the entry; empty for 0.
std::string TextIn(const std::vector<std::uint8_t>& entry, std::size_t field) {
  // An offset past the entry yields an empty text. Without a terminator the search stops at the
  // entry's end, so a neighbour's bytes never join the text.
  const std::uint32_t at = U32Le(entry.data() + field);
  if (at == 0 || at >= entry.size()) return {};
  const auto* begin = entry.data() + at;
  const auto* end = std::find(begin, entry.data() + entry.size(), std::uint8_t{0});
  return NameFromField(begin, static_cast<std::size_t>(end - begin));
}

}  // namespace

std::vector<ComponentClass> ReadComponentTable(InputFile& file, const AddressMap& map,
                                               std::uint32_t first, std::uint16_t count, bool vb5,
                                               std::vector<std::string>& problems) {
  std::vector<ComponentClass> out;
  if (count == 0) return out;
  // Where the section's data that holds the table ends: no entry passes it.
  std::uint64_t end = UINT64_MAX;
  if (map.usesSections()) {
    const auto section = map.SectionOfAddress(first);
    if (!section) {
      problems.push_back("external component table lies outside the sections at " + HexText(first));
      return out;
    }
    // Summed in 64 bits so it cannot wrap. The raw size bounds it, since addresses past that have
    // no bytes in the file.
    end = std::uint64_t{map.imageBase()} + section->virtualAddress + section->rawSize;
  }
  std::uint64_t address = first;
  std::vector<std::uint8_t> entry;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::string what = "external component " + std::to_string(i);
    const std::int32_t at = map.OffsetOfAddress(static_cast<std::uint32_t>(address));
    if (address + kEntryMinimum > end) {
      problems.push_back(what + " lies beyond its section at " + OffsetText(at));
      break;
    }
    try {
      // The minimum of 0xC8 ends just after the last fixed field (0xC6 + 2), so the fixed-offset
      // reads below need no checks of their own.
      const std::uint32_t size = U32At<kEntrySize>(RecordRead<4>(file, at));
      if (size < kEntryMinimum || size > kEntryMaximum || address + size > end) {
        problems.push_back(what + " has a size of " + std::to_string(size) + " bytes at " +
                           OffsetText(at));
        break;
      }
      entry.resize(size);
      // Back to the entry's start: offsets count from there, size field included.
      file.Seek(at);
      file.ReadExact(entry.data(), size);
    } catch (const ReadFailure&) {
      problems.push_back(what + " cannot be read at " + OffsetText(at));
      break;
    }
    ComponentClass& c = out.emplace_back();
    c.ocx = TextIn(entry, kEntryOcx);
    c.progId = TextIn(entry, kEntryProgId);
    c.clsid = GuidIn(entry, kEntryClsid);
    c.interfaceA = GuidIn(entry, kEntryInterfaceA);
    c.interfaceB = GuidIn(entry, kEntryInterfaceB);
    c.single = GuidIn(entry, kEntrySingle);
    c.array = GuidIn(entry, kEntryArray);
    const std::size_t events =
        U16Le(entry.data() + (vb5 ? kEntryEventCountVb5 : kEntryEventCountVb6));
    const std::uint32_t dispids = U32Le(entry.data() + kEntryDispids);
    if (events != 0) {
      // Dividing the room left avoids an overflowing product. In a 0x100-byte entry with DISPIDs
      // at 0xF0, (256 - 240) / 4 = 4 events fit and a fifth is a problem. The component then
      // stays, with no DISPIDs, and the walk goes on.
      if (dispids == 0 || dispids > entry.size() || (entry.size() - dispids) / 4 < events) {
        problems.push_back(what + ": its " + std::to_string(events) +
                           " DISPIDs lie outside the entry at " + OffsetText(at));
      } else {
        c.dispids.reserve(events);
        for (std::size_t k = 0; k < events; ++k)
          c.dispids.push_back(static_cast<std::int32_t>(U32Le(entry.data() + dispids + 4 * k)));
      }
    }
    address += entry.size();
  }
  return out;
}

}  // namespace kovrel
