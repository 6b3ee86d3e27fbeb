// The MSFT type-library format, as its public description gives it: a
// header, one offset per type info, a directory of segments, then the
// segments (type infos, references, GUIDs, names) and each type's member
// block. Every offset is checked against the library's bounds and every
// chain against the length of its segment, so a hostile library ends in a
// problem, not a loop.
#include "TypeLibrary.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "ReadingRules.h"

namespace kovrel {
namespace {

// Magics are compared as little-endian u32 values, so the bytes 4D 53 46 54 in the file read as
// 0x5446534D.
constexpr std::uint32_t kMsftMagic = 0x5446534D;  // "MSFT"
constexpr std::uint32_t kSltgMagic = 0x47544C53;  // "SLTG"
constexpr std::uint32_t kMsftVersion = 0x00010002;

// Header.
constexpr std::size_t kHeaderSize = 0x54;
constexpr std::size_t kHeaderMagic = 0x00;
constexpr std::size_t kHeaderVersion = 0x04;
constexpr std::size_t kHeaderLibraryGuid = 0x08;  // offset in the GUID table, FFFFFFFF none
constexpr std::size_t kHeaderFlags = 0x14;
constexpr std::size_t kHeaderLibraryVersion = 0x18;  // u16 major, u16 minor
constexpr std::size_t kHeaderTypeCount = 0x20;
constexpr std::size_t kHeaderName = 0x38;
constexpr std::uint32_t kFlagHelpDll = 0x100;  // one more u32 after the header

// Segment directory: 15 of {offset, length, -1, 0x0F}.
constexpr std::size_t kSegmentCount = 15;
constexpr std::size_t kSegmentSize = 16;
constexpr std::size_t kTypeInfoSegment = 0;
constexpr std::size_t kReferenceSegment = 3;
constexpr std::size_t kGuidSegment = 5;
constexpr std::size_t kNameSegment = 7;

// Type info, 0x64 bytes.
constexpr std::size_t kTypeInfoSize = 0x64;
constexpr std::size_t kTypeKind = 0x00;  // low 4 bits
constexpr std::size_t kTypeMembers = 0x04;
constexpr std::size_t kTypeFunctionCount = 0x18;  // u16, then u16 variables
constexpr std::size_t kTypeVariableCount = 0x1A;
constexpr std::size_t kTypeGuid = 0x2C;
constexpr std::size_t kTypeName = 0x34;
constexpr std::size_t kTypeFirstReference = 0x54;  // coclass
constexpr std::uint32_t kKindDispatch = 4;
constexpr std::uint32_t kKindCoclass = 5;

// Reference record, 16 bytes: hreftype, IMPLTYPEFLAGS, custom data, next.
constexpr std::size_t kReferenceSize = 16;
constexpr std::size_t kReferenceType = 0x00;
constexpr std::size_t kReferenceFlags = 0x04;
constexpr std::size_t kReferenceNext = 0x0C;
constexpr std::uint32_t kImplDefault = 1;
constexpr std::uint32_t kImplSource = 2;

// Name table entry: hreftype, next, u8 length, u8, u16 hash, the characters.
constexpr std::size_t kNameIntroSize = 12;
constexpr std::size_t kNameLength = 0x08;

// Stands for "none" in an offset field and ends a reference chain.
constexpr std::uint32_t kEnd = 0xFFFFFFFF;

// Thrown inside MsftReader to abandon the library; ReadTypeLibrary catches it and stores text as
// the problem.
struct Bad {
  std::string text;
};

struct Segment {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};

// Reads one library that may sit anywhere in a file: offsets are relative to start_ and bounded by
// size_. Read has to fill segments_ before InSegment, TypeInfo, GuidAt or Name can find anything,
// because an unfilled segment has length zero and refuses every entry.
class MsftReader {
 public:
  MsftReader(InputFile& file, std::int32_t start, std::uint32_t size)
      : file_(file), start_(start), size_(size) {}

