// The records of the Module List and of each object's controls, which both
// the run's walk and the program description read. Each reader reads as
// many bytes as it needs; the fields lie where they lie for both.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovrel {

// VB header (RT_MainStruct), 0x68 bytes.
inline constexpr std::size_t kHeaderSize = 0x68;
inline constexpr std::size_t kHeaderProjectData = 0x30;
inline constexpr std::size_t kHeaderFormCount = 0x44;  // u16
inline constexpr std::size_t kHeaderFormTable = 0x4C;

// Project data: where the object table is.
inline constexpr std::size_t kProjectObjectTable = 0x04;

// Object table (the run's Tree Struct).
inline constexpr std::size_t kObjectTableSize = 0x34;
inline constexpr std::size_t kObjectTableMarker = 0x0C;
inline constexpr std::size_t kObjectCount = 0x2A;  // u16
inline constexpr std::size_t kObjectDescriptors = 0x30;
inline constexpr std::uint32_t kObjectTableMarkerValue = 0xFFFFFFFF;

// Module List entry (object descriptor), 48 bytes.
inline constexpr std::size_t kModuleDescriptorSize = 48;
inline constexpr std::size_t kDescriptorObjectInfo = 0x00;
inline constexpr std::size_t kDescriptorMarker = 0x04;
inline constexpr std::size_t kDescriptorName = 0x18;
inline constexpr std::size_t kDescriptorMethodCount = 0x1C;
inline constexpr std::size_t kDescriptorMethodNames = 0x20;
inline constexpr std::size_t kDescriptorKind = 0x28;
inline constexpr std::uint32_t kDescriptorMarkerValue = 0xFFFFFFFF;

// Bits of the descriptor's type word, tested in this order after the first.
inline constexpr std::uint32_t kTypeHasOptionalInfo = 0x02;  // clear: a standard module
inline constexpr std::uint32_t kTypeDesigner = 0x1000000;
inline constexpr std::uint32_t kTypeForm = 0x80;
inline constexpr std::uint32_t kTypeUserControl = 0x2000;
inline constexpr std::uint32_t kTypePageOrDocument = 0x40000;

// Object information followed by its optional part, up to the controls.
inline constexpr std::size_t kObjectInfoSize = 0x60;
// The object's GUIDs: OI+44 -> array of addresses of GUIDs, OI+48 their
// count; the first is the one its form-table entry carries.
inline constexpr std::size_t kObjectGuids = 0x44;
inline constexpr std::size_t kObjectGuidCount = 0x48;
inline constexpr std::size_t kObjectControlCount = 0x58;
inline constexpr std::size_t kObjectControlArray = 0x5C;
// Where the code is: native code keeps the Declare count in the u16 at
// +0x20; P-code built by VB6 keeps its method count there and, at +0x24,
// the address of a table of P-code descriptors, one per method. Objects
// with optional information reach every procedure through the link table:
// a u16 count at +0x60, its address at +0x68.
inline constexpr std::size_t kObjectDeclareCount = 0x20;
inline constexpr std::size_t kObjectMethodTable = 0x24;
inline constexpr std::size_t kObjectLinkCount = 0x60;
inline constexpr std::size_t kObjectLinkTable = 0x68;
inline constexpr std::size_t kObjectInfoWithLinksSize = 0x6C;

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
