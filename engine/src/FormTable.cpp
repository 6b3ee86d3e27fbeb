// ReadForms: the form table the VB header points at, each entry matched to
// its object by GUID, and each entry's layout read in one piece and decoded.
#include "FormTable.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FormLayouts.h"
#include "InputFile.h"
#include "ObjectRecords.h"
#include "OpenSource.h"
#include "ReadingRules.h"
#include "Stages.h"
#include "ValidationSink.h"
#include "kovrel/Forms.h"

namespace kovrel {
namespace {

// Form table entry, 0x50 bytes.
constexpr std::size_t kFormEntrySize = 0x50;
constexpr std::size_t kFormEntryGuid = 0x04;
constexpr std::size_t kFormEntryLayoutSize = 0x40;
constexpr std::size_t kFormEntryLayout = 0x48;

// No real layout comes near this; a larger recorded size is not read.
constexpr std::uint32_t kMaxLayoutSize = 16u << 20;

using GuidBytes = std::array<std::uint8_t, 16>;

// Thrown by ReadInto and by the checks in this reader, with the problem's full text. Part turns it
// into an entry in out.problems; ReadTable also catches it once, drops the text and retries entry
// by entry.
struct Unreadable {
  std::string text;
};

struct FormObject {
  std::string name;
  std::uint32_t type = 0;
};

class FormReader {
 public:
  FormReader(InputFile& file, const AddressMap& map, FormsDescription& out, LayoutBudget& budget,
             const std::function<void(FormLayout&)>& each)
      : file_(file), map_(map), out_(out), budget_(budget), each_(each) {}

  void Run(std::int32_t mainStruct) {
    Record<kHeaderSize> header{};
    // Without the header there is no count and no table address, so this failure ends the run with
    // its one problem.
    if (!Part([&] { header = Read<kHeaderSize>(mainStruct, "VB header"); })) return;
    const std::uint16_t count = U16At<kHeaderFormCount>(header);
    if (count == 0) return;
    // The result is ignored on purpose: objects gathered before a failure stay in objects_, and
    // the table is read regardless. An entry left without its object can still be taken as a form
    // by its root class.
    Part([&] { ReadObjects(U32At<kHeaderProjectData>(header)); });
    ReadTable(OffsetOf(U32At<kHeaderFormTable>(header)), count);
  }

 private:
  std::int32_t OffsetOf(std::uint32_t address) const { return map_.OffsetOfAddress(address); }

  // Runs one step and reports whether it finished. Only Unreadable is caught; anything else, such
  // as running out of memory, passes through to the caller of ReadFormTable.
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

  // Turns a ReadFailure into Unreadable, naming what was being read and where. A negative offset
  // ends up here too, since Seek refuses it; a size of zero reads nothing and succeeds.
  void ReadInto(std::uint8_t* buffer, std::size_t size, std::int32_t offset,
                const std::string& what) {
    try {
      file_.Seek(offset);
      file_.ReadExact(buffer, size);
    } catch (const ReadFailure&) {
      throw Unreadable{what + " cannot be read at " + OffsetText(offset)};
    }
  }

  template <std::size_t Size>
  Record<Size> Read(std::int32_t offset, const std::string& what) {
    Record<Size> r;
    ReadInto(r.data(), Size, offset, what);
    return r;
  }

