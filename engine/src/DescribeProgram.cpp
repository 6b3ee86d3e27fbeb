// DescribeProgram: the runtime's structures beyond the run's walk, read with
// the run's rules. Each part that cannot be read becomes one problem text and
// leaves its facts empty; the other parts are still read.
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "CodeAddresses.h"
#include "ComponentTable.h"
#include "ControlClasses.h"
#include "DeclaredEvents.h"
#include "FormTable.h"
#include "InputFile.h"
#include "ObjectRecords.h"
#include "OpenSource.h"
#include "ReadingRules.h"
#include "Stages.h"
#include "TypeLibrary.h"
#include "ValidationSink.h"
#include "kovrel/Program.h"

namespace kovrel {
namespace {

// VB header (RT_MainStruct), beyond the fields in ObjectRecords.h. Its texts
// are stored as offsets from its start.
constexpr std::size_t kHeaderRevision = 0x22;
constexpr std::size_t kHeaderSubMain = 0x2C;
constexpr std::size_t kHeaderComData = 0x54;
constexpr std::size_t kHeaderExeName = 0x58;
constexpr std::size_t kHeaderHelpFile = 0x60;

// COM registration data (the run's Project Info); texts are offsets from its start.
constexpr std::size_t kComDataSize = 0x10;
constexpr std::size_t kComProjectName = 0x04;
constexpr std::size_t kComDescription = 0x0C;

// Project data (the run's Project Struct), beyond its object table.
constexpr std::size_t kProjectDataSize = 0x23C;
constexpr std::size_t kProjectNativeData = 0x20;  // 0 when compiled to P-code
constexpr std::size_t kProjectExternals = 0x234;
constexpr std::size_t kProjectExternalCount = 0x238;

// External table: {kind, address of its data}; a Declare's data names its
// library and entry point.
constexpr std::size_t kExternalSize = 8;
constexpr std::size_t kExternalKind = 0x00;
constexpr std::size_t kExternalData = 0x04;
constexpr std::uint32_t kExternalDeclare = 7;
constexpr std::size_t kDeclareSize = 8;
constexpr std::size_t kDeclareLibrary = 0x00;
constexpr std::size_t kDeclareFunction = 0x04;
constexpr std::size_t kDeclareOrdinal = 0x08;  // u16, when there is no entry point

constexpr std::size_t kGuidCacheSize = 64;  // a power of two
// The description reads nearly every byte of the image's tables, names and
// code, mostly front to back: blocks twice the run's halve its system calls.
// Larger ones cost more in fresh memory than they save.
constexpr std::size_t kDescriptionBlockSize = 2 * InputFile::kBlockSize;
constexpr std::uint32_t kEntriesPerRead = 256;  // of a table read at once

/// A part that cannot be read; its text becomes a problem.
struct Unreadable {
  std::string text;
};

/// What a part is called in its problem. Most parts never need the text, so
/// it is composed only when asked for: a fixed text, or a callable that
/// builds it (which must outlive the What).
class What {
 public:
  What(const char* text) : text_(text) {}  // NOLINT: implicit on purpose
  template <typename F, typename = std::enable_if_t<std::is_invocable_r_v<std::string, const F&>>>
  What(const F& build)  // NOLINT: implicit on purpose
      : build_(&build), call_([](const void* f) { return (*static_cast<const F*>(f))(); }) {}

  std::string Text() const { return call_ ? call_(build_) : std::string(text_); }