  // Fills out as it goes, so a Bad thrown midway leaves the name, version and classes gathered up
  // to then in place.
  void Read(TypeLibraryContents& out) {
    const auto header = At<kHeaderSize>(0, "type library header");
    const std::uint32_t magic = U32At<kHeaderMagic>(header);
    if (magic == kSltgMagic) throw Bad{"SLTG type library: not read"};
    if (magic != kMsftMagic || U32At<kHeaderVersion>(header) != kMsftVersion)
      throw Bad{"no MSFT type library"};
    const std::uint32_t types = U32At<kHeaderTypeCount>(header);
    // The directory follows the header, the optional extra u32 and one u32 per type: with the flag
    // set and 3 types it starts at 0x54 + 4 + 12 = 0x64. The sum is 64-bit so that a huge type
    // count cannot wrap past the check against size_, which also makes the later cast to 32 bits
    // lossless.
    std::uint64_t directory = kHeaderSize + ((U32At<kHeaderFlags>(header) & kFlagHelpDll) ? 4 : 0);
    directory += std::uint64_t{types} * 4;
    if (directory > size_) throw Bad{"type library: more type infos than the file holds"};
    const auto segments = At<kSegmentCount * kSegmentSize>(static_cast<std::uint32_t>(directory),
                                                           "segment directory");
    for (std::size_t i = 0; i < kSegmentCount; ++i) {
      Segment& s = segments_[i];
      s.offset = U32Le(segments.data() + i * kSegmentSize);
      s.length = U32Le(segments.data() + i * kSegmentSize + 4);
      // An absent segment becomes an empty one; otherwise its offset of FFFFFFFF would fail the
      // bounds check below and refuse the whole library.
      if (s.offset == kEnd) s = {};
      if (std::uint64_t{s.offset} + s.length > size_)
        throw Bad{"type library segment " + std::to_string(i) + " lies outside the library"};
    }
    const Segment& infos = segments_[kTypeInfoSegment];
    // Besides refusing a false count, this keeps index * kTypeInfoSize within 32 bits for each
    // index of the loop below.
    if (std::uint64_t{types} * kTypeInfoSize > infos.length)
      throw Bad{"type library: " + std::to_string(types) + " type infos beyond their segment"};
    // Read before the classes, since each ProgID is built from the library's name.
    out.name = Name(U32At<kHeaderName>(header));
    if (U32At<kHeaderLibraryGuid>(header) != kEnd)
      out.guid = GuidAt(U32At<kHeaderLibraryGuid>(header));
    // The major version is in the low half: 0x00020001 is version 1.2.
    out.major = static_cast<std::uint16_t>(U32At<kHeaderLibraryVersion>(header));
    out.minor = static_cast<std::uint16_t>(U32At<kHeaderLibraryVersion>(header) >> 16);
    for (std::uint32_t i = 0; i < types; ++i) {
      const auto info = TypeInfo(i);
      if ((U32At<kTypeKind>(info) & 0xF) != kKindCoclass) continue;
      const auto source = SourceInterface(info);
      // A coclass with no usable source interface has no events to list, so it is passed over
      // without a problem.
      if (!source) continue;
      // Kept only when whole: a class cut short is no class.
      CoclassEvents c;
      c.clsid = GuidAt(U32At<kTypeGuid>(info));
      c.progId = out.name + "." + Name(U32At<kTypeName>(info));
      // SourceInterface has already read this type info and checked its kind, so the index is
      // valid here.
      const auto events = TypeInfo(*source);
      c.eventsIid = GuidAt(U32At<kTypeGuid>(events));
      Members(events, c.events);
      out.classes.push_back(std::move(c));
    }
  }

 private:
  template <std::size_t Size>
  Record<Size> At(std::uint64_t offset, const char* what) {
    // The offset is compared first so that size_ - offset cannot wrap. With size_ 0x100 and Size
    // 16, offset 0xF0 passes, while 0xF1 leaves 15 bytes and is refused.
    if (offset > size_ || Size > size_ - offset)
      throw Bad{std::string("type library ") + what + " lies outside the library at " +
                HexText(static_cast<std::uint32_t>(offset))};
    try {
      return RecordRead<Size>(file_, Advance(start_, static_cast<std::uint32_t>(offset)));
    } catch (const ReadFailure&) {
      // size_ may be larger than what the file really holds, so a read can still fail after the
      // check. Turning that into Bad lets the caller keep what was read before it.
      throw Bad{std::string("type library ") + what + " cannot be read at " +
                HexText(static_cast<std::uint32_t>(offset))};
    }
  }

  // An entry of a segment: offset into it, size bytes that must lie inside.
  template <std::size_t Size>
  Record<Size> InSegment(std::size_t segment, std::uint32_t offset, const char* what) {
    const Segment& s = segments_[segment];
    if (offset > s.length || Size > s.length - offset)
      throw Bad{std::string("type library ") + what + " lies outside its segment at " +
                HexText(offset)};
    // The segment's start is added in 64 bits, and At then checks the sum against the library as
    // well.
    return At<Size>(std::uint64_t{s.offset} + offset, what);
  }

