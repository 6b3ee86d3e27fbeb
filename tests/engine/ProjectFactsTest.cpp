// Project facts: the header's title, locale and startup object, the project
// file's path, the objects' attributes and COM registrations, the version
// resource, the application icon and what the code shows of the compiler's
// checks, each read from a generated program given those records; and each
// missing or broken record giving its problem while the rest is read.
#include <functional>
#include <map>
#include <tuple>

#include "EngineTest.h"
#include "kovrel/Project.h"

namespace kovrel::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

// The data directories and the section table are reached by adding to this offset, so a change in
// where the fixture puts the header must be made here too.
constexpr std::size_t kPeOffset = 0x80;  // where the generated images keep their PE header
// The signature and file header take 0x18 bytes and the 32-bit optional header 0xE0, so the first
// section header lies at 0x80 + 0x18 + 0xE0 = 0x178. A fixture with an optional header of another
// size would make Append patch the wrong bytes.
constexpr std::size_t kSectionHeader = kPeOffset + 0x18 + 0xE0;

// Low byte first, as PE files store numbers: 0x804 becomes 04 08. The braces build the string from
// two chars, so a zero byte is kept and does not end it.
std::string U16(std::uint16_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8)};
}
// The low half goes first, so 0x80000001 becomes 01 00 00 80.
std::string U32(std::uint32_t v) {
  return U16(static_cast<std::uint16_t>(v)) + U16(static_cast<std::uint16_t>(v >> 16));
}
// The result is UTF-16 with no terminator; callers add U16(0) where the record needs one. The cast
// to an unsigned byte keeps a char above 0x7F from being sign-extended into the high byte.
std::string Wide(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += U16(static_cast<std::uint8_t>(c));
  return out;
}
// A string whose size is already a multiple of 4 comes back unchanged, so padding twice does no
// harm.
std::string Pad4(std::string s) {
  while (s.size() % 4) s.push_back('\0');
  return s;
}

// Appends bytes at the end of the image's one section, 16-aligned, growing
// the section over them; returns their offset (= their RVA at 4 KiB alignment).
std::size_t Append(fixture::Image& img, std::string_view bytes) {
  // Because the image is left a multiple of 4 KiB long, the next call starts exactly on a page.
  // The tests rely on this when they work out an RVA before the bytes for it exist.
  const std::size_t at = (img.bytes.size() + 15) & ~std::size_t{15};
  img.PadTo(at + bytes.size(), 0);
  img.PutBytes(at, bytes);
  const std::size_t end = (img.bytes.size() + 0xFFF) & ~std::size_t{0xFFF};
  img.PadTo(end, 0);
  // The one section starts at 0x1000 both in the file and in memory, so its size is whatever lies
  // past that. An image grown to 0x5000 bytes gets a section of 0x4000.
  const auto size = static_cast<std::uint32_t>(end - 0x1000);
  // Virtual size and raw size are set alike. If only one grew, the appended bytes would be either
  // unmapped or missing from the file.
  img.Put32(kSectionHeader + 8, size).Put32(kSectionHeader + 16, size);
  return at;
}

// The directories start 0x78 past the PE header, 8 bytes each: the RVA, then the size. Index 1 is
// the imports, at 0x80 past the header, and index 2 the resources, at 0x88.
void SetDirectory(fixture::Image& img, std::size_t index, std::size_t rva, std::size_t size) {
  img.Put32(kPeOffset + 0x78 + 8 * index, static_cast<std::uint32_t>(rva));
  img.Put32(kPeOffset + 0x7C + 8 * index, static_cast<std::uint32_t>(size));
}

