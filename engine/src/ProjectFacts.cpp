// ReadProjectFacts: the project file's keys the compiled program keeps, read
// from the VB header, the project data, the object table, the COM
// registration, the form table, the PE resources (version, icon) and the
// runtime's imports.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "AddressMap.h"
#include "Imports.h"
#include "InputFile.h"
#include "ObjectRecords.h"
#include "OpenSource.h"
#include "ReadingRules.h"
#include "Stages.h"
#include "ValidationSink.h"
#include "kovrel/Project.h"
#include "kovrel/Text.h"

namespace kovrel {
namespace {

// VB header fields (offsets from its start).
constexpr std::size_t kHeaderLcid = 0x24;
constexpr std::size_t kHeaderSubMain = 0x2C;
constexpr std::size_t kHeaderThreadFlags = 0x3C;  // bit 08 set: a single thread
constexpr std::uint32_t kSingleThreaded = 0x08;
constexpr std::size_t kHeaderComData = 0x54;
constexpr std::size_t kHeaderTitle = 0x5C;  // offset of the text from the header

// Project data: the native data (0 = P-code) and the project file's path.
constexpr std::size_t kProjectDataSize = 0x23C;
constexpr std::size_t kProjectNativeData = 0x20;
// The text runs up to kProjectPathEnd, so at most 0x210 bytes, or 264 UTF-16 units, are looked at
// even when no NUL ends it.
constexpr std::size_t kProjectPath = 0x24;  // UTF-16 "*\A" + path, to 0x234
constexpr std::size_t kProjectPathEnd = 0x234;

// COM registration data and its object registrations (offsets from the
// data's start).
constexpr std::size_t kComFirstObject = 0x00;
constexpr std::size_t kRegNext = 0x00;
constexpr std::size_t kRegName = 0x04;
constexpr std::size_t kRegInstancing = 0x0C;
constexpr std::size_t kRegType = 0x39;  // 10 class, 20 user control, 40 property page
// The record is read only as far as the type byte at 0x39, the last field used here.
constexpr std::size_t kRegSize = 0x3A;
constexpr std::uint8_t kRegUserControl = 0x20;

// Form table entries.
constexpr std::size_t kFormEntrySize = 0x50;
constexpr std::size_t kFormEntryObject = 0x24;
constexpr std::size_t kFormEntryFlags = 0x28;
constexpr std::uint32_t kFormEntryStartup = 0x10;

// PE header (offsets from its signature).
constexpr std::size_t kPeCharacteristics = 0x16;
constexpr std::uint16_t kPeDll = 0x2000;
constexpr std::size_t kPeOptionalHeaderSize = 0x14;
// The optional header starts at 0x18 from the signature, so the offsets below are its own offsets
// plus 0x18: the directories at 0x60 in it are at 0x78 here.
constexpr std::size_t kPeEntryPoint = 0x28;
constexpr std::size_t kPeDirectoryCount = 0x74;
constexpr std::size_t kPeDirectories = 0x78;
constexpr std::size_t kOptionalDirectories = 0x60;  // where the optional header's directories start
constexpr std::size_t kResourceDirectory = 2;

// Resource types.
constexpr std::uint32_t kRtIcon = 3;
constexpr std::uint32_t kRtGroupIcon = 14;
constexpr std::uint32_t kRtVersion = 16;

// Bounds no real file comes near.
constexpr std::size_t kMaxDirectoryEntries = 4096;
constexpr std::uint32_t kMaxResourceSize = 16u << 20;
// ScanForFloatChecks looks no further than this into the code section.
constexpr std::size_t kMaxScan = 64u << 20;

// fnstsw ax; test al, 0D; jnz: the floating-point check after an operation.
constexpr std::uint8_t kFloatCheck[] = {0xDF, 0xE0, 0xA8, 0x0D, 0x0F, 0x85};

// Thrown with the whole problem text already made, while a plain ReadFailure carries none and gets
// its subject from what_.
struct Unreadable {
  std::string text;
};

// UTF-16LE units from p up to the first NUL or end, as UTF-8. units gets
// how many were read, the NUL included.
std::string Utf16Until(const std::uint8_t* p, const std::uint8_t* end, std::size_t* units) {
  // An odd last byte is not half a unit: 7 bytes give room for 3 units.
  const std::size_t room = static_cast<std::size_t>(end - p) / 2;
  std::size_t n = 0;
  while (n < room && (p[2 * n] | p[2 * n + 1]) != 0) ++n;
  // The NUL is counted only when one was found, so "AB" and its NUL give 3, while text that fills
  // the room gives just its length. ReadVersion uses the count to step over a key.
  if (units) *units = n < room ? n + 1 : n;
  return Utf16Text(p, n);
}

// Run fills out_ piece by piece, each piece inside Part, so that one unreadable structure costs
// only its own facts and a line in out_.problems. The pieces share header_, pe_ and the object
// list, which makes their order matter: the objects come before the registrations, the startup
// object and the project type, which all look into that list.
class FactsReader {
 public:
  FactsReader(InputFile& file, const AddressMap& map, ProjectFileFacts& out)
      : file_(file), map_(map), out_(out) {}

