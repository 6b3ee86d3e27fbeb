#include "UpxImage.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string_view>

#include "AddressMap.h"
#include "Decompress.h"
#include "ReadingRules.h"

namespace kovrel {
namespace {

// DOS header and PE header as the packer leaves them.
constexpr std::size_t kDosHeaderSize = 64;
constexpr std::size_t kDosLfanew = 0x3C;
constexpr std::size_t kPeSize = 248;  // signature, COFF header, PE32 optional header
constexpr std::size_t kPeMachine = 0x04;
constexpr std::size_t kPeSectionCount = 0x06;
constexpr std::size_t kPeOptionalSize = 0x14;
constexpr std::size_t kPeCharacteristics = 0x16;
constexpr std::size_t kPeMagic = 0x18;
constexpr std::size_t kPeSizeOfCode = 0x18 + 0x04;
constexpr std::size_t kPeEntryPoint = 0x18 + 0x10;
constexpr std::size_t kPeBaseOfCode = 0x18 + 0x14;
constexpr std::size_t kPeImageBase = 0x18 + 0x1C;
constexpr std::size_t kPeSectionAlignment = 0x18 + 0x20;
constexpr std::size_t kPeSizeOfImage = 0x18 + 0x38;
constexpr std::size_t kPeDirectories = 0x18 + 0x60;  // 16 of {RVA, size}
constexpr std::size_t kDirImports = 1, kDirResources = 2;
constexpr std::uint16_t kI386 = 0x14C, kPe32 = 0x10B, kOptionalSize = 0xE0;
constexpr std::uint16_t kRelocsStripped = 0x0001;

// Section header.
constexpr std::size_t kSectionSize = 40;
constexpr std::size_t kSectionVirtualSize = 0x08;
constexpr std::size_t kSectionVirtualAddress = 0x0C;
constexpr std::size_t kSectionRawSize = 0x10;
constexpr std::size_t kSectionRawOffset = 0x14;
constexpr std::size_t kMaxSections = AddressMap::kMaxSections;

// The pack header: 32 bytes, found within a window before the second
// section's file data.
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kWindowBefore = 64;
constexpr std::size_t kWindowSize = 1024;
constexpr std::uint8_t kMagic[4] = {'U', 'P', 'X', '!'};
constexpr std::size_t kHeaderVersion = 4, kHeaderFormat = 5, kHeaderMethod = 6;
constexpr std::size_t kHeaderUnpackedSum = 8, kHeaderPackedSum = 0x0C;
constexpr std::size_t kHeaderUnpackedSize = 0x10, kHeaderPackedSize = 0x14;
constexpr std::size_t kHeaderFilter = 0x1C, kHeaderFilterCto = 0x1D, kHeaderChecksum = 0x1F;
constexpr std::uint8_t kFormatWin32Pe = 9;
constexpr std::size_t kMaxVersionText = 15;

// The blocks after the original section table, told apart by their length.
constexpr std::size_t kImportsBlock = 8, kRelocationsBlock = 5, kResourcesBlock = 2;

// Import list entries.
constexpr std::uint8_t kImportEnd = 0x00, kImportByName = 0x01, kImportKernelOrdinal = 0xFE,
                       kImportByOrdinal = 0xFF;
constexpr std::size_t kMaxName = 256;
constexpr std::size_t kDescriptorSize = 20;
constexpr std::size_t kDescriptorName = 0x0C, kDescriptorIat = 0x10;
constexpr std::uint32_t kOrdinalFlag = 0x80000000;

// Resource directories.
constexpr std::size_t kResourceDirectorySize = 16;
constexpr std::size_t kResourceEntrySize = 8;
constexpr std::size_t kResourceLeafSize = 16;
constexpr std::uint32_t kResourceSubdirectory = 0x80000000;
constexpr std::uint32_t kResourceNamed = 0x80000000;
constexpr std::size_t kMaxResourceNodes = 1 << 16;
constexpr std::uint32_t kIconGroup = 14;

// Compressed data are read this much at a time, so a file shorter than its
// header claims fails a read before memory for all of it is taken.
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

/// A check failed: the refusal's reason.
struct Refusal {
  std::string reason;
};

[[noreturn]] void Refuse(std::string reason) {
  throw Refusal{std::move(reason)};
}

// Fields of the unpacked data, where a bound that does not hold refuses
// the file for what was being read.
std::uint32_t Le32(std::span<const std::uint8_t> bytes, std::uint64_t at, const char* what) {
  if (at > bytes.size() || bytes.size() - at < 4) Refuse(what);
  return U32Le(bytes.data() + at);
}

std::uint16_t Le16(std::span<const std::uint8_t> bytes, std::uint64_t at, const char* what) {
  if (at > bytes.size() || bytes.size() - at < 2) Refuse(what);
  return U16Le(bytes.data() + at);
}

// A write into a buffer of the unpacker's own, whose room was made for it.
void PutLe32(std::uint8_t* at, std::uint32_t value) {
  for (unsigned i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

constexpr std::uint32_t SwapBytes(std::uint32_t v) {
  return v >> 24 | (v >> 8 & 0xFF00) | (v << 8 & 0xFF0000) | v << 24;
}

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

/// Reads size bytes of the packed file at a 64-bit offset.
void ReadPacked(InputFile& file, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
  if (offset > INT32_MAX) throw ReadFailure{};
  file.Seek(static_cast<std::int32_t>(offset));
  file.ReadExact(out, size);
}

std::uint32_t ReadPacked32(InputFile& file, std::uint64_t offset) {
  std::uint8_t b[4];
  ReadPacked(file, offset, b, 4);
  return U32Le(b);
}

struct PackedSection {
  std::uint32_t virtualSize, virtualAddress, rawSize, rawOffset;
};

struct PackedFile {
  std::int32_t peOffset = 0;
  Record<kPeSize> pe{};
  std::vector<PackedSection> sections;
  AddressMap map;

  std::uint32_t Directory(std::size_t index) const {
    return U32Le(pe.data() + kPeDirectories + 8 * index);
  }
  /// File offset of a relative address some section's file data hold.
  std::uint64_t OffsetOf(std::uint32_t rva, const char* what) const {
    const auto at = map.FileOffsetOfRva(rva);
    if (!at) Refuse(what);
    return static_cast<std::uint64_t>(*at);
  }
};

/// The packed file's headers, when they are laid out as the packer lays
/// them: the first section without file data, the entry point in the second.
std::optional<PackedFile> ReadPackedHeaders(InputFile& file) {
  PackedFile packed;
  const auto dos = RecordRead<kDosHeaderSize>(file, 0);
  if (dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
  packed.peOffset = I32At<kDosLfanew>(dos);
  if (packed.peOffset < 0) return std::nullopt;
  packed.pe = RecordRead<kPeSize>(file, packed.peOffset);
  if (std::memcmp(packed.pe.data(), "PE\0\0", 4) != 0) return std::nullopt;
  const std::size_t count = U16At<kPeSectionCount>(packed.pe);
  if (count < 2 || count > kMaxSections) return std::nullopt;
  const std::uint64_t tableAt =
      std::uint64_t(packed.peOffset) + 0x18 + U16At<kPeOptionalSize>(packed.pe);
  std::vector<std::uint8_t> table(count * kSectionSize);
  ReadPacked(file, tableAt, table.data(), table.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* s = table.data() + i * kSectionSize;
    packed.sections.push_back({U32Le(s + kSectionVirtualSize), U32Le(s + kSectionVirtualAddress),
                               U32Le(s + kSectionRawSize), U32Le(s + kSectionRawOffset)});
  }
  const PackedSection& first = packed.sections[0];
  const PackedSection& second = packed.sections[1];
  const std::uint32_t entry = U32At<kPeEntryPoint>(packed.pe);
  if (first.rawSize != 0 || entry < second.virtualAddress ||
      entry - second.virtualAddress >= std::max(second.virtualSize, second.rawSize))
    return std::nullopt;
  Record<kPeHeaderSize> head;
  std::copy_n(packed.pe.begin(), kPeHeaderSize, head.begin());
  packed.map = AddressMap::FromSectionTable(file, packed.peOffset, head);
  return packed;
}

struct PackHeader {
  std::uint64_t at = 0;  // file offset
  Record<kHeaderSize> bytes{};
  std::optional<std::string> version;
};

bool ChecksumHolds(const std::uint8_t* h) {
  unsigned sum = 0;
  for (std::size_t i = 4; i < kHeaderChecksum; ++i) sum += h[i];
  return sum % 251 == h[kHeaderChecksum];
}

/// The first pack header in the window whose checksum holds; a magic
/// without one refuses the file.
std::optional<PackHeader> FindPackHeader(InputFile& file, const PackedFile& packed) {
  const std::uint64_t raw = packed.sections[1].rawOffset;
  const std::uint64_t start = raw > kWindowBefore ? raw - kWindowBefore : 0;
  // As much of the window as the file holds.
  std::array<std::uint8_t, kWindowSize> window{};
  std::size_t got = 0;
  try {
    for (; got < kWindowSize; got += kHeaderSize)
      ReadPacked(file, start + got, window.data() + got, kHeaderSize);
  } catch (const ReadFailure&) {
  }
  bool magic = false;
  for (std::size_t i = 0; i + sizeof kMagic <= got; ++i) {
    if (std::memcmp(window.data() + i, kMagic, sizeof kMagic) != 0) continue;
    magic = true;
    if (i + kHeaderSize > got || !ChecksumHolds(window.data() + i)) continue;
    PackHeader header;
    header.at = start + i;
    std::copy_n(window.begin() + static_cast<std::ptrdiff_t>(i), kHeaderSize, header.bytes.begin());
    // The packer's version text, with its NUL, ends right before the magic.
    const std::size_t end = i > 0 && window[i - 1] == 0 ? i - 1 : 0;
    std::size_t from = end;
    while (from > 0 && end - from < kMaxVersionText && window[from - 1] >= 0x20 &&
           window[from - 1] < 0x7F)
      --from;
    if (from < end && (from == 0 || window[from - 1] == 0))
      header.version.emplace(reinterpret_cast<const char*>(window.data() + from), end - from);
    return header;
  }
  if (magic) Refuse("checksum");
  return std::nullopt;
}

bool KnownFilter(std::uint8_t id) {
  switch (id) {
    case 0x00:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x14:
    case 0x15:
    case 0x16:
    case 0x24:
    case 0x25:
    case 0x26:
    case 0x46:
    case 0x49: return true;
    default: return false;
  }
}

/// Undoes the call/jump filter over code, whose first byte lies at addvalue
/// from the start of the unpacked data.
void Unfilter(std::span<std::uint8_t> code, std::uint8_t id, std::uint8_t cto,
              std::uint32_t addvalue) {
  const std::size_t size = code.size();
  if (size < 6) return;  // never filtered
  const bool cto8 = id >= 0x24;
  if (cto8 && size > 0xFFFFFF) return;
  const bool calls = id != 0x12 && id != 0x15 && id != 0x25;
  const bool jumps = id != 0x11 && id != 0x14 && id != 0x24;
  const bool bigEndian = id >= 0x14;
  const bool jcc = id == 0x49;
  std::size_t lastEnd = 0;  // just past the last operand restored
  for (std::size_t p = 0; p + 5 < size;) {
    const std::uint8_t b = code[p];
    const bool candidate =
        (calls && b == 0xE8) || (jumps && b == 0xE9) ||
        (jcc && p > 0 && (b & 0xF0) == 0x80 && code[p - 1] == 0x0F && p != lastEnd);
    if (!candidate || (cto8 && code[p + 1] != cto)) {
      ++p;
      continue;
    }
    std::uint8_t* operand = code.data() + p + 1;
    const std::uint32_t stored =
        bigEndian ? std::uint32_t{operand[0]} << 24 | std::uint32_t{operand[1]} << 16 |
                        std::uint32_t{operand[2]} << 8 | std::uint32_t{operand[3]}
                  : U32Le(operand);
    std::uint32_t value = stored - static_cast<std::uint32_t>(p + 1) - addvalue;
    if (cto8) value -= std::uint32_t{cto} << 24;
    for (int i = 0; i < 4; ++i) operand[i] = static_cast<std::uint8_t>(value >> (8 * i));
    p += 5;
    lastEnd = p;
  }
}

/// The original headers, kept after the image in the unpacked data, and
/// the blocks that follow them.
class KeptHeaders {
 public:
  /// data: all the unpacked data; rvamin: where they start in the image.
  KeptHeaders(std::span<const std::uint8_t> data, std::uint64_t rvamin, std::size_t maxImage);

  std::uint32_t Pe32(std::size_t field) const { return U32Le(bytes_.data() + field); }
  std::uint16_t Pe16(std::size_t field) const { return U16Le(bytes_.data() + field); }
  std::uint32_t Directory(std::size_t index) const { return Pe32(kPeDirectories + 8 * index); }
  std::uint32_t DirectorySize(std::size_t index) const {
    return Pe32(kPeDirectories + 8 * index + 4);
  }
  std::uint32_t Section(std::size_t i, std::size_t field) const {
    return Pe32(kPeSize + i * kSectionSize + field);
  }
  /// The PE header and the section table, as the original file had them.
  std::span<const std::uint8_t> Bytes() const { return bytes_; }

  std::size_t count = 0;
  std::uint64_t rvamin = 0, newvsize = 0, sizeOfImage = 0;
  bool imports = false, relocations = false, resources = false;
  std::uint64_t importList = 0, importNames = 0, relocationList = 0;
  std::uint16_t iconGroups = 0;

 private:
  std::vector<std::uint8_t> bytes_;
};

KeptHeaders::KeptHeaders(std::span<const std::uint8_t> data, std::uint64_t base,
                         std::size_t maxImage)
    : rvamin(base) {
  const std::uint64_t total = data.size();
  if (total < 4 + kPeSize) Refuse("header");
  const std::uint64_t at = Le32(data, total - 4, "header");
  if (at > total - 4 - kPeSize) Refuse("header");
  const auto pe = data.subspan(at, kPeSize);
  if (std::memcmp(pe.data(), "PE\0\0", 4) != 0 || Le16(pe, kPeMachine, "header") != kI386 ||
      Le16(pe, kPeOptionalSize, "header") != kOptionalSize || Le16(pe, kPeMagic, "header") != kPe32)
    Refuse("header");
  count = Le16(pe, kPeSectionCount, "header");
  if (count < 1 || count > kMaxSections) Refuse("header");
  const std::uint64_t sectionsEnd = at + kPeSize + kSectionSize * count;
  if (sectionsEnd > total - 4) Refuse("header");
  bytes_.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                data.begin() + static_cast<std::ptrdiff_t>(sectionsEnd));

  sizeOfImage = Pe32(kPeSizeOfImage);
  const std::uint32_t alignment = Pe32(kPeSectionAlignment);
  if (sizeOfImage > maxImage || alignment == 0 || !std::has_single_bit(alignment)) Refuse("header");
  std::uint64_t previousEnd = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t va = Section(i, kSectionVirtualAddress);
    const std::uint64_t end = va + std::max<std::uint32_t>(Section(i, kSectionVirtualSize), 1);
    if (va < previousEnd || end > sizeOfImage) Refuse("header");
    previousEnd = end;
  }
  newvsize = AlignUp(previousEnd, alignment);
  if (Section(0, kSectionVirtualAddress) != rvamin || newvsize > sizeOfImage ||
      newvsize - rvamin > at)
    Refuse("header");

  // What follows the section table, told apart by its length: imports,
  // relocations, resources, each there or not.
  std::uint64_t rest = total - 4 - sectionsEnd;
  std::uint64_t block = sectionsEnd;
  imports = rest >= kImportsBlock;
  if (imports) {
    importList = Le32(data, block, "header");
    importNames = Le32(data, block + 4, "header");
    block += kImportsBlock;
    rest -= kImportsBlock;
  }
  relocations = rest >= kRelocationsBlock;
  if (relocations) {
    relocationList = Le32(data, block, "header");
    block += kRelocationsBlock;
    rest -= kRelocationsBlock;
  }
  resources = rest >= kResourcesBlock;
  if (resources) {
    iconGroups = Le16(data, block, "header");
    rest -= kResourcesBlock;
  }
  if (rest != 0) Refuse("header");
  // The blocks agree with the directories the header keeps.
  const bool stripped = (Pe16(kPeCharacteristics) & kRelocsStripped) != 0;
  if (resources != (DirectorySize(kDirResources) != 0) || (relocations && stripped) ||
      (imports && Directory(kDirImports) == 0))
    Refuse("header");
  if (imports && importList != newvsize - rvamin) Refuse("imports");
}

/// The rebuild's writes, each checked to lie inside the image from floor
/// on (the header area below the first section is the unpacker's own).
class ImageWriter {
 public:
  ImageWriter(std::span<std::uint8_t> image, std::uint64_t floor) : image_(image), floor_(floor) {}

  std::span<std::uint8_t> Span(std::uint64_t rva, std::uint64_t size, const char* what) {
    if (rva < floor_ || rva > image_.size() || size > image_.size() - rva) Refuse(what);
    return image_.subspan(rva, size);
  }
  std::uint32_t Get32(std::uint64_t rva, const char* what) {
    return U32Le(Span(rva, 4, what).data());
  }
  void Put32(std::uint64_t rva, std::uint32_t value, const char* what) {
    PutLe32(Span(rva, 4, what).data(), value);
  }
  void PutBytes(std::uint64_t rva, std::span<const std::uint8_t> bytes, const char* what) {
    std::copy(bytes.begin(), bytes.end(), Span(rva, bytes.size(), what).begin());
  }
  void PutText(std::uint64_t rva, std::string_view text, const char* what) {
    const auto into = Span(rva, text.size() + 1, what);
    std::copy(text.begin(), text.end(), into.begin());
    into.back() = 0;
  }

 private:
  std::span<std::uint8_t> image_;
  std::uint64_t floor_;
};

/// A zero-terminated text of at most kMaxName bytes at an offset of bytes.
std::string_view NameIn(std::span<const std::uint8_t> bytes, std::uint64_t at, const char* what) {
  if (at >= bytes.size()) Refuse(what);
  const std::size_t room = std::min<std::uint64_t>(bytes.size() - at, kMaxName);
  const auto* p = reinterpret_cast<const char*>(bytes.data() + at);
  const std::size_t n = std::string_view(p, room).find('\0');
  if (n == std::string_view::npos) Refuse(what);
  return {p, n};
}

/// A zero-terminated text of at most kMaxName bytes in the packed file.
std::string PackedName(InputFile& file, std::uint64_t offset, const char* what) {
  std::string name;
  for (std::size_t i = 0; i < kMaxName; ++i) {
    std::uint8_t c;
    ReadPacked(file, offset + i, &c, 1);
    if (c == 0) return name;
    name.push_back(static_cast<char>(c));
  }
  Refuse(what);
}

struct ImportSlot {
  enum class Kind { kName, kOrdinal, kThunk };
  Kind kind = Kind::kName;
  std::string_view name;    // in the unpacked data
  std::uint32_t value = 0;  // an ordinal, or a thunk as the packed file keeps it
};

struct ImportDll {
  std::string name;
  std::uint32_t iat = 0;  // RVA
  std::vector<ImportSlot> slots;
};

/// The packer's import list, from its start to the end of the data.
std::vector<ImportDll> ReadImportList(InputFile& file, const PackedFile& packed,
                                      const KeptHeaders& kept, std::span<const std::uint8_t> list) {
  const char* what = "imports";
  const std::uint32_t packedImports = packed.Directory(kDirImports);
  std::vector<ImportDll> dlls;
  for (std::uint64_t p = 0;;) {
    const std::uint32_t nameOffset = Le32(list, p, what);
    if (nameOffset == 0) break;
    ImportDll& dll = dlls.emplace_back();
    dll.name = PackedName(file, packed.OffsetOf(packedImports + nameOffset, what), what);
    const std::uint64_t iat = std::uint64_t{Le32(list, p + 4, what)} + kept.rvamin;
    if (iat > UINT32_MAX) Refuse(what);
    dll.iat = static_cast<std::uint32_t>(iat);
    p += 8;
    for (;;) {
      if (p >= list.size()) Refuse(what);
      const std::uint8_t kind = list[p++];
      if (kind == kImportEnd) break;
      if (kind == kImportByName) {
        const std::string_view name = NameIn(list, p, what);
        dll.slots.push_back({ImportSlot::Kind::kName, name});
        p += name.size() + 1;
      } else if (kind == kImportByOrdinal) {
        dll.slots.push_back({ImportSlot::Kind::kOrdinal, {}, Le16(list, p, what)});
        p += 2;
      } else if (kind == kImportKernelOrdinal) {
        const std::uint32_t at = packedImports + Le32(list, p, what);
        dll.slots.push_back(
            {ImportSlot::Kind::kThunk, {}, ReadPacked32(file, packed.OffsetOf(at, what))});
        p += 4;
      } else {
        Refuse(what);
      }
    }
  }
  return dlls;
}

/// Writes the import directory as the packer took it apart: descriptors at
/// the kept directory, DLL names and hint/name entries from the kept names'
/// address, each IAT slot naming its function or ordinal.
void RebuildImports(InputFile& file, const PackedFile& packed, const KeptHeaders& kept,
                    std::span<const std::uint8_t> list, ImageWriter& image) {
  const char* what = "imports";
  std::vector<ImportDll> dlls = ReadImportList(file, packed, kept, list);
  for (const ImportDll& dll : dlls)
    image.Span(dll.iat, 4 * (std::uint64_t{dll.slots.size()} + 1), what);
  // Descriptors in the order an unpacked build has them, by their IATs.
  std::stable_sort(dlls.begin(), dlls.end(),
                   [](const ImportDll& a, const ImportDll& b) { return a.iat < b.iat; });
  const std::uint64_t directory = kept.Directory(kDirImports);
  const auto slotValue = [](const ImportSlot& slot) {
    return slot.kind == ImportSlot::Kind::kOrdinal ? kOrdinalFlag | slot.value : slot.value;
  };

  if (kept.importNames == 0) {
    // The names were not together: the descriptors and slots left in the
    // image still point where each text belongs.
    for (const ImportDll& dll : dlls) {
      std::uint64_t d = directory;
      while (image.Get32(d + kDescriptorIat, what) != dll.iat) {
        if (image.Get32(d + kDescriptorName, what) == 0) Refuse(what);
        d += kDescriptorSize;
      }
      image.PutText(image.Get32(d + kDescriptorName, what), dll.name, what);
      for (std::size_t k = 0; k < dll.slots.size(); ++k) {
        const ImportSlot& slot = dll.slots[k];
        const std::uint64_t at = dll.iat + 4 * std::uint64_t{k};
        if (slot.kind == ImportSlot::Kind::kName)
          image.PutText(std::uint64_t{image.Get32(at, what)} + 2, slot.name, what);
        else
          image.Put32(at, slotValue(slot), what);
      }
    }
    return;
  }

  std::uint64_t text = kept.importNames;
  for (std::size_t i = 0; i < dlls.size(); ++i) {
    const std::uint64_t d = directory + kDescriptorSize * i;
    image.Put32(d + kDescriptorName, static_cast<std::uint32_t>(text), what);
    image.Put32(d + kDescriptorIat, dlls[i].iat, what);
    image.PutText(text, dlls[i].name, what);
    text += dlls[i].name.size() + 1;
  }
  image.Span(directory + kDescriptorSize * dlls.size(), kDescriptorSize, what);  // the last, zero
  text = AlignUp(text, 2);
  for (const ImportDll& dll : dlls) {
    for (std::size_t k = 0; k < dll.slots.size(); ++k) {
      const ImportSlot& slot = dll.slots[k];
      std::uint32_t value = slotValue(slot);
      if (slot.kind == ImportSlot::Kind::kName) {
        // Hints are not kept; an entry at an odd address shares its hint's
        // first byte with the end of the text before it.
        if (text % 2 != 0) --text;
        image.PutText(text + 2, slot.name, what);
        if (text > UINT32_MAX) Refuse(what);
        value = static_cast<std::uint32_t>(text);
        text += 2 + slot.name.size() + 1;
      }
      image.Put32(dll.iat + 4 * std::uint64_t{k}, value, what);
    }
  }
  // The texts took room the packer found free: none of it is a descriptor
  // or a slot.
  const auto overlaps = [&](std::uint64_t from, std::uint64_t size) {
    return from < text && kept.importNames < from + size;
  };
  bool clash = overlaps(directory, kDescriptorSize * (dlls.size() + 1));
  for (const ImportDll& dll : dlls) clash = clash || overlaps(dll.iat, 4 * (dll.slots.size() + 1));
  if (clash) Refuse(what);
}

/// Adds the image's load address back to each address the packer listed.
void ApplyRelocations(const KeptHeaders& kept, std::span<const std::uint8_t> list,
                      ImageWriter& image) {
  const char* what = "relocations";
  const std::uint32_t load = kept.Pe32(kPeImageBase) + static_cast<std::uint32_t>(kept.rvamin);
  std::uint64_t position = kept.rvamin - 4;
  for (std::uint64_t p = 0;;) {
    if (p >= list.size()) Refuse(what);
    const std::uint8_t b = list[p++];
    if (b == 0) break;
    if (b < 0xF0) {
      position += b;
    } else {
      std::uint32_t step = static_cast<std::uint32_t>(b & 0x0F) << 16 | Le16(list, p, what);
      p += 2;
      if (step == 0) {
        step = Le32(list, p, what);
        p += 4;
      }
      position += step;
    }
    image.Put32(position, SwapBytes(image.Get32(position, what)) + load, what);
  }
}

/// One node of the resource tree as the packed file keeps it.
struct ResourceNode {
  std::uint32_t name = 0;  // an id, or kResourceNamed | index into the names
  bool leaf = false;
  Record<16> head{};  // a directory's or a leaf's own 16 bytes
  std::vector<ResourceNode> children;
};

/// Puts the kept resources back at their addresses and writes the resource
/// directory, which the packer moved out, where the original had it.
class ResourceRebuild {
 public:
  ResourceRebuild(InputFile& file, const PackedFile& packed, const KeptHeaders& kept,
                  ImageWriter& image)
      : file_(file), packed_(packed), kept_(kept), image_(image) {}

  void Run() {
    root_ = packed_.Directory(kDirResources);
    const ResourceNode tree = ReadDirectory(root_, 0, 0, 0);
    const std::uint64_t at = kept_.Directory(kDirResources);
    // Written only over a directory the packer emptied.
    if (image_.Get32(at + 0x0C, kWhat) != 0) return;
    std::vector<std::uint8_t> out;
    Lay(tree, out);
    std::vector<std::uint32_t> nameOffsets;
    for (const std::u16string& name : names_) {
      nameOffsets.push_back(static_cast<std::uint32_t>(out.size()));
      for (const char16_t c : std::u16string(1, static_cast<char16_t>(name.size())) + name) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
      }
    }
    out.resize(AlignUp(out.size(), 4), 0);
    for (const auto& [entry, index] : namedEntries_)
      PutLe32(out.data() + entry, kResourceNamed | nameOffsets[index]);
    image_.PutBytes(at, out, kWhat);
  }

 private:
  static constexpr const char* kWhat = "resources";

  ResourceNode ReadDirectory(std::uint32_t rva, int depth, std::uint32_t name, std::uint32_t type) {
    if (++nodes_ > kMaxResourceNodes) Refuse(kWhat);
    ResourceNode node;
    node.name = name;
    const std::uint64_t at = packed_.OffsetOf(rva, kWhat);
    ReadPacked(file_, at, node.head.data(), kResourceDirectorySize);
    const std::size_t count = std::size_t{U16At<0x0C>(node.head)} + U16At<0x0E>(node.head);
    if (count > kMaxResourceNodes - nodes_) Refuse(kWhat);
    std::vector<std::uint8_t> entries(count * kResourceEntrySize);
    ReadPacked(file_, at + kResourceDirectorySize, entries.data(), entries.size());
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t id = U32Le(entries.data() + i * kResourceEntrySize);
      const std::uint32_t target = U32Le(entries.data() + i * kResourceEntrySize + 4);
      if ((id & kResourceNamed) != 0) id = kResourceNamed | ReadName(id & ~kResourceNamed);
      const bool subdirectory = (target & kResourceSubdirectory) != 0;
      // Types, then names, then languages: leaves at the third level only.
      if (subdirectory != (depth < 2)) Refuse(kWhat);
      const std::uint32_t child = root_ + (target & ~kResourceSubdirectory);
      node.children.push_back(subdirectory
                                  ? ReadDirectory(child, depth + 1, id, depth == 0 ? id : type)
                                  : ReadLeaf(child, id, type));
    }
    return node;
  }