// A version block: {u16 length, u16 value length, u16 type, key, pad, value, pad, children}.
std::string VersionNode(std::string_view key, std::string value, std::uint16_t valueLength,
                        std::uint16_t type, std::string children = {}) {
  // The length goes in as zero because it covers the value and children, which are not yet there.
  // Key and value are each padded, so that what follows them starts on a multiple of 4 from the
  // block's start.
  std::string body = Pad4(U16(0) + U16(valueLength) + U16(type) + Wide(key) + U16(0));
  body = Pad4(body + value) + children;
  // With everything in place the real length overwrites the first two bytes. For CompanyName =
  // Acme that is 6 + 24 = 30, padded to 32, plus 10 for the value, padded to 44.
  body.replace(0, 2, U16(static_cast<std::uint16_t>(body.size())));
  return body;
}
// The value length of a text counts UTF-16 units with the terminator, not bytes: "Acme" gives 5.
std::string VersionString(std::string_view key, std::string_view value) {
  return Pad4(
      VersionNode(key, Wide(value) + U16(0), static_cast<std::uint16_t>(value.size() + 1), 1));
}
std::string VersionResource(std::uint16_t major, std::uint16_t minor, std::uint16_t revision,
                            const std::vector<std::pair<std::string, std::string>>& strings) {
  // Six numbers of 4 bytes and 28 zeros make the 52 bytes given below as the value length. Version
  // 2.5 is packed as 0x00020005, the revision stands alone in the next number, and the pair is
  // then repeated.
  std::string fixed = U32(0xFEEF04BD) + U32(0x10000) + U32(std::uint32_t{major} << 16 | minor) +
                      U32(revision) + U32(std::uint32_t{major} << 16 | minor) + U32(revision) +
                      std::string(28, '\0');
  std::string table;
  for (const auto& [k, v] : strings) table += VersionString(k, v);
  const std::string stringTable = VersionNode("080404B0", "", 0, 1, table);
  const std::string info = VersionNode("StringFileInfo", "", 0, 1, stringTable);
  return VersionNode("VS_VERSION_INFO", fixed, 52, 0, info);
}

// A resource tree of {type, id, data} laid out at rva: the root, one
// directory per type, one per name holding one language, the data entries,
// then the data.
std::string Resources(
    std::size_t rva,
    const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>>& items) {
  // Directories refer forward to their children, so all offsets are settled first and the bytes
  // written after. The map also puts the types in ascending order, as a resource directory lists
  // its ids.
  std::map<std::uint32_t, std::vector<std::size_t>> byType;
  for (std::size_t i = 0; i < items.size(); ++i) byType[std::get<0>(items[i])].push_back(i);
  const auto dirSize = [](std::size_t n) { return 16 + 8 * n; };
  // For the four items of the first test the root takes 16 + 3 * 8 = 40 bytes, the type
  // directories start at 40, 72 and 96, the language directories at 120, the data entries at 216
  // and the data at 280.
  std::size_t at = dirSize(byType.size());
  std::map<std::uint32_t, std::size_t> typeDir;
  for (const auto& [type, list] : byType) {
    typeDir[type] = at;
    at += dirSize(list.size());
  }
  std::vector<std::size_t> langDir(items.size()), entry(items.size()), data(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    langDir[i] = at;
    at += dirSize(1);
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    entry[i] = at;
    at += 16;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    data[i] = at;
    // Only the distance to the next item is rounded up; the data entry below records the true
    // size. The gap stays zero, since the output starts as all zeros.
    at += (std::get<2>(items[i]).size() + 3) & ~std::size_t{3};
  }
  std::string out(at, '\0');
  // Writes over bytes that already exist, so the output keeps its length and earlier offsets stay
  // right.
  const auto put = [&out](std::size_t o, const std::string& s) { out.replace(o, s.size(), s); };
  // Of the two counts that end a directory's head, the named entries are 0 and the entries by id
  // are n.
  const auto dir = [&](std::size_t o, std::size_t n) {
    put(o, std::string(12, '\0') + U16(0) + U16(static_cast<std::uint16_t>(n)));
  };
  dir(0, byType.size());
  std::size_t k = 0;
  for (const auto& [type, list] : byType) {
    // The high bit says that the offset leads to another directory. Offsets within the tree count
    // from its root, not from the image.
    put(16 + 8 * k++, U32(type) + U32(0x80000000 | static_cast<std::uint32_t>(typeDir[type])));
    dir(typeDir[type], list.size());
    for (std::size_t j = 0; j < list.size(); ++j) {
      const std::size_t i = list[j];
      put(typeDir[type] + 16 + 8 * j,
          U32(std::get<1>(items[i])) + U32(0x80000000 | static_cast<std::uint32_t>(langDir[i])));
    }
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    dir(langDir[i], 1);
    // Without the high bit the offset leads to a data entry, which ends the descent at the third
    // level.
    put(langDir[i] + 16, U32(0x804) + U32(static_cast<std::uint32_t>(entry[i])));
    // The data entry alone holds an RVA, which is why the tree must be built for the place where
    // it will be appended.
    put(entry[i], U32(static_cast<std::uint32_t>(rva + data[i])) +
                      U32(static_cast<std::uint32_t>(std::get<2>(items[i]).size())) + U32(0) +
                      U32(0));
    put(data[i], std::get<2>(items[i]));
  }
  return out;
}