  void Run(std::int32_t mainStruct, std::int32_t peOffset, const Record<kPeHeaderSize>& pe) {
    peOffset_ = peOffset;
    pe_ = pe;
    const bool dll = (U16At<kPeCharacteristics>(pe_) & kPeDll) != 0;

    // Read outside any Part on purpose: everything below depends on the header, so a failure
    // leaves Run and ReadProjectFacts records it as the problem.
    header_ = Read<kHeaderSize>(mainStruct, "VB header");
    out_.lcid = U32At<kHeaderLcid>(header_);
    Part([&] {
      // The field is an offset from the header, not an address, and 0 means there is no title.
      if (const std::uint32_t at = U32At<kHeaderTitle>(header_); at != 0) {
        what_ = "the title";
        std::string title = ReadNameBlock(file_, Advance(mainStruct, at));
        if (!title.empty()) out_.title = std::move(title);
      }
    });
    // Set for DLLs only. With bit 08 set the value is 0, without it 1.
    if (dll) out_.threadingModel = (U32At<kHeaderThreadFlags>(header_) & kSingleThreaded) ? 0 : 1;

    // Stays false when the project data cannot be read, and the two searches for compiler checks
    // are then skipped.
    bool native = false;
    Part([&] {
      const auto data =
          Read<kProjectDataSize>(OffsetOf(U32At<kHeaderProjectData>(header_)), "project data");
      // Taken before the path and the objects, so a failure in ReadObjects further down does not
      // lose it.
      native = U32At<kProjectNativeData>(data) != 0;
      std::size_t units = 0;
      std::string path =
          Utf16Until(data.data() + kProjectPath, data.data() + kProjectPathEnd, &units);
      // Only the three marker characters go; a path without them is kept whole.
      if (path.starts_with("*\\A")) path.erase(0, 3);
      if (!path.empty()) out_.buildPath = std::move(path);
      // Last in this part, so the path is already stored if the object table turns out unreadable.
      ReadObjects(U32At<kProjectObjectTable>(data));
    });
    Part([&] { ReadRegistrations(U32At<kHeaderComData>(header_)); });
    Part([&] { ReadStartup(); });

    bool userControl = false;
    // An object counts as a user control only if it has optional info and carries neither the
    // designer nor the form bit.
    for (const ObjectAttributes& o : out_.objects)
      if ((o.typeWord & kTypeHasOptionalInfo) && !(o.typeWord & kTypeDesigner) &&
          !(o.typeWord & kTypeForm) && (o.typeWord & kTypeUserControl))
        userControl = true;
    // A DLL's type comes from its objects, an EXE's from its registrations. An EXE with no
    // registrations, or with user controls alone, is "Exe"; one other registered object makes it
    // "OleExe". If the registration data could not be read at all, the type is left unset rather
    // than guessed.
    if (dll) {
      out_.type = userControl ? "Control" : "OleDll";
    } else if (registrationsRead_) {
      out_.type = registeredNonControl_ ? "OleExe" : "Exe";
    }

    Part([&] { ReadResources(); });
    if (native) {
      Part([&] { ReadImports(); });
      Part([&] { ScanForFloatChecks(); });
    }
  }

