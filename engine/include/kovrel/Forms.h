// The engine's third operation: what each form looked like at design time,
// read from the layouts the compiler keeps in the file (every control's
// type, place, size, caption, parent, menus and fonts), as a plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovrel/Engine.h"

namespace kovrel {

enum class FormKind { kForm, kMdiForm, kUserControl, kPropertyPage };

/// "Form", "MDIForm", "UserControl", "PropertyPage": the class the IDE names.
std::string_view FormKindName(FormKind kind);

struct FontFacts {
  std::string name;
  double size = 0;  // points
  std::uint16_t weight = 400;
  std::uint16_t charset = 0;
  bool italic = false;
  bool underline = false;
  bool strikethrough = false;

  bool operator==(const FontFacts&) const = default;
};

/// A form's or picture box's coordinate system. Positions and sizes in the
/// layout are twips whatever it is; a Line's ends in the .frm are in it.
struct ScaleFacts {
  std::uint8_t mode = 1;  // 0 user, 1 twips, 2 points, 3 pixels, 4 characters, 5 inches, 6 mm, 7 cm
  /// Under mode 0 only: the origin and the twips one unit takes.
  double left = 0;
  double top = 0;
  double twipsPerUnitX = 1;
  double twipsPerUnitY = 1;

  bool operator==(const ScaleFacts&) const = default;
};

/// Where a value's bytes lie in its form's layout (FormLayout::bytes): a
/// view, so no picture is copied out of it.
struct ValueBytes {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;  // 0: none noted

  bool operator==(const ValueBytes&) const = default;
};

/// One property as the layout stores it, under the IDE's own name.
struct FormProperty {
  enum class Kind {
    kNumber,   // number
    kBool,     // number: 1 True, 0 False
    kText,     // text
    kColor,    // number: the stored 32-bit value (80000xxx = a system color)
    kList,     // items (List, ItemData)
    kPicture,  // number: size of the picture's bytes, which are not decoded
    kState,    // number: size of an ActiveX control's saved state, not decoded
  };
  /// A literal of the reader's tables: valid as long as the program runs.
  std::string_view name;
  Kind kind = Kind::kNumber;
  double number = 0;
  std::string text;
  std::vector<std::string> items;
  /// A picture's and a list's record from its count on, as a .frx keeps it;
  /// a text's bytes in the build's code page, without count or terminator.
  ValueBytes bytes;

  bool operator==(const FormProperty&) const = default;
};

struct FormControl {
  std::string name;
  /// Its Index in a control array; none for a control that is not in one.
  std::optional<std::int32_t> index;
  /// The intrinsic class ("CommandButton", "Menu") or the ActiveX control's
  /// ProgID ("MSComctlLib.ListView"); empty for a type byte we do not know.
  std::string type;
  bool activeX = false;
  /// The form, the container control or the parent menu.
  std::string parent;
  /// Twips; none where the control has no size (a Timer, a Line, a menu).
  std::optional<std::int32_t> left, top, width, height;
  /// Its Caption, or a TextBox's or ComboBox's Text.
  std::optional<std::string> caption;
  /// The caption's bytes in the build's code page.
  ValueBytes captionBytes;
  /// None where the block's decoding stopped before the value could be known.
  std::optional<bool> visible, enabled;
  std::optional<FontFacts> font;
  /// Where the control has a ScaleMode of its own (a picture box).
  std::optional<ScaleFacts> scale;
  /// The other properties decoded, in the order the layout stores them:
  /// not those the fields above hold (Index, geometry, Caption or Text,
  /// Visible, Enabled, the font).
  std::vector<FormProperty> properties;
  /// False when an unknown property id ended the block's decoding early.
  bool complete = true;

  bool operator==(const FormControl&) const = default;
};

struct FormLayout {
  /// The object's name (the root block's where no object matched).
  std::string name;
  FormKind kind = FormKind::kForm;
  std::optional<std::string> caption;
  ValueBytes captionBytes;
  /// A form whose block, read to its end, holds no Icon at all: the icon
  /// was set to None (a stored FFFFFFFF is the default icon instead).
  bool iconNone = false;
  std::optional<std::int32_t> clientLeft, clientTop, clientWidth, clientHeight;
  bool mdiChild = false;
  std::optional<FontFacts> font;
  std::optional<ScaleFacts> scale;
  /// The form's other properties, decoded as a control's are (not its
  /// caption, client area, MDI-child flag or font).
  std::vector<FormProperty> properties;
  /// Controls and menus in the layout's order, which is the .frm's.
  std::vector<FormControl> controls;
  /// Each thing in this layout that could not be read or decoded; what was
  /// read before it is kept.
  std::vector<std::string> problems;
  /// The layout's bytes as the file keeps them, which values' ValueBytes
  /// point into, and the file offset they were read at.
  std::vector<std::uint8_t> bytes;
  std::int32_t fileOffset = 0;

  /// A value's bytes; empty where none were noted or they lie outside.
  std::span<const std::uint8_t> BytesOf(ValueBytes v) const {
    if (v.size == 0 || v.offset > bytes.size() || v.size > bytes.size() - v.offset) return {};
    return std::span<const std::uint8_t>(bytes).subspan(v.offset, v.size);
  }

  bool operator==(const FormLayout&) const = default;
};

struct FormsDescription {
  std::vector<FormLayout> forms;
  /// What kept a form from being read at all (the form table, the objects,
  /// the file itself).
  std::vector<std::string> problems;
};

/// Reads every form, MDI form, user control and property page whose layout
/// the file keeps, in form-table order, with the run's reading rules and
/// address map after the same image checks; designers' layouts are left
/// out. Never throws: a file that is not a VB program gives one problem
/// (the reason the run would give) and no forms. maxNodes bounds the
/// forms, controls and menus read in all, the rest being left out with a
/// problem.
FormsDescription ReadForms(std::string_view path, const AnalyzeOptions& options = {});

/// ReadForms handing each form to each as soon as it is read, in the same
/// order, and keeping none: the value returned holds only the problems.
/// Memory then follows the largest form, not the file.
FormsDescription ReadForms(std::string_view path, const AnalyzeOptions& options,
                           const std::function<void(FormLayout&)>& each);

/// The same two of a path or of bytes in memory.
FormsDescription ReadForms(const Source& source, const AnalyzeOptions& options = {});
FormsDescription ReadForms(const Source& source, const AnalyzeOptions& options,
                           const std::function<void(FormLayout&)>& each);

/// How many blocks the layouts of one file may still give.
struct LayoutBudget {
  std::size_t itemsLeft = kMaxResultNodes;
  /// Set when a block was left out because none were left.
  bool exhausted = false;
};

/// Decodes one layout from its bytes: the root block into the form's own
/// fields, then the controls and menus. fileOffset is where the bytes lie in
/// the file (for problem texts); name is what the problems call the form.
/// Each block takes one item of budget; when none is left, the rest of the
/// layout is left out. Never throws but for memory running out.
FormLayout DecodeFormLayout(std::span<const std::uint8_t> layout, std::int32_t fileOffset,
                            std::string_view name, LayoutBudget& budget);

/// DecodeFormLayout into out, replacing all it held: the room its lists
/// took is used again, so decoding form after form into one value
/// allocates little.
void DecodeFormLayout(std::span<const std::uint8_t> layout, std::int32_t fileOffset,
                      std::string_view name, LayoutBudget& budget, FormLayout& out);

}  // namespace kovrel