// Imports from MSVBVM60.DLL of the given names, laid out at rva.
std::string Imports(std::size_t rva, const std::vector<std::string>& names) {
  // Two descriptors of 20 bytes each; the zero one ends the list.
  const std::size_t thunks = 40;  // one descriptor and the zero one
  const std::size_t dll = thunks + 4 * (names.size() + 1);
  // The DLL name with its zeros fills 16 bytes. For two names the thunks are at 40, the DLL name
  // at 52 and the function names from 68.
  std::size_t at = dll + 16;
  std::string thunkBytes, nameBytes;
  for (const std::string& n : names) {
    // The thunk is made before its name is added, so the size of the names so far is where this
    // one will start: 68 for the first, and 92 after __vbaErrorOverflow, whose hint, text and NUL
    // take 21 bytes padded to 24.
    thunkBytes += U32(static_cast<std::uint32_t>(rva + at + nameBytes.size()));
    nameBytes += Pad4(U16(0) + n + std::string(1, '\0'));
  }
  thunkBytes += U32(0);
  // The lookup table and the address table are the same array, as both hold the name RVAs in a
  // file that has not been loaded.
  std::string out = U32(static_cast<std::uint32_t>(rva + thunks)) + U32(0) + U32(0) +
                    U32(static_cast<std::uint32_t>(rva + dll)) +
                    U32(static_cast<std::uint32_t>(rva + thunks)) + std::string(20, '\0');
  out += thunkBytes;
  out += Pad4(std::string("MSVBVM60.DLL") + std::string(4, '\0'));
  out.resize(at, '\0');
  return out + nameBytes;
}

// Not a real picture: a fill and a size of its own let each image be recognised in the .ico that
// is put together.
std::string IconImage(char fill, std::size_t size) {
  return std::string(size, fill);
}

class ProjectFactsTest : public EngineTest {
 protected:
  // The forms sample (two forms, a designer, a module) with a class.
  static fixture::ProjectDesc Project() {
    fixture::ProjectDesc p = fixture::FormsProject();
    // The class comes after the sample's four objects, so it is object 4 in the expectations. The
    // 0x800 added to its kind must come back in the object's type word.
    p.modules.push_back({fixture::kKindClass | 0x800, "clsStock", {}, {}});
    return p;
  }
  ProjectFileFacts Read(const fixture::Image& img) {
    return ReadProjectFacts(Source::Path(WriteImage(img)));
  }
};