 private:
  std::int32_t OffsetOf(std::uint32_t address) const { return map_.OffsetOfAddress(address); }

  // Runs one piece and turns its failure into a problem line, so the caller goes on to the next
  // piece. What the piece stored in out_ before failing stays there. Other exceptions pass through
  // to ReadProjectFacts. Parts may nest, as they do in ReadResources.
  template <typename F>
  void Part(F&& read) {
    try {
      read();
    } catch (const Unreadable& e) {
      out_.problems.push_back(e.text);
    } catch (const ReadFailure&) {
      // what_ holds whatever was set last, so code that reads a name sets it just before the read;
      // otherwise the message would blame an earlier item.
      out_.problems.push_back(what_ + " cannot be read");
    }
  }

  // Reads a record of fixed size and rethrows a failure as Unreadable with the structure's name
  // and file offset, so callers need not set what_.
  template <std::size_t Size>
  Record<Size> Read(std::int32_t offset, const char* what) {
    try {
      return RecordRead<Size>(file_, offset);
    } catch (const ReadFailure&) {
      throw Unreadable{std::string(what) + " cannot be read at " +
                       HexText(static_cast<std::uint32_t>(offset))};
    }
  }

  // The buffer is allocated before anything is read, so callers keep size bounded: by a 16-bit
  // count, by kMaxDirectoryEntries or kMaxResourceSize, or by the scan's chunk.
  std::vector<std::uint8_t> ReadBytes(std::int32_t offset, std::size_t size, const char* what) {
    std::vector<std::uint8_t> bytes(size);
    try {
      file_.Seek(offset);
      file_.ReadExact(bytes.data(), size);
    } catch (const ReadFailure&) {
      throw Unreadable{std::string(what) + " cannot be read at " +
                       HexText(static_cast<std::uint32_t>(offset))};
    }
    return bytes;
  }

  std::int32_t OffsetOfRva(std::uint32_t rva, const char* what) const {
    const auto at = map_.FileOffsetOfRva(rva);
    if (!at) throw Unreadable{std::string(what) + " at RVA " + HexText(rva) + " is in no section"};
    return *at;
  }

  // Objects are stored in table order, so an object's place in out_.objects is its table index,
  // which ReadStartup relies on. If a name cannot be read, the objects before it remain.
  void ReadObjects(std::uint32_t tableAddress) {
    const auto table = Read<kObjectTableSize>(OffsetOf(tableAddress), "object table");
    const std::uint16_t count = U16At<kObjectCount>(table);
    const std::vector<std::uint8_t> descriptors =
        ReadBytes(OffsetOf(U32At<kObjectDescriptors>(table)),
                  std::size_t{count} * kModuleDescriptorSize, "object descriptors");
    for (std::uint16_t i = 0; i < count; ++i) {
      const std::uint8_t* d = descriptors.data() + std::size_t{i} * kModuleDescriptorSize;
      ObjectAttributes o;
      o.typeWord = U32Le(d + kDescriptorKind);
      what_ = "object " + std::to_string(i) + " name";
      o.name = ReadNameBlock(file_, OffsetOf(U32Le(d + kDescriptorName)));
      out_.objects.push_back(std::move(o));
    }
  }