  ResourceNode ReadLeaf(std::uint32_t rva, std::uint32_t name, std::uint32_t type) {
    if (++nodes_ > kMaxResourceNodes) Refuse(kWhat);
    ResourceNode leaf;
    leaf.name = name;
    leaf.leaf = true;
    ReadPacked(file_, packed_.OffsetOf(rva, kWhat), leaf.head.data(), kResourceLeafSize);
    const std::uint32_t data = U32At<0>(leaf.head);
    const std::uint32_t size = U32At<4>(leaf.head);
    if (data <= root_) return leaf;  // compressed with the image, already in place
    // Kept in the packed file, after the address it belongs at.
    const std::uint64_t from = packed_.OffsetOf(data, kWhat);
    if (from < 4) Refuse(kWhat);
    const std::uint32_t original = ReadPacked32(file_, from - 4);
    const auto into = image_.Span(original, AlignUp(size, 4), kWhat);
    ReadPacked(file_, from, into.data(), into.size());
    PutLe32(leaf.head.data(), original);
    // The icon count the packer took from the first icon group goes back.
    if (type == kIconGroup && !iconGroupFixed_ && kept_.iconGroups != 0 && size >= 6) {
      into[4] = static_cast<std::uint8_t>(kept_.iconGroups);
      into[5] = static_cast<std::uint8_t>(kept_.iconGroups >> 8);
      iconGroupFixed_ = true;
    }
    return leaf;
  }

