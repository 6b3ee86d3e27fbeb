#include <string>
#include <string_view>

#include "Stages.h"
#include "kovrel/TypeCodes.h"

namespace kovrel {
namespace {

// Form object information, read at the module's object-info offset.
constexpr std::size_t kFormObjectInfoSize = 108;

// The event table is read as 64 bytes, slots 0 to 9; the tree shows two.
constexpr std::size_t kEventTableSize = 64;
constexpr std::size_t kSlotClick = 0;
constexpr std::size_t kSlotOver = 9;
static_assert(EventSlot(kSlotOver) + 4 == kEventTableSize);

struct TypeEntry {
  const char* typeLine;
  int image;
};

// Compilers set flag bits 0x20 and 0x40 in the type words of some forms and
// modules (0x180A3, 0x18041); they say nothing of the kind.
constexpr std::uint32_t kKindFlagBits = 0x60;

TypeEntry ModuleKind(std::uint32_t kind) {
  switch (kind) {
    case codes::kForm: return {"Type=Form", kImageForm};
    case codes::kCodeModule: return {"Type=Module", kImageCodeModule};
    default: return {"Type=Class", kImageClass};
  }
}

struct ControlType {
  std::string_view typeLine;  // empty for a code the table does not know
  int image;
};

ControlType ControlKind(std::uint32_t code) {
  switch (code) {
    case codes::kTextBox: return {"Type=TextBox", kImageTextBox};
    case codes::kCommandButton: return {"Type=CommandButton", kImageCommandButton};
    case codes::kLabel: return {"Type=Label", kImageLabel};
    case codes::kOptionComboBox: return {"Type=Option/ComboBox", kImageOptionComboBox};
    case codes::kListBox: return {"Type=ListBox", kImageListBox};
    default: return {{}, kImageOtherControl};
  }
}

std::string HandlerText(const RunContext& ctx, std::uint32_t address) {
  return address == 0 ? std::string("none") : OffsetText(ctx.Offset(address));
}

// The event table is read whole whatever the control's slot count; a slot
// past that count holds bytes of whatever follows the table and is shown as
// none.
std::string SlotText(const RunContext& ctx, std::uint32_t code, std::size_t slot,
                     std::uint32_t address) {
  if (!ctx.literal && slot >= codes::SlotCount(code)) return "none";
  return HandlerText(ctx, address);
}

// Assembles property lines in one reused buffer: a walk over a million
// controls would otherwise allocate a string for nearly every line.
class LineBuffer {
 public:
  template <typename... Parts>
  std::string_view Of(const Parts&... parts) {
    text_.clear();
    (text_.append(parts), ...);
    return text_;
  }

 private:
  std::string text_;
};

// Counts down the nodes the walk may still add. Each table is linear in the
// file, but modules may share one control array, so their product is not.
class NodeBudget {
 public:
  explicit NodeBudget(std::size_t left) : left_(left) {}
  void Take() {
    if (left_ == 0) throw NodeLimitReached{};
    --left_;
  }

 private:
  std::size_t left_;
};

void WalkControls(RunContext& ctx, ResultNode form, const Record<kFormObjectInfoSize>& info,
                  LineBuffer& line, NodeBudget& budget) {
  InputFile& file = ctx.file;
  ResultSink& sink = ctx.sink;
  const std::int32_t count = I32At<kObjectControlCount>(info);
  std::int32_t cursor = ctx.OffsetAt<kObjectControlArray>(info);
  for (std::int32_t i = 0; i < count; ++i) {
    const auto control = RecordRead<kControlRecordSize>(file, cursor);
    const std::string name = ctx.NameAt(U32At<kControlName>(control));
    budget.Take();
    const ResultNode node = sink.AddChildNode(form, name);
    sink.AttachPropertyList(node);
    sink.AddProperty(node, line.Of("Name=", name));
    const std::uint32_t code = U32At<kControlTypeCode>(control);
    const ControlType type = ControlKind(code);
    sink.SetNodeImage(node, type.image);
    sink.AddProperty(
        node, type.typeLine.empty() ? line.Of("Type=Other (", HexText(code), ")") : type.typeLine);

    const auto events =
        RecordRead<kEventTableSize>(file, ctx.OffsetAt<kControlEventTable>(control));
    sink.AddProperty(
        node, line.Of("OnClickEvent=",
                      SlotText(ctx, code, kSlotClick, U32At<EventSlot(kSlotClick)>(events))));
    sink.AddProperty(node, line.Of("OnOverEvent=", SlotText(ctx, code, kSlotOver,
                                                            U32At<EventSlot(kSlotOver)>(events))));
    cursor = Advance(cursor, kControlRecordSize);
  }
}

}  // namespace

void WalkModuleList(RunContext& ctx, const ModuleListStart& start, std::size_t nodeBudget) {
  InputFile& file = ctx.file;
  ResultSink& sink = ctx.sink;
  std::int32_t cursor = start.listOffset;
  ModuleDescriptor module = start.first;
  LineBuffer line;
  NodeBudget budget(nodeBudget);
  // The first descriptor without the marker ends the list, and so does the
  // object table's count where it gives one: the slot after the last
  // descriptor may still hold the marker.
  for (std::uint32_t walked = 0; U32At<kDescriptorMarker>(module) == kDescriptorMarkerValue &&
                                 (start.objectCount == 0 || walked < start.objectCount);
       ++walked) {
    const std::string name = ctx.NameAt(U32At<kDescriptorName>(module));
    // Positioned for every kind, before the node exists: a negative offset
    // fails here even for modules that read nothing at it.
    file.Seek(ctx.OffsetAt<kDescriptorObjectInfo>(module));

    budget.Take();
    const ResultNode node = sink.AddChildNode(start.root, name);
    sink.AttachPropertyList(node);
    sink.AddProperty(node, line.Of("Name=", name));
    const std::uint32_t stored = U32At<kDescriptorKind>(module);
    const std::uint32_t kind = ctx.literal ? stored : stored & ~kKindFlagBits;
    const TypeEntry type = ModuleKind(kind);
    sink.SetNodeImage(node, type.image);
    sink.AddProperty(node, type.typeLine);

    if (kind == codes::kForm) {
      // Nothing has moved the position since the seek above.
      const auto info = ReadHere<kFormObjectInfoSize>(file);
      WalkControls(ctx, node, info, line, budget);
    }

    cursor = Advance(cursor, kModuleDescriptorSize);
    module = RecordRead<kModuleDescriptorSize>(file, cursor);
  }
  sink.ExpandNode(start.root);
}

}  // namespace kovrel
