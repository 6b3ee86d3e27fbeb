// The records of the Module List and of each object's controls, which both
// the run's walk and the program description read. Each reader reads as
// many bytes as it needs; the fields lie where they lie for both.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovrel {

// Module List entry (object descriptor), 48 bytes.
inline constexpr std::size_t kModuleDescriptorSize = 48;
inline constexpr std::size_t kDescriptorObjectInfo = 0x00;
inline constexpr std::size_t kDescriptorMarker = 0x04;
inline constexpr std::size_t kDescriptorName = 0x18;
inline constexpr std::size_t kDescriptorMethodCount = 0x1C;
inline constexpr std::size_t kDescriptorMethodNames = 0x20;
inline constexpr std::size_t kDescriptorKind = 0x28;
inline constexpr std::uint32_t kDescriptorMarkerValue = 0xFFFFFFFF;

// Object information followed by its optional part, up to the controls.
inline constexpr std::size_t kObjectControlCount = 0x58;
inline constexpr std::size_t kObjectControlArray = 0x5C;

// Control record, 40 bytes each in an array.
inline constexpr std::size_t kControlRecordSize = 40;
inline constexpr std::size_t kControlTypeCode = 0x00;   // slot count << 16 | flags
inline constexpr std::size_t kControlSlotCount = 0x02;  // the type code's high half
inline constexpr std::size_t kControlGuid = 0x08;
inline constexpr std::size_t kControlEventTable = 0x18;
inline constexpr std::size_t kControlName = 0x20;

// Event table: a fixed head, then one handler address per slot.
inline constexpr std::size_t kEventHandlers = 0x18;
constexpr std::size_t EventSlot(std::size_t slot) {
  return kEventHandlers + 4 * slot;
}

}  // namespace kovrel