  /// Index of a name string kept at an offset of the resource directory.
  std::uint32_t ReadName(std::uint32_t offset) {
    const std::uint64_t at = packed_.OffsetOf(root_ + offset, kWhat);
    std::uint8_t b[2];
    ReadPacked(file_, at, b, 2);
    const std::size_t length = U16Le(b);
    std::vector<std::uint8_t> units(2 * length);
    ReadPacked(file_, at + 2, units.data(), units.size());
    std::u16string name(length, u'\0');
    for (std::size_t i = 0; i < length; ++i)
      name[i] = static_cast<char16_t>(U16Le(units.data() + 2 * i));
    names_.push_back(std::move(name));
    return static_cast<std::uint32_t>(names_.size() - 1);
  }

  /// A directory and its entries, then each child's subtree, a leaf inline.
  void Lay(const ResourceNode& node, std::vector<std::uint8_t>& out) {
    const std::size_t at = out.size();
    out.insert(out.end(), node.head.begin(), node.head.end());
    out.resize(at + kResourceDirectorySize + kResourceEntrySize * node.children.size(), 0);
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      const ResourceNode& child = node.children[i];
      const std::size_t entry = at + kResourceDirectorySize + kResourceEntrySize * i;
      if ((child.name & kResourceNamed) != 0)
        namedEntries_.emplace_back(entry, child.name & ~kResourceNamed);
      else
        PutLe32(out.data() + entry, child.name);
      const auto childAt = static_cast<std::uint32_t>(out.size());
      PutLe32(out.data() + entry + 4, child.leaf ? childAt : kResourceSubdirectory | childAt);
      if (child.leaf)
        out.insert(out.end(), child.head.begin(), child.head.end());
      else
        Lay(child, out);
    }
  }