  // The product is 32-bit, so index must be one already checked against the type info segment, as
  // Read and SourceInterface do.
  Record<kTypeInfoSize> TypeInfo(std::uint32_t index) {
    return InSegment<kTypeInfoSize>(kTypeInfoSegment, index * std::uint32_t{kTypeInfoSize},
                                    "type info");
  }

  Guid GuidAt(std::uint32_t offset) { return InSegment<16>(kGuidSegment, offset, "GUID"); }

  // Returns the characters as the bytes stored, without decoding them; kEnd gives an empty name.
  // An entry at 0x20 with length 5 has its intro at 0x20..0x2B and its characters at 0x2C..0x30.
  std::string Name(std::uint32_t offset) {
    if (offset == kEnd) return {};
    const auto intro = InSegment<kNameIntroSize>(kNameSegment, offset, "name");
    const std::uint8_t length = intro[kNameLength];
    const Segment& s = segments_[kNameSegment];
    // InSegment covered the 12 intro bytes alone; the characters after them need their own check,
    // now that their length is known.
    if (std::uint64_t{offset} + kNameIntroSize + length > s.length)
      throw Bad{"type library name lies outside its segment at " + HexText(offset)};
    std::string name(length, '\0');
    try {
      // This 32-bit sum cannot wrap: the check above keeps it inside the segment, and Read made
      // sure that the segment lies inside the library.
      file_.Seek(Advance(start_, s.offset + offset + static_cast<std::uint32_t>(kNameIntroSize)));
      file_.ReadExact(reinterpret_cast<std::uint8_t*>(name.data()), length);
    } catch (const ReadFailure&) {
      throw Bad{"type library name cannot be read at " + HexText(offset)};
    }
    return name;
  }

  // The coclass's [source] interface that is a dispinterface of this
  // library ([default, source] first); none when it has no such one.
  std::optional<std::uint32_t> SourceInterface(const Record<kTypeInfoSize>& coclass) {
    std::optional<std::uint32_t> found;
    bool foundDefault = false;
    std::uint32_t at = U32At<kTypeFirstReference>(coclass);
    // Each step moves to another record of the segment: more steps than it
    // holds records is a cycle.
    std::size_t steps = segments_[kReferenceSegment].length / kReferenceSize + 1;
    while (at != kEnd) {
      // A segment of 48 bytes holds 3 records, so steps starts at 4 and the fifth visit throws.
      if (steps-- == 0) throw Bad{"type library reference chain loops at " + HexText(at)};
      const auto ref = InSegment<kReferenceSize>(kReferenceSegment, at, "reference");
      const std::uint32_t type = U32At<kReferenceType>(ref);
      const std::uint32_t flags = U32At<kReferenceFlags>(ref);
      // A type of this library: its type info's offset, low bits clear.
      if ((flags & kImplSource) && (type & 3) == 0 && (!found || !foundDefault)) {
        // Type infos are 0x64 bytes each, so a reference of 0xC8 is index 2. A value with a
        // remainder points into the middle of a record and is ignored, as is one beyond the
        // segment.
        const std::uint32_t index = type / kTypeInfoSize;
        if (type % kTypeInfoSize == 0 &&
            std::uint64_t{index} * kTypeInfoSize < segments_[kTypeInfoSegment].length &&
            (U32At<kTypeKind>(TypeInfo(index)) & 0xF) == kKindDispatch) {
          found = index;
          // Once this is true, no later reference is considered. Until then a later match replaces
          // an earlier one, so with no default source the last match in the chain is returned.
          foundDefault = (flags & kImplDefault) != 0;
        }
      }
      at = U32At<kReferenceNext>(ref);
    }
    return found;
  }