  // Only comAddress is an address. The links and name fields inside the data are offsets from its
  // start, hence Advance from com and not OffsetOf.
  void ReadRegistrations(std::uint32_t comAddress) {
    const std::int32_t com = OffsetOf(comAddress);
    const auto data = Read<4>(com, "COM registration data");
    // Set once the head is read, so that an empty chain still counts as an answer when Run picks
    // the type.
    registrationsRead_ = true;
    std::uint32_t next = U32At<kComFirstObject>(data);
    // Each registration is met once; a chain that loops ends there.
    std::vector<std::uint32_t> seen;
    // Besides 0 and a repeated offset, the length ends the walk: with 3 objects at most 20
    // registrations are read. This also keeps the linear search of seen short.
    while (next != 0 && std::find(seen.begin(), seen.end(), next) == seen.end() &&
           seen.size() <= out_.objects.size() + 16) {
      seen.push_back(next);
      const auto reg = Read<kRegSize>(Advance(com, next), "COM registration object");
      what_ = "COM registration object name";
      const std::string name = ReadNameBlock(file_, Advance(com, U32At<kRegName>(reg)));
      if (reg[kRegType] != kRegUserControl) registeredNonControl_ = true;
      // Registrations are tied to objects by exact name, so out_.objects must be filled already; a
      // name that matches none changes no object.
      for (ObjectAttributes& o : out_.objects)
        if (o.name == name) o.instancing = U32At<kRegInstancing>(reg);
      next = U32At<kRegNext>(reg);
    }
  }

  // A Sub Main address takes precedence over the forms. Otherwise the first form entry with the
  // startup flag decides, and "(None)" stands if no entry has it.
  void ReadStartup() {
    if (U32At<kHeaderSubMain>(header_) != 0) {
      out_.startup = "Sub Main";
      return;
    }
    const std::uint16_t count = U16At<kHeaderFormCount>(header_);
    out_.startup = "(None)";
    if (count == 0) return;
    const std::vector<std::uint8_t> entries =
        ReadBytes(OffsetOf(U32At<kHeaderFormTable>(header_)), std::size_t{count} * kFormEntrySize,
                  "form table");
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* e = entries.data() + i * kFormEntrySize;
      if ((U32Le(e + kFormEntryFlags) & kFormEntryStartup) == 0) continue;
      // An index into the object table, not into the form table.
      const std::uint32_t index = U32Le(e + kFormEntryObject);
      if (index < out_.objects.size()) {
        out_.startup = out_.objects[index].name;
      } else {
        // A form is marked as startup but cannot be named, so "(None)" would be untrue: the value
        // is cleared and a problem explains why.
        out_.startup.reset();
        out_.problems.push_back("the startup form's object index " + std::to_string(index) +
                                " is past the object table");
      }
      return;
    }
  }

  // A data directory's RVA and size; none where the header has no such entry.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> Directory(std::size_t index) {
    // Both the directory count and the optional header's size must cover the entry. For the
    // resources, index 2, that means a count of at least 3 and a size of at least 0x60 + 24 =
    // 0x78.
    if (U32At<kPeDirectoryCount>(pe_) <= index ||
        U16At<kPeOptionalHeaderSize>(pe_) < kOptionalDirectories + 8 * (index + 1))
      return std::nullopt;
    // Index 2 is read at 0x78 + 16 = 0x88 from the PE signature.
    const auto entry =
        Read<8>(Advance(peOffset_, static_cast<std::uint32_t>(kPeDirectories + 8 * index)),
                "data directory");
    if (U32At<0>(entry) == 0) return std::nullopt;
    return std::pair{U32At<0>(entry), U32At<4>(entry)};
  }

  // ---- resources ----

  struct ResourceEntry {
    std::uint32_t id;      // bit 31: a name
    std::uint32_t target;  // bit 31: a subdirectory, else a data entry
  };

  // Lists one directory, at being its offset from the resource root. The 16-byte head gives the
  // number of named entries at 12 and of numbered ones at 14; the 8-byte entries follow it, so 2
  // named and 3 numbered make 40 bytes to read.
  std::vector<ResourceEntry> ResourceDirectory(std::uint32_t at) {
    const auto head =
        Read<16>(OffsetOfRva(resourceRva_ + at, "resource directory"), "resource directory");
    const std::size_t n = std::size_t{U16At<12>(head)} + U16At<14>(head);
    if (n > kMaxDirectoryEntries)
      throw Unreadable{"resource directory at RVA " + HexText(resourceRva_ + at) + " holds " +
                       std::to_string(n) + " entries, more than any file has"};
    const std::vector<std::uint8_t> bytes = ReadBytes(
        OffsetOfRva(resourceRva_ + at + 16, "resource directory"), n * 8, "resource directory");
    std::vector<ResourceEntry> entries;
    for (std::size_t i = 0; i < n; ++i)
      entries.push_back({U32Le(bytes.data() + 8 * i), U32Le(bytes.data() + 8 * i + 4)});
    return entries;
  }

