// DecodeFormLayout: a form's design-time layout, block by block. There is no
// per-property length in a block: the (type, id) pair fixes how a value is
// stored, so an id we do not know ends that block's decoding; the block's
// own length still leads to the next one, so the tree is never lost.
#include "FormLayouts.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ReadingRules.h"
#include "kovrel/Text.h"

namespace kovrel {
namespace {

// Block: u32 length (bit 31 = control-array element), u8 control number,
// [i16 Index], u16 n, n name bytes, 00, u8 type, properties, FF.
constexpr std::uint32_t kBlockArrayElement = 0x80000000;
// The length counts its own four bytes, so the least a block can hold is 4 + 1 control number + 2
// name length + an empty name + 1 zero + 1 type + 1 FF = 10.
constexpr std::uint32_t kMinBlockLength = 10;
// No table below may use FF as an id: ReadProperties tests for the end before it looks an id up.
constexpr std::uint8_t kEndOfProperties = 0xFF;

// Nesting bytes between blocks.
constexpr std::uint8_t kOpenChildren = 0x01;
// Bytes 02 and 03 swap meaning between the two trees: among controls 03 goes on to a sibling and
// 02 closes, among menus 02 goes on and 03 closes. ReadControls and ReadMenus must therefore stay
// apart.
constexpr std::uint8_t kNextSibling = 0x03;
constexpr std::uint8_t kCloseChildren = 0x02;
constexpr std::uint8_t kOpenMenus = 0x05;
constexpr std::uint8_t kMenuSibling = 0x02;  // or, after an item with submenus, opens them
constexpr std::uint8_t kCloseMenus = 0x03;
constexpr std::uint8_t kEndOfLayout = 0x04;

constexpr std::uint8_t kTypeComboBox = 0x07;
constexpr std::uint8_t kComboStyle = 0x01;  // Style 2 stores no Text at all
constexpr std::uint8_t kTypeForm = 0x0D;
constexpr std::uint8_t kTypeMenu = 0x13;
constexpr std::uint8_t kTypeMdiForm = 0x14;
constexpr std::uint8_t kTypeActiveX = 0xFF;
// A property id within a Menu block, not a control type, though ComboBox has the same number as
// its type.
constexpr std::uint8_t kMenuHasSubmenus = 0x07;
// Read as an i16 this is -32768, so a rectangle whose Left has that value can only come in the
// long form.
constexpr std::int16_t kRect32 = static_cast<std::int16_t>(0x8000);

// How a value is stored.
enum class V : std::uint8_t {
  kAnsi,       // u16 n, n bytes, 00
  kWide,       // u16 n, n UTF-16LE units
  kBool,       // u8: 00 False, FF True
  kByte,       // u8
  kWord,       // i16
  kDword,      // i32
  kColor,      // u32
  kRect,       // 4 x i16 Left, Top, Width, Height; 8000 then 4 x i32
  kClient,     // 4 x i32 ClientLeft, ClientTop, ClientWidth, ClientHeight
  kPicture,    // u32 n (FFFFFFFF = none), n bytes
  kFont,       // u8 1, u16 charset, u8 flags, u16 weight, u32 size x 10000, u8 n, n bytes
  kScale,      // u8 mode, u8, [mode 0: 4 x float32], u8 flags, u8
  kList,       // u16 count, [u16 max length, count x (u16 m, m bytes)]
  kState,      // 4 bytes, u32 n, n bytes
  kComboText,  // kAnsi, but nothing at all under Style 2
  kMarker,     // u8, not a property of the IDE (a menu's "has submenus", a separator)
};

// One row of a type's table. Rows must stand in ascending order of id, because FindId searches by
// halves. An empty name marks a value that never goes into the property list under the row's own
// name.
struct Id {
  std::uint8_t id;
  std::string_view name;  // a view, so comparing costs no strlen
  V kind;
};

// clang-format off
constexpr Id kPictureBox[] = {
    {0x01, "BackColor", V::kColor}, {0x02, "Index", V::kWord}, {0x03, "Picture", V::kPicture},
    {0x04, "ForeColor", V::kColor}, {0x05, "", V::kRect}, {0x09, "Enabled", V::kBool},
    {0x0A, "Visible", V::kBool}, {0x0B, "MousePointer", V::kByte}, {0x12, "TabIndex", V::kWord},
    {0x1A, "ScaleMode", V::kScale}, {0x1C, "DrawStyle", V::kByte}, {0x1D, "DrawWidth", V::kWord},
    {0x1E, "FillStyle", V::kByte}, {0x1F, "FillColor", V::kColor}, {0x23, "AutoSize", V::kBool},
    {0x24, "BorderStyle", V::kByte}, {0x2D, "TabStop", V::kBool}, {0x2E, "Tag", V::kWide},
    {0x30, "ClipControls", V::kBool}, {0x32, "Align", V::kByte}, {0x37, "MouseIcon", V::kPicture},
    {0x39, "Font", V::kFont}, {0x3B, "Appearance", V::kByte}, {0x3E, "ToolTipText", V::kAnsi},
    {0x40, "OLEDropMode", V::kByte},
};
// Ids have a meaning only within their type: 03 is BackColor here but ForeColor in a TextBox, so a
// row can't be copied from one table to another unchecked.
constexpr Id kLabel[] = {
    {0x01, "Caption", V::kAnsi}, {0x02, "Index", V::kWord}, {0x03, "BackColor", V::kColor},
    {0x04, "ForeColor", V::kColor}, {0x05, "", V::kRect}, {0x09, "Enabled", V::kBool},
    {0x0A, "Visible", V::kBool}, {0x0B, "MousePointer", V::kByte}, {0x12, "TabIndex", V::kWord},
    {0x13, "BorderStyle", V::kByte}, {0x14, "Alignment", V::kByte}, {0x18, "AutoSize", V::kBool},
    {0x1C, "LinkTimeout", V::kWord}, {0x1D, "Tag", V::kWide}, {0x1E, "WordWrap", V::kBool},
    {0x1F, "BackStyle", V::kByte}, {0x23, "MouseIcon", V::kPicture}, {0x25, "Font", V::kFont},
    {0x27, "Appearance", V::kByte}, {0x2A, "ToolTipText", V::kAnsi},
};
constexpr Id kTextBox[] = {
    {0x01, "Index", V::kWord}, {0x02, "BackColor", V::kColor}, {0x03, "ForeColor", V::kColor},
    {0x04, "", V::kRect}, {0x08, "Enabled", V::kBool}, {0x09, "Visible", V::kBool},
    {0x0B, "Text", V::kAnsi}, {0x12, "TabIndex", V::kWord}, {0x13, "BorderStyle", V::kByte},
    {0x15, "LinkItem", V::kAnsi}, {0x17, "MultiLine", V::kBool}, {0x18, "ScrollBars", V::kByte},
    {0x20, "TabStop", V::kBool}, {0x21, "Tag", V::kWide}, {0x22, "PasswordChar", V::kAnsi},
    {0x23, "HideSelection", V::kBool}, {0x24, "Alignment", V::kByte},
    {0x25, "MaxLength", V::kDword}, {0x28, "IMEMode", V::kByte}, {0x29, "DataSource", V::kAnsi},
    {0x2A, "DataField", V::kAnsi}, {0x2D, "Locked", V::kBool}, {0x2E, "Font", V::kFont},
    {0x30, "Appearance", V::kByte}, {0x33, "ToolTipText", V::kAnsi},
};
constexpr Id kFrame[] = {
    {0x01, "Caption", V::kAnsi}, {0x02, "Index", V::kWord}, {0x03, "BackColor", V::kColor},
    {0x04, "ForeColor", V::kColor}, {0x05, "", V::kRect}, {0x09, "Enabled", V::kBool},
    {0x0A, "Visible", V::kBool}, {0x12, "TabIndex", V::kWord}, {0x18, "ClipControls", V::kBool},
    {0x1B, "Font", V::kFont}, {0x1D, "Appearance", V::kByte}, {0x22, "BorderStyle", V::kByte},
};
constexpr Id kCommandButton[] = {
    {0x01, "Caption", V::kAnsi}, {0x02, "Index", V::kWord}, {0x03, "BackColor", V::kColor},
    {0x04, "", V::kRect}, {0x08, "Enabled", V::kBool}, {0x09, "Visible", V::kBool},
    {0x11, "TabIndex", V::kWord}, {0x13, "Default", V::kBool}, {0x14, "Cancel", V::kBool},
    {0x18, "TabStop", V::kBool}, {0x19, "Tag", V::kWide}, {0x1D, "Font", V::kFont},
    {0x1F, "Appearance", V::kByte}, {0x22, "Picture", V::kPicture},
    {0x24, "DownPicture", V::kPicture}, {0x25, "ToolTipText", V::kAnsi},
    {0x27, "MaskColor", V::kColor}, {0x28, "UseMaskColor", V::kBool}, {0x29, "Style", V::kByte},
};
constexpr Id kCheckBox[] = {
    {0x01, "Caption", V::kAnsi}, {0x02, "Index", V::kWord}, {0x03, "BackColor", V::kColor},
    {0x04, "ForeColor", V::kColor}, {0x05, "", V::kRect}, {0x09, "Enabled", V::kBool},
    {0x0A, "Visible", V::kBool}, {0x12, "TabIndex", V::kWord}, {0x13, "Value", V::kByte},
    {0x17, "TabStop", V::kBool}, {0x18, "Tag", V::kWide}, {0x19, "Alignment", V::kByte},
    {0x1C, "DataSource", V::kAnsi}, {0x1D, "DataField", V::kAnsi}, {0x20, "Font", V::kFont},
    {0x22, "Appearance", V::kByte}, {0x25, "ToolTipText", V::kAnsi},
    {0x26, "Picture", V::kPicture}, {0x27, "DisabledPicture", V::kPicture},
    {0x28, "DownPicture", V::kPicture}, {0x29, "Style", V::kByte},
    {0x2B, "MaskColor", V::kColor}, {0x2C, "UseMaskColor", V::kBool},
};
// Value is a Boolean here, while a CheckBox stores its Value as a plain number. Both take one
// byte, but they come out as different property kinds.
constexpr Id kOptionButton[] = {
    {0x01, "Caption", V::kAnsi}, {0x02, "Index", V::kWord}, {0x03, "BackColor", V::kColor},
    {0x04, "ForeColor", V::kColor}, {0x05, "", V::kRect}, {0x09, "Enabled", V::kBool},
    {0x0A, "Visible", V::kBool}, {0x12, "TabIndex", V::kWord}, {0x13, "Value", V::kBool},
    {0x18, "Tag", V::kWide}, {0x19, "Alignment", V::kByte}, {0x1D, "Font", V::kFont},
    {0x1F, "Appearance", V::kByte}, {0x22, "ToolTipText", V::kAnsi},
    {0x23, "Picture", V::kPicture}, {0x26, "Style", V::kByte}, {0x28, "MaskColor", V::kColor},
};
// Whether Text is stored at all depends on Style, so Style must be read earlier in the same block.
// Without one, comboStyle stays 0 and Text is read like any other string.
constexpr Id kComboBox[] = {
    {0x01, "Style", V::kByte}, {0x02, "Index", V::kWord}, {0x03, "BackColor", V::kColor},
    {0x04, "ForeColor", V::kColor}, {0x05, "", V::kRect}, {0x09, "Enabled", V::kBool},
    {0x0A, "Visible", V::kBool}, {0x0C, "Text", V::kComboText}, {0x13, "TabIndex", V::kWord},
    {0x16, "List", V::kList}, {0x17, "Sorted", V::kBool}, {0x1F, "Tag", V::kWide},
    {0x21, "ItemData", V::kList}, {0x26, "Font", V::kFont}, {0x2B, "Appearance", V::kByte},
    {0x2F, "ToolTipText", V::kAnsi}, {0x34, "CausesValidation", V::kBool},
};
// ItemData is stored in the same shape as List, so its entries come out as text items too.
constexpr Id kListBox[] = {
    {0x01, "Index", V::kWord}, {0x02, "BackColor", V::kColor}, {0x03, "ForeColor", V::kColor},
    {0x04, "", V::kRect}, {0x08, "Enabled", V::kBool}, {0x09, "Visible", V::kBool},
    {0x0A, "MousePointer", V::kByte}, {0x11, "TabIndex", V::kWord}, {0x14, "List", V::kList},
    {0x15, "Sorted", V::kBool}, {0x1A, "TabStop", V::kBool}, {0x21, "ItemData", V::kList},
    {0x27, "Font", V::kFont}, {0x2C, "Appearance", V::kByte},
};
constexpr Id kScrollBar[] = {
    {0x01, "Index", V::kWord}, {0x02, "", V::kRect}, {0x06, "Enabled", V::kBool},
    {0x07, "Visible", V::kBool}, {0x09, "TabIndex", V::kWord}, {0x0A, "Min", V::kWord},
    {0x0B, "Max", V::kWord}, {0x0C, "SmallChange", V::kWord}, {0x0D, "LargeChange", V::kWord},
    {0x0E, "Value", V::kWord}, {0x12, "TabStop", V::kBool},
};
// There is no rectangle among these ids: Left and Top are two separate 32-bit values, which
// ReadValue puts in the control's own fields, and width and height are not touched.
constexpr Id kTimer[] = {
    {0x01, "Index", V::kWord}, {0x02, "Enabled", V::kBool}, {0x03, "Interval", V::kDword},
    {0x07, "Left", V::kDword}, {0x08, "Top", V::kDword},
};
// Forms and MDI forms; user controls and property pages only up to 0x35.
constexpr Id kForm[] = {
    {0x01, "Caption", V::kAnsi}, {0x03, "BackColor", V::kColor}, {0x04, "ForeColor", V::kColor},
    {0x0A, "WindowState", V::kByte}, {0x0B, "MousePointer", V::kByte},
    {0x19, "ScaleMode", V::kScale}, {0x1C, "DrawWidth", V::kWord}, {0x1D, "FillStyle", V::kByte},
    {0x1E, "FillColor", V::kColor}, {0x1F, "DrawMode", V::kByte}, {0x21, "Picture", V::kPicture},
    {0x22, "BorderStyle", V::kByte}, {0x23, "Icon", V::kPicture}, {0x24, "LinkTopic", V::kAnsi},
    {0x25, "LinkMode", V::kByte}, {0x26, "MaxButton", V::kBool}, {0x27, "MinButton", V::kBool},
    {0x28, "ControlBox", V::kBool}, {0x2E, "Visible", V::kBool}, {0x2F, "Tag", V::kWide},
    {0x30, "MDIChild", V::kBool}, {0x31, "KeyPreview", V::kBool},
    {0x32, "ClipControls", V::kBool}, {0x35, "", V::kClient}, {0x3B, "MouseIcon", V::kPicture},
    {0x3D, "LockControls", V::kBool}, {0x40, "Font", V::kFont}, {0x41, "Appearance", V::kByte},
    {0x43, "WhatsThisHelp", V::kBool}, {0x44, "ShowInTaskbar", V::kBool},
    {0x46, "StartUpPosition", V::kByte}, {0x47, "OLEDropMode", V::kByte},
    {0x49, "PaletteMode", V::kByte}, {0x4A, "Moveable", V::kBool},
};
// This is a count of rows, not an id. A row added to kForm at or before 0x35 must raise it by one,
// or user controls and property pages lose the client area at the end of their range and their
// blocks break off there.
constexpr std::size_t kDesignerFormIds = 24;  // kForm up to and including 0x35
// Drive and directory lists share this table; a file list has the same ids plus Pattern.
constexpr Id kDriveDirListBox[] = {
    {0x01, "Index", V::kWord}, {0x02, "BackColor", V::kColor}, {0x03, "ForeColor", V::kColor},
    {0x04, "", V::kRect}, {0x09, "Visible", V::kBool}, {0x0B, "TabIndex", V::kWord},
};
constexpr Id kFileListBox[] = {
    {0x01, "Index", V::kWord}, {0x02, "BackColor", V::kColor}, {0x03, "ForeColor", V::kColor},
    {0x04, "", V::kRect}, {0x09, "Visible", V::kBool}, {0x0B, "TabIndex", V::kWord},
    {0x0D, "Pattern", V::kAnsi},
};
// Ids 06 and 07 have no name to report, but their one byte must still be consumed so that the next
// id is read from the right place.
constexpr Id kMenu[] = {
    {0x01, "Index", V::kWord}, {0x02, "Visible", V::kBool}, {0x03, "Caption", V::kAnsi},
    {0x04, "Checked", V::kBool}, {0x05, "Enabled", V::kBool}, {0x06, "", V::kMarker},
    {0x07, "", V::kMarker}, {0x08, "Shortcut", V::kWord}, {0x0B, "WindowList", V::kBool},
};
constexpr Id kShape[] = {
    {0x01, "Index", V::kWord}, {0x02, "BackColor", V::kColor}, {0x03, "BorderColor", V::kColor},
    {0x04, "", V::kRect}, {0x08, "Visible", V::kBool}, {0x0B, "Shape", V::kByte},
    {0x0D, "BorderStyle", V::kByte}, {0x0E, "BorderWidth", V::kWord},
    {0x0F, "FillColor", V::kColor}, {0x10, "BackStyle", V::kByte},
};
// The two end points stay in the property list as X1 to Y2; they are not turned into Left, Top,
// Width and Height.
constexpr Id kLine[] = {
    {0x01, "Index", V::kWord}, {0x02, "BorderColor", V::kColor}, {0x03, "X1", V::kDword},
    {0x04, "Y1", V::kDword}, {0x05, "X2", V::kDword}, {0x06, "Y2", V::kDword},
    {0x0B, "BorderStyle", V::kByte}, {0x0C, "BorderWidth", V::kWord},
};
constexpr Id kImage[] = {
    {0x01, "Index", V::kWord}, {0x02, "Picture", V::kPicture}, {0x03, "", V::kRect},
    {0x07, "Enabled", V::kBool}, {0x08, "Visible", V::kBool}, {0x09, "MousePointer", V::kByte},
    {0x0A, "Stretch", V::kBool}, {0x0E, "Tag", V::kWide}, {0x0F, "BorderStyle", V::kByte},
    {0x13, "MouseIcon", V::kPicture}, {0x15, "Appearance", V::kByte},
    {0x17, "ToolTipText", V::kAnsi},
};
// A Data block that stores any id but these three is kept up to that id and marked incomplete.
constexpr Id kData[] = {
    {0x01, "Index", V::kWord}, {0x02, "", V::kRect}, {0x12, "Connect", V::kWide},
};
// These are the ids around the control. What lies in id 2D is skipped as one run of bytes, of
// which only the size is reported.
constexpr Id kActiveX[] = {
    {0x01, "Index", V::kWord}, {0x03, "", V::kRect}, {0x07, "Visible", V::kBool},
    {0x0B, "Tag", V::kWide}, {0x0F, "TabIndex", V::kWord}, {0x2D, "", V::kState},
    {0x39, "Left", V::kDword}, {0x3A, "Top", V::kDword}, {0x3B, "Align", V::kByte},
    {0x42, "DataField", V::kAnsi}, {0x43, "DataSource", V::kAnsi},
    {0x48, "CausesValidation", V::kBool}, {0x4A, "ToolTipText", V::kAnsi},
};
// clang-format on

struct TypeInfo {
  // Empty both for an unknown type and for an ActiveX control, whose class name stands in the
  // block itself; ReadProperties tells the two apart when it words a problem.
  std::string_view name;
  std::span<const Id> ids;
};

// A type with no case gets an empty table. Its block still gives a name, parent and index, but the
// first byte that is not FF counts as an unknown id and ends it. The nesting around it is read as
// usual.
TypeInfo TypeOf(std::uint8_t type) {
  switch (type) {
    case 0x00: return {"PictureBox", kPictureBox};
    case 0x01: return {"Label", kLabel};
    case 0x02: return {"TextBox", kTextBox};
    case 0x03: return {"Frame", kFrame};
    case 0x04: return {"CommandButton", kCommandButton};
    case 0x05: return {"CheckBox", kCheckBox};
    case 0x06: return {"OptionButton", kOptionButton};
    case 0x07: return {"ComboBox", kComboBox};
    case 0x08: return {"ListBox", kListBox};
    case 0x09: return {"HScrollBar", kScrollBar};
    case 0x0A: return {"VScrollBar", kScrollBar};
    case 0x0B: return {"Timer", kTimer};
    case 0x0D: return {"Form", kForm};
    case 0x10: return {"DriveListBox", kDriveDirListBox};
    case 0x11: return {"DirListBox", kDriveDirListBox};
    case 0x12: return {"FileListBox", kFileListBox};
    case 0x13: return {"Menu", kMenu};
    case 0x14: return {"MDIForm", kForm};
    case 0x16: return {"Shape", kShape};
    case 0x17: return {"Line", kLine};
    case 0x18: return {"Image", kImage};
    case 0x25: return {"Data", kData};
    case 0x28: return {"UserControl", std::span<const Id>(kForm).first(kDesignerFormIds)};
    case 0x29: return {"PropertyPage", std::span<const Id>(kForm).first(kDesignerFormIds)};
    case kTypeActiveX: return {"", kActiveX};
    default: return {"", {}};
  }
}

// Names pick out the few values that have a field of their own. Renaming a row such as Visible
// would therefore move its value from the control's field into the property list.
bool IsName(const Id& id, std::string_view name) {
  return id.name == name;
}

const Id* FindId(std::span<const Id> ids, std::uint8_t id) {
  const auto it = std::lower_bound(ids.begin(), ids.end(), id,
                                   [](const Id& e, std::uint8_t v) { return e.id < v; });
  // The search stops at the first row whose id is not smaller, which need not be the one asked
  // for: 06 in kLabel stops at 09, and the comparison turns that into null. An empty table gives
  // null as well.
  return it != ids.end() && it->id == id ? &*it : nullptr;
}

// A value ran past the end of its block.
struct PastBlock {};

// Reads a block's bytes front to back, never past its end.
class Cursor {
 public:
  // Needs pos <= end <= bytes.size(), or the room computed in Take would wrap. ReadBlock checks
  // the block's length first, and as that is at least 10, start + 4 lies before the end.
  Cursor(std::span<const std::uint8_t> bytes, std::size_t pos, std::size_t end)
      : bytes_(bytes), pos_(pos), end_(end) {}