  // The objects that own a layout (forms, MDI forms, user controls,
  // property pages), by the GUID their form-table entry carries.
  void ReadObjects(std::uint32_t projectData) {
    // Reads just far enough to include the four bytes of the object table's address.
    const auto data = Read<kProjectObjectTable + 4>(OffsetOf(projectData), "project data");
    const std::int32_t tableAt = OffsetOf(U32At<kProjectObjectTable>(data));
    const auto table = Read<kObjectTableSize>(tableAt, "object table");
    // Tested before the count and the descriptors' address are taken from the same record, so a
    // wrong table does not size the buffer below.
    if (U32At<kObjectTableMarker>(table) != kObjectTableMarkerValue)
      throw Unreadable{"object table has no FFFFFFFF marker at " +
                       OffsetText(Advance(tableAt, kObjectTableMarker))};
    const std::uint16_t count = U16At<kObjectCount>(table);
    std::vector<std::uint8_t> descriptors(std::size_t{count} * kModuleDescriptorSize);
    ReadInto(descriptors.data(), descriptors.size(), OffsetOf(U32At<kObjectDescriptors>(table)),
             "object descriptors");
    for (std::uint16_t i = 0; i < count; ++i) {
      ModuleDescriptor d;
      std::memcpy(d.data(), descriptors.data() + std::size_t{i} * kModuleDescriptorSize, d.size());
      const std::uint32_t type = U32At<kDescriptorKind>(d);
      // Three conditions must hold: the optional information bit is set, the designer bit is
      // clear, and at least one of the form, user control and page or document bits is set.
      if ((type & kTypeHasOptionalInfo) == 0 || (type & kTypeDesigner) != 0) continue;
      if ((type & (kTypeForm | kTypeUserControl | kTypePageOrDocument)) == 0) continue;
      const std::string what = "object " + std::to_string(i);
      // Each object has its own Part, so a broken one costs only itself. The return inside leaves
      // this object, not the loop.
      Part([&] {
        const auto info = Read<kObjectInfoSize>(OffsetOf(U32At<kDescriptorObjectInfo>(d)),
                                                what + " object information");
        if (U32At<kObjectGuidCount>(info) == 0) return;
        // Two steps lead to the GUID: the object information gives the address of a list of
        // addresses, and the list's first four bytes give the address of the 16 GUID bytes. Later
        // GUIDs in the list are not looked at.
        const auto first = Read<4>(OffsetOf(U32At<kObjectGuids>(info)), what + " GUIDs");
        const auto guid = Read<16>(OffsetOf(U32Le(first.data())), what + " GUID");
        FormObject object;
        object.type = type;
        // ReadFailure is not what Part catches; unconverted, it would end the whole read instead
        // of this object.
        try {
          object.name = ReadNameBlock(file_, OffsetOf(U32At<kDescriptorName>(d)));
        } catch (const ReadFailure&) {
          throw Unreadable{what + " name cannot be read"};
        }
        // With a duplicate GUID the first object stays and the later one is dropped without a
        // problem.
        objects_.emplace(guid, std::move(object));
      });
    }
  }

  // Entries are read all at once; where the table does not fit in the file,
  // one by one, so those before the break are still read.
  void ReadTable(std::int32_t table, std::uint16_t count) {
    std::vector<std::uint8_t> entries(std::size_t{count} * kFormEntrySize);
    std::size_t held = count;
    try {
      ReadInto(entries.data(), entries.size(), table, "form table");
    } catch (const Unreadable&) {
      // Starts over and counts whole entries only. With 5 entries at offset 1000 in a file of 1200
      // bytes, entries 0 and 1 end at 1080 and 1160, entry 2 would end at 1240 and fails, so held
      // is 2 and one problem is recorded.
      held = 0;
      for (; held < count; ++held) {
        const std::int32_t at = Advance(table, static_cast<std::uint32_t>(held * kFormEntrySize));
        if (!Part([&] {
              ReadInto(entries.data() + held * kFormEntrySize, kFormEntrySize, at,
                       "form table entry " + std::to_string(held) + " of " + std::to_string(count));
            }))
          break;
      }
    }
    // An exhausted budget stops the remaining entries; an unreadable one only adds its problem and
    // the loop goes on.
    for (std::size_t i = 0; i < held && !budget_.exhausted; ++i) {
      Record<kFormEntrySize> entry;
      std::memcpy(entry.data(), entries.data() + i * kFormEntrySize, entry.size());
      Part([&] { ReadEntry(i, entry); });
    }
  }