 private:
  std::string_view text_;
  const void* build_ = nullptr;
  std::string (*call_)(const void*) = nullptr;
};

/// The item budget is spent: the rest of the file is left out.
struct ItemLimitReached {};

// Names are stored in the build machine's ANSI code page (Windows-1252,
// 1251 or a double-byte page), whose letters VB accepts in identifiers: every
// byte from 0x80 up counts as one.
bool IsIdentifier(const Record<kNameBlockSize>& block) {
  const auto letter = [](std::uint8_t c) {
    return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c >= 0x80;
  };
  if (!letter(block[0])) return false;
  for (std::size_t i = 1; i < block.size(); ++i) {
    const std::uint8_t c = block[i];
    if (c == 0) return true;
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return false;  // no end within a name block
}

class Describer {
 public:
  Describer(InputFile& file, ProgramDescription& out, const AnalyzeOptions& options,
            CodeReading code, const ModuleReader& each)
      : file_(file),
        out_(out),
        each_(each),
        literal_(options.literal),
        locateCode_(code == CodeReading::kLocate),
        itemsLeft_(options.maxNodes),
        typeLibraries_(options.typeLibraries) {}

  void Run() {
    ValidationSink validation;
    RunContext validate{file_, validation, literal_};
    const auto mainStruct = ValidateImage(validate);
    if (!mainStruct) {
      out_.problems.push_back(validation.error);
      return;
    }
    map_ = validate.map;
    activeX_ = validate.activeX;
    peOffset_ = validate.peOffset;
    out_.imageBase = map_.imageBase();
    Record<kHeaderSize> header{};
    if (!Part([&] { header = Read<kHeaderSize>(*mainStruct, "VB header"); })) return;

    componentCount_ = U16At<kHeaderComponentCount>(header);
    componentTable_ = U32At<kHeaderComponents>(header);
    const std::uint16_t revision = U16At<kHeaderRevision>(header);
    out_.runtime = revision == 4 || revision == 5 ? Runtime::kVb5
                   : revision == 10               ? Runtime::kVb6
                                                  : Runtime::kUnknown;
    if (const std::uint32_t subMain = U32At<kHeaderSubMain>(header); subMain != 0) {
      out_.subMain = OffsetOf(subMain);
      out_.subMainAddress = subMain;
    }

    ProjectFacts& project = out_.project;
    Part([&] {
      project.exeName = TextFrom(*mainStruct, U32At<kHeaderExeName>(header), "exe name");
    });
    Part([&] {
      project.helpFile = TextFrom(*mainStruct, U32At<kHeaderHelpFile>(header), "help file");
    });
    Part([&] { ReadComData(U32At<kHeaderComData>(header)); });

    Record<kProjectDataSize> data{};
    if (!Part([&] {
          data =
              Read<kProjectDataSize>(OffsetOf(U32At<kHeaderProjectData>(header)), "project data");
        }))
      return;
    out_.code = U32At<kProjectNativeData>(data) == 0 ? CodeKind::kPCode : CodeKind::kNative;
    if (locateCode_) code_.emplace(file_, map_, out_.code, [this] { Take(); });
    ReadDeclares(U32At<kProjectExternals>(data), U32At<kProjectExternalCount>(data));
    mainStruct_ = *mainStruct;
    ReadObjects(U32At<kProjectObjectTable>(data));
  }

 private:
  // Every stored address becomes a file offset here, by the run's map.
  std::int32_t OffsetOf(std::uint32_t address) const { return map_.OffsetOfAddress(address); }

  // Whether two stored addresses lie in the file data of one section. With
  // no section table to go by, any two the file holds.
  bool SameSection(std::uint32_t a, std::uint32_t b) const {
    if (!map_.usesSections()) return OffsetOf(a) >= 0 && OffsetOf(b) >= 0;
    const auto sa = map_.SectionOfAddress(a);
    const auto sb = map_.SectionOfAddress(b);
    return sa && sb && sa->virtualAddress == sb->virtualAddress;
  }

  template <typename F>
  bool Part(F&& read) {
    try {
      read();
      return true;
    } catch (const Unreadable& e) {
      out_.problems.push_back(e.text);
      return false;
    }
  }

  static Unreadable CannotRead(const What& what, std::int32_t offset) {
    return {what.Text() + " cannot be read at " + OffsetText(offset)};
  }

  template <std::size_t Size>
  Record<Size> Read(std::int32_t offset, const What& what) {
    try {
      return RecordRead<Size>(file_, offset);
    } catch (const ReadFailure&) {
      throw CannotRead(what, offset);
    }
  }

  void ReadInto(std::uint8_t* buffer, std::size_t size, std::int32_t offset, const What& what) {
    try {
      file_.Seek(offset);
      file_.ReadExact(buffer, size);
    } catch (const ReadFailure&) {
      throw CannotRead(what, offset);
    }
  }

  // ReadInto without a copy where the bytes lie in one block; scratch
  // holds them otherwise.
  const std::uint8_t* ReadSpan(std::uint8_t* scratch, std::size_t size, std::int32_t offset,
                               const What& what) {
    try {
      file_.Seek(offset);
      return file_.ReadSpan(size, scratch);
    } catch (const ReadFailure&) {
      throw CannotRead(what, offset);
    }
  }

  // The name block's text at offset into a text that keeps its room; left
  // as it was when the block cannot be read.
  void TextInto(std::int32_t offset, std::string& text, const What& what) {
    try {
      ReadNameBlock(file_, offset, text);
    } catch (const ReadFailure&) {
      throw CannotRead(what, offset);
    }
  }

  std::string Text(std::int32_t offset, const What& what) {
    std::string text;
    TextInto(offset, text, what);
    return text;
  }

  std::string NameAt(std::uint32_t address, const What& what) {
    return Text(OffsetOf(address), what);
  }

  void NameInto(std::uint32_t address, std::string& name, const What& what) {
    TextInto(OffsetOf(address), name, what);
  }

  // A text stored at an offset from the start of a structure; 0 or an empty
  // text stands for none.
  std::optional<std::string> TextFrom(std::int32_t start, std::uint32_t offset, const What& what) {
    if (offset == 0) return std::nullopt;
    std::string text = Text(Advance(start, offset), what);
    if (text.empty()) return std::nullopt;
    return text;
  }

  void Take() {
    if (itemsLeft_ == 0) throw ItemLimitReached{};
    --itemsLeft_;
  }

  // A table of same-size entries (a module's procedure-name slots, its
  // control records), read a run of entries at a time; where a run does not
  // fit in the file, entry by entry, so a problem names the entry that does
  // not. Entries are asked for in order.
  class Table {
   public:
    Table(Describer& d, std::int32_t start, std::size_t entrySize, std::uint32_t count)
        : d_(d), start_(start), entrySize_(entrySize), count_(count) {}

    const std::uint8_t* Entry(std::uint32_t i, const What& what) {
      if (i >= first_ + held_) {
        first_ = i;
        held_ = std::min(count_ - i, kEntriesPerRead);
        const std::int32_t at = Advance(start_, static_cast<std::uint32_t>(i * entrySize_));
        buffer_.resize(held_ * entrySize_);
        try {
          d_.ReadInto(buffer_.data(), buffer_.size(), at, what);
        } catch (const Unreadable&) {
          if (held_ == 1) throw;
          held_ = 1;
          d_.ReadInto(buffer_.data(), entrySize_, at, what);
        }
      }
      return buffer_.data() + (i - first_) * entrySize_;
    }

   private:
    Describer& d_;
    std::int32_t start_;
    std::size_t entrySize_;
    std::uint32_t count_;
    std::uint32_t first_ = 0;
    std::uint32_t held_ = 0;
    std::vector<std::uint8_t> buffer_;
  };

  void ReadComData(std::uint32_t address) {
    const std::int32_t at = OffsetOf(address);
    const auto com = Read<kComDataSize>(at, "COM registration data");
    out_.project.name = Text(Advance(at, U32At<kComProjectName>(com)), "project name");
    Part([&] {
      out_.project.description = TextFrom(at, U32At<kComDescription>(com), "project description");
    });
    // An ActiveX control built without a description stores its project
    // name in the description's place.
    if (activeX_ && out_.project.description == out_.project.name) out_.project.description.reset();
  }

  // An ActiveX control's record gives only its class GUID; the form's layout
  // gives the ProgID a reader knows it by. What the layouts cannot give is
  // the forms' own business, so their problems are not repeated here. The
  // layouts are read when the first such control is met, and only then.
  void NameActiveXControls(ModuleFacts& module) {
    // A class from the component table has its ProgID already, which the
    // layout's, as the form names it, still replaces.
    const auto unnamed = [](const ControlFacts& c) { return c.type.starts_with('{') || c.ocx; };
    if (std::none_of(module.controls.begin(), module.controls.end(), unnamed)) return;
    if (!progIds_) {
      progIds_.emplace();
      FormsDescription forms;
      LayoutBudget budget;
      budget.itemsLeft = std::max<std::size_t>(itemsLeft_, 1);
      ReadFormTable(file_, map_, mainStruct_, forms, budget);
      for (const FormLayout& form : forms.forms)
        for (const FormControl& c : form.controls)
          if (c.activeX && !c.type.empty()) progIds_->emplace(std::pair{form.name, c.name}, c.type);
    }
    for (ControlFacts& c : module.controls)
      if (unnamed(c))
        if (const auto it = progIds_->find({module.name, c.name}); it != progIds_->end())
          c.type = it->second;
  }

  void ReadDeclares(std::uint32_t tableAddress, std::uint32_t count) {
    const std::int32_t table = OffsetOf(tableAddress);
    for (std::uint32_t i = 0; i < count; ++i) {
      Take();
      const auto what = [i] { return "external table entry " + std::to_string(i); };
      Record<kExternalSize> entry{};
      if (!Part([&] { entry = Read<kExternalSize>(Advance(table, i * kExternalSize), what); }))
        return;  // the rest of the table lies beyond
      if (U32At<kExternalKind>(entry) != kExternalDeclare) continue;
      Part([&] {
        const auto declare = Read<kDeclareSize>(OffsetOf(U32At<kExternalData>(entry)), what);
        DeclareFacts facts;
        facts.library =
            NameAt(U32At<kDeclareLibrary>(declare), [&] { return what() + " library name"; });
        if (const std::uint32_t function = U32At<kDeclareFunction>(declare); function != 0) {
          facts.function = NameAt(function, [&] { return what() + " function name"; });
        } else {
          // Declared by ordinal (Alias "#n"): the ordinal follows.
          const auto ordinal =
              Read<2>(Advance(OffsetOf(U32At<kExternalData>(entry)), kDeclareOrdinal), what);
          facts.function = "#" + std::to_string(U16At<0>(ordinal));
        }
        out_.declares.push_back(std::move(facts));
      });
    }
  }

  void ReadObjects(std::uint32_t tableAddress) {
    Record<kObjectTableSize> table{};
    if (!Part([&] { table = Read<kObjectTableSize>(OffsetOf(tableAddress), "object table"); }))
      return;
    if (U32At<kObjectTableMarker>(table) != kObjectTableMarkerValue) {
      out_.problems.push_back("object table has no FFFFFFFF marker at " +
                              OffsetText(Advance(OffsetOf(tableAddress), kObjectTableMarker)));
      return;
    }
    const std::uint16_t count = U16At<kObjectCount>(table);
    const std::int32_t descriptors = OffsetOf(U32At<kObjectDescriptors>(table));
    objectCount_ = count;
    objectDescriptors_ = descriptors;
    for (std::uint32_t i = 0; i < count; ++i) {
      Take();
      ModuleDescriptor descriptor{};
      if (!Part([&] {
            descriptor =
                Read<kModuleDescriptorSize>(Advance(descriptors, i * kModuleDescriptorSize),
                                            [i] { return "module " + std::to_string(i); });
          }))
        return;
      ModuleFacts& module = module_;
      Empty(module);
      try {
        ReadModule(i, descriptor, module);
      } catch (...) {
        // A module the item limit (or anything else) cuts short is handed
        // over with what it has.
        each_(out_, module);
        throw;
      }
      NameActiveXControls(module);
      each_(out_, module);
    }
  }

  // Empties the module the last one was read into, keeping the room its
  // lists hold: its controls and procedures are made new one by one as the
  // next module's are read.
  void Empty(ModuleFacts& module) {
    spareControls_ = std::move(module.controls);
    spareCode_ = std::move(module.code);
    std::vector<std::string> procedures = std::move(module.procedures);
    procedures.clear();
    module = ModuleFacts{};
    module.procedures = std::move(procedures);
    spareControlsUsed_ = 0;
  }

  // A new control at the end of the module's list, made from one the last
  // module left where there is one: its handler list keeps its room.
  ControlFacts& NewControl(ModuleFacts& module) {
    if (spareControlsUsed_ == spareControls_.size()) return module.controls.emplace_back();
    ControlFacts& c = module.controls.emplace_back(std::move(spareControls_[spareControlsUsed_++]));
    // Every field emptied, keeping the room it holds.
    static_assert(sizeof(ControlFacts) == 2 * sizeof(std::string) +
                                              sizeof(std::vector<HandlerFacts>) +
                                              sizeof(std::optional<std::string>),
                  "a field ControlFacts gains must be emptied here");
    c.name.clear();
    c.type.clear();
    c.handlers.clear();
    c.ocx.reset();
    return c;
  }

  static ModuleKind KindOf(std::uint32_t type) {
    if ((type & kTypeHasOptionalInfo) == 0) return ModuleKind::kModule;
    if (type & kTypeDesigner) return ModuleKind::kDesigner;
    if (type & kTypeForm) return ModuleKind::kForm;
    if (type & kTypeUserControl) return ModuleKind::kUserControl;
    if (type & kTypePageOrDocument) return ModuleKind::kPropertyPage;
    return ModuleKind::kClass;
  }

  void ReadModule(std::uint32_t index, const ModuleDescriptor& descriptor, ModuleFacts& module) {
    // Emptied, not replaced: its lists keep their room for the next module.
    object_.names.clear();
    object_.handlers.clear();
    object_.info.reset();
    const auto numbered = [index] { return "module " + std::to_string(index); };
    Part([&] {
      module.name =
          NameAt(U32At<kDescriptorName>(descriptor), [&] { return numbered() + " name"; });
    });
    const auto named = [&] { return module.name.empty() ? numbered() : module.name; };
    const What what(named);
    const std::uint32_t type = U32At<kDescriptorKind>(descriptor);
    module.kind = KindOf(type);
    module.procedureCount = U32At<kDescriptorMethodCount>(descriptor);
    if (const std::uint32_t names = U32At<kDescriptorMethodNames>(descriptor); names != 0)
      Part([&] { ReadProcedureNames(module, names, what); });
    if (type & kTypeHasOptionalInfo) {
      Part([&] { ReadControls(module, U32At<kDescriptorObjectInfo>(descriptor), what); });
      if (code_) {
        object_.what = named();
        object_.objectInfo = U32At<kDescriptorObjectInfo>(descriptor);
        object_.methodCount = module.procedureCount;
        object_.controls = &module.controls;
        code_->Locate(object_, out_.problems, module.code, spareCode_);
      }
      // The object's own record tells the two kinds that share a type bit apart.
      for (const ControlFacts& control : module.controls) {
        if (module.kind == ModuleKind::kForm && control.type == "MDIForm")
          module.kind = ModuleKind::kMdiForm;
        if (module.kind == ModuleKind::kPropertyPage && control.type == "UserDocument")
          module.kind = ModuleKind::kUserDocument;
      }
    }
  }

  // Slot i of the array names procedure i where the file kept the name; the
  // other slots hold 0 or leftover bytes, so a name counts only where its
  // pointer stays in the array's section and reaches an identifier.
  void ReadProcedureNames(ModuleFacts& module, std::uint32_t arrayAddress, const What& what) {
    const std::int32_t array = OffsetOf(arrayAddress);
    const auto problem = [&] { return what.Text() + " procedure names"; };
    Table slots(*this, array, 4, module.procedureCount);
    for (std::uint32_t i = 0; i < module.procedureCount; ++i) {
      Take();
      const std::uint32_t pointer = U32Le(slots.Entry(i, problem));
      if (pointer == 0 || !SameSection(pointer, arrayAddress)) continue;
      try {
        const auto block = RecordRead<kNameBlockSize>(file_, OffsetOf(pointer));
        if (IsIdentifier(block)) {
          module.procedures.push_back(NameFromField(block.data(), block.size()));
          if (code_) object_.names.emplace_back(i, module.procedures.back());
        }
      } catch (const ReadFailure&) {
        // Not a name: the slot is left out like any other that reaches none.
      }
    }
  }

  struct ClassOfGuid {
    std::uint32_t address = 0;  // where the GUID was read; 0 for none yet
    const ControlClass* cls = nullptr;
    std::string type;
    // A class that is not intrinsic: its entry in the component table.
    std::optional<std::size_t> component;
  };

  // Controls of one class share their GUID, so few distinct addresses
  // recur: each is read once into a slot of its own (by its low bits) and
  // read again only when another took the slot.
  const ClassOfGuid& ClassAt(std::uint32_t address, const What& what) {
    ClassOfGuid& slot = guids_[(address >> 2) % kGuidCacheSize];
    if (slot.address == address && address != 0) return slot;
    const auto guid = Read<16>(OffsetOf(address), [&] { return what.Text() + " class GUID"; });
    slot.address = 0;  // until it is whole
    slot.cls = ControlClassOf(guid);
    slot.type = slot.cls ? std::string(slot.cls->name) : GuidText(guid);
    slot.component = slot.cls ? std::nullopt : ComponentOf(guid);
    slot.address = address;
    return slot;
  }

  void ReadControls(ModuleFacts& module, std::uint32_t infoAddress, const What& what) {
    const auto problem = [&] { return what.Text() + " object information"; };
    Record<kObjectInfoSize> info{};
    if (code_) {
      // Through the link table, which the code reader needs.
      object_.info = Read<kObjectInfoWithLinksSize>(OffsetOf(infoAddress), problem);
      std::memcpy(info.data(), object_.info->data(), info.size());
    } else {
      info = Read<kObjectInfoSize>(OffsetOf(infoAddress), problem);
    }
    const std::int32_t count = I32At<kObjectControlCount>(info);
    if (count <= 0) return;
    Table records(*this, OffsetOf(U32At<kObjectControlArray>(info)), kControlRecordSize,
                  static_cast<std::uint32_t>(count));
    // Room for a real object's controls at once; a hostile count grows as read.
    module.controls.reserve(std::min<std::size_t>(static_cast<std::uint32_t>(count), 1024));
    for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(count); ++i) {
      Take();
      const auto numbered = [&] { return what.Text() + " control " + std::to_string(i); };
      Record<kControlRecordSize> record;
      std::memcpy(record.data(), records.Entry(i, numbered), kControlRecordSize);
      ControlFacts& control = NewControl(module);
      Part([&] {
        NameInto(U32At<kControlName>(record), control.name, [&] { return numbered() + " name"; });
      });
      const auto named = [&] {
        return control.name.empty() ? numbered() : what.Text() + "." + control.name;
      };
      const What controlWhat(named);
      const ControlClass* cls = nullptr;
      std::optional<std::size_t> component;
      Part([&] {
        const ClassOfGuid& found = ClassAt(U32At<kControlGuid>(record), controlWhat);
        cls = found.cls;
        control.type = found.type;
        component = found.component;
      });
      if (component) {
        const ComponentClass& c = (*components_)[*component];
        control.ocx = c.ocx;
        if (!c.progId.empty()) control.type = c.progId;
      }
      Part([&] { ReadHandlers(control, i, cls, component, record, controlWhat); });
    }
  }

  // Reads exactly the slots the control has: a table is as long as its
  // control's slot count, and what follows it belongs to something else.
  void ReadHandlers(ControlFacts& control, std::uint32_t controlIndex, const ControlClass* cls,
                    std::optional<std::size_t> component, const Record<kControlRecordSize>& record,
                    const What& what) {
    const std::uint16_t slots = U16At<kControlSlotCount>(record);
    if (slots == 0) return;
    const ComponentClass* external = component ? &(*components_)[*component] : nullptr;
    if (external != nullptr && slots != ExtenderSlots() + external->dispids.size()) {
      out_.problems.push_back(what.Text() + ": " + std::to_string(slots) + " event slots for the " +
                              std::to_string(external->dispids.size()) +
                              " events of its class; its DISPIDs are left out (event table at " +
                              OffsetText(OffsetOf(U32At<kControlEventTable>(record))) + ")");
      external = nullptr;
      component.reset();
    }
    const std::int32_t at = OffsetOf(U32At<kControlEventTable>(record));
    eventTable_.resize(EventSlot(slots));
    const std::uint8_t* table = ReadSpan(eventTable_.data(), eventTable_.size(), at,
                                         [&] { return what.Text() + " event table"; });
    for (std::size_t slot = 0; slot < slots; ++slot) {
      // Most slots are empty: four at a time are passed over while they are.
      if (slots - slot >= 4) {
        std::uint64_t low, high;
        std::memcpy(&low, table + EventSlot(slot), sizeof low);
        std::memcpy(&high, table + EventSlot(slot) + sizeof low, sizeof high);
        if ((low | high) == 0) {
          slot += 3;
          continue;
        }
      }
      const std::uint32_t handler = U32Le(table + EventSlot(slot));
      if (handler == 0) continue;
      HandlerFacts& found = control.handlers.emplace_back();
      found.slot = static_cast<std::uint32_t>(slot);
      if (control.ocx) {
        NameActiveXEvent(found, external, component, slot);
      } else {
        found.named = EventNameInto(cls, slot, found.event);
      }
      found.offset = OffsetOf(handler);
      if (code_)
        object_.handlers.push_back({controlIndex,
                                    static_cast<std::uint32_t>(control.handlers.size() - 1),
                                    found.named, handler});
    }
  }

  std::size_t ExtenderSlots() const {
    return out_.runtime == Runtime::kVb5 ? kExtenderSlotsVb5 : kExtenderSlotsVb6;
  }

  // The component table, read when the first class that is not intrinsic
  // is met; the entry whose records carry the GUID.
  std::optional<std::size_t> ComponentOf(const Guid& guid) {
    if (!components_)
      components_ = ReadComponentTable(file_, map_, componentTable_, componentCount_,
                                       out_.runtime == Runtime::kVb5, out_.problems);
    for (std::size_t i = 0; i < components_->size(); ++i)
      if ((*components_)[i].single == guid || (*components_)[i].array == guid) return i;
    return std::nullopt;
  }

  // A handler of a control whose class the component table names. Below
  // the control's own events lie the extender's; each own event has its
  // DISPID, which names it when it is a standard one or the class's type
  // library is found.
  void NameActiveXEvent(HandlerFacts& found, const ComponentClass* external,
                        std::optional<std::size_t> component, std::size_t slot) {
    found.named = false;
    std::string_view name;
    const std::size_t extender = ExtenderSlots();
    if (slot < extender) {
      name = ExtenderEvent(slot, extender);
    } else if (external != nullptr && slot - extender < external->dispids.size()) {
      const std::int32_t dispid = external->dispids[slot - extender];
      found.dispid = dispid;
      name = StandardDispidEvent(dispid);
      if (name.empty())
        if (const CoclassEvents* events = EventsOf(*component)) name = events->EventOf(dispid);
    }
    if (name.empty()) {
      UnnamedEventInto(slot, found.event);
    } else {
      found.event.assign(name);
      found.named = true;
    }
  }

  // The events interface of a component's class: from the program's own
  // type library, else the folders'. Each is read once, when first asked.
  const CoclassEvents* EventsOf(std::size_t component) {
    if (resolved_.size() < components_->size()) resolved_.resize(components_->size());
    auto& slot = resolved_[component];
    if (slot) return *slot;
    const ComponentClass& c = (*components_)[component];
    // A user control of the program itself: the names it keeps of the
    // events it declares, if it keeps them all.
    const CoclassEvents* found = c.ocx.empty() ? DeclaredEventsOf(c.progId) : nullptr;
    if (found == nullptr && !ownLibrary_) ReadOwnLibrary();
    if (found == nullptr) found = ownLibrary_->Find(c.clsid, c.progId, c.interfaceA, c.interfaceB);
    if (found == nullptr && typeLibraries_)
      found = typeLibraries_->Index().Find(c.clsid, c.progId, c.interfaceA, c.interfaceB);
    slot = found;
    return found;
  }

  // Its ProgID is the project's name, a dot and the control's module name;
  // its events' DISPIDs are 1 to n in the order they are declared.
  const CoclassEvents* DeclaredEventsOf(std::string_view progId) {
    const std::size_t dot = progId.rfind('.');
    if (dot == std::string_view::npos) return nullptr;
    const std::string_view object = progId.substr(dot + 1);
    try {
      for (std::uint32_t i = 0; i < objectCount_; ++i) {
        const auto descriptor = RecordRead<kModuleDescriptorSize>(
            file_, Advance(objectDescriptors_, i * kModuleDescriptorSize));
        if ((U32At<kDescriptorKind>(descriptor) & kTypeUserControl) == 0) continue;
        const std::string name = ReadNameBlock(file_, OffsetOf(U32At<kDescriptorName>(descriptor)));
        if (!std::equal(name.begin(), name.end(), object.begin(), object.end(),
                        [](char a, char b) { return (a | 0x20) == (b | 0x20); }))
          continue;
        const std::vector<std::string> names = DeclaredEventNames(file_, map_, descriptor);
        if (names.empty()) return nullptr;
        CoclassEvents& events = declared_.emplace_back();
        events.progId = std::string(progId);
        for (std::size_t k = 0; k < names.size(); ++k)
          events.events.emplace_back(static_cast<std::int32_t>(k + 1), names[k]);
        return &events;
      }
    } catch (const ReadFailure&) {
      // No names where the structures behind them cannot be read.
    }
    return nullptr;
  }

  void ReadOwnLibrary() {
    ownLibrary_.emplace();
    if (!map_.usesSections()) return;
    try {
      const auto found = FindTypeLibResource(file_, peOffset_, map_);
      if (!found) return;
      TypeLibraryContents library = ReadTypeLibrary(file_, found->first, found->second);
      if (library.problem)
        out_.problems.push_back("TYPELIB resource at " + OffsetText(found->first) + ": " +
                                *library.problem);
      ownLibrary_->Add(std::move(library));
    } catch (const ReadFailure&) {
      out_.problems.push_back("the resource directory of the PE header at " +
                              OffsetText(peOffset_) + " cannot be read");
    }
  }

  InputFile& file_;
  ProgramDescription& out_;
  const ModuleReader& each_;
  bool literal_;
  bool locateCode_;
  AddressMap map_{};
  bool activeX_ = false;
  std::int32_t peOffset_ = 0;
  // With code to locate: its reader, and what it needs of the object being read.
  std::optional<CodeAddresses> code_;
  ObjectCode object_;
  std::size_t itemsLeft_;
  std::array<ClassOfGuid, kGuidCacheSize> guids_{};
  std::vector<std::uint8_t> eventTable_;
  std::int32_t mainStruct_ = 0;
  // The ProgIDs of the layouts' ActiveX controls by form and control name,
  // once a control needs one.
  std::optional<std::map<std::pair<std::string, std::string>, std::string>> progIds_;
  // One value for every module, and what the last module left in it.
  ModuleFacts module_;
  std::vector<ControlFacts> spareControls_;
  std::size_t spareControlsUsed_ = 0;
  std::vector<ProcedureFacts> spareCode_;
  // The external component table, once a control needs it, and what each
  // entry's class was found to raise.
  std::uint16_t componentCount_ = 0;
  std::uint32_t componentTable_ = 0;
  std::optional<std::vector<ComponentClass>> components_;
  std::vector<std::optional<const CoclassEvents*>> resolved_;
  std::optional<TypeLibraryIndex> ownLibrary_;
  // The object table, for the modules of the program's own user controls,
  // and the events those declare.
  std::uint16_t objectCount_ = 0;
  std::int32_t objectDescriptors_ = 0;
  std::deque<CoclassEvents> declared_;
  std::shared_ptr<const TypeLibraryFolders> typeLibraries_;
};

}  // namespace

std::string_view RuntimeName(Runtime runtime) {
  switch (runtime) {
    case Runtime::kVb5: return "VB5";
    case Runtime::kVb6: return "VB6";
    case Runtime::kUnknown: break;
  }
  return {};
}

std::string_view CodeKindName(CodeKind code) {
  switch (code) {
    case CodeKind::kNative: return "native";
    case CodeKind::kPCode: return "p-code";
    case CodeKind::kUnknown: break;
  }
  return {};
}

std::string HandlerLabel(const HandlerFacts& handler) {
  if (handler.named || !handler.dispid) return handler.event;
  return handler.event + " (DISPID " + std::to_string(*handler.dispid) + ")";
}

std::string_view ModuleKindName(ModuleKind kind) {
  switch (kind) {
    case ModuleKind::kModule: return "module";
    case ModuleKind::kForm: return "form";
    case ModuleKind::kMdiForm: return "MDI form";
    case ModuleKind::kClass: return "class";
    case ModuleKind::kUserControl: return "user control";
    case ModuleKind::kPropertyPage: return "property page";
    case ModuleKind::kUserDocument: return "user document";
    case ModuleKind::kDesigner: return "designer";
  }
  return {};
}

ProgramDescription DescribeProgram(std::string_view path) {
  return DescribeProgram(path, AnalyzeOptions{});
}

ProgramDescription DescribeProgram(std::string_view path, const AnalyzeOptions& options) {
  return DescribeProgram(path, options, CodeReading::kSkip);
}

ProgramDescription DescribeProgram(std::string_view path, const AnalyzeOptions& options,
                                   CodeReading code) {
  return DescribeProgram(Source::Path(path), options, code);
}

ProgramDescription DescribeProgram(std::string_view path, const AnalyzeOptions& options,
                                   CodeReading code, const ModuleReader& each) {
  return DescribeProgram(Source::Path(path), options, code, each);
}

ProgramDescription DescribeProgram(const Source& source, const AnalyzeOptions& options,
                                   CodeReading code) {
  std::vector<ModuleFacts> modules;
  ProgramDescription description = DescribeProgram(
      source, options, code,
      [&modules](const ProgramDescription&, ModuleFacts& m) { modules.push_back(std::move(m)); });
  description.modules = std::move(modules);
  return description;
}

ProgramDescription DescribeProgram(const Source& source, const AnalyzeOptions& options,
                                   CodeReading code, const ModuleReader& each) {
  ProgramDescription description;
  bool fileOpened = false;
  try {
    OpenedSource file(source, kDescriptionBlockSize);
    fileOpened = true;
    if (file.Unpack(options))
      Describer(file.file(), description, options, code, each).Run();
    else
      AddProblem(description, file.refusal());
    file.Close();
  } catch (const ItemLimitReached&) {
    try {
      AddProblem(description,
                 "more than " + std::to_string(options.maxNodes) +
                     " modules, controls, procedure slots and externals; the rest is left out");
    } catch (...) {
    }
  } catch (...) {
    // What the run would report: validation's reads, or memory running out.
    AddProblem(description,
               (fileOpened ? kReadFailureLine : kOpenFailureLine).substr(kErrorPrefix.size()));
  }
  return description;
}

}  // namespace kovrel