  // The member block: u32 length L, L bytes of records, then a memid per
  // function and variable, then a name offset per function and variable.
  void Members(const Record<kTypeInfoSize>& info,
               std::vector<std::pair<std::int32_t, std::string>>& out) {
    const std::uint32_t functions = U16At<kTypeFunctionCount>(info);
    // Variables are counted although only functions are returned, because both have slots in the
    // memid and name arrays.
    const std::uint32_t members = functions + U16At<kTypeVariableCount>(info);
    // Without functions the member block is not touched, so its offset need not be valid.
    if (functions == 0) return;
    const std::uint64_t block = U32At<kTypeMembers>(info);
    const std::uint64_t ids = block + 4 + U32Le(At<4>(block, "member block").data());
    // With the block at 0x200, L = 0x40, 3 functions and 1 variable, the memids start at 0x200 + 4
    // + 0x40 = 0x244 and the names at 0x244 + 4 * 4 = 0x254.
    const std::uint64_t names = ids + std::uint64_t{members} * 4;
    // Both arrays end at or before this point, so one check covers them before room is reserved
    // and the loop starts.
    if (names + std::uint64_t{members} * 4 > size_)
      throw Bad{"type library: " + std::to_string(members) + " members beyond the library"};
    out.reserve(functions);
    for (std::uint32_t i = 0; i < functions; ++i) {
      // DISPIDs are signed, and standard events have negative ones: FFFFFDA8 is -600.
      const auto id = static_cast<std::int32_t>(U32Le(At<4>(ids + 4 * i, "member id").data()));
      out.emplace_back(id, Name(U32Le(At<4>(names + 4 * i, "member name").data())));
    }
  }

