/*
 * Looks up control classes by GUID and names the events of their slots. A GUID is split into its
 * first field, which picks the class, and its other twelve bytes, which must match the family that
 * field belongs to. Names that cannot be found come back as null, an empty view or a numbered
 * "Event N", never as an error.
 */
#include <cstdio>

#include "ControlClasses.h"

namespace kovrel {
namespace {

// Bytes 4..15 of every intrinsic control's GUID, {xxxxxxxx-6699-11CF-B70C-00AA0060D393}.
constexpr std::uint8_t kIntrinsicTail[12] = {0x99, 0x66, 0xCF, 0x11, 0xB7, 0x0C,
                                             0x00, 0xAA, 0x00, 0x60, 0xD3, 0x93};
// Bytes 4..15 of the extender's events interface, {164CBDD1-7321-11D1-A1E8-00A0C90F2731}.
constexpr std::uint8_t kExtenderTail[12] = {0x21, 0x73, 0xD1, 0x11, 0xA1, 0xE8,
                                            0x00, 0xA0, 0xC9, 0x0F, 0x27, 0x31};
// Bytes 4..15 of the class-module GUID, {FCFB3D21-A0FA-1068-A738-08002B3371B5}.
constexpr std::uint8_t kClassTail[12] = {0xFA, 0xA0, 0x68, 0x10, 0xA7, 0x38,
                                         0x08, 0x00, 0x2B, 0x33, 0x71, 0xB5};

bool TailIs(const Guid& guid, const std::uint8_t (&tail)[12]) {
  for (std::size_t i = 0; i < 12; ++i)
    if (guid[4 + i] != tail[i]) return false;
  return true;
}

const ControlClass* ByData1(std::uint32_t data1) {
  for (const ControlClass& cls : ControlClasses())
    if (cls.data1 == data1) return &cls;
  return nullptr;
}

}  // namespace

const ControlClass* ControlClassOf(const Guid& guid) {
  // Built byte by byte, so the host's byte order does not matter: 21 3D FB FC gives 0xFCFB3D21.
  const std::uint32_t data1 =
      static_cast<std::uint32_t>(guid[0]) | static_cast<std::uint32_t>(guid[1]) << 8 |
      static_cast<std::uint32_t>(guid[2]) << 16 | static_cast<std::uint32_t>(guid[3]) << 24;
  // This GUID and the extender's have odd first fields, so both must be handled before the array
  // bit is cleared below; 0xFCFB3D21 would otherwise be looked up as 0xFCFB3D20.
  if (data1 == kClassClassData1) return TailIs(guid, kClassTail) ? ByData1(data1) : nullptr;
  if (data1 == kExtenderData1) return TailIs(guid, kExtenderTail) ? ByData1(data1) : nullptr;
  if (!TailIs(guid, kIntrinsicTail)) return nullptr;
  // An odd first field marks a control array of the even one's class.
  return ByData1(data1 & ~std::uint32_t{1});
}

std::string GuidText(const Guid& g) {
  // 32 hex digits, four dashes, two braces and the terminating NUL.
  char text[39];
  // The first three fields are stored little-endian, hence their reversed indices; the last eight
  // bytes print in stored order.
  std::snprintf(text, sizeof text,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g[3],
                g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13],
                g[14], g[15]);
  return text;
}

bool EventNameInto(const ControlClass* cls, std::size_t slot, std::string& name) {
  if (cls != nullptr && slot < cls->events.size() && !cls->events[slot].name.empty()) {
    name.assign(cls->events[slot].name);
    return true;
  }
  UnnamedEventInto(slot, name);
  return false;
}

void UnnamedEventInto(std::size_t slot, std::string& name) {
  name.assign("Event ").append(std::to_string(slot));
}

std::string_view ExtenderEvent(std::size_t slot, std::size_t extenderSlots) {
  // Slots 2 to 5 are the extender's retired events, which nothing raises.
  constexpr std::string_view kEvents[kExtenderSlotsVb6] = {
      "GotFocus", "LostFocus", {}, {}, {}, {}, "DragDrop", "DragOver", "Validate"};
  // Slot 8 is Validate with nine extender slots, but with eight it is already the control's own
  // first event and gives an empty view. The second bound protects the array from a larger
  // extenderSlots.
  return slot < extenderSlots && slot < kExtenderSlotsVb6 ? kEvents[slot] : std::string_view();
}

std::string_view StandardDispidEvent(std::int32_t dispid) {
  constexpr std::string_view kEvents[] = {"Click", "DblClick",  "KeyDown",   "KeyPress",
                                          "KeyUp", "MouseDown", "MouseMove", "MouseUp"};
  // Widened because a large positive DISPID would overflow 32 bits. -605 gives 5, MouseDown; -599
  // gives -1 and no name.
  const std::int64_t i = -600 - std::int64_t{dispid};
  return i >= 0 && i < 8 ? kEvents[i] : std::string_view();
}

}  // namespace kovrel