  // Counted from the layout's first byte, not from the block's, so it can go straight into At and
  // Span.
  std::size_t pos() const { return pos_; }

  const std::uint8_t* Take(std::size_t n) {
    // Comparing with the room left, rather than adding n to pos_, keeps a huge stored length from
    // overflowing the sum. On a throw pos_ has not moved, so the problem names the place of the
    // read that did not fit.
    if (n > end_ - pos_) throw PastBlock{};
    const std::uint8_t* p = bytes_.data() + pos_;
    pos_ += n;
    return p;
  }
  std::uint8_t U8() { return *Take(1); }
  std::uint16_t U16() { return U16Le(Take(2)); }
  std::int16_t I16() { return static_cast<std::int16_t>(U16()); }
  std::uint32_t U32() { return U32Le(Take(4)); }
  std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
  // The bits are copied, not converted as a number: 3F800000 gives 1.0.
  float F32() {
    const std::uint32_t bits = U32();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  // n counts stored bytes and may be 0. A terminating zero is not consumed here: block names,
  // class names and kAnsi values have one, which their readers take themselves, while font names
  // and list items have none.
  std::string Ansi(std::size_t n) {
    const std::uint8_t* p = Take(n);
    return DecodeAnsi(std::string_view(reinterpret_cast<const char*>(p), n));
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_;
  std::size_t end_;
};

// A double holds every i32 and u32 exactly, so one field serves all the numeric kinds, and
// TakeRoot can turn the client area back into integers without loss. For pictures and ActiveX
// state the number is a byte count.
FormProperty Number(std::string_view name, double value,
                    FormProperty::Kind kind = FormProperty::Kind::kNumber) {
  FormProperty p;
  p.name = name;
  p.kind = kind;
  p.number = value;
  return p;
}

FormProperty Text(std::string_view name, std::string text) {
  FormProperty p;
  p.name = name;
  p.kind = FormProperty::Kind::kText;
  p.text = std::move(text);
  return p;
}

// What one block gave; its control is decoded in place.
struct Block {
  // The control is held by reference into out_.controls, so a Block must not be used after the
  // next NewControl, which may move the list. The walks keep to this by making a new Block on each
  // turn of the loop.
  explicit Block(FormControl& c) : control(c) {}
  // Offset of the block's length field. Who knows the root by it, as the root is the one block
  // that begins right after the header.
  std::size_t start = 0;
  std::size_t end = 0;  // one past its FF
  std::optional<std::int32_t> index;
  std::uint8_t type = 0;
  bool hasSubmenus = false;
  // Set as soon as the Icon id appears, even when the picture stored under it is none; only a
  // missing id leaves it false.
  bool iconSeen = false;
  std::uint8_t comboStyle = 0;
  FormControl& control;
};

// One pass from front to back over a single layout. A method that returns false ends the whole
// walk, while trouble inside a block is only noted and the walk goes on with the next one. Run is
// called once, and ControlsKept has its final value after it.
class LayoutDecoder {
 public:
  // Everything is held as a view or a reference, so the bytes, the name, the budget and the output
  // must outlive the decoder. The bytes are those of out itself, so nothing here may change
  // out_.bytes.
  LayoutDecoder(std::span<const std::uint8_t> bytes, std::int32_t fileOffset, std::string_view name,
                LayoutBudget& budget, FormLayout& out)
      : bytes_(bytes), fileOffset_(fileOffset), name_(name), budget_(budget), out_(out) {}

  void Run() {
    if (bytes_.size() < kLayoutHeaderSize) {
      Problem("layout at " + At(0) + " is shorter than its " + HexText(kLayoutHeaderSize) +
              "-byte header");
      return;
    }
    if (bytes_[0] != 0xFF || bytes_[1] != 0xCC || bytes_[2] != 0x31) {
      Problem("layout at " + At(0) + " does not begin with FF CC 31");
      return;
    }
    out_.mdiChild = (bytes_[kLayoutFlags] & kLayoutMdiChild) != 0;
    // The recorded size counts from this field on, so the field's own offset is added back before
    // the two sizes are compared. A mismatch is only noted; the walk goes by the size the caller
    // gave.
    const std::uint32_t rest = U32Le(bytes_.data() + kLayoutRestSize);
    if (rest != bytes_.size() - kLayoutRestSize)
      Problem("layout at " + At(0) + " records " + std::to_string(rest + kLayoutRestSize) +
              " bytes where its table entry gives " + std::to_string(bytes_.size()));
    pos_ = kLayoutHeaderSize;

    // Controls take the numbers up to the highest (arrays share theirs);
    // each block has at least the minimum length.
    out_.controls.reserve(std::min<std::size_t>(bytes_[kLayoutHighestNumber] + std::size_t{1},
                                                (bytes_.size() - pos_) / kMinBlockLength));
    // The root block is read into a control of its own that never enters out_.controls; TakeRoot
    // moves what it holds into the layout's fields.
    FormControl rootControl;
    Block root(rootControl);
    if (!ReadBlock(root, std::string())) return;
    // This has to come before the controls and menus are read, because it may fill in out_.name,
    // which they use as the parent of the outermost ones.
    TakeRoot(root);
    std::uint8_t next = 0;
    if (!Next(next)) return;
    // Both trees are optional but come in a fixed order, controls before menus. A form with
    // neither has 04 right after its root block.
    if (next == kOpenChildren) {
      if (!ReadControls()) return;
      if (!Next(next)) return;
    }
    if (next == kOpenMenus) {
      if (!ReadMenus()) return;
      if (!Next(next)) return;
    }
    if (next != kEndOfLayout) {
      Unexpected(next, "01, 05 or 04");
      return;
    }
    if (pos_ != bytes_.size())
      Problem("layout ends at " + At(pos_) + ", before its recorded end at " + At(bytes_.size()));
  }

  /// How many of out's controls this layout gave; those after them are
  /// what a previous layout left, for the caller to drop.
  std::size_t ControlsKept() const { return kept_; }

 private:
  // Offsets count from the layout's first byte and so index out.bytes directly; At, by contrast,
  // gives a place in terms of the file offset.
  static ValueBytes Span(std::size_t pos, std::size_t size) {
    return {static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(size)};
  }

  std::string At(std::size_t pos) const {
    return OffsetText(Advance(fileOffset_, static_cast<std::uint32_t>(pos)));
  }
  static std::string OffsetText(std::int32_t offset) {
    return HexText(static_cast<std::uint32_t>(offset));
  }

  // What problems call the form: its object's name, else where its layout lies.
  std::string Label() const { return name_.empty() ? "layout at " + At(0) : std::string(name_); }

  void Problem(const std::string& text) { out_.problems.push_back(Label() + ": " + text); }

  // Next has already stepped over the byte, hence the one taken off pos_ to name its place.
  void Unexpected(std::uint8_t byte, const char* expected) {
    Problem("nesting byte " + HexText(byte) + " at " + At(pos_ - 1) + " where " + expected +
            " belongs");
  }

  // The next nesting byte; false (with its problem) at the layout's end.
  bool Next(std::uint8_t& byte) {
    if (pos_ >= bytes_.size()) {
      Problem("layout ends at " + At(pos_) + " before its nesting is closed");
      return false;
    }
    byte = bytes_[pos_++];
    return true;
  }

  // Reads the block at pos_ and moves past it; false (with its problem) when
  // its length leaves the layout or the budget is spent, which ends the walk.
  bool ReadBlock(Block& block, const std::string& parent) {
    // The budget belongs to the caller and goes down by one for each block, the root included,
    // even when that block then turns out unusable. Running out is told through exhausted alone,
    // with no entry in out_.problems.
    if (budget_.itemsLeft == 0) {
      budget_.exhausted = true;
      return false;
    }
    --budget_.itemsLeft;
    block.start = pos_;
    if (bytes_.size() - pos_ < 4) {
      Problem("block at " + At(pos_) + " has no room for its length before the layout's end at " +
              At(bytes_.size()));
      return false;
    }
    const std::uint32_t stored = U32Le(bytes_.data() + pos_);
    // The top bit is a flag, not part of the size: 8000002C is a control-array element with a
    // block of 2C, or 44, bytes.
    const std::uint32_t length = stored & ~kBlockArrayElement;
    // Refusing short lengths also guarantees progress: each accepted block moves pos_ on by at
    // least ten bytes, so a stored length of 0 can't keep the walk in one place.
    if (length < kMinBlockLength || length > bytes_.size() - pos_) {
      Problem("block at " + At(pos_) + " has length " + std::to_string(length) +
              (length < kMinBlockLength ? ", too short for a block"
                                        : ", past the layout's end at " + At(bytes_.size())));
      return false;
    }
    block.end = pos_ + length;
    // pos_ moves to the next nesting byte before the contents are read. Whatever goes wrong inside
    // the block, the walk then goes on from the right place.
    pos_ = block.end;
    FormControl& c = block.control;
    c.parent = parent;
    Cursor in(bytes_, block.start + 4, block.end);
    try {
      in.U8();  // the control number, shared by an array's elements
      // The index is present only under the flag. Reading it without the flag would take the
      // name's length for an index and shift all that follows.
      if (stored & kBlockArrayElement) block.index = in.I16();
      c.index = block.index;
      const std::uint16_t n = in.U16();
      c.name = in.Ansi(n);
      in.U8();  // its terminating zero
      block.type = in.U8();
    } catch (const PastBlock&) {
      Problem("block at " + At(block.start) + " is shorter than its name and type");
      // The control stays in the list with whatever was read before the end, and the result is
      // still true because the tree around it can be followed.
      c.complete = false;
      return true;
    }
    const TypeInfo type = TypeOf(block.type);
    c.type = type.name;
    try {
      // An ActiveX block has its class name between the type byte and the first id. It must be
      // consumed here, or its length would be taken for a property id.
      if (block.type == kTypeActiveX) {
        c.activeX = true;
        const std::uint16_t n = in.U16();
        c.type = in.Ansi(n);
        in.U8();
      }
      ReadProperties(in, block, type);
    } catch (const PastBlock&) {
      // Values already read are kept. The flag tells Keep and TakeRoot that an absent value may
      // simply not have been reached, so it proves nothing.
      c.complete = false;
      out_.problems.push_back(Who(block) + ": a value at " + At(in.pos()) +
                              " runs past its block's end at " + At(block.end) +
                              "; the rest of the block is left out");
    }
    return true;
  }

  // What problems call a control: the form, or the form and the control.
  // Put together only for a problem: most controls have none.
  std::string Who(const Block& block) const {
    return block.start == kLayoutHeaderSize ? Label() : Label() + "." + block.control.name;
  }

  // Goes through the ids in stored order until FF or an unknown id. A value that leaves the block
  // ends it too, through PastBlock, which ReadBlock catches.
  void ReadProperties(Cursor& in, Block& block, const TypeInfo& type) {
    FormControl& c = block.control;
    for (;;) {
      // Remembered before the id is consumed, so that the problem names the id's own place.
      const std::size_t at = in.pos();
      const std::uint8_t id = in.U8();
      if (id == kEndOfProperties) {
        // Bytes left over after FF are noted, but the control still counts as complete, as its
        // list of properties was closed properly.
        if (in.pos() != block.end)
          out_.problems.push_back(Who(block) + ": properties end at " + At(in.pos()) +
                                  ", before the block's end at " + At(block.end));
        return;
      }
      const Id* known = FindId(type.ids, id);
      if (known == nullptr) {
        c.complete = false;
        out_.problems.push_back(Who(block) + ": property id " + HexText(id) + " of " +
                                (!type.name.empty()           ? std::string(type.name)
                                 : block.type == kTypeActiveX ? std::string("an ActiveX control")
                                                              : "type " + HexText(block.type)) +
                                " at " + At(at) +
                                " is not known; the rest of the block is left out");
        return;
      }
      ReadValue(in, *known, block);
    }
  }

  // Each case must consume exactly what the value occupies, even when the value is then dropped,
  // because the next id follows with no gap or marker. A single byte too many or too few would
  // turn data into ids.
  void ReadValue(Cursor& in, const Id& id, Block& block) {
    using K = FormProperty::Kind;
    FormControl& c = block.control;
    auto& props = c.properties;
    switch (id.kind) {
      case V::kAnsi:
      case V::kComboText: {
        // Returns without reading anything: under Style 2 the byte after this id is already the
        // next id.
        if (id.kind == V::kComboText && block.comboStyle == 2) return;
        const std::uint16_t n = in.U16();
        // Taken after the length, so the span covers the characters alone, without their count or
        // the closing zero. The spans of pictures and lists do include their counts.
        const ValueBytes bytes = Span(in.pos(), n);
        std::string text = in.Ansi(n);
        in.U8();
        // Both go into the one caption field, so a TextBox's Text is found where a Label's Caption
        // is, and neither appears in the property list.
        if (IsName(id, "Caption") || IsName(id, "Text")) {
          c.caption = std::move(text);
          c.captionBytes = bytes;
        } else {
          props.push_back(Text(id.name, std::move(text)));
          props.back().bytes = bytes;
        }
        return;
      }
      case V::kWide: {
        const std::uint16_t n = in.U16();
        // n counts UTF-16 units, not bytes, so a stored 5 takes 10 bytes. Unlike kAnsi values,
        // these record no span.
        props.push_back(Text(id.name, Utf16Text(in.Take(2 * std::size_t{n}), n)));
        return;
      }
      case V::kBool: {
        const bool v = in.U8() != 0;
        if (IsName(id, "Visible")) {
          c.visible = v;
        } else if (IsName(id, "Enabled")) {
          c.enabled = v;
        } else {
          props.push_back(Number(id.name, v ? 1 : 0, K::kBool));
        }
        return;
      }
      case V::kByte: {
        const std::uint8_t v = in.U8();
        // Kept aside for the Text that may follow in this block; Style itself still goes into the
        // property list.
        if (block.type == kTypeComboBox && id.id == kComboStyle) block.comboStyle = v;
        props.push_back(Number(id.name, v));
        return;
      }
      case V::kWord: {
        const std::int16_t v = in.I16();
        if (IsName(id, "Index")) {
          // The block's own Index comes first; this one repeats it.
          if (!c.index) c.index = v;
        } else {
          props.push_back(Number(id.name, v));
        }
        return;
      }
      case V::kDword: {
        // A control without a design size (a Timer, an invisible ActiveX
        // control) keeps only its place.
        const std::int32_t v = in.I32();
        if (IsName(id, "Left")) {
          c.left = v;
        } else if (IsName(id, "Top")) {
          c.top = v;
        } else {
          props.push_back(Number(id.name, v));
        }
        return;
      }
      // Read unsigned, so a system colour such as 80000005 comes out as 2147483653 rather than as
      // a negative number.
      case V::kColor: props.push_back(Number(id.name, in.U32(), K::kColor)); return;
      case V::kRect: {
        std::int32_t v[4];
        // The first word is either Left itself or the marker for the long form. The short form
        // takes 8 bytes in all, the long one 2 + 16 = 18.
        const std::int16_t first = in.I16();
        if (first == kRect32) {
          for (std::int32_t& x : v) x = in.I32();
        } else {
          v[0] = first;
          for (int i = 1; i < 4; ++i) v[i] = in.I16();
        }
        c.left = v[0];
        c.top = v[1];
        c.width = v[2];
        c.height = v[3];
        return;
      }
      case V::kClient: {
        // TakeRoot looks for these exact names to fill the layout's client fields, so the two
        // lists must change together.
        static constexpr const char* kNames[] = {"ClientLeft", "ClientTop", "ClientWidth",
                                                 "ClientHeight"};
        for (const char* name : kNames) props.push_back(Number(name, in.I32()));
        return;
      }
      case V::kPicture: {
        if (IsName(id, "Icon")) block.iconSeen = true;
        const std::size_t start = in.pos();
        const std::uint32_t n = in.U32();
        // No picture is not the same as an empty one: this leaves no property at all, while a
        // length of 0 gives a property with the number 0.
        if (n == 0xFFFFFFFF) return;
        in.Take(n);
        props.push_back(Number(id.name, n, K::kPicture));
        // The span starts at the length field, so a picture of 100 bytes has a span of 104.
        props.back().bytes = Span(start, in.pos() - start);
        return;
      }
      case V::kFont: {
        FontFacts f;
        in.U8();
        f.charset = in.U16();
        const std::uint8_t flags = in.U8();
        f.italic = (flags & 0x02) != 0;
        f.underline = (flags & 0x04) != 0;
        f.strikethrough = (flags & 0x08) != 0;
        f.weight = in.U16();
        // The size is stored as a whole number of ten-thousandths: 82500 gives 8.25.
        f.size = in.U32() / 10000.0;
        const std::uint8_t n = in.U8();
        f.name = in.Ansi(n);
        c.font = std::move(f);
        return;
      }
      case V::kScale: {
        const std::uint8_t mode = in.U8();
        in.U8();
        // Starts as zeros because the four floats are stored only under mode 0. In the other modes
        // the zeros pass the finite test and report no ScaleLeft or ScaleTop.
        float scale[4] = {};
        if (mode == 0)
          for (float& s : scale) s = in.F32();
        const std::uint8_t flags = in.U8();
        in.U8();
        // A scale that is no finite number is no scale (and would never
        // compare equal to itself): only the mode is kept.
        const bool finite = std::all_of(std::begin(scale), std::end(scale),
                                        [](float s) { return std::isfinite(s); });
        if (!finite) {
          out_.problems.push_back(Who(block) + ": the user scale before " + At(in.pos()) +
                                  " is not a finite number; it is left out");
          // Only the first two need clearing, as they are tested below; the last two are used only
          // where finite holds.
          scale[0] = scale[1] = 0;
        }
        // Twips is the default the .frm leaves out; only what differs is told.
        if (mode != 1) props.push_back(Number("ScaleMode", mode));
        if (scale[0] != 0) props.push_back(Number("ScaleLeft", scale[0]));
        if (scale[1] != 0) props.push_back(Number("ScaleTop", scale[1]));
        if (flags & 0x20) props.push_back(Number("AutoRedraw", 1, K::kBool));
        ScaleFacts facts;
        facts.mode = mode;
        if (mode == 0 && finite) {
          facts.left = scale[0];
          facts.top = scale[1];
          facts.twipsPerUnitX = scale[2];
          facts.twipsPerUnitY = scale[3];
        }
        // Set whatever the mode, so the default mode 1, which gives no property, can still be read
        // from here.
        c.scale = facts;
        return;
      }
      case V::kList: {
        FormProperty p;
        p.name = id.name;
        p.kind = K::kList;
        const std::size_t start = in.pos();
        const std::uint16_t count = in.U16();
        // An empty list ends after its count. Reading the maximum length anyway would swallow the
        // ids that follow.
        if (count > 0) {
          in.U16();
          // Each item has its own length, so the maximum read above is not needed. A count that is
          // too high runs into the block's end, and the list is then lost as a whole, because it
          // joins the properties only once complete.
          for (std::uint16_t i = 0; i < count; ++i) p.items.push_back(in.Ansi(in.U16()));
        }
        p.bytes = Span(start, in.pos() - start);
        props.push_back(std::move(p));
        return;
      }
      case V::kState: {
        // Four bytes stand before the length and are skipped. The state's contents are passed over
        // too; the property tells only how many bytes there were.
        in.Take(4);
        const std::uint32_t n = in.U32();
        in.Take(n);
        props.push_back(Number("State", n, K::kState));
        return;
      }
      case V::kMarker: {
        const std::uint8_t v = in.U8();
        if (block.type == kTypeMenu && id.id == kMenuHasSubmenus) block.hasSubmenus = v != 0;
        return;
      }
    }
  }

  // The form's own fields from the root block; its properties keep the rest.
  void TakeRoot(Block& root) {
    FormControl& c = root.control;
    // A name given by the caller wins over the one in the root block.
    if (!c.name.empty() && out_.name.empty()) out_.name = c.name;
    out_.caption = std::move(c.caption);
    out_.captionBytes = c.captionBytes;
    // A missing icon counts as none only when the whole block was read; one that broke off early
    // may have had an Icon further on. For roots that are neither a form nor an MDI form this
    // stays false.
    out_.iconNone =
        (root.type == kTypeForm || root.type == kTypeMdiForm) && c.complete && !root.iconSeen;
    out_.font = std::move(c.font);
    out_.scale = c.scale;
    for (FormProperty& p : c.properties) {
      // The client area's four were stored as i32; nothing else is converted.
      const auto whole = [&p] { return static_cast<std::int32_t>(p.number); };
      if (p.name == "ClientLeft") {
        out_.clientLeft = whole();
      } else if (p.name == "ClientTop") {
        out_.clientTop = whole();
      } else if (p.name == "ClientWidth") {
        out_.clientWidth = whole();
      } else if (p.name == "ClientHeight") {
        out_.clientHeight = whole();
      } else if (p.name == "MDIChild") {
        // Either source is enough: the header's flag, set in Run before this, or the property
        // itself.
        out_.mdiChild = out_.mdiChild || p.number != 0;
      } else {
        out_.properties.push_back(std::move(p));
      }
    }
    // The root does not go through Keep, so visible is still unset when the block held no such
    // value. Only a stored False is listed.
    if (c.visible == false)
      out_.properties.push_back(Number("Visible", 0, FormProperty::Kind::kBool));
  }

  // A new control after the last one kept: one a previous layout left there
  // is made new in place, its property list keeping its room.
  FormControl& NewControl() {
    // kept_ never exceeds the list's size. Where they are equal nothing is left to reuse and the
    // list grows, which may move all its controls, so references handed out earlier end here.
    if (kept_ == out_.controls.size()) {
      ++kept_;
      return out_.controls.emplace_back();
    }
    FormControl& c = out_.controls[kept_++];
    // The property list is taken out before the control is destroyed and put back after it is made
    // anew. Clearing it drops the old values but keeps the allocated room, and every other field
    // returns to its default.
    std::vector<FormProperty> properties = std::move(c.properties);
    properties.clear();
    std::destroy_at(&c);
    std::construct_at(&c);
    c.properties = std::move(properties);
    return c;
  }

  // A block read into a new control at the end of the list; false, with
  // the control taken back, when the walk ends there.
  bool ReadControlBlock(Block& block, const std::string& parent) {
    if (ReadBlock(block, parent)) return true;
    // The control stays in the list but no longer counts as kept, so DecodeFormLayout erases it
    // along with the leftovers.
    --kept_;
    return false;
  }

  // What a block read whole but did not hold is the default.
  void Keep(Block& block) {
    // Called once a block has been read. A stored False has already set its field and is left
    // alone; only fields still unset become true.
    FormControl& c = block.control;
    // An absent value is the default only where the whole block was read.
    if (c.complete) {
      if (!c.visible) c.visible = true;
      if (!c.enabled) c.enabled = true;
    }
  }

  // controls = control { 03 control } 02; control = block [01 controls]
  bool ReadControls() {
    // The last entry is the container of the next control. Copies of the names are kept, not
    // references, because the controls may move as the list grows. After Run has taken the first
    // 01, "Frame1 01 Text1 02 03 Label1 02" gives Text1 the parent Frame1 and Label1 the form; the
    // last 02 empties the stack and ends the tree.
    std::vector<std::string> parents = {out_.name};
    for (;;) {
      Block block(NewControl());
      if (!ReadControlBlock(block, parents.back())) return false;
      Keep(block);
      std::uint8_t next = 0;
      if (!Next(next)) return false;
      if (next == kOpenChildren) {
        parents.push_back(block.control.name);
        continue;
      }
      // Several levels may close in a row, so each 02 takes one name off and reads the next byte.
      // A 03 leaves only this inner loop, and the next control gets the parent now on top.
      for (;;) {
        if (next == kNextSibling) break;
        if (next != kCloseChildren) {
          Unexpected(next, "01, 03 or 02");
          return false;
        }
        parents.pop_back();
        if (parents.empty()) return true;
        if (!Next(next)) return false;
      }
    }
  }

  // menus = item { 02 item } 03; item = block [02 menus], where 02 opens
  // submenus only after an item that has them.
  bool ReadMenus() {
    // Menu items follow the controls in the same list. With File marked as having submenus, "File
    // 02 Open 02 Exit 03 02 Help 03" puts Open and Exit under File: the first 02 opens, the second
    // goes on to a sibling, 03 returns to the form's level, and Help is again the form's.
    std::vector<std::string> parents = {out_.name};
    for (;;) {
      Block block(NewControl());
      if (!ReadControlBlock(block, parents.back())) return false;
      const bool opens = block.hasSubmenus;
      Keep(block);
      std::uint8_t next = 0;
      if (!Next(next)) return false;
      // The byte alone can't tell opening from going on, so the item's own marker decides. An item
      // without the marker, or one just closed by 03, is followed by a sibling.
      if (opens && next == kMenuSibling) {
        parents.push_back(block.control.name);
        continue;
      }
      for (;;) {
        if (next == kMenuSibling) break;
        if (next != kCloseMenus) {
          Unexpected(next, "02 or 03");
          return false;
        }
        parents.pop_back();
        if (parents.empty()) return true;
        if (!Next(next)) return false;
      }
    }
  }

  std::span<const std::uint8_t> bytes_;
  std::int32_t fileOffset_;
  std::string_view name_;
  LayoutBudget& budget_;
  FormLayout& out_;
  // Controls of this layout at the front of out_.controls; entries from here on are old ones
  // waiting to be reused or dropped.
  std::size_t kept_ = 0;
  // Next byte to read, never past bytes_.size(), which the subtractions of the two rely on.
  std::size_t pos_ = 0;
};

}  // namespace

std::string_view FormKindName(FormKind kind) {
  switch (kind) {
    case FormKind::kForm: return "Form";
    case FormKind::kMdiForm: return "MDIForm";
    case FormKind::kUserControl: return "UserControl";
    case FormKind::kPropertyPage: return "PropertyPage";
  }
  // Reached only by a value outside the enumeration, which gives an empty name.
  return {};
}

// Compares only these 32 bits of the root class. For a value not listed, DecodeFormLayout leaves
// the kind as a new FormLayout has it.
std::optional<FormKind> FormKindOfRootClass(std::uint32_t data1) {
  switch (data1) {
    case 0x33AD4F3A: return FormKind::kForm;
    case 0x33AD4F72: return FormKind::kMdiForm;
    case 0x33AD5012: return FormKind::kUserControl;
    case 0x33AD501A: return FormKind::kPropertyPage;
    default: return std::nullopt;
  }
}

// Starts from an empty layout each time. A caller with many layouts to decode can pass the same
// output to the other overload and reuse its memory.
FormLayout DecodeFormLayout(std::span<const std::uint8_t> layout, std::int32_t fileOffset,
                            std::string_view name, LayoutBudget& budget) {
  FormLayout out;
  DecodeFormLayout(layout, fileOffset, name, budget, out);
  return out;
}

void DecodeFormLayout(std::span<const std::uint8_t> layout, std::int32_t fileOffset,
                      std::string_view name, LayoutBudget& budget, FormLayout& out) {
  // What the last layout decoded here left is emptied; its controls are
  // made new one by one as this layout's blocks come, and the rest dropped.
  std::vector<FormControl> controls = std::move(out.controls);
  // The lists are moved out before out is reset, so their allocated room survives. The controls
  // are not cleared like the others, because NewControl also reuses the property list inside each
  // one.
  std::vector<FormProperty> properties = std::move(out.properties);
  std::vector<std::string> problems = std::move(out.problems);
  std::vector<std::uint8_t> bytes = std::move(out.bytes);
  properties.clear();
  problems.clear();
  out = FormLayout{};
  out.controls = std::move(controls);
  out.properties = std::move(properties);
  out.problems = std::move(problems);
  // The caller may pass a view of out.bytes itself. Moving a vector keeps its buffer, so the same
  // address and size show that the bytes are already in place, and assigning a vector from its own
  // elements is not allowed.
  if (layout.data() != bytes.data() || layout.size() != bytes.size())
    bytes.assign(layout.begin(), layout.end());
  out.bytes = std::move(bytes);
  out.fileOffset = fileOffset;
  out.name = std::string(name);
  // The root class lies in the header, so it is read only when the header is all there; Run
  // reports a layout that is shorter.
  if (layout.size() >= kLayoutHeaderSize)
    if (const auto kind = FormKindOfRootClass(U32Le(layout.data() + kLayoutRootClass)))
      out.kind = *kind;
  // The decoder gets out.bytes rather than the caller's view, so the bytes must be back in out by
  // now. The spans it records then index the copy that travels with the layout.
  LayoutDecoder decoder(out.bytes, fileOffset, name, budget, out);
  decoder.Run();
  // Done however Run ended, so a walk that stopped early leaves only the controls it read, with
  // none of the previous layout's behind them.
  out.controls.erase(out.controls.begin() + static_cast<std::ptrdiff_t>(decoder.ControlsKept()),
                     out.controls.end());
}

}  // namespace kovrel