  // The first language's data of the resource of the given type and id (any
  // id when none is given, the first in the directory's order).
  std::optional<std::vector<std::uint8_t>> Resource(std::uint32_t type,
                                                    std::optional<std::uint32_t> id) {
    for (const ResourceEntry& t : root_) {
      // A type given by name has bit 31 set in its id, so it cannot equal one of the small type
      // numbers asked for here.
      if (t.id != type || !(t.target & 0x80000000)) continue;
      for (const ResourceEntry& name : ResourceDirectory(t.target & 0x7FFFFFFF)) {
        if (id && name.id != *id) continue;
        // The loop goes down two levels at most, so a directory that points back to itself cannot
        // hold it; a target that is still a subdirectory after that gives no resource.
        std::uint32_t target = name.target;
        // Down to the first language's data entry.
        for (int depth = 0; (target & 0x80000000) && depth < 2; ++depth) {
          const auto languages = ResourceDirectory(target & 0x7FFFFFFF);
          if (languages.empty()) return std::nullopt;
          target = languages.front().target;
        }
        if (target & 0x80000000) return std::nullopt;
        // The data entry's own place is an offset from the resource root, but the address it holds
        // is an RVA in the image. That is why resourceRva_ is added here and not for the data
        // below.
        const auto entry = Read<16>(OffsetOfRva(resourceRva_ + target, "resource data entry"),
                                    "resource data entry");
        const std::uint32_t size = U32At<4>(entry);
        // Checked before ReadBytes allocates the size the file claims.
        if (size > kMaxResourceSize)
          throw Unreadable{"resource of type " + std::to_string(type) + " gives " +
                           std::to_string(size) + " bytes, more than any resource holds"};
        return ReadBytes(OffsetOfRva(U32At<0>(entry), "resource data"), size, "resource data");
      }
      return std::nullopt;
    }
    return std::nullopt;
  }

  void ReadResources() {
    const auto dir = Directory(kResourceDirectory);
    if (!dir) return;
    // Must be set before the first ResourceDirectory call, which adds it to each offset. root_ is
    // then kept for all later Resource lookups.
    resourceRva_ = dir->first;
    // A root that cannot be read ends the resources: one problem, not one per kind.
    root_ = ResourceDirectory(0);
    // Version and icon each have a Part of their own, so a damaged version resource does not cost
    // the icon.
    Part([&] {
      if (const auto version = Resource(kRtVersion, std::nullopt)) ReadVersion(*version);
    });
    Part([&] {
      if (const auto group = Resource(kRtGroupIcon, std::nullopt)) ReadIcon(*group);
    });
  }

