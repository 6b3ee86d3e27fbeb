// The module kinds and control type codes the analysis names, as the
// runtime's records store them. Shared by the engine and the test fixtures
// so that each code is written once.
#pragma once

#include <cstdint>

namespace kovrel::codes {

/// Module List entry kinds; any other value is shown as a class.
inline constexpr std::uint32_t kForm = 0x18083;
inline constexpr std::uint32_t kCodeModule = 0x18001;

/// Control record type codes: the control's number of handler slots in the
/// high 16 bits, flags in the low 16 (0x40: an intrinsic control). A code
/// names a slot layout rather than one type; these five are the ones the
/// tree names.
inline constexpr std::uint32_t kTextBox = 0x180040;
inline constexpr std::uint32_t kCommandButton = 0x110040;
inline constexpr std::uint32_t kLabel = 0x120040;
inline constexpr std::uint32_t kOptionComboBox = 0x130040;
inline constexpr std::uint32_t kListBox = 0x150040;

/// Handler slots a control record's type code declares.
constexpr std::uint32_t SlotCount(std::uint32_t typeCode) {
  return typeCode >> 16;
}

}  // namespace kovrel::codes
