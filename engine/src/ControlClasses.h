// The intrinsic VB objects a control record's class GUID can name, each with
// the order of its events in the record's event table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kovrel {

struct EventName {
  std::string_view name;
  bool checked;  // seen on real programs with their sources; else fitted to the slot count
};

struct ControlClass {
  /// First field of the class GUID; the intrinsic controls share every other
  /// byte, a control array's GUID has the lowest bit set.
  std::uint32_t data1;
  std::string_view name;
  /// Slot i of the event table holds the handler of events[i].
  std::span<const EventName> events;
};

/// A VB class module's own record carries this GUID, which shares nothing
/// with the controls' family.
inline constexpr std::uint32_t kClassClassData1 = 0xFCFB3D21;

using Guid = std::array<std::uint8_t, 16>;

/// Every class we know, generated from the event-order table.
std::span<const ControlClass> ControlClasses();

/// The class a GUID as stored (little-endian fields) names, or nullptr.
const ControlClass* ControlClassOf(const Guid& guid);

/// Registry form, "{33AD4EF2-6699-11CF-B70C-00AA0060D393}".
std::string GuidText(const Guid& guid);

/// The event of a slot, into name (replacing what it held, keeping its
/// room): its name where the class and slot are known, else "Event N".
void EventNameInto(const ControlClass* cls, std::size_t slot, std::string& name);

}  // namespace kovrel