  InputFile& file_;
  // File offset of the library's first byte: zero for a bare library, the resource's place for one
  // inside a PE image.
  std::int32_t start_;
  std::uint32_t size_;
  std::array<Segment, kSegmentCount> segments_{};
};

// PE resources: a directory of {u16 named count, u16 id count} entries at
// +0C, each entry 8 bytes {name or id, offset (high bit: a subdirectory)}.
constexpr std::size_t kDosLfanew = 0x3C;
// The kPe offsets count from the PE signature. The optional header starts at 0x18 and its
// directories 0x60 further on, so the resource entry, index 2, is at 0x78 + 2 * 8 = 0x88.
constexpr std::size_t kPeOptionalMagic = 0x18;
constexpr std::size_t kPeRvaCount = 0x74;
constexpr std::size_t kPeResourceDirectory = 0x88;  // RVA, size
constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::size_t kResourceDirectorySize = 16;
constexpr std::size_t kResourceEntrySize = 8;
constexpr std::uint32_t kHighBit = 0x80000000;
constexpr std::size_t kMaxResourceEntries = 4096;  // more than any real directory

// Both fields are kept raw. A name with the high bit set is the offset of a counted UTF-16 string;
// like the other offsets of the tree, it counts from the root directory.
struct ResourceEntry {
  std::uint32_t name;
  std::uint32_t offset;
};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return text;
}

std::vector<ResourceEntry> ResourceEntries(InputFile& file, std::int32_t directory) {
  const auto head = RecordRead<kResourceDirectorySize>(file, directory);
  // Named entries come first and id entries follow in the same array, so the two counts are added.
  // They can reach 131070 together; the cap below keeps the buffer to 4096 * 8 = 32 KiB, and
  // entries past it are ignored.
  const std::size_t count = std::size_t{U16At<0x0C>(head)} + U16At<0x0E>(head);
  std::vector<ResourceEntry> entries(std::min(count, kMaxResourceEntries));
  std::vector<std::uint8_t> bytes(entries.size() * kResourceEntrySize);
  // Continues from where reading the 16-byte head left the file, so nothing may seek between the
  // two reads.
  file.ReadExact(bytes.data(), bytes.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    entries[i] = {U32Le(bytes.data() + i * 8), U32Le(bytes.data() + i * 8 + 4)};
  return entries;
}

// Compares case-sensitively with an ASCII name. The record has room for the u16 length and seven
// UTF-16 units, just enough for "TYPELIB", so wanted must not be longer than seven characters.
bool NameIs(InputFile& file, std::int32_t root, std::uint32_t name, std::string_view wanted) {
  // An entry known by a number has no string to compare.
  if (!(name & kHighBit)) return false;
  const auto text = RecordRead<2 + 2 * 7>(file, Advance(root, name & ~kHighBit));
  if (U16At<0>(text) != wanted.size()) return false;
  for (std::size_t i = 0; i < wanted.size(); ++i)
    if (text[2 + 2 * i] != wanted[i] || text[3 + 2 * i] != 0) return false;
  return true;
}

}  // namespace

// Searches in order, so the first of two equal DISPIDs wins. The view points into events and lasts
// only as long as that entry is left unchanged.
std::string_view CoclassEvents::EventOf(std::int32_t dispid) const {
  for (const auto& [id, name] : events)
    if (id == dispid) return name;
  return {};
}

TypeLibraryContents ReadTypeLibrary(InputFile& file, std::int32_t start, std::uint32_t size) {
  TypeLibraryContents out;
  try {
    MsftReader(file, start, size).Read(out);
  } catch (const Bad& e) {
    out.problem = e.text;
  }
  return out;
}

// Walks the resource tree from type to id to language, down to a data entry. Structural mismatches
// return none, while failed reads leave as ReadFailure.
std::optional<std::pair<std::int32_t, std::uint32_t>> FindTypeLibResource(InputFile& file,
                                                                          std::int32_t peOffset,
                                                                          const AddressMap& map) {
  const auto pe = RecordRead<kPeResourceDirectory + 8>(file, peOffset);
  // The resource directory is the third entry, so fewer than 3 means the header does not have it.
  // Images with another optional header magic, such as PE32+, place their directories elsewhere
  // and are passed over.
  if (U16At<kPeOptionalMagic>(pe) != kPe32Magic || U32At<kPeRvaCount>(pe) < 3) return std::nullopt;
  const auto root = map.FileOffsetOfRva(U32At<kPeResourceDirectory>(pe));
  if (!root || U32At<kPeResourceDirectory>(pe) == 0) return std::nullopt;
  std::optional<std::uint32_t> typeDirectory;
  for (const ResourceEntry& e : ResourceEntries(file, *root))
    if ((e.offset & kHighBit) && NameIs(file, *root, e.name, "TYPELIB")) {
      typeDirectory = e.offset & ~kHighBit;
      break;
    }
  if (!typeDirectory) return std::nullopt;
  // Id 1 where there is one, else the first; then its first language.
  const auto ids = ResourceEntries(file, Advance(*root, *typeDirectory));
  if (ids.empty()) return std::nullopt;
  const auto one =
      std::find_if(ids.begin(), ids.end(), [](const ResourceEntry& e) { return e.name == 1; });
  std::uint32_t entry = (one != ids.end() ? *one : ids.front()).offset;
  // Normally one step is enough, from the id to its first language. The loop stops early at a data
  // entry and allows two steps at most, so directories that point at each other cannot hold it; an
  // entry that is still a directory afterwards gives none.
  for (int level = 0; level < 2 && (entry & kHighBit); ++level) {
    const auto languages = ResourceEntries(file, Advance(*root, entry & ~kHighBit));
    if (languages.empty()) return std::nullopt;
    entry = languages.front().offset;
  }
  if (entry & kHighBit) return std::nullopt;
  const auto data = RecordRead<8>(file, Advance(*root, entry));
  // The data entry itself is found relative to the root, but the address it holds is an RVA of the
  // image and has to go through the section map.
  const auto at = map.FileOffsetOfRva(U32At<0>(data));
  if (!at) return std::nullopt;
  return std::pair{*at, U32At<4>(data)};
}

std::optional<TypeLibraryContents> ReadTypeLibraryFile(InputFile& file) {
  const auto head = RecordRead<0x40>(file, 0);
  const std::uint32_t magic = U32At<0>(head);
  // A bare library is given the largest positive 32-bit size instead of its real one; reads past
  // the end of the file then become a problem through At and Name. SLTG goes the same way, so that
  // its refusal is reported rather than taken for a file without a library.
  if (magic == kMsftMagic || magic == kSltgMagic) return ReadTypeLibrary(file, 0, 0x7FFFFFFF);
  if (U16At<0>(head) != 0x5A4D) return std::nullopt;  // "MZ"
  const auto peOffset = static_cast<std::int32_t>(U32At<kDosLfanew>(head));
  const auto pe = RecordRead<kPeHeaderSize>(file, peOffset);
  if (U32At<0>(pe) != 0x00004550) return std::nullopt;  // "PE\0\0"
  const AddressMap map = AddressMap::FromSectionTable(file, peOffset, pe);
  if (!map.usesSections()) return std::nullopt;
  const auto found = FindTypeLibResource(file, peOffset, map);
  if (!found) return std::nullopt;
  return ReadTypeLibrary(file, found->first, found->second);
}

// Keeps classes and libraryOf the same length and in the same order, which LibraryOfClass relies
// on. The maps hold positions rather than pointers, as growing the vector moves its elements.
void TypeLibraryIndex::Add(TypeLibraryContents&& library, std::string_view file) {
  // Counts libraries without classes, or with a problem, too.
  ++libraries;
  const ControlLibrary named{library.guid ? GuidText(*library.guid) : std::string(), library.major,
                             library.minor, std::string(file)};
  for (CoclassEvents& c : library.classes) {
    libraryOf.push_back(named);
    const std::size_t index = classes.size();
    // emplace leaves an existing key alone, which is how the first library keeps a class. A later
    // duplicate is still stored and can be found by whichever of its keys are new.
    byClsid.emplace(c.clsid, index);
    byProgId.emplace(Lower(c.progId), index);
    byEventsIid.emplace(c.eventsIid, index);
    // Comes last, because the keys above are read from c before it is emptied.
    classes.push_back(std::move(c));
  }
}

// Tries the keys from the most to the least specific, and iidA before iidB. The result points into
// classes, so a later Add can invalidate it.
const CoclassEvents* TypeLibraryIndex::Find(const Guid& clsid, std::string_view progId,
                                            const Guid& iidA, const Guid& iidB) const {
  if (const auto it = byClsid.find(clsid); it != byClsid.end()) return &classes[it->second];
  const std::string key = Lower(std::string(progId));
  if (!key.empty())
    if (const auto it = byProgId.find(key); it != byProgId.end()) return &classes[it->second];
  for (const Guid* iid : {&iidA, &iidB})
    if (const auto it = byEventsIid.find(*iid); it != byEventsIid.end())
      return &classes[it->second];
  return nullptr;
}

TypeLibraryFolders::TypeLibraryFolders(std::vector<std::string> folders)
    : folders_(std::move(folders)) {}

TypeLibraryFolders::~TypeLibraryFolders() = default;

// Reads the folders on the first call and reuses the result afterwards; concurrent callers wait in
// call_once until it is complete. Folders are taken in the order given, so an earlier folder wins
// when two hold the same class.
const TypeLibraryIndex& TypeLibraryFolders::Index() const {
  std::call_once(once_, [this] {
    auto index = std::make_unique<TypeLibraryIndex>();
    for (const std::string& folder : folders_) {
      std::error_code error;
      std::vector<std::filesystem::path> files;
      // The error_code forms do not throw for a missing or unreadable folder: the loop ends, and
      // the files listed before the error are still read.
      for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
           it.increment(error)) {
        // Lowered so that ".OCX" and ".ocx" are both accepted.
        const std::string ext = Lower(it->path().extension().string());
        if (ext == ".ocx" || ext == ".dll" || ext == ".tlb" || ext == ".olb")
          files.push_back(it->path());
      }
      // The same order on every system, so the first to name a class is too.
      std::sort(files.begin(), files.end());
      for (const std::filesystem::path& path : files) {
        try {
          InputFile file(path.string());
          // A file without a library is skipped silently, and one that cannot be opened or read
          // costs only itself, not the rest of the folder.
          if (auto library = ReadTypeLibraryFile(file))
            index->Add(std::move(*library), path.filename().string());
        } catch (const OpenFailure&) {
        } catch (const ReadFailure&) {
        }
      }
    }
    index_ = std::move(index);
    read_ = true;
  });
  return *index_;
}

