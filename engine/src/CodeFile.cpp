#include "CodeFile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ObjectRecords.h"
#include "ReadingRules.h"
#include "Stages.h"
#include "ValidationSink.h"

namespace kovrel {

namespace {

constexpr std::size_t kPeEntryPoint = 0x28;

// VB header and project data, beyond ObjectRecords.h.
constexpr std::size_t kProjectDataSize = 0x23C;
constexpr std::size_t kProjectExternals = 0x234;
constexpr std::size_t kProjectExternalCount = 0x238;
constexpr std::size_t kExternalSize = 8;
constexpr std::uint32_t kExternalDeclare = 7;
// Declare descriptor: library, entry point (0 when declared by ordinal,
// which then is the u16 at +08).
constexpr std::size_t kDeclareSize = 12;
constexpr std::size_t kDeclareLibrary = 0x00;
constexpr std::size_t kDeclareFunction = 0x04;
constexpr std::size_t kDeclareOrdinal = 0x08;
constexpr std::uint32_t kMaxExternals = 1u << 16;

// Object information: the constant pool of P-code (count, array) and the
// default interface a call's HRESULT check names.
constexpr std::size_t kObjectInfoRead = 0x80;
constexpr std::size_t kObjectPoolCount = 0x28;  // u16
constexpr std::size_t kObjectPool = 0x34;
constexpr std::size_t kObjectInterface = 0x7C;

// The vtable offset of the first link-table entry, by kind of object.
std::uint32_t VtableBase(ModuleKind kind) {
  switch (kind) {
    case ModuleKind::kForm:
    case ModuleKind::kMdiForm: return 0x6F8;
    case ModuleKind::kUserControl:
    case ModuleKind::kPropertyPage: return 0x7A4;
    case ModuleKind::kClass: return 0x1C;
    default: return 0;
  }
}

template <std::size_t Size>
std::optional<Record<Size>> TryRead(InputFile& file, std::int32_t offset) {
  try {
    return RecordRead<Size>(file, offset);
  } catch (const ReadFailure&) {
    return std::nullopt;
  }
}

std::vector<std::uint32_t> ReadWords(InputFile& file, std::int32_t offset, std::uint32_t count) {
  std::vector<std::uint32_t> words;
  std::vector<std::uint8_t> bytes(std::size_t{4} * count);
  try {
    file.Seek(offset);
    file.ReadExact(bytes.data(), bytes.size());
  } catch (const ReadFailure&) {
    return words;
  }
  words.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) words[i] = U32Le(bytes.data() + 4 * i);
  return words;
}

}  // namespace

std::vector<std::uint32_t> DescribedStarts(const ProgramDescription& description) {
  std::vector<std::uint32_t> starts;
  for (const ModuleFacts& m : description.modules)
    for (const ProcedureFacts& p : m.code)
      if (!p.pcode) starts.push_back(p.address);
  // The tables list them in address order as a rule: a look, not a sort.
  if (!std::is_sorted(starts.begin(), starts.end())) std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  return starts;
}