TEST_F(ProjectFactsTest, EveryFactFromTheRecordsThatKeepIt) {
  fixture::ProjectDesc project = Project();
  project.title = "Stock Keeper";
  project.lcid = 0x804;
  fixture::Image img = fixture::BuildVbImage(project);
  // The project file's path in the project data.
  img.PutBytes(img.at.projectStruct + 0x24, Wide("*\\AC:\\src\\Stock.vbp") + U16(0));
  // frmAbout (object 1) starts.
  img.Put32(img.at.modules[1].formEntry + 0x24, 1);
  // The flag that marks the entry as the startup one; without it the startup object reads as
  // "(None)", as the next test shows.
  img.Put32(img.at.modules[1].formEntry + 0x28, 0x10);
  // The class is registered as creatable.
  const std::size_t com = img.at.projectInfo;
  // The fixed part is 4 + 4 + 0x32 = 0x3A bytes and the name follows it directly.
  std::string reg = U32(0) + U32(0) + std::string(0x32, '\0');
  const std::size_t regAt = Append(img, reg + std::string("clsStock\0", 9));
  // Both this name offset and the link to the record written below count from the project's COM
  // data, not from the record or the image.
  img.Put32(regAt + 4, static_cast<std::uint32_t>(regAt + reg.size() - com));
  img.Put32(regAt + 0x0C, 2);
  img.Put8(regAt + 0x39, 0x10);
  img.Put32(com, static_cast<std::uint32_t>(regAt - com));
  // Version and icon resources; imports; the floating-point check's bytes.
  const std::string version =
      VersionResource(2, 5, 17, {{"CompanyName", "Acme"}, {"ProductName", "Stock"}});
  const std::string group = U16(0) + U16(1) + U16(2) + std::string(8, '\x10') + U32(5) + U16(7) +
                            std::string(8, '\x20') + U32(3) + U16(9);
  // The tree holds RVAs of its own data, so its place is worked out before it is built; the
  // assertion after Append checks that it landed there.
  const std::size_t resources = (img.bytes.size() + 0xFFF) & ~std::size_t{0xFFF};
  const std::string tree = Resources(
      resources,
      {{3, 7, IconImage('a', 5)}, {3, 9, IconImage('b', 3)}, {14, 1, group}, {16, 1, version}});
  ASSERT_EQ(Append(img, tree), resources);
  SetDirectory(img, 2, resources, tree.size());
  const std::size_t imports = (img.bytes.size() + 0xFFF) & ~std::size_t{0xFFF};
  const std::string importBytes = Imports(imports, {"__vbaErrorOverflow", "__vbaStrCopy"});
  ASSERT_EQ(Append(img, importBytes), imports);
  SetDirectory(img, 1, imports, 40);
  Append(img, "\xDF\xE0\xA8\x0D\x0F\x85");

  const ProjectFileFacts f = Read(img);
  EXPECT_THAT(f.problems, IsEmpty());
  EXPECT_EQ(f.type, "OleExe") << "a class is registered";
  EXPECT_EQ(f.title, "Stock Keeper");
  EXPECT_EQ(f.lcid, 0x804u);
  EXPECT_EQ(f.startup, "frmAbout");
  EXPECT_EQ(f.buildPath, "C:\\src\\Stock.vbp");
  EXPECT_EQ(f.threadingModel, std::nullopt) << "an EXE has no threading model";
  ASSERT_EQ(f.objects.size(), 5u);
  EXPECT_EQ(f.objects[4].name, "clsStock");
  EXPECT_EQ(f.objects[4].typeWord & 0x800, 0x800u);
  EXPECT_EQ(f.objects[4].instancing, 2u);
  EXPECT_EQ(f.objects[0].instancing, std::nullopt);
  ASSERT_TRUE(f.version);
  EXPECT_EQ(f.version->major, 2);
  EXPECT_EQ(f.version->minor, 5);
  EXPECT_EQ(f.version->revision, 17);
  EXPECT_THAT(f.version->strings,
              ElementsAre(Pair("CompanyName", "Acme"), Pair("ProductName", "Stock")));
  ASSERT_EQ(f.iconImages.size(), 2u);
  EXPECT_EQ(std::string(f.iconImages[0].begin(), f.iconImages[0].end()), "aaaaa");
  // The .ico: its head, two 16-byte entries whose offsets follow them, the images.
  const std::string ico(f.icon.begin(), f.icon.end());
  // The group's 2-byte icon id becomes a 4-byte file offset, so an entry grows from 14 bytes to
  // 16. The first image lies at 6 + 2 * 16 = 38 and the second at 38 + 5 = 43.
  EXPECT_EQ(ico, U16(0) + U16(1) + U16(2) + std::string(8, '\x10') + U32(5) + U32(38) +
                     std::string(8, '\x20') + U32(3) + U32(43) + "aaaaa" + "bbb");
  EXPECT_TRUE(f.overflowChecksKept);
  EXPECT_FALSE(f.boundsChecksKept) << "absent, which proves nothing";
  EXPECT_TRUE(f.floatingPointChecksKept);
}