  // GRPICONDIR: u16 0, u16 1, u16 n, n x {12 bytes as an .ico entry, u16 id};
  // the .ico file: the same head, n x {12 bytes, u32 offset}, the images.
  void ReadIcon(const std::vector<std::uint8_t>& group) {
    if (group.size() < 6) return;
    const std::size_t n = U16Le(group.data() + 4);
    // With n = 2 the group needs 6 + 28 = 34 bytes; past this check the entry reads below stay
    // inside it.
    if (group.size() < 6 + 14 * n) {
      out_.problems.push_back("the icon group is shorter than its " + std::to_string(n) +
                              " entries");
      return;
    }
    // All images are fetched before the icon is built, because the entries need their sizes and
    // because one missing image drops the whole icon instead of leaving a partial one.
    std::vector<std::vector<std::uint8_t>> images;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint16_t id = U16Le(group.data() + 6 + 14 * i + 12);
      auto image = Resource(kRtIcon, id);
      if (!image) {
        out_.problems.push_back("icon " + std::to_string(id) + " of the icon group is missing");
        return;
      }
      images.push_back(std::move(*image));
    }
    std::vector<std::uint8_t> ico(group.begin(), group.begin() + 6);
    // The first image follows the head and the entries, which grow from 14 to 16 bytes as the u16
    // id becomes a u32 offset. For n = 2 that is 6 + 32 = 38.
    std::size_t at = 6 + 16 * n;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* e = group.data() + 6 + 14 * i;
      // Only 8 of the 12 shared bytes are copied; the size in the last 4 is written anew from the
      // image actually read, so sizes and offsets agree.
      ico.insert(ico.end(), e, e + 8);
      const auto size = static_cast<std::uint32_t>(images[i].size());
      const auto offset = static_cast<std::uint32_t>(at);
      for (const std::uint32_t v : {size, offset})
        for (int b = 0; b < 4; ++b) ico.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
      at += images[i].size();
    }
    // Same order as the loop above, or the offsets just written would point at the wrong images.
    for (const auto& image : images) ico.insert(ico.end(), image.begin(), image.end());
    out_.icon = std::move(ico);
    out_.iconImages = std::move(images);
  }

  // VS_VERSIONINFO: {u16 length, u16 value length, u16 type, key, pad to 4,
  // value, pad, children}; VS_FIXEDFILEINFO after the root's key, the
  // strings in StringFileInfo's first table.
  void ReadVersion(const std::vector<std::uint8_t>& v) {
    const std::uint8_t* base = v.data();
    const std::uint8_t* end = base + v.size();
    // Rounds up to a multiple of 4 counted from the resource's start, not from the memory address:
    // offset 38 becomes 40, and 40 stays.
    const auto align = [base](const std::uint8_t* p) { return base + ((p - base + 3) & ~3); };
    // The pointers lead into v, so a Node is of use only while v lives.
    struct Node {
      const std::uint8_t* start;
      const std::uint8_t* end;
      std::uint16_t valueLength;
      std::string key;
      const std::uint8_t* value;
    };
    // Reads the block at p, or gives none if it does not fit before limit. A length below 6 is
    // refused too, so every accepted block moves the loops below forward.
    const auto node = [&](const std::uint8_t* p, const std::uint8_t* limit) -> std::optional<Node> {
      if (limit - p < 6) return std::nullopt;
      const std::uint16_t length = U16Le(p);
      if (length < 6 || length > limit - p) return std::nullopt;
      Node n{p, p + length, U16Le(p + 2), {}, nullptr};
      n.key = Utf16Until(p + 6, n.end, nullptr);
      std::size_t units = 0;
      Utf16Until(p + 6, n.end, &units);
      // For the root, "VS_VERSION_INFO" and its NUL are 16 units: 6 + 32 = 38, so its value begins
      // at 40. The cap keeps value from passing the end of a block with no room for one.
      n.value = std::min(align(p + 6 + 2 * units), n.end);
      return n;
    };
    const auto root = node(base, end);
    if (!root || root->key != "VS_VERSION_INFO") {
      out_.problems.push_back("the version resource does not begin with VS_VERSION_INFO");
      return;
    }
    VersionFacts facts;
    // Without a full 52-byte block with this signature the numbers keep their defaults, and the
    // strings are still read.
    if (root->valueLength >= 52 && root->end - root->value >= 52 &&
        U32Le(root->value) == 0xFEEF04BD) {
      const std::uint32_t ms = U32Le(root->value + 8);
      const std::uint32_t ls = U32Le(root->value + 12);
      facts.major = static_cast<std::uint16_t>(ms >> 16);
      facts.minor = static_cast<std::uint16_t>(ms);
      facts.revision = static_cast<std::uint16_t>(ls);
    }
    // Walks the root's children. A malformed child ends the walk, and what was gathered up to then
    // is still stored.
    for (const std::uint8_t* p = align(root->value + root->valueLength); p < root->end;) {
      const auto child = node(p, root->end);
      if (!child) break;
      if (child->key == "StringFileInfo") {
        if (const auto table = node(child->value, child->end)) {
          for (const std::uint8_t* s = table->value; s < table->end;) {
            const auto str = node(s, table->end);
            if (!str) break;
            // The value's length is in bytes or units as the writer chose:
            // read to its terminator.
            facts.strings.emplace_back(str->key, Utf16Until(str->value, str->end, nullptr));
            s = align(str->end);
          }
        }
      }
      p = align(child->end);
    }
    out_.version = std::move(facts);
  }

  // ---- what the code shows of the compiler's switches ----

  // The runtime's helpers a check calls, imported only where it is kept.
  void ReadImports() {
    ImportTable imports;
    imports.Read(file_, map_, peOffset_, out_.problems);
    for (const ImportedFunction& f : imports.functions()) {
      // Library names are compared without regard to case, and by prefix, so the runtime's version
      // digits do not matter. Function names must match exactly.
      std::string upper = f.library;
      for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      if (!upper.starts_with("MSVBVM")) continue;
      if (f.function == "__vbaErrorOverflow") out_.overflowChecksKept = true;
      if (f.function == "__vbaGenerateBoundsError") out_.boundsChecksKept = true;
    }
  }

  void ScanForFloatChecks() {
    // Only the section that holds the entry point is searched.
    const auto section = map_.SectionOfRva(U32At<kPeEntryPoint>(pe_));
    if (!section) return;
    const std::size_t size = std::min<std::size_t>(section->rawSize, kMaxScan);
    constexpr std::size_t kChunk = 1u << 20;
    std::vector<std::uint8_t> buffer;
    for (std::size_t at = 0; at < size; at += kChunk) {
      // Each chunk is read 5 bytes into the next, one less than the pattern's 6, so a check that
      // straddles the boundary is still found whole.
      const std::size_t n = std::min(kChunk + sizeof kFloatCheck - 1, size - at);
      buffer = ReadBytes(static_cast<std::int32_t>(section->rawOffset + at), n, "code section");
      if (std::search(buffer.begin(), buffer.end(), std::begin(kFloatCheck),
                      std::end(kFloatCheck)) != buffer.end()) {
        out_.floatingPointChecksKept = true;
        return;
      }
    }
  }

  // These three are references, so the caller's file, map and facts must outlive the reader.
  InputFile& file_;
  const AddressMap& map_;
  ProjectFileFacts& out_;
  std::int32_t peOffset_ = 0;
  Record<kPeHeaderSize> pe_{};
  Record<kHeaderSize> header_{};
  std::uint32_t resourceRva_ = 0;
  std::vector<ResourceEntry> root_;
  bool registrationsRead_ = false;
  bool registeredNonControl_ = false;
  std::string what_ = "a name";
};

}  // namespace