  InputFile& file_;
  const PackedFile& packed_;
  const KeptHeaders& kept_;
  ImageWriter& image_;
  std::uint32_t root_ = 0;
  std::size_t nodes_ = 0;
  std::vector<std::u16string> names_;
  std::vector<std::pair<std::size_t, std::uint32_t>> namedEntries_;
  bool iconGroupFixed_ = false;
};

/// Reads the compressed data whole, a piece at a time.
std::vector<std::uint8_t> ReadCompressed(InputFile& file, std::uint64_t at, std::uint64_t size) {
  std::vector<std::uint8_t> compressed;
  try {
    for (std::uint64_t done = 0; done < size;) {
      const std::size_t n = std::min<std::uint64_t>(size - done, kReadPiece);
      compressed.resize(done + n);
      ReadPacked(file, at + done, compressed.data() + done, n);
      done += n;
    }
  } catch (const ReadFailure&) {
    Refuse("truncated");
  }
  return compressed;
}

DecodeStatus Decode(std::uint8_t method, std::span<const std::uint8_t> in,
                    std::span<std::uint8_t> out) {
  if (method == 14) {
    // Two property bytes, then a raw stream without an end marker.
    const std::uint8_t p0 = in[0], p1 = in[1];
    const LzmaProperties properties{p1 & 0x0Fu, static_cast<std::uint32_t>(p1 >> 4), p0 & 7u};
    if (properties.pb > 4 || properties.lp > 4 || properties.lc > 8 ||
        static_cast<std::uint32_t>(p0 >> 3) != properties.lc + properties.lp)
      Refuse("LZMA properties");
    return DecodeLzma(properties, in.subspan(2), out);
  }
  const NrvMethod nrv = method == 2   ? NrvMethod::k2b
                        : method == 5 ? NrvMethod::k2d
                                      : NrvMethod::k2e;
  return DecodeNrv(nrv, in, out);
}