std::optional<ControlLibrary> TypeLibraryFolders::LibraryOfClass(std::string_view progId) const {
  const TypeLibraryIndex& index = Index();
  const CoclassEvents* c = index.Find(Guid{}, progId, Guid{}, Guid{});
  if (c == nullptr) return std::nullopt;
  // c points into index.classes, so its distance from the start is the class's position, and
  // libraryOf has the matching library there.
  const ControlLibrary& library =
      index.libraryOf[static_cast<std::size_t>(c - index.classes.data())];
  // A library whose header names no GUID cannot be identified to the caller, so it counts as not
  // found.
  if (library.guid.empty()) return std::nullopt;
  return library;
}

// Tells whether the folders have been read, without causing it; LibraryCount, in contrast,
// triggers the reading.
bool TypeLibraryFolders::Read() const {
  return read_;
}

std::size_t TypeLibraryFolders::LibraryCount() const {
  return Index().libraries;
}

// Splits at colons and drops empty parts: "/a::/b:" gives "/a" and "/b".
std::vector<std::string> TypeLibraryFolders::SplitList(std::string_view list) {
  std::vector<std::string> folders;
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    const std::string_view part = list.substr(0, colon);
    if (!part.empty()) folders.emplace_back(part);
    // The last part has no colon after it. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return folders;
}

}  // namespace kovrel