// Reports failures in facts.problems instead of throwing them, and returns whatever was gathered
// before, so a caller must look at problems as well as at the values.
ProjectFileFacts ReadProjectFacts(const Source& source, const AnalyzeOptions& options) {
  ProjectFileFacts facts;
  bool fileOpened = false;
  try {
    OpenedSource opened(source, InputFile::kBlockSize);
    // Tells the outer catch whether opening or reading failed, which selects its message.
    fileOpened = true;
    if (!opened.Unpack(options)) {
      facts.problems.push_back(opened.refusal());
      return facts;
    }
    InputFile& file = opened.file();
    ValidationSink validation;
    RunContext validate{file, validation, options.literal};
    // Besides finding the VB header's offset, this fills validate.map, peOffset and pe, which the
    // reader needs; it therefore has to succeed first.
    const auto mainStruct = ValidateImage(validate);
    if (!mainStruct) {
      facts.problems.push_back(validation.error);
      return facts;
    }
    // Catches what Run throws outside its Parts, the unreadable VB header, so that its exact text
    // is kept and Close is still reached.
    try {
      FactsReader(file, validate.map, facts).Run(*mainStruct, validate.peOffset, validate.pe);
    } catch (const Unreadable& e) {
      facts.problems.push_back(e.text);
    }
    opened.Close();
  } catch (...) {
    // The shared lines begin with an error prefix, which is cut off because the problems are kept
    // without it.
    facts.problems.push_back(std::string(
        (fileOpened ? kReadFailureLine : kOpenFailureLine).substr(kErrorPrefix.size())));
  }
  return facts;
}

}  // namespace kovrel
