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
  std::string_view name;  // empty: the slot holds no event
  /// Confirmed by real programs' handlers against their sources, or read
  /// from VB's own object library; else fitted to the slot count.
  bool checked;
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
/// The ActiveX extender's events interface, {164CBDD1-7321-11D1-A1E8-00A0C90F2731}:
/// a WithEvents VBControlExtender's record carries it.
inline constexpr std::uint32_t kExtenderData1 = 0x164CBDD1;

using Guid = std::array<std::uint8_t, 16>;

/// Every class we know, generated from the event-order table.
std::span<const ControlClass> ControlClasses();

/// The class a GUID as stored (little-endian fields) names, or nullptr.
const ControlClass* ControlClassOf(const Guid& guid);

/// Registry form, "{33AD4EF2-6699-11CF-B70C-00AA0060D393}".
std::string GuidText(const Guid& guid);

/// The event of a slot, into name (replacing what it held, keeping its
/// room): its name where the class and slot are known, else "Event N".
/// Returns whether it is a real event name.
bool EventNameInto(const ControlClass* cls, std::size_t slot, std::string& name);

/// "Event N", the name of a slot nothing names, into name.
void UnnamedEventInto(std::size_t slot, std::string& name);

/// The extender's slots below an ActiveX control's own events: 9 in VB6
/// (the last one Validate), 8 in VB5.
inline constexpr std::size_t kExtenderSlotsVb6 = 9;
inline constexpr std::size_t kExtenderSlotsVb5 = 8;

/// The extender's event at a slot below the control's own events, of the
/// extender slots that hold a usable event (GotFocus, LostFocus, DragDrop,
/// DragOver, Validate); empty for the unused ones and past the extender.
std::string_view ExtenderEvent(std::size_t slot, std::size_t extenderSlots);

/// The event a standard OLE DISPID stands for in any control (-600 Click
/// to -607 MouseUp); empty for any other.
std::string_view StandardDispidEvent(std::int32_t dispid);

}  // namespace kovrel