void CodeFile::Load(InputFile& file, const AnalyzeOptions& options,
                    const ProgramDescription& description, std::vector<std::string>& problems) {
  ValidationSink validation;
  RunContext run{file, validation, options.literal};
  const auto mainStruct = ValidateImage(run);
  if (!mainStruct) {
    problems.push_back(validation.error);
    return;
  }
  map = run.map;
  const Record<kPeHeaderSize>& pe = run.pe;
  imports.Read(file, map, run.peOffset, problems);

  // The code section: the one holding the first procedure, else Sub Main,
  // else the entry point.
  const std::vector<std::uint32_t> starts = DescribedStarts(description);
  std::optional<SectionSpan> section;
  if (!starts.empty()) section = map.SectionOfAddress(starts.front());
  if (!section && description.subMainAddress)
    section = map.SectionOfAddress(*description.subMainAddress);
  if (!section) section = map.SectionOfRva(U32At<kPeEntryPoint>(pe));
  std::int64_t offset = 0, size = 0;
  std::uint32_t first = map.imageBase();
  const std::int64_t length = file.OpenedLength();
  if (section) {
    offset = section->rawOffset;
    size = section->rawSize;
    first = map.imageBase() + section->virtualAddress;
  } else if (!map.usesSections()) {
    first = FixedImageBase;
    size = length;
  } else {
    problems.push_back("no section holds the code, at entry point " +
                       OffsetText(static_cast<std::int32_t>(U32At<kPeEntryPoint>(pe))));
  }
  if (length >= 0) size = std::min<std::int64_t>(size, std::max<std::int64_t>(length - offset, 0));
  size = std::min<std::int64_t>(size, static_cast<std::int64_t>(kMaxCodeBytes));
  size = std::min<std::int64_t>(size, std::int64_t{0xFFFFFFFF} - first);
  if (size > 0 && offset <= INT32_MAX) {
    code.resize(static_cast<std::size_t>(size));
    try {
      file.Seek(static_cast<std::int32_t>(offset));
      file.ReadExact(code.data(), code.size());
    } catch (const ReadFailure&) {
      problems.push_back("the code section cannot be read at " +
                         OffsetText(static_cast<std::int32_t>(offset)));
      code.clear();
    }
  }
  view.bytes = code.data();
  view.first = first;
  view.end = first + static_cast<std::uint32_t>(code.size());
  view.imports = &imports;
  view.importFlags.assign(imports.functions().size(), 0);
  for (std::size_t i = 0; i < imports.functions().size(); ++i) {
    const std::string& f = imports.functions()[i].function;
    if (f == "__vbaErrorOverflow") view.importFlags[i] |= CodeView::kNoReturn;
    if (f == "__vbaHresultCheckObj") view.importFlags[i] |= CodeView::kHresultCheck;
  }
  view.literalEnd = view.end;
  for (const std::uint32_t s : starts)
    if (view.Inside(s)) {
      view.literalEnd = s;
      break;
    }
  if (description.subMainAddress && view.Inside(*description.subMainAddress))
    view.literalEnd = std::min(view.literalEnd, *description.subMainAddress);

  // The Declares by their descriptors, which the stubs push.
  const auto header = TryRead<kHeaderSize>(file, *mainStruct);
  if (!header) return;
  const auto data =
      TryRead<kProjectDataSize>(file, map.OffsetOfAddress(U32At<kHeaderProjectData>(*header)));
  if (!data) return;
  const std::uint32_t externals = U32At<kProjectExternals>(*data);
  const std::uint32_t externalCount = std::min(
      U32At<kProjectExternalCount>(*data),
      std::min<std::uint32_t>(kMaxExternals, static_cast<std::uint32_t>(std::min<std::size_t>(
                                                 options.maxNodes, kMaxExternals))));
  for (std::uint32_t i = 0; i < externalCount; ++i) {
    const auto entry = TryRead<kExternalSize>(
        file,
        Advance(map.OffsetOfAddress(externals), static_cast<std::uint32_t>(i * kExternalSize)));
    if (!entry) break;
    if (U32At<0>(*entry) != kExternalDeclare) continue;
    const std::uint32_t d = U32At<4>(*entry);
    const auto declare = TryRead<kDeclareSize>(file, map.OffsetOfAddress(d));
    if (!declare) continue;
    DeclareFacts facts;
    try {
      facts.library = ReadNameBlock(file, map.OffsetOfAddress(U32At<kDeclareLibrary>(*declare)));
      const std::uint32_t function = U32At<kDeclareFunction>(*declare);
      facts.function = function == 0 ? "#" + std::to_string(U16At<kDeclareOrdinal>(*declare))
                                     : ReadNameBlock(file, map.OffsetOfAddress(function));
    } catch (const ReadFailure&) {
      continue;
    }
    view.declares.emplace_back(d, static_cast<std::uint32_t>(declares.size()));
    declares.push_back(std::move(facts));
  }
  std::sort(view.declares.begin(), view.declares.end());

  // Each module's object information.
  objects.assign(description.modules.size(), {});
  const auto table =
      TryRead<kObjectTableSize>(file, map.OffsetOfAddress(U32At<kProjectObjectTable>(*data)));
  if (!table) return;
  const std::int32_t descriptors = map.OffsetOfAddress(U32At<kObjectDescriptors>(*table));
  const std::size_t count = std::min<std::size_t>(U16At<kObjectCount>(*table), objects.size());
  const bool pcode = description.code == CodeKind::kPCode;
  for (std::size_t i = 0; i < count; ++i) {
    const auto descriptor = TryRead<kModuleDescriptorSize>(
        file, Advance(descriptors, static_cast<std::uint32_t>(i * kModuleDescriptorSize)));
    if (!descriptor) break;
    const std::int32_t at = map.OffsetOfAddress(U32At<kDescriptorObjectInfo>(*descriptor));
    const auto info = TryRead<kObjectInfoRead>(file, at);
    if (!info) continue;
    ModuleObject& object = objects[i];
    const ModuleFacts& module = description.modules[i];
    if (pcode) {
      object.hasPool = true;
      object.poolCount = U16At<kObjectPoolCount>(*info);
      if (object.poolCount != 0)
        object.pool =
            ReadWords(file, map.OffsetOfAddress(U32At<kObjectPool>(*info)), object.poolCount);
      continue;
    }
    const std::uint32_t base = VtableBase(module.kind);
    if (base == 0 || (U32At<kDescriptorKind>(*descriptor) & kTypeHasOptionalInfo) == 0) continue;
    object.own.iid = U32At<kObjectInterface>(*info);
    object.own.base = base;
    const std::uint16_t links = U16At<kObjectLinkCount>(*info);
    if (links != 0)
      object.own.links =
          ReadWords(file, map.OffsetOfAddress(U32At<kObjectLinkTable>(*info)), links);
  }
}

}  // namespace kovrel