/// Everything after the pack header was found; a failed check throws Refusal.
void Unpack(InputFile& file, const PackedFile& packed, const PackHeader& header,
            std::size_t maxImage, UpxReading& reading) {
  const Record<kHeaderSize>& h = header.bytes;
  const PackingFacts& facts = reading.facts;
  const std::uint8_t version = h[kHeaderVersion];
  if (version != 12 && version != 13) Refuse("version " + std::to_string(version));
  if (h[kHeaderFormat] != kFormatWin32Pe) Refuse("format " + std::to_string(h[kHeaderFormat]));
  if (facts.method.empty()) Refuse("method " + std::to_string(h[kHeaderMethod]));
  if (!KnownFilter(facts.filter)) Refuse("filter " + HexText(facts.filter));

  const std::uint64_t cLen = facts.packedSize, uLen = facts.unpackedSize;
  const PackedSection& first = packed.sections[0];
  const PackedSection& second = packed.sections[1];
  const std::uint64_t dataAt = header.at + kHeaderSize;
  if (cLen < 2 || uLen < cLen || cLen > maxImage ||
      dataAt + cLen > std::uint64_t{second.rawOffset} + second.rawSize)
    Refuse("compressed size");
  // The stub decompresses in place over the first two sections.
  const std::uint64_t rvamin = first.virtualAddress;
  const std::uint64_t packedImage = U32At<kPeSizeOfImage>(packed.pe);
  if (uLen > std::uint64_t{second.virtualAddress} + second.virtualSize - rvamin ||
      rvamin + uLen > packedImage || rvamin + uLen > maxImage)
    Refuse("unpacked size");

  std::vector<std::uint8_t> compressed = ReadCompressed(file, dataAt, cLen);
  if (Adler32(compressed) != U32At<kHeaderPackedSum>(h)) Refuse("adler sum of the packed data");

  // Decompressed straight to their place in the image; the packed image is
  // at least as large as the original, so the image never moves.
  std::vector<std::uint8_t>& image = reading.image;
  image.reserve(std::min<std::uint64_t>(packedImage, maxImage));
  image.resize(rvamin + uLen);
  const std::span<std::uint8_t> data(image.data() + rvamin, uLen);
  if (Decode(h[kHeaderMethod], compressed, data) != DecodeStatus::kOk) Refuse("decoding");
  if (Adler32(data) != U32At<kHeaderUnpackedSum>(h)) Refuse("adler sum of the unpacked data");
  compressed = {};

  const KeptHeaders kept(data, rvamin, maxImage);
  // The lists and headers after the image, kept apart; their offsets count
  // from the start of the unpacked data.
  const std::uint64_t listBase = kept.newvsize - rvamin;
  const std::vector<std::uint8_t> lists(data.begin() + static_cast<std::ptrdiff_t>(listBase),
                                        data.end());
  image.resize(kept.sizeOfImage);
  std::fill(image.begin() + static_cast<std::ptrdiff_t>(kept.newvsize), image.end(), 0);
  ImageWriter headerArea(image, 0);

  // The header area: the packed file's DOS part, the original PE header,
  // and a section table whose file data lie at the sections' addresses.
  const auto peAt = static_cast<std::uint64_t>(packed.peOffset);
  if (peAt < kDosHeaderSize || peAt + kept.Bytes().size() > rvamin) Refuse("header");
  ReadPacked(file, 0, image.data(), peAt);
  headerArea.PutBytes(peAt, kept.Bytes(), "header");
  for (std::size_t i = 0; i < kept.count; ++i) {
    const std::uint64_t s = peAt + kPeSize + kSectionSize * i;
    const std::uint32_t va = kept.Section(i, kSectionVirtualAddress);
    const std::uint64_t next =
        i + 1 < kept.count ? kept.Section(i + 1, kSectionVirtualAddress) : kept.sizeOfImage;
    headerArea.Put32(s + kSectionRawSize, static_cast<std::uint32_t>(next - va), "header");
    headerArea.Put32(s + kSectionRawOffset, va, "header");
  }

  ImageWriter writer(image, rvamin);

  // The filter first: what the rebuild writes was never filtered.
  if (facts.filter != 0) {
    const std::uint64_t base = kept.Pe32(kPeBaseOfCode);
    const std::uint64_t size = kept.Pe32(kPeSizeOfCode);
    if (base < rvamin || base + size > kept.newvsize) Refuse("code range");
    Unfilter(std::span(image).subspan(base, size), facts.filter, h[kHeaderFilterCto],
             static_cast<std::uint32_t>(base - rvamin));
  }
  const auto listAt = [&](std::uint64_t offset, const char* what) {
    if (offset < listBase || offset - listBase > lists.size()) Refuse(what);
    return std::span(lists).subspan(offset - listBase);
  };
  if (kept.imports) RebuildImports(file, packed, kept, listAt(kept.importList, "imports"), writer);
  if (kept.relocations) ApplyRelocations(kept, listAt(kept.relocationList, "relocations"), writer);
  if (kept.resources) ResourceRebuild(file, packed, kept, writer).Run();
}

}  // namespace