  void ReadEntry(std::size_t i, const Record<kFormEntrySize>& entry) {
    GuidBytes guid;
    std::memcpy(guid.data(), entry.data() + kFormEntryGuid, guid.size());
    const auto object = objects_.find(guid);
    const std::string what = "form table entry " + std::to_string(i);
    const std::uint32_t size = U32At<kFormEntryLayoutSize>(entry);
    const std::int32_t at = OffsetOf(U32At<kFormEntryLayout>(entry));
    if (size > kMaxLayoutSize)
      throw Unreadable{what + " gives its layout " + std::to_string(size) +
                       " bytes, more than any form holds"};
    // Read straight into the form, which keeps the bytes its values point into.
    FormLayout& form = form_;
    std::vector<std::uint8_t>& layout = form.bytes;
    layout.resize(size);
    ReadInto(layout.data(), layout.size(), at, what + " layout");
    // Designers keep layouts too; theirs are not forms.
    const auto kind = size >= kLayoutHeaderSize
                          ? FormKindOfRootClass(U32Le(layout.data() + kLayoutRootClass))
                          : std::nullopt;
    if (object == objects_.end() && !kind) return;
    // One value for every form: what each leaves in it is room for the next.
    DecodeFormLayout(layout, at,
                     object != objects_.end() ? std::string_view(object->second.name) : "", budget_,
                     form);
    if (object == objects_.end())
      form.problems.push_back(form.name + ": " + what + " matches no object's GUID");
    each_(form);
  }

  InputFile& file_;
  const AddressMap& map_;
  FormsDescription& out_;
  LayoutBudget& budget_;
  const std::function<void(FormLayout&)>& each_;
  std::map<GuidBytes, FormObject> objects_;
  FormLayout form_;
};

}  // namespace

void ReadFormTable(InputFile& file, const AddressMap& map, std::int32_t mainStruct,
                   FormsDescription& out, LayoutBudget& budget,
                   const std::function<void(FormLayout&)>& each) {
  FormReader(file, map, out, budget, each).Run(mainStruct);
}

void ReadFormTable(InputFile& file, const AddressMap& map, std::int32_t mainStruct,
                   FormsDescription& out, LayoutBudget& budget) {
  ReadFormTable(file, map, mainStruct, out, budget,
                [&out](FormLayout& form) { out.forms.push_back(std::move(form)); });
}

namespace {

// What both forms of ReadForms share: into holds the problems, and the forms
// unless each takes them.
void ReadFormsInto(const Source& source, const AnalyzeOptions& options, FormsDescription& forms,
                   const std::function<void(FormLayout&)>& each) {
  bool fileOpened = false;
  try {
    OpenedSource opened(source, InputFile::kBlockSize);
    fileOpened = true;
    if (!opened.Unpack(options)) {
      forms.problems.push_back(opened.refusal());
      return;
    }
    InputFile& file = opened.file();
    ValidationSink validation;
    RunContext validate{file, validation, options.literal};
    const auto mainStruct = ValidateImage(validate);
    if (!mainStruct) {
      forms.problems.push_back(validation.error);
      return;
    }
    LayoutBudget budget;
    budget.itemsLeft = std::max<std::size_t>(options.maxNodes, 1);
    ReadFormTable(file, validate.map, *mainStruct, forms, budget, each);
    opened.Close();
    if (budget.exhausted)
      AddProblem(forms, "more than " + std::to_string(options.maxNodes) +
                            " forms, controls and menus; the rest is left out");
  } catch (...) {
    // What the run would report: validation's reads, or memory running out.
    AddProblem(forms,
               (fileOpened ? kReadFailureLine : kOpenFailureLine).substr(kErrorPrefix.size()));
  }
}

}  // namespace

FormsDescription ReadForms(std::string_view path, const AnalyzeOptions& options) {
  return ReadForms(Source::Path(path), options);
}

FormsDescription ReadForms(std::string_view path, const AnalyzeOptions& options,
                           const std::function<void(FormLayout&)>& each) {
  return ReadForms(Source::Path(path), options, each);
}

FormsDescription ReadForms(const Source& source, const AnalyzeOptions& options) {
  FormsDescription forms;
  ReadFormsInto(source, options, forms,
                [&forms](FormLayout& form) { forms.forms.push_back(std::move(form)); });
  return forms;
}

FormsDescription ReadForms(const Source& source, const AnalyzeOptions& options,
                           const std::function<void(FormLayout&)>& each) {
  FormsDescription forms;
  ReadFormsInto(source, options, forms, each);
  return forms;
}

}  // namespace kovrel