// The startup object and the project type as each kind of file gives them.
TEST_F(ProjectFactsTest, StartupAndTypeByCase) {
  // One function shapes the description before the image is built, the other patches the finished
  // bytes, for values the description is not used to set.
  struct Case {
    const char* name;
    std::function<void(fixture::ProjectDesc&)> project;
    std::function<void(fixture::Image&)> patch;
    std::optional<std::string> startup;
    std::string type;
    std::optional<int> threading;
  };
  const std::vector<Case> cases = {
      {"no entry flagged", [](auto&) {}, [](auto&) {}, "(None)", "Exe", std::nullopt},
      {"Sub Main", [](auto& p) { p.subMain = fixture::kBase + 0x1080; }, [](auto&) {}, "Sub Main",
       "Exe", std::nullopt},
      {"startup index past the table", [](auto&) {},
       [](fixture::Image& img) {
         // Index 40 is flagged as the startup object but names none of the objects, so the result
         // is no value at all, which differs from the "(None)" of a file where nothing is flagged.
         img.Put32(img.at.modules[0].formEntry + 0x24, 40)
             .Put32(img.at.modules[0].formEntry + 0x28, 0x10);
       },
       std::nullopt, "Exe", std::nullopt},
      {"an ActiveX DLL, apartment threaded", [](auto&) {},
       [](fixture::Image& img) { img.Put16(kPeOffset + 0x16, 0x210E); }, "(None)", "OleDll", 1},
      {"an ActiveX DLL on one thread", [](auto&) {},
       [](fixture::Image& img) {
         // These are the file header's characteristics; 0x210E includes 0x2000, the bit that marks
         // a DLL.
         img.Put16(kPeOffset + 0x16, 0x210E);
         img.Put32(img.at.mainStruct + 0x3C, 0x08);
       },
       "(None)", "OleDll", 0},
      {"a control",
       [](auto& p) {
         p.modules.push_back({fixture::kKindUserControl, "ucGauge", {}, {}});
       },
       [](fixture::Image& img) { img.Put16(kPeOffset + 0x16, 0x210E); }, "(None)", "Control", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::ProjectDesc p = fixture::FormsProject();
    c.project(p);
    fixture::Image img = fixture::BuildVbImage(p);
    c.patch(img);
    const ProjectFileFacts f = Read(img);
    EXPECT_EQ(f.startup, c.startup);
    EXPECT_EQ(f.type, c.type);
    EXPECT_EQ(f.threadingModel, c.threading);
    EXPECT_FALSE(f.version) << "the generated files have no resources";
    EXPECT_TRUE(f.icon.empty());
  }
}

// Broken resources, imports and names give problems; what else the file
// keeps is still read.
TEST_F(ProjectFactsTest, BrokenRecordsAreProblemsAndTheRestIsRead) {
  struct Case {
    const char* name;
    std::function<void(fixture::Image&)> patch;
    const char* problem;
  };
  const std::vector<Case> cases = {
      {"resource directory outside every section",
       [](fixture::Image& img) { SetDirectory(img, 2, 0x7FFF0000, 16); }, "is in no section"},
      {"resource directory of too many entries",
       [](fixture::Image& img) {
         // Both counts are at their maximum, 131070 entries together, with none written after
         // them. The count itself has to be refused.
         const std::size_t at = Append(img, std::string(12, '\0') + U16(0xFFFF) + U16(0xFFFF));
         SetDirectory(img, 2, at, 16);
       },
       "more than any file has"},
      {"version resource that is none",
       [](fixture::Image& img) {
         const std::size_t rva = (img.bytes.size() + 0xFFF) & ~std::size_t{0xFFF};
         // The block is well formed and differs only in its key, so the problem can come from
         // nothing but the check of the key.
         const std::string tree = Resources(rva, {{16, 1, VersionNode("NOT_VERSION", "", 0, 0)}});
         Append(img, tree);
         SetDirectory(img, 2, rva, tree.size());
       },
       "does not begin with VS_VERSION_INFO"},
      {"icon group naming an icon that is missing",
       [](fixture::Image& img) {
         const std::size_t rva = (img.bytes.size() + 0xFFF) & ~std::size_t{0xFFF};
         // The group asks for icon 4 while the tree holds no icon resource.
         const std::string group =
             U16(0) + U16(1) + U16(1) + std::string(8, '\x10') + U32(5) + U16(4);
         const std::string tree = Resources(rva, {{14, 1, group}});
         Append(img, tree);
         SetDirectory(img, 2, rva, tree.size());
       },
       "icon 4 of the icon group is missing"},
      {"import descriptors outside every section",
       [](fixture::Image& img) { SetDirectory(img, 1, 0x7FFF0000, 40); },
       "import directory cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::Image img = fixture::BuildVbImage(fixture::FormsProject());
    c.patch(img);
    const ProjectFileFacts f = Read(img);
    // Exactly one problem is allowed, so a broken record must not set off further complaints about
    // what depends on it.
    EXPECT_THAT(f.problems, ElementsAre(HasSubstr(c.problem)));
    EXPECT_EQ(f.startup, "(None)");
    EXPECT_EQ(f.objects.size(), 4u);
  }
}

TEST_F(ProjectFactsTest, NotAProgramGivesTheRunsReason) {
  const ProjectFileFacts f = Read(fixture::BuildNonVbPe());
  ASSERT_EQ(f.problems.size(), 1u);
  EXPECT_THAT(f.problems[0], HasSubstr("not a VB executable"));
  EXPECT_TRUE(f.objects.empty());
  // A file that cannot be opened also comes back as facts with a problem, not as an exception.
  const ProjectFileFacts missing = ReadProjectFacts(Source::Path("/nonexistent/kovrel.exe"));
  EXPECT_EQ(missing.problems.size(), 1u);
}

}  // namespace
}  // namespace kovrel::test