std::string_view UpxMethodName(std::uint8_t method) {
  switch (method) {
    case 2: return "NRV2B";
    case 5: return "NRV2D";
    case 8: return "NRV2E";
    case 14: return "LZMA";
    default: return {};
  }
}

UpxReading ReadUpxImage(InputFile& file, std::size_t maxImage) {
  UpxReading reading;
  std::optional<PackedFile> packed;
  std::optional<PackHeader> header;
  try {
    packed = ReadPackedHeaders(file);
    if (packed) header = FindPackHeader(file, *packed);
    if (!header) return reading;
    const Record<kHeaderSize>& h = header->bytes;
    PackingFacts& facts = reading.facts;
    facts.version = header->version;
    facts.method = std::string(UpxMethodName(h[kHeaderMethod]));
    facts.filter = h[kHeaderFilter];
    facts.packedSize = U32At<kHeaderPackedSize>(h);
    facts.unpackedSize = U32At<kHeaderUnpackedSize>(h);
  } catch (const ReadFailure&) {
    return reading;  // not laid out as a packed file
  } catch (const Refusal& refusal) {
    reading.outcome = UpxReading::Outcome::kRefused;
    reading.reason = refusal.reason;
    return reading;
  }
  try {
    Unpack(file, *packed, *header, maxImage, reading);
    reading.outcome = UpxReading::Outcome::kUnpacked;
  } catch (const Refusal& refusal) {
    reading.outcome = UpxReading::Outcome::kRefused;
    reading.reason = refusal.reason;
  } catch (const ReadFailure&) {
    reading.outcome = UpxReading::Outcome::kRefused;
    reading.reason = "truncated";
  }
  if (reading.outcome != UpxReading::Outcome::kUnpacked) reading.image = {};
  return reading;
}

}  // namespace kovrel
