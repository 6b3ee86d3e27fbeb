// The external component table: one entry for each control class a
// program's forms use that is not intrinsic (ActiveX controls and the
// program's own user controls), naming its file, ProgID, CLSID and
// interfaces, and the DISPIDs of its events in the order of their slots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "AddressMap.h"
#include "ControlClasses.h"
#include "InputFile.h"

namespace kovrel {

struct ComponentClass {
  std::string ocx;     // the OCX file name; empty for the program's own control
  std::string progId;  // "MSComctlLib.ListViewCtrl", "Project1.MyButton"
  Guid clsid{};
  Guid interfaceA{};  // its default and events interfaces, in no fixed order
  Guid interfaceB{};
  Guid single{};  // the class GUID of its controls' records
  Guid array{};   // and of its control arrays' records
  /// Slot extender + k of a control's event table raises the k-th.
  std::vector<std::int32_t> dispids;
};

/// The table's count lies at VB header +46 (u16), the address of its first
/// entry at +50.
inline constexpr std::size_t kHeaderComponentCount = 0x46;
inline constexpr std::size_t kHeaderComponents = 0x50;

/// Reads count entries from the stored address first, back to back, each
/// inside the section that holds the first; vb5 gives the VB5 place of the
/// event count. An entry that cannot be read ends the table with a problem
/// into problems.
std::vector<ComponentClass> ReadComponentTable(InputFile& file, const AddressMap& map,
                                               std::uint32_t first, std::uint16_t count, bool vb5,
                                               std::vector<std::string>& problems);

}  // namespace kovrel
